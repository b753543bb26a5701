// The HTTP benchmark: the same whois call, under the same load in one run,
// (1) sent to the Velloran API stand-in directly, (2) as an MCP tools/call
// through velloranapi-mcp over HTTP, (3) as the same tools/call through a
// minimal forwarding server on the official TypeScript SDK (bench/peer).
// Load comes from wrk at a fixed concurrency. Prints each run and the ratios
// the server is held to, plus idle memory and start-to-ready time.
//   node bench/http_bench.mjs <build dir> [seconds] [connections]
import { spawn, execFile } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { promisify } from 'node:util';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const [build = 'build', seconds = '10', connections = '16'] = process.argv.slice(2);
const bin = (name) => path.resolve(build, name);
const KEY = 'sim-bench-0123456789abcdef0123456789';
const run = promisify(execFile);
const children = [];
const tmp = mkdtempSync(path.join(tmpdir(), 'velloran-bench-'));
const ticks = 100; // USER_HZ on Linux

// start(): a process whose output goes to a file (a pipe read by this
// process would take CPU from the processes under test, and a full one would
// stall them), ready once the output matches `readyRe`.
async function start(cmd, args, env, readyRe) {
  const logPath = path.join(tmp, `${path.basename(cmd)}-${children.length}.log`);
  const fd = openSync(logPath, 'w');
  const child = spawn(cmd, args, { env: { PATH: process.env.PATH, ...env }, stdio: ['ignore', fd, fd] });
  closeSync(fd);
  children.push(child);
  for (;;) {
    const out = readFileSync(logPath, 'utf8');
    const m = readyRe.exec(out);
    if (m) return { child, match: m };
    if (child.exitCode !== null) throw new Error(`${cmd} exited (${child.exitCode}):\n${out}`);
    await new Promise((r) => setTimeout(r, 2));
  }
}

function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticks;
}

function rssMiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]) / 1024;
}

async function wrk(url, env, secs) {
  const { stdout } = await run('wrk', ['-t2', `-c${connections}`, `-d${secs}s`, '-s', path.join(here, 'http_call.lua'), url], {
    env: { ...process.env, ...env },
  });
  const m = /RESULT (\d+) (\d+) (\d+) (\d+) (\d+) (\d+)/.exec(stdout);
  if (!m) throw new Error(`wrk printed no result:\n${stdout}`);
  const [requests, durationUs, p50, p99, non2xx, errors] = m.slice(1).map(Number);
  return { requests, rps: requests / (durationUs / 1e6), p50ms: p50 / 1000, p99ms: p99 / 1000, non2xx, errors };
}

async function measure(label, url, env, pids) {
  await wrk(url, env, 2); // warm-up
  const before = pids.map(cpuSeconds);
  const r = await wrk(url, env, Number(seconds));
  const cpu = pids.map((p, i) => cpuSeconds(p) - before[i]);
  r.cpuPerCallUs = (cpu[0] / r.requests) * 1e6;
  r.label = label;
  if (r.non2xx || r.errors) throw new Error(`${label}: ${r.non2xx} non-2xx answers, ${r.errors} errors`);
  return r;
}

// Start-to-ready: from spawn to the first 200 of /ready.
async function startServer(simPort) {
  const t0 = performance.now();
  const { child, match } = await start(
    bin('velloranapi-mcp'),
    ['--http', '--http-port', '0', '--api-base-url', `http://sim.localhost:${simPort}`],
    { VELLORANAPI_TOKEN: KEY, VELLORANAPI_API_DOMAIN: `sim.localhost:${simPort}` },
    /HTTP server listening on port (\d+)/,
  );
  const port = Number(match[1]);
  for (;;) {
    try {
      if ((await fetch(`http://127.0.0.1:${port}/ready`)).status === 200) break;
    } catch {}
  }
  return { child, port, readyMs: performance.now() - t0 };
}

const fmt = (v, d = 2) => v.toFixed(d);

try {
  const sim = await start(bin('velloranapi-sim'), ['--port', '0'], {}, /:(\d+)\n/);
  const simPort = Number(sim.match[1]);
  const server = await startServer(simPort);
  await new Promise((r) => setTimeout(r, 500));
  const idleRss = rssMiB(server.child.pid);
  const peer = await start(process.execPath, [path.join(here, 'peer', 'server.mjs'), '0', String(simPort), KEY], {},
    /peer listening on (\d+)/);
  const peerPort = Number(peer.match[1]);

  const call = JSON.stringify({
    jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'whois', arguments: { domain: 'example.com' } },
  });
  const direct = await measure('stand-in directly', `http://127.0.0.1:${simPort}/whoisserver/WhoisService`, {
    BENCH_BODY: JSON.stringify({ domainName: 'example.com', outputFormat: 'json' }),
    BENCH_HOST: `www.sim.localhost:${simPort}`,
    BENCH_AUTH: `Bearer ${KEY}`,
  }, [sim.child.pid]);
  const ours = await measure('velloranapi-mcp', `http://127.0.0.1:${server.port}/mcp`, { BENCH_BODY: call },
    [server.child.pid]);
  const sdk = await measure('TypeScript SDK peer', `http://127.0.0.1:${peerPort}/mcp`, { BENCH_BODY: call },
    [peer.child.pid]);

  console.log(`HTTP benchmark: whois tools/call, ${connections} connections, ${seconds} s per run`);
  console.log(`(load average ${loadavg().map((v) => v.toFixed(1)).join(' ')}: other work on this machine skews every number)`);
  console.log('run                    req/s    p50 ms   p99 ms   CPU us/call');
  for (const r of [direct, ours, sdk]) {
    console.log(`${r.label.padEnd(22)} ${fmt(r.rps, 0).padStart(6)}   ${fmt(r.p50ms, 3).padStart(6)}   ${fmt(r.p99ms, 3).padStart(6)}   ${fmt(r.cpuPerCallUs, 1).padStart(8)}`);
  }
  const rows = [
    ['throughput, server / peer', ours.rps / sdk.rps, '>= 5'],
    ['CPU per call, server / peer', ours.cpuPerCallUs / sdk.cpuPerCallUs, '<= 0.2'],
    ['CPU per call, server / stand-in', ours.cpuPerCallUs / direct.cpuPerCallUs, '<= 3'],
    ['added latency p50 (ms)', ours.p50ms - direct.p50ms, '<= 0.3'],
    ['added latency p99 (ms)', ours.p99ms - direct.p99ms, '<= 1'],
    ['idle RSS (MiB)', idleRss, '< 20'],
    ['start to ready (ms)', server.readyMs, '< 50'],
  ];
  console.log('\nmeasure                           value     goal');
  for (const [name, v, goal] of rows) console.log(`${name.padEnd(32)} ${fmt(v).padStart(7)}   ${goal}`);
} finally {
  for (const c of children) if (c.exitCode === null) c.kill('SIGTERM');
  rmSync(tmp, { recursive: true, force: true });
}
