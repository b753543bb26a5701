// The transport benchmark: the same `whois` call, in one run,
// (1) sent to the Velloran API stand-in directly (wrk, 8 and N connections),
// (2) as an MCP tools/call through velloranapi-mcp over stdio (bench_load,
//     newline-delimited JSON-RPC, 8 requests in flight),
// (3) the same through a minimal server on the official TypeScript SDK
//     (bench/peer, its stdio transport),
// (4) as a tools/call through velloranapi-mcp over streamable HTTP (wrk,
//     N connections),
// (5) the same through the peer over streamable HTTP.
// A process's CPU per call is its own utime + stime over the measured run
// divided by the calls it answered in that run. With several rounds the runs
// take turns and each figure is the median of its rounds. Then start-up:
// idle memory, stdio start to first answer, HTTP start to ready (medians of
// five fresh starts). Prints the runs, then the summary rows (ROW|...).
//   node bench/transport_bench.mjs <build dir> [seconds] [connections] [rounds]
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  KEY, benchLoad, cpuSeconds, fmt, loadLine, median, row, run, serverArgs, serverEnv, start, startHttpServer,
  settle, startSim, statusMiB, stop, stopAll, tmp,
} from './lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const [build = 'build', secondsArg = '10', connectionsArg = '16', roundsArg = '1'] = process.argv.slice(2);
const seconds = Number(secondsArg), connections = Number(connectionsArg), rounds = Math.max(1, Number(roundsArg));
const inFlight = 8;
const starts = 5;
const bin = (name) => path.resolve(build, name);

async function wrk(url, env, secs, conns) {
  const { stdout } = await run('wrk', [`-t${Math.min(2, conns)}`, `-c${conns}`, `-d${secs}s`, '-s', path.join(here, 'http_call.lua'), url], {
    env: { ...process.env, ...env },
  });
  const m = /RESULT (\d+) (\d+) (\d+) (\d+) (\d+) (\d+)/.exec(stdout);
  if (!m) throw new Error(`wrk printed no result:\n${stdout}`);
  const [requests, durationUs, p50, p99, non2xx, errors] = m.slice(1).map(Number);
  return { requests, rps: requests / (durationUs / 1e6), p50ms: p50 / 1000, p99ms: p99 / 1000, non2xx, errors };
}

// overWrk(): a warm-up, then a measured wrk run; CPU per call of `pid`.
async function overWrk(label, url, env, pid, conns) {
  await wrk(url, env, 2, conns);
  const before = cpuSeconds(pid);
  const r = await wrk(url, env, seconds, conns);
  r.cpuPerCallUs = ((cpuSeconds(pid) - before) / r.requests) * 1e6;
  r.label = label;
  if (r.non2xx || r.errors) throw new Error(`${label}: ${r.non2xx} non-2xx answers, ${r.errors} errors`);
  return r;
}

// overStdio(): bench_load drives `cmd` over its standard input and output.
async function overStdio(label, cmd, env) {
  const r = await benchLoad(build, ['stdio', '--in-flight', String(inFlight), '--warmup', '2', '--seconds',
    String(seconds), '--stderr', path.join(tmp, `${label.replace(/\W+/g, '-')}.log`), '--', ...cmd], env);
  if (r.bad) throw new Error(`${label}: ${r.bad} answers were errors`);
  return {
    label, requests: r.calls, rps: r.calls / r.seconds, p50ms: r.p50_us / 1000, p99ms: r.p99_us / 1000,
    cpuPerCallUs: (r.cpu_s / r.calls) * 1e6,
  };
}

// medianRun(): the median of each figure over the rounds of one kind of run.
function medianRun(runs) {
  const out = { label: runs[0].label };
  for (const k of ['rps', 'p50ms', 'p99ms', 'cpuPerCallUs']) out[k] = median(runs.map((r) => r[k]));
  out.requests = runs.reduce((s, r) => s + r.requests, 0);
  return out;
}

try {
  const sim = await startSim(build);
  const simPort = sim.port;
  const env = serverEnv(simPort);

  // Start-up: fresh servers, nothing else running but the stand-in, once
  // the machine has settled after the benchmarks before this one.
  await settle();
  const httpStarts = [];
  const idleRss = [];
  for (let i = 0; i < starts; ++i) {
    const s = await startHttpServer(build, simPort);
    httpStarts.push(s.readyMs);
    await new Promise((r) => setTimeout(r, 500));
    idleRss.push(statusMiB(s.child.pid, 'VmRSS'));
    await stop(s.child);
  }
  const stdioStarts = [];
  for (let i = 0; i < starts; ++i) {
    const r = await benchLoad(build, ['stdio', '--seconds', '0', '--', bin('velloranapi-mcp'), ...serverArgs(simPort)], env);
    stdioStarts.push(r.start_ms);
  }

  const server = await startHttpServer(build, simPort);
  const peer = await start(process.execPath, [path.join(here, 'peer', 'server.mjs'), '0', String(simPort), KEY], {},
    /peer listening on (\d+)/);
  const peerPort = Number(peer.match[1]);
  const call = JSON.stringify({
    jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'whois', arguments: { domain: 'example.com' } },
  });
  // The request the server sends the stand-in for this call.
  const directEnv = {
    BENCH_BODY: JSON.stringify({ domainName: 'example.com', outputFormat: 'json' }),
    BENCH_HOST: `www.sim.localhost:${simPort}`,
    BENCH_AUTH: `Bearer ${KEY}`,
  };
  const directUrl = `http://127.0.0.1:${simPort}/whoisserver/WhoisService`;
  const runs = { d8: [], dN: [], ours1: [], sdk1: [], oursH: [], sdkH: [] };
  for (let i = 0; i < rounds; ++i) {
    runs.d8.push(await overWrk(`stand-in directly, ${inFlight} conn`, directUrl, directEnv, sim.child.pid, inFlight));
    runs.ours1.push(await overStdio('velloranapi-mcp, stdio', [bin('velloranapi-mcp'), ...serverArgs(simPort)], env));
    runs.sdk1.push(await overStdio('TypeScript SDK peer, stdio',
      [process.execPath, path.join(here, 'peer', 'server.mjs'), '--stdio', String(simPort), KEY], {}));
    runs.dN.push(await overWrk(`stand-in directly, ${connections} conn`, directUrl, directEnv, sim.child.pid, connections));
    runs.oursH.push(await overWrk('velloranapi-mcp, HTTP', `http://127.0.0.1:${server.port}/mcp`, { BENCH_BODY: call },
      server.child.pid, connections));
    runs.sdkH.push(await overWrk('TypeScript SDK peer, HTTP', `http://127.0.0.1:${peerPort}/mcp`, { BENCH_BODY: call },
      peer.child.pid, connections));
  }
  const [d8, dN, ours1, sdk1, oursH, sdkH] = ['d8', 'dN', 'ours1', 'sdk1', 'oursH', 'sdkH'].map((k) => medianRun(runs[k]));

  console.log(`whois tools/call: stdio with ${inFlight} in flight, HTTP with ${connections} connections; ${seconds} s per run, ` +
    `${rounds} round${rounds > 1 ? 's (medians)' : ''}`);
  console.log(`(${loadLine()})`);
  console.log('run                              req/s    p50 ms   p99 ms   CPU us/call');
  for (const r of [d8, ours1, sdk1, dN, oursH, sdkH]) {
    console.log(`${r.label.padEnd(30)} ${fmt(r.rps, 0).padStart(7)}   ${fmt(r.p50ms, 3).padStart(6)}   ${fmt(r.p99ms, 3).padStart(6)}   ${fmt(r.cpuPerCallUs, 1).padStart(8)}`);
  }
  console.log(`start-up (medians of ${starts}): idle RSS ${fmt(median(idleRss), 1)} MiB, stdio start to first answer ` +
    `${fmt(median(stdioStarts), 1)} ms, HTTP start to ready ${fmt(median(httpStarts), 1)} ms`);
  console.log(`also: added latency over the stand-in at ${connections} connections, p50 ${fmt(oursH.p50ms - dN.p50ms, 3)} ms, ` +
    `p99 ${fmt(oursH.p99ms - dN.p99ms, 3)} ms`);

  row(1, 'server CPU per whois call / stand-in CPU per direct request, stdio (8 in flight)', ours1.cpuPerCallUs / d8.cpuPerCallUs, ['<=', 2], 'x');
  row(2, `the same over streamable HTTP (${connections} connections)`, oursH.cpuPerCallUs / dN.cpuPerCallUs, ['<=', 2], 'x');
  row(3, 'stdio throughput / TypeScript SDK peer, 8 in flight', ours1.rps / sdk1.rps, ['>=', 6], 'x');
  row(4.1, `HTTP throughput / peer (${connections} connections)`, oursH.rps / sdkH.rps, ['>=', 8], 'x');
  row(4.2, 'HTTP CPU per call / peer', oursH.cpuPerCallUs / sdkH.cpuPerCallUs, ['<=', 0.12]);
  row(8.1, 'idle RSS (MiB)', median(idleRss), ['<=', 16], '', 1);
  row(8.2, 'stdio start to first answer (ms)', median(stdioStarts), ['<=', 30], '', 1);
  row(8.3, 'HTTP start to ready (ms)', median(httpStarts), ['<=', 30], '', 1);
} finally {
  stopAll();
}
