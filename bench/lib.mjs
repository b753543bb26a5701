// Helpers shared by the benchmark drivers (transport_bench.mjs,
// paced_bench.mjs): starting the processes under test with their output in
// files, reading their CPU time and memory from /proc, running bench_load,
// and printing the summary rows that scripts/bench collects.
import { spawn, execFile } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { loadavg, tmpdir } from 'node:os';
import { promisify } from 'node:util';
import path from 'node:path';

export const KEY = 'sim-bench-0123456789abcdef0123456789';
export const run = promisify(execFile);
const children = [];
export const tmp = mkdtempSync(path.join(tmpdir(), 'velloran-bench-'));
const ticks = 100; // USER_HZ on Linux

// start(): a process whose output goes to a file (a pipe read by this
// process would take CPU from the processes under test, and a full one would
// stall them), ready once the output matches `readyRe`.
export async function start(cmd, args, env, readyRe) {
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

// stop(): SIGTERM to one child started here, and its exit.
export async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await exited;
}

export function stopAll() {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
  rmSync(tmp, { recursive: true, force: true });
}

// startSim(): the stand-in on a free port, recording nothing (its journal
// would cost it CPU on every request).
export async function startSim(build) {
  const sim = await start(path.resolve(build, 'velloranapi-sim'), ['--port', '0', '--journal-limit', '0'], {},
    /:(\d+)\s/);
  return { child: sim.child, port: Number(sim.match[1]) };
}

export function serverEnv(simPort) {
  return { VELLORANAPI_TOKEN: KEY, VELLORANAPI_API_DOMAIN: `sim.localhost:${simPort}` };
}

export function serverArgs(simPort) {
  return ['--api-base-url', `http://sim.localhost:${simPort}`];
}

// readyStatus(): the status of GET /ready on a fresh connection, 0 when the
// connection fails. node:http, not fetch(): the first fetch() of a process
// loads its HTTP client, some 10 ms that would count against the server.
function readyStatus(port) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/ready', agent: false }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', () => resolve(0));
  });
}

// startHttpServer(): velloranapi-mcp --http on a free port; readyMs is from
// the spawn to the first 200 of /ready (polled every millisecond).
export async function startHttpServer(build, simPort, extraEnv = {}) {
  const t0 = performance.now();
  const { child, match } = await start(path.resolve(build, 'velloranapi-mcp'),
    ['--http', '--http-port', '0', ...serverArgs(simPort)], { ...serverEnv(simPort), ...extraEnv },
    /HTTP server listening on port (\d+)/);
  const port = Number(match[1]);
  for (;;) {
    if ((await readyStatus(port)) === 200) break;
    await new Promise((r) => setTimeout(r, 1));
  }
  return { child, port, readyMs: performance.now() - t0 };
}

export function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticks;
}

// statusMiB(): a "VmXXX:" line of /proc/PID/status (VmRSS, VmHWM), in MiB.
export function statusMiB(pid, field) {
  const m = new RegExp(`${field}:\\s+(\\d+) kB`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]) / 1024;
}

// openFilesLimit(): the soft limit of open files of a process ('self' too).
export function openFilesLimit(pid) {
  const m = /Max open files\s+(\d+|unlimited)/.exec(readFileSync(`/proc/${pid}/limits`, 'utf8'));
  return m[1] === 'unlimited' ? Infinity : Number(m[1]);
}

// benchLoad(): runs build/bench/bench_load and returns its RESULT line as
// an object of numbers.
export async function benchLoad(build, args, env = {}) {
  const { stdout } = await run(path.resolve(build, 'bench', 'bench_load'), args, {
    env: { PATH: process.env.PATH, ...env },
    maxBuffer: 1 << 20,
  });
  const line = stdout.split('\n').find((l) => l.startsWith('RESULT '));
  if (!line) throw new Error(`bench_load printed no result:\n${stdout}`);
  return Object.fromEntries(line.slice(7).trim().split(' ').map((kv) => {
    const [k, v] = kv.split('=');
    return [k, Number(v)];
  }));
}

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
export const fmt = (v, d = 2) => (Number.isFinite(v) ? v.toFixed(d) : String(v));

// settle(): waits (at most `limitMs`) until the machine's CPUs were at
// least 90% idle over half a second, so that a short measure (a start-up)
// does not pay for the work an earlier benchmark left running down.
export async function settle(limitMs = 15000) {
  const sample = () => {
    const f = readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
    return { idle: f[3] + f[4], total: f.reduce((a, b) => a + b, 0) };
  };
  const until = Date.now() + limitMs;
  while (Date.now() < until) {
    const a = sample();
    await new Promise((r) => setTimeout(r, 500));
    const b = sample();
    if (b.total > a.total && (b.idle - a.idle) / (b.total - a.total) >= 0.9) return;
  }
}

export function loadLine() {
  return `load average ${loadavg().map((v) => v.toFixed(1)).join(' ')} on ${
    (readFileSync('/proc/cpuinfo', 'utf8').match(/^processor/gm) || []).length} cores: other work on this machine skews every number`;
}

// row(): one summary row, "ROW|order|measure|value|goal|meets or misses",
// where `order` places it in the summary (the table order). `goal`
// is ['<=', 2] or ['>=', 6]; `unit` follows the numbers ("x"). The value is
// judged as printed, rounded to `digits`.
export function row(order, measure, value, goal, unit = '', digits = 2) {
  const [op, bound] = goal;
  const shown = Number(fmt(value, digits));
  const meets = op === '<=' ? shown <= bound : shown >= bound;
  console.log(`ROW|${order}|${measure}|${fmt(value, digits)}${unit}|${op} ${bound}${unit}|${meets ? 'meets' : 'misses'}`);
}

// rowNotMeasured(): a row that could not be measured, and why.
export function rowNotMeasured(order, measure, goal, why) {
  console.log(`ROW|${order}|${measure}|not measured (${why})|${goal}|-`);
}
