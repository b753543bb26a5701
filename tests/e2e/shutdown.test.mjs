// The ways out of a stdio session with calls in flight: end of input,
// SIGTERM, a closed standard output, and open subscriptions beside a call.
// Each must end the process promptly with status 0 and no crash, whatever
// the calls were doing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { ENVELOPE, RawSession, Sim, assertNoKey } from './helpers.mjs';

let sim;
before(async () => { sim = await Sim.start(); });
after(async () => { await sim?.stop(); });

// A whois call the stand-in answers only after `ms` milliseconds.
function slowCall(id, ms) {
  return JSON.stringify({
    jsonrpc: '2.0', id, method: 'tools/call',
    params: { name: 'whois', arguments: { domain: `delay-${ms}.example` } },
  });
}

function session() {
  return new RawSession(sim.serverEnv, sim.serverArgs);
}

// started(): resolves once the stand-in has seen `n` whois requests.
async function started(n) {
  for (;;) {
    const seen = (await sim.requests('whois')).length;
    if (seen >= n) return;
    await new Promise((r) => setTimeout(r, 20));
  }
}

// exitsCleanly(): the process ended by itself with 0, within a guard that
// only catches a hang; the API key never showed.
async function exitsCleanly(s) {
  const guard = setTimeout(() => s.child.kill('SIGKILL'), 20_000);
  const { code, signal } = await s.exited;
  clearTimeout(guard);
  assert.equal(signal, null, `ended by ${signal}; stderr:\n${s.stderr}`);
  assert.equal(code, 0, s.stderr);
  assert.doesNotMatch(s.stderr, /Sanitizer|runtime error:/, 'a sanitizer build reported a fault');
  assertNoKey(s.stderr);
  assertNoKey(s.seen, 'stdout');
}

// SHUTDOWN_RUNS repeats each case more often, for sanitizer builds.
const RUNS = Number(process.env.SHUTDOWN_RUNS) || 3;

for (let run = 1; run <= RUNS; run++) {
  test(`end of input with 200 slow calls in flight (run ${run})`, async () => {
    await sim.control('DELETE', '/_sim/requests');
    const s = session();
    for (let i = 0; i < 200; i++) s.send(slowCall(i + 1, 5000));
    await started(64);  // as many as run at once
    s.child.stdin.end();
    await exitsCleanly(s);
    assert.equal(s.seen, '', 'abandoned calls are not answered');
  });

  test(`SIGTERM with 64 calls in flight (run ${run})`, async () => {
    await sim.control('DELETE', '/_sim/requests');
    const s = session();
    for (let i = 0; i < 64; i++) s.send(slowCall(i + 1, 5000));
    await started(64);
    s.child.kill('SIGTERM');
    await exitsCleanly(s);
  });

  test(`closed standard output with 30 calls in flight (run ${run})`, async () => {
    await sim.control('DELETE', '/_sim/requests');
    const s = session();
    for (let i = 0; i < 30; i++) s.send(slowCall(i + 1, 300));
    await started(30);
    s.child.stdout.destroy();  // the client stops reading and closes its end
    await exitsCleanly(s);
  });
}

test('100 open subscriptions leave room for a call that answers at once', async () => {
  const s = session();
  for (let i = 0; i < 100; i++) {
    s.send(JSON.stringify({
      jsonrpc: '2.0', id: `listen-${i}`, method: 'subscriptions/listen',
      params: { notifications: { toolsListChanged: true }, _meta: ENVELOPE },
    }));
  }
  for (let i = 0; i < 100; i++) {
    const ack = await s.next();
    assert.equal(ack.method, 'notifications/subscriptions/acknowledged');
  }
  const answer = await s.request({
    jsonrpc: '2.0', id: 7, method: 'tools/call', params: { name: 'whois', arguments: { domain: 'example.com' } },
  });
  assert.equal(answer.id, 7);
  assert.equal(answer.result.isError, undefined, JSON.stringify(answer));
  const status = await s.close();
  assert.deepEqual(status, { code: 0, signal: null });
});
