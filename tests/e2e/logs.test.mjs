// The log's level and format through the real binary over stdio, against the
// stand-in: what `warn` keeps and drops, that every line in json is one
// object with the event's fields, and that a bad level stops start-up. The
// API key never shows up in any of it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { BIN, KEY, Sim, assertNoKey, connectV2, serverEnv } from './helpers.mjs';
import { HttpServer } from './http_server.mjs';

let sim;
before(async () => { sim = await Sim.start(); });
after(async () => { await sim?.stop(); });

// One successful whois call and one the upstream refuses with a 400.
async function runCalls(env) {
  const s = await connectV2(sim, { name: 'e2e-logs', env });
  try {
    const ok = await s.call('whois', { domain: 'logs-ok.example' });
    assert.equal(ok.isError, undefined, ok.content[0].text);
    const bad = await s.call('whois', { domain: 'status-400.example' });
    assert.equal(bad.isError, true);
  } finally {
    await s.close();
  }
  return s.stderr;
}

const lines = (text) => text.split('\n').filter((l) => l !== '');

test('warn: no line for a call that succeeded, the failed call\'s line is there', async () => {
  const stderr = await runCalls({ VELLORANAPI_LOG_LEVEL: 'warn' });
  assertNoKey(stderr);
  for (const quiet of [/Request received/, /completed successfully/, /Tool called/, /executed successfully/,
    /telemetry event=tool_success/, /telemetry event=initialize/, /Added tool/, /Using server token/]) {
    assert.doesNotMatch(stderr, quiet);
  }
  assert.match(stderr, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \[ID: \d+\] Tool "whois" failed: /m);
  assert.match(stderr, /telemetry event=tool_error tool="whois" cause=upstream_http_error/);
  // Only the failed call wrote: its result line and its telemetry line.
  assert.equal(lines(stderr).length, 2, stderr);
});

test('json: every line is one object with time, level and msg; a tool call carries its fields', async () => {
  const stderr = await runCalls({ VELLORANAPI_LOG_FORMAT: 'json', VELLORANAPI_HTTP_DEBUG: 'stderr' });
  assertNoKey(stderr);
  const events = lines(stderr).map((l) => {
    let e;
    assert.doesNotThrow(() => { e = JSON.parse(l); }, `not JSON: ${l}`);
    assert.match(e.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$/, l);
    assert.ok(['debug', 'info', 'warn', 'error'].includes(e.level), l);
    assert.equal(typeof e.msg, 'string', l);
    return e;
  });

  const ok = events.find((e) => e.msg.endsWith('Tool "whois" executed successfully'));
  assert.ok(ok, stderr);
  assert.equal(ok.level, 'info');
  assert.equal(ok.tool, 'whois');
  assert.equal(ok.method, 'tools/call');
  assert.match(ok.request_id, /^\d+$/);
  assert.equal(ok.msg, `[ID: ${ok.request_id}] Tool "whois" executed successfully`);

  const failed = events.find((e) => /Tool "whois" failed: /.test(e.msg));
  assert.ok(failed, stderr);
  assert.equal(failed.level, 'warn');
  assert.equal(failed.tool, 'whois');

  const received = events.find((e) => e.msg.endsWith('Request received: tools/call'));
  assert.equal(received?.method, 'tools/call');
  assert.ok(events.some((e) => e.msg.startsWith('Added tool: ') && e.level === 'info'));

  // The upstream trace: one object per request dump, with the key redacted.
  const dumps = events.filter((e) => e.msg === 'upstream request');
  assert.ok(dumps.length >= 2, stderr);
  for (const d of dumps) {
    assert.equal(d.level, 'debug');
    assert.match(d.trace_id, /^[0-9a-f-]{36}$/);
    assert.match(d.dump, /^(GET|POST) \S+ HTTP\/1\.1\n/);
    assert.match(d.dump, /<REDACTED>/);
  }
});

test('an invalid level or format stops start-up with a clear message', async () => {
  for (const [name, value, want] of [
    ['VELLORANAPI_LOG_LEVEL', 'loud', 'Error: invalid VELLORANAPI_LOG_LEVEL value "loud" (expected debug/info/warn/error)'],
    ['VELLORANAPI_LOG_FORMAT', 'xml', 'Error: invalid VELLORANAPI_LOG_FORMAT value "xml" (expected text/json)'],
  ]) {
    const child = spawn(BIN, sim.serverArgs, {
      env: { PATH: process.env.PATH, ...sim.serverEnv, ...serverEnv({ [name]: value }) },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let stderr = '';
    child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
    const [code] = await once(child, 'exit');
    assert.equal(code, 1, stderr);
    assert.ok(lines(stderr).includes(want), stderr);
    assertNoKey(stderr);
  }

  // With json on, another bad setting's "Error:" line is an object too.
  const child = spawn(BIN, sim.serverArgs, {
    env: { PATH: process.env.PATH, ...serverEnv({ VELLORANAPI_LOG_FORMAT: 'json', VELLORANAPI_UPSTREAM_BURST: 'x' }) },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  const [code] = await once(child, 'exit');
  assert.equal(code, 1, stderr);
  const last = JSON.parse(lines(stderr).at(-1));
  assert.equal(last.level, 'error');
  assert.equal(last.msg, 'Error: invalid upstream burst: x');
  assertNoKey(stderr);
});

test('HTTP in json: each answered request is one object with its fields, a refused one at warn', async () => {
  const server = await HttpServer.start({
    env: { ...serverEnv({ VELLORANAPI_LOG_FORMAT: 'json' }), ...sim.serverEnv },
    args: sim.serverArgs,
  });
  try {
    assert.equal((await fetch(`${server.url}/health`)).status, 200);
    const refused = await fetch(server.mcpURL, {
      method: 'POST', headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream' },
      body: '{not json',
    });
    assert.ok(refused.status >= 400, String(refused.status));
    await server.waitForLog(/"path":"\/mcp"/);
  } finally {
    await server.stop(KEY);
  }
  const events = lines(server.stderr).map((l) => JSON.parse(l));
  const health = events.find((e) => e.path === '/health');
  assert.equal(health?.level, 'info', server.stderr);
  assert.equal(health.status, 200);
  const line = events.find((e) => e.path === '/mcp');
  assert.equal(line.level, 'warn');
  assert.equal(line.method, 'POST');
  assert.ok(line.status >= 400);
  assert.equal(typeof line.duration_ms, 'number');
  assert.match(line.remote_addr, /^127\.0\.0\.1:\d+$/);
  assert.match(line.msg, /^"POST" "\/mcp" \(user-agent=.* remote-addr="127\.0\.0\.1:\d+" duration="[^"]+"\)$/);
});

// A decoded path reaches the request line: CR and LF in it never start a
// line of their own, in either format, and a quote cannot end the json early.
test('a path with CR/LF and quotes stays inside its own log line', async () => {
  const forged = '/x%0D%0A2026/01/01 00:00:00 forged line%0A{%22level%22:%22error%22,%22msg%22:%22forged%22}';
  for (const format of ['text', 'json']) {
    const server = await HttpServer.start({
      env: { ...serverEnv({ VELLORANAPI_LOG_FORMAT: format }), ...sim.serverEnv },
      args: sim.serverArgs,
    });
    try {
      const r = await fetch(`${server.url}${forged}`,
        { redirect: 'manual', headers: { 'user-agent': 'ua "quoted" \\ back' } });
      assert.equal(r.status, 307);  // an unknown path goes to the home page
      await server.waitForLog(/forged line/);
    } finally {
      await server.stop(KEY);
    }
    const all = lines(server.stderr);
    if (format === 'text') {
      for (const l of all) assert.match(l, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, server.stderr);
      assert.equal(all.filter((l) => l.includes('forged line')).length, 1, server.stderr);
    } else {
      const events = all.map((l) => JSON.parse(l));
      assert.ok(!events.some((e) => e.msg === 'forged'), server.stderr);
      const line = events.find((e) => e.path?.includes('forged line'));
      assert.ok(line, server.stderr);
      assert.equal(line.path, '/x\r\n2026/01/01 00:00:00 forged line\n{"level":"error","msg":"forged"}');
      assert.equal(line.user_agent, 'ua "quoted" \\ back');
    }
  }
});
