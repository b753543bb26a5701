// The many-connections benchmark: 10,000 keep-alive connections carrying a
// steady 2,000 calls/s in total (below capacity), paced by bench_load: each
// connection sends one call every connections/rate seconds, the calls spread
// evenly in time, and a call's latency counts from the moment it was due.
// The same load runs first against the Velloran API stand-in directly (the
// whois request the server sends it), then as MCP tools/call against
// velloranapi-mcp over streamable HTTP. Prints both runs' latency
// percentiles side by side, then the summary rows (ROW|...): the added p99
// latency (server p99 - stand-in p99), the server's peak RSS (VmHWM), and
// the calls that waited past 10 s (answered later than that, or never).
//   node bench/paced_bench.mjs <build dir> [seconds] [connections] [rate]
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  KEY, benchLoad, fmt, loadLine, openFilesLimit, row, rowNotMeasured, startHttpServer, startSim, statusMiB,
  stopAll, tmp,
} from './lib.mjs';

const [build = 'build', secondsArg = '20', connectionsArg = '10000', rateArg = '2000'] = process.argv.slice(2);
const seconds = Number(secondsArg), connections = Number(connectionsArg), rate = Number(rateArg);
const timeout = 10;
const warmup = Math.max(5, connections / rate); // every connection has made its first call
const rows = {  // [order in the summary, measure, goal]
  latency: [7.1, `${connections} connections at ${rate} calls/s: p99 added latency (ms)`, ['<=', 5]],
  rss: [7.2, '  the same: server peak RSS (MiB)', ['<=', 200]],
  late: [7.3, `  the same: calls that waited past ${timeout} s`, ['<=', 0]],
};

function paced(url, bodyFile, headers, pid, expect) {
  const args = ['paced', '--url', url, '--body-file', bodyFile, '--connections', String(connections), '--rate',
    String(rate), '--warmup', String(warmup), '--seconds', String(seconds), '--timeout', String(timeout), '--pid', String(pid)];
  for (const h of headers) args.push('--header', h);
  if (expect) args.push('--expect', expect);
  return benchLoad(build, args);
}

try {
  // Every process here holds one descriptor per connection: bench_load, the
  // stand-in (first run) and the server (second run). They inherit this
  // process's limit, which node raises to the hard limit at start
  // (scripts/bench raises the soft one with ulimit -Sn in any case); the
  // stand-in's and the server's are checked once they run, bench_load
  // checks its own.
  const need = connections + 512;
  if (openFilesLimit('self') < need) {
    const why = `open files limited to ${openFilesLimit('self')}, ${need} needed: raise ulimit -n`;
    for (const [order, measure, goal] of Object.values(rows)) rowNotMeasured(order, measure, goal.join(' '), why);
    process.exit(0);
  }
  const sim = await startSim(build);
  const server = await startHttpServer(build, sim.port);
  for (const [name, pid] of [['stand-in', sim.child.pid], ['server', server.child.pid]]) {
    if (openFilesLimit(pid) < need) throw new Error(`the ${name} may open only ${openFilesLimit(pid)} files, ${need} needed`);
  }

  const directBody = path.join(tmp, 'direct.json');
  writeFileSync(directBody, JSON.stringify({ domainName: 'example.com', outputFormat: 'json' }));
  const callBody = path.join(tmp, 'call.json');
  writeFileSync(callBody, JSON.stringify({
    jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'whois', arguments: { domain: 'example.com' } },
  }));

  const direct = await paced(`http://127.0.0.1:${sim.port}/whoisserver/WhoisService`, directBody,
    [`Host: www.sim.localhost:${sim.port}`, `Authorization: Bearer ${KEY}`], sim.child.pid, '');
  const ours = await paced(`http://127.0.0.1:${server.port}/mcp`, callBody,
    ['Accept: application/json, text/event-stream'], server.child.pid, 'velloranapi_response');
  const serverPeak = statusMiB(server.child.pid, 'VmHWM');
  const simPeak = statusMiB(sim.child.pid, 'VmHWM');

  console.log(`${connections} keep-alive connections, ${rate} calls/s in total (one call per connection every ` +
    `${fmt(connections / rate, 1)} s), ${fmt(warmup, 0)} s warm-up, ${seconds} s measured, latency from the moment each call was due`);
  console.log(`(${loadLine()})`);
  console.log('run                  connected  calls   p50 ms   p90 ms   p99 ms  p99.9 ms   max ms  past 10 s  errors  wrong  CPU us/call  peak RSS MiB');
  for (const [label, r, peak] of [['stand-in directly', direct, simPeak], ['velloranapi-mcp', ours, serverPeak]]) {
    console.log(`${label.padEnd(20)} ${String(r.connected).padStart(9)}  ${String(r.answered).padStart(5)}  ` +
      [r.p50_ms, r.p90_ms, r.p99_ms, r.p999_ms, r.max_ms].map((v) => fmt(v, 2).padStart(7)).join('  ') +
      `  ${String(r.late).padStart(9)}  ${String(r.errors).padStart(6)}  ${String(r.bad).padStart(5)}  ` +
      `${fmt((r.cpu_s / Math.max(1, r.due)) * 1e6, 1).padStart(11)}  ${fmt(peak, 1).padStart(12)}`);
  }
  for (const [label, r] of [['stand-in', direct], ['server', ours]]) {
    if (r.connected < connections) console.log(`note: only ${r.connected} of ${connections} connections to the ${label} opened`);
    if (r.errors || r.bad) console.log(`note: ${r.errors} calls to the ${label} failed on their connection, ${r.bad} answers were wrong`);
  }
  if (direct.connected < connections || direct.errors || direct.late) {
    console.log('note: the stand-in did not carry the load cleanly: the added latency below is not meaningful');
  }
  row(rows.latency[0], rows.latency[1], ours.p99_ms - direct.p99_ms, rows.latency[2], '', 2);
  row(rows.rss[0], rows.rss[1], serverPeak, rows.rss[2], '', 1);
  // A call that failed (or a connection that never opened) waited for
  // nothing, yet the run did not carry the load: the row then misses.
  const failed = ours.errors + ours.bad + (connections - ours.connected);
  if (failed) console.log(`ROW|${rows.late[0]}|${rows.late[1]}|${ours.late} (and ${failed} failed calls or connections)|<= 0|misses`);
  else row(rows.late[0], rows.late[1], ours.late, rows.late[2], '', 0);
} finally {
  stopAll();
}
