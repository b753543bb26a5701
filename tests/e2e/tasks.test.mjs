// MCP tasks end to end: the official Tasks requester
// (@modelcontextprotocol/ext-tasks) on the official v2 client runs
// bulk_whois as a task in both protocol eras, over stdio and over
// streamable HTTP in hosted mode, against the stand-in: to completion, a
// cancelled one, and one recovered by its reference in a new session on a
// fresh process. A task made on one replica is read to completion on
// another; a task of another key is refused; the refusals of the Tasks
// rules are checked in a table on the raw wire.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { createTaskSessionFromClient, resultFromTaskOutcome } from '@modelcontextprotocol/ext-tasks/client';
import { BIN, ENVELOPE, KEY, RawSession, Sim, assertNoKey, serverEnv } from './helpers.mjs';
import { HttpServer } from './http_server.mjs';
import { httpCoordinator, stdioCoordinator } from './tasks_host.mjs';

let sim;
before(async () => { sim = await Sim.start(); });
after(async () => { await sim?.stop(); });
beforeEach(async () => { await sim.control('POST', '/_sim/reset'); });

const FRAMING = { protocolVersion: '2026-07-28', clientInfo: { name: 'e2e-tasks', version: '0' }, clientCapabilities: {} };
const TASKS_CAPS = { extensions: { 'io.modelcontextprotocol/tasks': {} } };
const eras = [['2025-11-25', false], ['2026-07-28', true]];

const envelope = (result) => JSON.parse(result.content[0].text).velloranapi_response;
const rowsOf = (env) => env.results.map((r) => `${r.input} ${r.ok ? 'ok' : r.error.code}`);
// A domain whose job takes an hour on the stand-in's clock.
const SLOW = 'job-seconds-3600.example.com';
const finishJobs = () => sim.control('POST', '/_sim/clock', { advanceSeconds: 7200 });

// stdioSession(): a fresh server process over stdio, the v2 client in `modern`
// or handshake era on it, and a task session on that client.
async function stdioSession(modern) {
  const transport = new StdioClientTransport({
    command: BIN, args: sim.serverArgs, env: { PATH: process.env.PATH, ...serverEnv(sim.serverEnv) }, stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'e2e-tasks', version: '0' }, modern ? { versionNegotiation: { mode: 'auto' } } : {});
  await client.connect(transport);
  assert.equal(client.getProtocolEra(), modern ? 'modern' : 'legacy');
  const raw = modern ? { rawDispatch: stdioCoordinator(transport), v2RequestFraming: FRAMING } : {};
  const session = createTaskSessionFromClient(client, { endpointId: 'e2e-stdio', ...raw });
  return {
    session,
    async close() {
      await session.close();
      await client.close();
      assertNoKey(stderr);
    },
  };
}

// httpSession(): the same on a running HTTP server, with `key` per request.
async function httpSession(server, modern, key = KEY) {
  const transport = new StreamableHTTPClientTransport(server.mcpURL, {
    requestInit: { headers: { authorization: `Bearer ${key}` } },
  });
  const client = new Client({ name: 'e2e-tasks', version: '0' }, modern ? { versionNegotiation: { mode: 'auto' } } : {});
  await client.connect(transport);
  const raw = modern ? { rawDispatch: httpCoordinator(server.mcpURL, key), v2RequestFraming: FRAMING } : {};
  const session = createTaskSessionFromClient(client, { endpointId: 'e2e-http', ...raw });
  return { session, async close() { await session.close(); await client.close(); } };
}

// runToCompletion(): bulk_whois as a task on `session`, settled once the
// stand-in's jobs are done.
async function runToCompletion(session) {
  const exec = await session.callTool('bulk_whois', { domains: ['a.example.com', SLOW] }, { task: { preference: 'require' } });
  assert.equal(exec.kind, 'task');
  const first = await session.task(exec.handle.taskId).snapshot();
  assert.equal(first.status, 'working');
  assert.match(first.statusMessage, /^\d+ of 2 processed$/);
  await finishJobs();
  const { outcome } = await exec.settle();
  assert.equal(outcome.status, 'completed');
  const env = envelope(resultFromTaskOutcome(outcome));
  assert.equal(env.status, 'completed');
  assert.deepEqual(rowsOf(env).sort(), ['a.example.com ok', `${SLOW} ok`]);
}

for (const [era, modern] of eras) {
  test(`stdio, ${era}: a task runs to completion, one is cancelled, one is recovered by its reference on a fresh process`, async () => {
    const first = await stdioSession(modern);
    let reference;
    try {
      await runToCompletion(first.session);

      const doomed = await first.session.callTool('bulk_whois', { domains: [SLOW] }, { task: { preference: 'require' } });
      await doomed.cancel();
      assert.equal((await doomed.settle()).outcome.status, 'cancelled');
      assert.equal((await first.session.task(doomed.handle.taskId).snapshot()).status, 'cancelled');

      const kept = await first.session.callTool('bulk_whois', { domains: [SLOW, 'b.example.com'] }, { task: { preference: 'require' } });
      reference = kept.serializeReference();
      await kept.detach();
    } finally {
      await first.close();
    }

    const second = await stdioSession(modern);
    try {
      const resumed = await second.session.resumeTask(reference);
      await finishJobs();
      const { outcome } = await resumed.settle();
      assert.deepEqual(rowsOf(envelope(resultFromTaskOutcome(outcome))).sort(), ['b.example.com ok', `${SLOW} ok`]);
    } finally {
      await second.close();
    }
  });

  test(`streamable HTTP, hosted, ${era}: a task made on one replica is read to completion on another; another key is refused`, async () => {
    const replicas = await Promise.all([0, 1].map(() => HttpServer.start({ args: ['--hosted', ...sim.serverArgs], env: sim.serverEnv })));
    const otherKey = `sim-e2e-other-${randomBytes(10).toString('hex')}`;
    try {
      const a = await httpSession(replicas[0], modern);
      let reference;
      try {
        await runToCompletion(a.session);
        const kept = await a.session.callTool('bulk_whois', { domains: [SLOW] }, { task: { preference: 'require' } });
        reference = kept.serializeReference();
        await kept.detach();
      } finally {
        await a.close();
      }

      // The other key cannot read it, on either replica.
      const foreign = await httpSession(replicas[1], modern, otherKey);
      try {
        await assert.rejects(foreign.session.task(reference.taskId).snapshot(), (err) => {
          assert.equal(err.code, -32602);
          assert.match(err.message, /tenant mismatch/);
          return true;
        });
      } finally {
        await foreign.close();
      }

      const b = await httpSession(replicas[1], modern);
      try {
        const resumed = await b.session.resumeTask(reference);
        await finishJobs();
        const { outcome } = await resumed.settle();
        assert.deepEqual(rowsOf(envelope(resultFromTaskOutcome(outcome))), [`${SLOW} ok`]);
      } finally {
        await b.close();
      }
    } finally {
      for (const r of replicas) await r.stop(KEY);
      for (const r of replicas) assert.ok(!r.stderr.includes(otherKey), 'the other key appeared in the log');
    }
  });
}

test('the refusals of the Tasks rules, in both eras, on the raw wire; clients without tasks see no change', async () => {
  const s = new RawSession({ ...sim.serverEnv, VELLORANAPI_BULK_WAIT_BUDGET: '1s' }, sim.serverArgs);
  let id = 0;
  const legacy = async (method, params) => s.request({ jsonrpc: '2.0', id: ++id, method, params });
  const modern = async (method, params, caps = TASKS_CAPS) =>
    s.request({ jsonrpc: '2.0', id: ++id, method, params: { ...params, _meta: { ...ENVELOPE, 'io.modelcontextprotocol/clientCapabilities': caps } } });
  try {
    const init = await legacy('initialize', { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '0' } });
    assert.deepEqual(init.result.capabilities.tasks, { list: {}, cancel: {}, requests: { tools: { call: {} } } });
    const old = await legacy('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '0' } });
    assert.equal(old.result.capabilities.tasks, undefined, 'a version before tasks is not offered them');
    const discover = await modern('server/discover', {});
    assert.deepEqual(discover.result.capabilities.extensions, {
      'io.modelcontextprotocol/tasks': {}, 'io.modelcontextprotocol/ui': { mimeTypes: ['text/html;profile=mcp-app'] } });
    const tools = (await legacy('tools/list', {})).result.tools;
    assert.deepEqual(tools.filter((t) => t.execution).map((t) => [t.name, t.execution.taskSupport]),
      [['bulk_whois', 'optional'], ['bulk_email_verification', 'optional']]);

    const made = await legacy('tools/call', { name: 'bulk_whois', arguments: { domains: ['a.example.com'] }, task: {} });
    const taskId = made.result.task.taskId;
    const [prefix, req, tag, created] = taskId.split(':');
    assert.equal(prefix, 'whois');
    assert.ok(Math.abs(Number(created) - Date.now()) < 60_000);
    assert.equal((await legacy('tasks/result', { taskId })).result._meta['io.modelcontextprotocol/related-task'].taskId, taskId);

    // Without tasks declared, nothing changes: the call waits, then answers
    // with the envelope (here a job_id to continue, after a wait of 1 s).
    let jobId;
    for (const send of [legacy, (m, p) => modern(m, p, {})]) {
      const res = await send('tools/call', { name: 'bulk_whois', arguments: { domains: [SLOW] } });
      assert.equal(res.result.task, undefined);
      assert.notEqual(res.result.resultType, 'task');
      assert.equal(envelope(res.result).status, 'running');
      jobId = envelope(res.result).job_id;
    }
    const otherTag = Buffer.from('12345678').toString('base64url');

    const cases = [
      ['get, no taskId', legacy, 'tasks/get', {}, -32602, /needs a string taskId/],
      ['get, a number', legacy, 'tasks/get', { taskId: 7 }, -32602, /needs a string taskId/],
      ['get, unknown', legacy, 'tasks/get', { taskId: 'nothing' }, -32602, /unknown task: invalid job_id format/],
      ['get, time altered', legacy, 'tasks/get', { taskId: `${jobId}:${Number(created) + 1}` }, -32602, /tenant mismatch/],
      ['get, another tag', legacy, 'tasks/get', { taskId: `${prefix}:${req}:${otherTag}:${created}` }, -32602, /tenant mismatch/],
      ['get, a plain job_id', legacy, 'tasks/get', { taskId: jobId }, -32602, /not a task ID/],
      ['get, 64 KiB long, not echoed', legacy, 'tasks/get', { taskId: `whois:${'A'.repeat(65536)}` }, -32602, /^Invalid params: unknown task: task ID longer than 512 bytes$/],
      ['get, CR/LF in the prefix', legacy, 'tasks/get', { taskId: 'x\r\nFORGED log line:a:b' }, -32602, /unknown tool prefix in job_id: "x\\r\\nFORGED log line"/],
      ['cancel, 64 KiB long', modern, 'tasks/cancel', { taskId: 'B'.repeat(65536) }, -32602, /longer than 512 bytes$/],
      ['cancel, completed (handshake era)', legacy, 'tasks/cancel', { taskId }, -32602, /already completed/],
      ['list, bad cursor', legacy, 'tasks/list', { cursor: 'zzz' }, -32602, /invalid cursor/],
      ['call as a task, tool without tasks', legacy, 'tools/call', { name: 'whois', arguments: { domain: 'a.example.com' }, task: {} }, -32601, /does not run as a task/],
      ['call as a task, refused arguments', legacy, 'tools/call', { name: 'bulk_whois', arguments: { domains: [] }, task: {} }, -32603, /before a task started: .*at least 1 entry/],
      ['modern get, unknown', modern, 'tasks/get', { taskId: 'nothing' }, -32602, /unknown task/],
      ['modern, no tasks/result', modern, 'tasks/result', { taskId }, -32601, /Method not found/],
      ['modern, no tasks/list', modern, 'tasks/list', {}, -32601, /Method not found/],
    ];
    for (const [name, send, method, params, code, message] of cases) {
      const res = await send(method, params);
      assert.equal(res.error?.code, code, `${name}: ${JSON.stringify(res)}`);
      assert.match(res.error.message, message, name);
    }

    // Accepted: a stateless-era cancel of a finished task is acknowledged;
    // the job tools read a task ID like a job_id; a stateless-era call to a
    // tool without tasks answers as usual.
    assert.deepEqual(Object.keys((await modern('tasks/cancel', { taskId })).result).sort(), ['_meta', 'resultType']);
    const status = await legacy('tools/call', { name: 'bulk_job_status', arguments: { job_id: taskId } });
    assert.equal(envelope(status.result).status, 'completed');
    const plain = await modern('tools/call', { name: 'whois', arguments: { domain: 'a.example.com' } });
    assert.equal(plain.result.resultType, 'complete');
    const listed = (await legacy('tasks/list', {})).result.tasks.map((t) => t.taskId);
    assert.deepEqual(listed, [taskId]);
    // What reached the log stayed on its own lines.
    assert.ok(!/^FORGED/m.test(s.stderr), 'a CR/LF in a task ID started a log line');
    assert.ok(!s.stderr.includes('A'.repeat(1024)), 'an over-long task ID reached the log');
  } finally {
    await s.close();
  }
});

test('2026-07-28: a subscription that names tasks is told of each change until they end, then ends', async () => {
  const s = new RawSession(sim.serverEnv, sim.serverArgs);
  const meta = { ...ENVELOPE, 'io.modelcontextprotocol/clientCapabilities': TASKS_CAPS };
  const send = (id, method, params) => s.send(JSON.stringify({ jsonrpc: '2.0', id, method, params: { ...params, _meta: meta } }));
  try {
    send(1, 'tools/call', { name: 'bulk_whois', arguments: { domains: [SLOW, 'a.example.com'] } });
    const { taskId } = (await s.next()).result;

    send(2, 'subscriptions/listen', { notifications: { taskIds: Array.from({ length: 33 }, () => taskId) } });
    assert.match((await s.next()).error.message, /more than 32 taskIds/);

    send(3, 'subscriptions/listen', { notifications: { taskIds: [taskId, 'whois:bm9uZQ:AAAAAAAAAAA:1'] } });
    const ack = await s.next();
    assert.equal(ack.method, 'notifications/subscriptions/acknowledged');
    assert.deepEqual(ack.params.notifications, { taskIds: [taskId] }, 'only the caller\'s own task is watched');
    const working = await s.next();
    assert.equal(working.method, 'notifications/tasks');
    assert.equal(working.params.status, 'working');
    assert.equal(working.params._meta['io.modelcontextprotocol/subscriptionId'], 3);

    await finishJobs();
    let done;
    while ((done = await s.next()).params?.status === 'working');
    assert.equal(done.method, 'notifications/tasks');
    assert.equal(done.params.status, 'completed');
    assert.deepEqual(rowsOf(envelope(done.params.result)).sort(), ['a.example.com ok', `${SLOW} ok`]);
    const end = await s.next();
    assert.equal(end.id, 3);
    assert.equal(end.result.resultType, 'complete');
  } finally {
    await s.close();
  }
});
