// Helpers of scripts/soak, on Node's built-in modules only.
//
//   node soak-side.mjs slow PORT SECONDS     slow clients for SECONDS; prints one SOAK-SLOW line
//   node soak-side.mjs report SAMPLES.csv OUT.png WARMUP_SECONDS
//                                            the table, the plot and the verdicts
//
// Slow clients: one at a time, each either dribbles its request header a byte
// a second or sends a whole header and then dribbles a body it announced. The
// server must close each within its header and body time limits (5 s and
// 15 s); a connection it keeps beyond 30 s counts as unanswered.
import net from 'node:net';
import fs from 'node:fs';
import zlib from 'node:zlib';
import { pathToFileURL } from 'node:url';

async function slowClient(port, kind) {
  return new Promise((resolve) => {
    const start = Date.now();
    const socket = net.connect(port, '127.0.0.1');
    const head = 'POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n';
    const text = kind === 'header' ? head + 'X-Slow: ' + 'y'.repeat(200) : head + 'Content-Length: 1000\r\n\r\n{';
    let i = 0;
    let timer;
    const finish = (closed) => {
      clearInterval(timer);
      clearTimeout(limit);
      socket.destroy();
      resolve({ closed, ms: Date.now() - start });
    };
    socket.on('connect', () => {
      if (kind === 'body') { socket.write(text); i = text.length; }
      timer = setInterval(() => { socket.write(kind === 'header' ? text[i++ % text.length] : ' '); }, 1000);
    });
    socket.on('error', () => {});
    socket.on('close', () => finish(true));
    const limit = setTimeout(() => finish(false), 30000);
  });
}

async function slow(port, seconds) {
  const end = Date.now() + seconds * 1000;
  const counts = { header: [0, 0], body: [0, 0] };
  let longest = 0;
  const lanes = [0, 1, 2, 3].map(async (lane) => {
    while (Date.now() < end) {
      const kind = lane % 2 ? 'body' : 'header';
      const r = await slowClient(port, kind);
      counts[kind][0] += 1;
      if (r.closed) counts[kind][1] += 1;
      longest = Math.max(longest, r.ms);
    }
  });
  await Promise.all(lanes);
  const unanswered = counts.header[0] - counts.header[1] + counts.body[0] - counts.body[1];
  console.log(`SOAK-SLOW header=${counts.header[1]}/${counts.header[0]} body=${counts.body[1]}/${counts.body[0]} ` +
    `unanswered=${unanswered} longest_ms=${longest}`);
}

// --- the plot: three stacked panels (RSS, descriptors, threads) ------------
function png(width, height, pixels) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const c = Buffer.alloc(4); c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0); ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; ihdr[9] = 2; // 8-bit RGB
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) pixels.copy(raw, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('tEXt', Buffer.from('Title\0velloranapi-mcp soak: RSS floor (red) and peak (pale red), descriptors (blue), threads (green)', 'latin1')),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A 3×5 pixel font with just what the labels need ('#' is lit).
const FONT = {
  '0': ['###', '#.#', '#.#', '#.#', '###'], '1': ['.#.', '##.', '.#.', '.#.', '###'],
  '2': ['###', '..#', '###', '#..', '###'], '3': ['###', '..#', '###', '..#', '###'],
  '4': ['#.#', '#.#', '###', '..#', '..#'], '5': ['###', '#..', '###', '..#', '###'],
  '6': ['###', '#..', '###', '#.#', '###'], '7': ['###', '..#', '..#', '..#', '..#'],
  '8': ['###', '#.#', '###', '#.#', '###'], '9': ['###', '#.#', '###', '..#', '###'],
  '.': ['.', '.', '.', '.', '#'], ' ': ['.', '.', '.', '.', '.'],
  'A': ['.#.', '#.#', '###', '#.#', '#.#'], 'B': ['##.', '#.#', '##.', '#.#', '##.'],
  'D': ['##.', '#.#', '#.#', '#.#', '##.'], 'E': ['###', '#..', '##.', '#..', '###'],
  'F': ['###', '#..', '##.', '#..', '#..'], 'H': ['#.#', '#.#', '###', '#.#', '#.#'],
  'M': ['#...#', '##.##', '#.#.#', '#...#', '#...#'], 'R': ['##.', '#.#', '##.', '#.#', '#.#'],
  'S': ['.##', '#..', '.#.', '..#', '##.'], 'T': ['###', '.#.', '.#.', '.#.', '.#.'],
  'i': ['#', '.', '#', '#', '#'], 's': ['...', '.##', '##.', '..#', '##.'],
};

// The step between grid lines: 1, 2 or 5 times a power of ten, so that the
// labels stay short and round.
const niceStep = (v) => {
  const p = 10 ** Math.floor(Math.log10(v));
  return [1, 2, 5, 10].map((m) => m * p).find((s) => s >= v);
};
const label = (v) => (Number.isInteger(v) ? String(v) : v.toFixed(1));

function plot(rows, warmup, file) {
  const W = 900, P = 200, H = 3 * P, M = 20, L = 48, S = 2;
  const px = Buffer.alloc(W * H * 3, 255);
  const set = (x, y, [r, g, b]) => {
    if (x < 0 || y < 0 || x >= W || y >= H) return;
    const o = (Math.round(y) * W + Math.round(x)) * 3;
    px[o] = r; px[o + 1] = g; px[o + 2] = b;
  };
  const line = (x0, y0, x1, y1, c, dash = 0) => {
    const n = Math.max(Math.abs(x1 - x0), Math.abs(y1 - y0), 1);
    for (let i = 0; i <= n; i++) if (!dash || Math.floor(i / dash) % 2 === 0) set(x0 + (x1 - x0) * i / n, y0 + (y1 - y0) * i / n, c);
  };
  const width = (s) => [...s].reduce((w, ch) => w + (FONT[ch][0].length + 1) * S, -S);
  const text = (x, y, s, c) => {
    for (const ch of s) {
      FONT[ch].forEach((row, r) => [...row].forEach((lit, k) => {
        if (lit === '#') for (let d = 0; d < S * S; d++) set(x + k * S + (d % S), y + r * S + Math.floor(d / S), c);
      }));
      x += (FONT[ch][0].length + 1) * S;
    }
  };
  const tMax = Math.max(...rows.map((r) => r.t), 1);
  const left = L, right = W - M;
  const xOf = (t) => left + (right - left) * t / tMax;
  // RSS: its floor in red over its peak in pale red.
  const series = [['rss', 'RSS MiB', [200, 30, 30], 'peak', [240, 170, 170]], ['fds', 'FDS', [30, 60, 200]],
    ['threads', 'THREADS', [30, 150, 60]]];
  series.forEach(([name, title, color, under, underColor], p) => {
    const top = p * P + M, bottom = (p + 1) * P - M;
    const max = Math.max(...rows.map((r) => Math.max(r[name], under ? r[under] : 0)), 1);
    const step = niceStep(max / 4);
    const vMax = step * Math.ceil(max * 1.05 / step);
    const yOf = (v) => bottom - (bottom - top) * v / vMax;
    text(left, p * P + 4, title, color);
    line(left, top, left, bottom, [0, 0, 0]); line(left, bottom, right, bottom, [0, 0, 0]);
    for (let v = 0; v <= vMax + step / 2; v += step) {
      if (v > 0) line(left, yOf(v), right, yOf(v), [225, 225, 225]);
      text(left - 6 - width(label(v)), yOf(v) - 2 * S, label(v), [0, 0, 0]);
    }
    line(xOf(warmup), top, xOf(warmup), bottom, [150, 150, 150], 4);
    for (const [key, c] of under ? [[under, underColor], [name, color]] : [[name, color]]) {
      for (let i = 1; i < rows.length; i++) {
        line(xOf(rows[i - 1].t), yOf(rows[i - 1][key]), xOf(rows[i].t), yOf(rows[i][key]), c);
      }
    }
  });
  // Seconds along the bottom panel's axis.
  const tStep = niceStep(tMax / 6);
  for (let t = 0; t <= tMax; t += tStep) {
    const s = `${t}s`;
    line(xOf(t), H - M, xOf(t), H - M + 3, [0, 0, 0]);
    text(Math.max(left, Math.min(xOf(t) - width(s) / 2, W - 2 - width(s))), H - M + 5, s, [0, 0, 0]);
  }
  fs.writeFileSync(file, png(W, H, px));
}

// The rows of samples.csv: t (s since the load began), the floor of RSS over
// the readings since the row before (MiB), descriptors, threads, phase, and
// the peak of those readings (the floor where a row has none).
export function parseSamples(text) {
  return text.trim().split('\n').slice(1).map((l) => {
    const [t, rss, fds, threads, phase, peak] = l.split(',');
    return { t: Number(t), rss: Number(rss) / 1024, fds: Number(fds), threads: Number(threads), phase,
      peak: Number(peak ?? rss) / 1024 };
  });
}

// The verdicts on a run's rows, one line each ("SOAK-<CHECK> ... ok|FAIL").
export function judge(rows, warmup) {
  const lines = [];
  // Descriptors: the kept-alive upstream connections grow to their bound
  // while warming up, and client connections come and go; what is open at
  // rest after the run must stay within the high-water mark of the rest
  // before it and the warm-up. A leak grows with the requests served after
  // it, past that mark.
  const warm = rows.filter((r) => r.phase === 'rest' ? r.t === 0 : r.t <= warmup);
  const start = rows[0];
  const end = rows[rows.length - 1];
  const mark = Math.max(...warm.map((r) => r.fds));
  lines.push(`SOAK-FDS warm_high_water=${mark} at_rest_after=${end.fds} ` +
    `${end.phase === 'rest' && end.fds > mark ? 'FAIL' : 'ok'}`);
  // Threads: the worker pool grows with the requests in flight, which can
  // peak at any time of the run, and ends a thread idle for 30 s; both rest
  // samples are taken past that, so at rest the count is back where it was.
  lines.push(`SOAK-THREADS at_rest_before=${start.threads} at_rest_after=${end.threads} ` +
    `${start.phase === 'rest' && end.phase === 'rest' && end.threads > start.threads ? 'FAIL' : 'ok'}`);
  // Memory under load. Upstream answers of 32 MiB (and refused 5 MiB bodies)
  // pass through every second or so and lift RSS while in flight, never
  // lower it; each row holds the floor of the readings since the row before,
  // and a window's floor is that of its rows. They still overlap for seconds
  // on end: on a busy machine every reading of 12 s held one, and an hour's
  // run, read once every 10 s, ended on three readings with one (80.9, 75.5
  // and 74.4 MiB over a floor of 26.0). So the windows are spans of
  // time, not counts of rows: the base is the floor of the warm-up's second
  // half, the end the floor of the run's last sixth but at least its last
  // 20 s, so that no spike decides either (a spike taken as the base would
  // hide a leak of its size). A leak lifts the floor, and the last sixth
  // still shows five sixths of its growth. A run with under 20 s of load
  // after the warm-up is judged at rest alone.
  const END_MIN = 20;
  const load = rows.filter((r) => r.phase === 'load');
  const last = load.length ? load[load.length - 1].t : 0;
  const endSpan = Math.max(END_MIN, (last - warmup) / 6);
  const baseRows = load.filter((r) => r.t > warmup / 2 && r.t <= warmup);
  const endRows = load.filter((r) => r.t > warmup && r.t > last - endSpan);
  if (baseRows.length < 1 || last - warmup < END_MIN) {
    lines.push(`SOAK-MEMORY skipped: under ${END_MIN} s of load after the ${warmup} s warm-up`);
  } else {
    const floor = (rs) => Math.min(...rs.map((r) => r.rss));
    const base = floor(baseRows);
    const tail = floor(endRows);
    const growth = (tail - base) / base;
    lines.push(`SOAK-MEMORY base_mib=${base.toFixed(1)} end_mib=${tail.toFixed(1)} ` +
      `growth=${(growth * 100).toFixed(1)}% ${growth > 0.10 ? 'FAIL' : 'ok'}`);
  }
  // At rest no answer is in flight: the steadier reading of the two.
  const [before, after] = [rows[0], end];
  if (before.phase === 'rest' && after.phase === 'rest' && after !== before) {
    const restGrowth = (after.rss - before.rss) / before.rss;
    lines.push(`SOAK-MEMORY-REST before_mib=${before.rss.toFixed(1)} after_mib=${after.rss.toFixed(1)} ` +
      `growth=${(restGrowth * 100).toFixed(1)}% ${restGrowth > 0.10 ? 'FAIL' : 'ok'}`);
  }
  return lines;
}

function report(csv, out, warmup) {
  const rows = parseSamples(fs.readFileSync(csv, 'utf8'));
  console.log('   t(s)  RSS floor(MiB)  peak(MiB)   fds  threads  phase');
  for (const r of rows) {
    console.log(`${String(r.t).padStart(7)} ${r.rss.toFixed(1).padStart(15)} ${r.peak.toFixed(1).padStart(10)} ` +
      `${String(r.fds).padStart(5)} ${String(r.threads).padStart(8)}  ${r.phase}`);
  }
  plot(rows, warmup, out);
  for (const line of judge(rows, warmup)) console.log(line);
}

// Run as a program (the test imports parseSamples and judge).
if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [mode, ...rest] = process.argv.slice(2);
  if (mode === 'slow') await slow(Number(rest[0]), Number(rest[1]));
  else if (mode === 'report') report(rest[0], rest[1], Number(rest[2]));
  else { console.error('usage: soak-side.mjs slow PORT SECONDS | report SAMPLES.csv OUT.png WARMUP_SECONDS'); process.exit(2); }
}
