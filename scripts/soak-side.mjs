// Helpers of scripts/soak, on Node's built-in modules only.
//
//   node soak-side.mjs slow PORT SECONDS     slow clients for SECONDS; prints one SOAK-SLOW line
//   node soak-side.mjs report SAMPLES.csv OUT.png WARMUP_SECONDS
//                                            the table, the plot and the memory verdict
//
// Slow clients: one at a time, each either dribbles its request header a byte
// a second or sends a whole header and then dribbles a body it announced. The
// server must close each within its header and body time limits (5 s and
// 15 s); a connection it keeps beyond 30 s counts as unanswered.
import net from 'node:net';
import fs from 'node:fs';
import zlib from 'node:zlib';

const [mode, ...rest] = process.argv.slice(2);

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
    chunk('tEXt', Buffer.from('Title\0velloranapi-mcp soak: RSS (red), descriptors (blue), threads (green)', 'latin1')),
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
  const series = [['rss', 'RSS MiB', [200, 30, 30]], ['fds', 'FDS', [30, 60, 200]], ['threads', 'THREADS', [30, 150, 60]]];
  series.forEach(([name, title, color], p) => {
    const top = p * P + M, bottom = (p + 1) * P - M;
    const max = Math.max(...rows.map((r) => r[name]), 1);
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
    for (let i = 1; i < rows.length; i++) {
      line(xOf(rows[i - 1].t), yOf(rows[i - 1][name]), xOf(rows[i].t), yOf(rows[i][name]), color);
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

function report(csv, out, warmup) {
  const rows = fs.readFileSync(csv, 'utf8').trim().split('\n').slice(1).map((l) => {
    const [t, rss, fds, threads, phase] = l.split(',');
    return { t: Number(t), rss: Number(rss) / 1024, fds: Number(fds), threads: Number(threads), phase };
  });
  console.log('   t(s)   RSS(MiB)   fds  threads  phase');
  for (const r of rows) {
    console.log(`${String(r.t).padStart(7)} ${r.rss.toFixed(1).padStart(10)} ${String(r.fds).padStart(5)} ` +
      `${String(r.threads).padStart(8)}  ${r.phase}`);
  }
  plot(rows, warmup, out);
  // Descriptors: the kept-alive upstream connections grow to their bound
  // while warming up, and client connections come and go; what is open at
  // rest after the run must stay within the high-water mark of the rest
  // before it and the warm-up. A leak grows with the requests served after
  // it, past that mark.
  const warm = rows.filter((r) => r.phase === 'rest' ? r.t === 0 : r.t <= warmup);
  const start = rows[0];
  const end = rows[rows.length - 1];
  const mark = Math.max(...warm.map((r) => r.fds));
  console.log(`SOAK-FDS warm_high_water=${mark} at_rest_after=${end.fds} ` +
    `${end.phase === 'rest' && end.fds > mark ? 'FAIL' : 'ok'}`);
  // Threads: the worker pool grows with the requests in flight, which can
  // peak at any time of the run, and ends a thread idle for 30 s; both rest
  // samples are taken past that, so at rest the count is back where it was.
  console.log(`SOAK-THREADS at_rest_before=${start.threads} at_rest_after=${end.threads} ` +
    `${start.phase === 'rest' && end.phase === 'rest' && end.threads > start.threads ? 'FAIL' : 'ok'}`);
  const load = rows.filter((r) => r.phase === 'load');
  const warmLoad = load.filter((r) => r.t <= warmup);
  const afterWarm = load.filter((r) => r.t > warmup);
  if (warmLoad.length < 1 || afterWarm.length < 1) {
    console.log(`SOAK-MEMORY skipped: too few samples around the ${warmup} s warm-up`);
    return;
  }
  // Answers of 32 MiB pass through now and then and lift RSS for a sample or
  // a few, never lower it: the base is the floor of the warm-up's last three
  // samples, the end the floor of the last sixth of the run (at least three
  // samples), so that no spike decides either (a spike taken as the base
  // would hide a leak of its size). Three in a row do happen: an hour's run
  // ended on 80.9, 75.5 and 74.4 MiB over a floor of 26.0. A leak lifts the
  // floor, and the last sixth still shows five sixths of its growth.
  const floor = (rs, n) => Math.min(...rs.slice(-n).map((r) => r.rss));
  const base = floor(warmLoad, 3);
  const last = floor(afterWarm, Math.max(3, Math.ceil(afterWarm.length / 6)));
  const growth = (last - base) / base;
  console.log(`SOAK-MEMORY base_mib=${base.toFixed(1)} end_mib=${last.toFixed(1)} growth=${(growth * 100).toFixed(1)}% ` +
    `${growth > 0.10 ? 'FAIL' : 'ok'}`);
  // At rest no answer is in flight: the steadier reading of the two.
  const [before, after] = [rows[0], end];
  if (before.phase === 'rest' && after.phase === 'rest' && after !== before) {
    const restGrowth = (after.rss - before.rss) / before.rss;
    console.log(`SOAK-MEMORY-REST before_mib=${before.rss.toFixed(1)} after_mib=${after.rss.toFixed(1)} ` +
      `growth=${(restGrowth * 100).toFixed(1)}% ${restGrowth > 0.10 ? 'FAIL' : 'ok'}`);
  }
}

if (mode === 'slow') await slow(Number(rest[0]), Number(rest[1]));
else if (mode === 'report') report(rest[0], rest[1], Number(rest[2]));
else { console.error('usage: soak-side.mjs slow PORT SECONDS | report SAMPLES.csv OUT.png WARMUP_SECONDS'); process.exit(2); }
