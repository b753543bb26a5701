// The bulk tools end to end: the real server over stdio against the Velloran
// API stand-in, driven by the official clients. Fan-outs answer inline with
// rows in input order and stop at a terminal rate limit; native jobs answer
// inline or hand over a job_id that bulk_job_status and bulk_job_results
// continue (page by page, and also after a failed poll); progress reaches
// the client's onprogress callback. The stand-in's
// bulk jobs run on a clock the tests move forward, and the server waits 5
// seconds (not 20) for a job, so nothing here waits long.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { Client as V1Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport as V1StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { BIN, KEY, Sim, assertNoKey, serverEnv } from './helpers.mjs';

let sim;
before(async () => { sim = await Sim.start(); });
after(async () => { await sim?.stop(); });
beforeEach(async () => { await sim.control('POST', '/_sim/reset'); });

// Polls at 0, 2 and 4 s: the last poll repeats the second's count, so the
// report of that count goes out well before the answer.
const WAIT_ENV = { VELLORANAPI_BULK_WAIT_BUDGET: '5s' };

// connect(): an official client on a fresh server with API key `key`; the
// v2 client (stateless era) unless `v1` asks for the handshake-era SDK.
async function connect({ key = KEY, v1 = false } = {}) {
  const [ClientClass, Transport] = v1 ? [V1Client, V1StdioClientTransport] : [Client, StdioClientTransport];
  const transport = new Transport({
    command: BIN, args: sim.serverArgs, env: { ...serverEnv({ ...sim.serverEnv, ...WAIT_ENV }), VELLORANAPI_TOKEN: key },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  const client = v1
    ? new ClientClass({ name: 'e2e-bulk', version: '0' })
    : new ClientClass({ name: 'e2e-bulk', version: '0' }, { versionNegotiation: { mode: 'auto' } });
  await client.connect(transport);
  return {
    client,
    async close() {
      await client.close();
      assertNoKey(stderr);
      assert.ok(!stderr.includes(key), 'the API key appeared in stderr');
    },
  };
}

const envelope = (result) => JSON.parse(result.content[0].text).velloranapi_response;
const rowsOf = (env) => (env.results ?? []).map((r) => `${r.input} ${r.ok ? 'ok' : r.error.code}`);

// call(): a tool call that records its progress notifications.
async function call(client, name, args, onprogress = () => {}) {
  const progress = [];
  const result = await client.callTool({ name, arguments: args }, {
    onprogress: (p) => { progress.push(p); onprogress(p); },
  });
  return { result, env: envelope(result), progress };
}

function assertIncreasing(progress) {
  for (let i = 1; i < progress.length; i++) {
    assert.ok(progress[i].progress > progress[i - 1].progress, `progress ${JSON.stringify(progress)}`);
  }
}

// assertRowProgress(): fan-out progress: at least one report, increasing,
// each "N of TOTAL rows finished". A report sent a moment before the answer
// may be dropped by the client (it handles notifications a tick after
// responses), so the last one is not required to reach the total; the tests
// keep one row slow so that earlier reports arrive well before the answer.
function assertRowProgress(progress, total) {
  assert.ok(progress.length >= 1, 'no progress reached the client');
  assertIncreasing(progress);
  for (const p of progress) {
    assert.ok(p.progress >= 1 && p.progress <= total, JSON.stringify(p));
    assert.deepEqual(p, { progress: p.progress, total, message: `${p.progress} of ${total} rows finished` });
  }
}

test('a 12-domain bulk_dns_lookup: rows in input order, one request per domain, progress while it runs', async () => {
  const { client, close } = await connect();
  try {
    const domains = Array.from({ length: 12 }, (_, i) => (i === 11 ? 'delay-500.d11.example' : `d${i}.example`));
    const { result, env, progress } = await call(client, 'bulk_dns_lookup', { domain_names: domains });
    assert.ok(!result.isError, result.content[0].text);
    assert.deepEqual([env.status, env.total, env.succeeded, env.failed], ['completed', 12, 12, 0]);
    assert.deepEqual(env.results.map((r) => r.input), domains);
    for (const r of env.results) assert.equal(r.data.DNSData.domainName, r.input);
    assert.equal(env.job_id, undefined);

    const sent = await sim.requests('dns_lookup');
    assert.equal(sent.length, 12);
    for (const r of sent) assert.equal(Object.fromEntries(r.params).type, 'A');

    assertRowProgress(progress, 12);
  } finally {
    await close();
  }
});

test('a terminal 429 midway aborts the rest of the fan-out', async () => {
  const { client, close } = await connect();
  try {
    // Every other row is slow, so none finishes before the monthly quota is hit.
    const domains = Array.from({ length: 17 }, (_, i) => (i === 1 ? 'ratelimit-month.example' : `delay-1500.n${i}.example`));
    const { result, env } = await call(client, 'bulk_dns_lookup', { domain_names: domains });
    assert.ok(!result.isError, 'the envelope is still completed');
    assert.deepEqual([env.status, env.total, env.succeeded, env.failed], ['completed', 17, 0, 17]);
    const limited = env.results[1];
    assert.equal(limited.error.code, 'RATE_LIMITED');
    assert.equal(limited.error.terminal, true);
    for (const [i, r] of env.results.entries()) {
      if (i === 1) continue;
      assert.deepEqual(r.error, { code: 'ABORTED_BY_TERMINAL', message: 'aborted: a sibling row hit a terminal upstream limit' });
    }
    // At most the 10 rows in flight reached the stand-in; no row started after the limit.
    assert.ok((await sim.requests('dns_lookup')).length <= 10);
  } finally {
    await close();
  }
});

test('bulk_ip_geolocation and bulk_vpn_proxy_detection: refused rows fail alone', async () => {
  const { client, close } = await connect();
  try {
    const geo = await call(client, 'bulk_ip_geolocation', { ip_addresses: ['8.8.8.8', 'status-403', '1.1.1.1'] });
    assert.ok(!geo.result.isError);
    assert.deepEqual(rowsOf(geo.env), ['8.8.8.8 ok', 'status-403 UPSTREAM_ERROR', '1.1.1.1 ok']);
    assert.equal(geo.env.results[0].data.ip, '8.8.8.8');

    const vpn = await call(client, 'bulk_vpn_proxy_detection', { ip_addresses: ['185.220.101.1', '10.0.0.1', '185.220.101.1'] });
    assert.ok(!vpn.result.isError);
    assert.deepEqual(rowsOf(vpn.env), ['185.220.101.1 ok', '10.0.0.1 RESERVED_ADDRESS'], 'duplicates once');
    assert.equal(vpn.env.results[0].data.classification, 'tor');
    assert.equal((await sim.requests('vpn_proxy_detection_batch')).length, 1);
  } finally {
    await close();
  }
});

test('bulk_subdomain_lookup shares the cache of subdomain_lookup; a refused domain fails alone', async () => {
  const { client, close } = await connect();
  try {
    const warm = 'records-3.warm.example';
    const first = await client.callTool({ name: 'subdomain_lookup', arguments: { domain_name: warm } });
    assert.ok(!first.isError, first.content[0].text);

    const domains = ['records-5.cold.example', 'status-403.example', warm];
    const { result, env } = await call(client, 'bulk_subdomain_lookup', { domain_names: domains });
    assert.ok(!result.isError, result.content[0].text);
    assert.deepEqual(rowsOf(env), ['records-5.cold.example ok', 'status-403.example UPSTREAM_ERROR', `${warm} ok`]);
    assert.deepEqual([env.status, env.total, env.succeeded, env.failed], ['completed', 3, 2, 1]);
    const cold = env.results[0].data;
    assert.equal(cold.count, 5);
    assert.equal(cold.subdomains.length, 5);
    const names = cold.subdomains.map((r) => r.subdomain);
    assert.deepEqual(names, [...names].sort(), 'sorted as the cache keeps them');
    assert.ok(cold.subdomains.every((r) => r.subdomain.endsWith('.records-5.cold.example') && Number.isInteger(r.firstSeenUnixTimestamp)));
    assert.equal(env.results[2].data.count, 3);

    const asked = (await sim.requests('subdomains')).map((r) => Object.fromEntries(r.params).domainName);
    assert.deepEqual(asked.sort(), ['records-3.warm.example', 'records-5.cold.example', 'status-403.example'],
      'the warm domain cost its one request only');
  } finally {
    await close();
  }
});

test('over the cap: an error envelope and no upstream call', async () => {
  const { client, close } = await connect();
  try {
    const domains = Array.from({ length: 201 }, (_, i) => `d${i}.example`);
    const { result, env } = await call(client, 'bulk_dns_lookup', { domain_names: domains });
    assert.equal(result.isError, true);
    assert.equal(result._meta.errorCause, 'bad_arguments');
    assert.equal(env.status, 'error');
    assert.equal(env.error.code, 'EMULATED_BULK_CAP_EXCEEDED');
    assert.equal((await sim.requests('dns_lookup')).length, 0);
  } finally {
    await close();
  }
});

test('bulk_whois and bulk_email_verification finishing within the wait answer inline', async () => {
  await sim.control('POST', '/_sim/scenarios', [
    { service: 'bulk_whois_create', jobSeconds: 0 },
    { service: 'bulk_email_verification_create', jobSeconds: 0 },
  ]);
  const { client, close } = await connect();
  try {
    const whois = await call(client, 'bulk_whois', { domains: ['alpha.example', 'bad domain', 'Beta.example'] });
    assert.ok(!whois.result.isError, whois.result.content[0].text);
    assert.deepEqual([whois.env.status, whois.env.total, whois.env.succeeded], ['completed', 3, 1]);
    // The upstream files names in lower case; rows match the input exactly.
    assert.deepEqual(rowsOf(whois.env), ['alpha.example ok', 'bad domain INVALID_INPUT', 'Beta.example INCOMPLETE']);
    assert.equal(whois.env.results[0].data.domainName, 'alpha.example');

    const emails = ['ok@example.com', 'verify-failed@example.com', 'verify-invalid@example.com'];
    const email = await call(client, 'bulk_email_verification', { emails });
    assert.ok(!email.result.isError, email.result.content[0].text);
    assert.deepEqual(rowsOf(email.env),
      ['ok@example.com ok', 'verify-failed@example.com VERIFICATION_FAILED', 'verify-invalid@example.com INVALID_EMAIL']);
  } finally {
    await close();
  }
});

test('a bulk_whois job outliving the wait: job_id, progress, status and results', async () => {
  await sim.control('POST', '/_sim/scenarios', { service: 'bulk_whois_create', jobSeconds: 3600 });
  const { client, close } = await connect();
  const domains = ['w0.example', 'w1.example', 'w2.example', 'w3.example'];
  let jobId;
  try {
    // After the first poll's report the job clock moves half-way, so the
    // next poll (2 s later) sees half of the domains done.
    let moved = false;
    const created = await call(client, 'bulk_whois', { domains }, () => {
      if (!moved) {
        moved = true;
        sim.control('POST', '/_sim/clock', { advanceSeconds: 1800 });
      }
    });
    assert.ok(!created.result.isError, created.result.content[0].text);
    assert.deepEqual([created.env.status, created.env.total, created.env.succeeded, created.env.failed], ['running', 4, 0, 0]);
    assert.equal(created.env.results, undefined);
    jobId = created.env.job_id;
    assert.match(jobId, /^whois:[A-Za-z0-9_-]+:[A-Za-z0-9_-]{11}$/);
    assert.deepEqual(created.progress.map((p) => [p.progress, p.total]), [[0, 4], [2, 4]]);

    const running = await call(client, 'bulk_job_status', { job_id: jobId });
    assert.deepEqual([running.env.status, running.env.total, running.env.succeeded], ['running', 4, 2]);
    const early = await call(client, 'bulk_job_results', { job_id: jobId });
    assert.deepEqual([early.env.status, early.env.results], ['running', undefined]);

    await sim.control('POST', '/_sim/clock', { advanceSeconds: 3600 });
    const done = await call(client, 'bulk_job_status', { job_id: jobId });
    assert.deepEqual([done.env.status, done.env.total, done.env.succeeded], ['completed', 4, 4]);
    assert.equal(done.result._meta?.untrusted, undefined, 'bulk_job_status is not marked untrusted');
    const results = await call(client, 'bulk_job_results', { job_id: jobId });
    assert.deepEqual(rowsOf(results.env), domains.map((d) => `${d} ok`));
    assert.equal(results.result._meta?.untrusted, true);

    // A job ID that was altered is refused before anything is sent.
    const before = (await sim.requests('bulk_whois_records')).length;
    const altered = jobId.slice(0, -1) + (jobId.endsWith('A') ? 'B' : 'A');
    const refused = await call(client, 'bulk_job_status', { job_id: altered });
    assert.equal(refused.result.isError, true);
    assert.equal(refused.result._meta.errorCause, 'bad_arguments');
    assert.equal(refused.env.error.code, 'TENANT_MISMATCH');
    assert.equal((await sim.requests('bulk_whois_records')).length, before);
  } finally {
    await close();
  }

  // Under another API key the job is not found: over stdio the job ID binds
  // to no key of its own, and the upstream refuses another account's job.
  const other = await connect({ key: `sim-e2e-other-${randomBytes(6).toString('hex')}` });
  try {
    const foreign = await call(other.client, 'bulk_job_results', { job_id: jobId });
    assert.equal(foreign.result.isError, true);
    assert.equal(foreign.env.error.code, 'UPSTREAM_ERROR');
    assert.equal(foreign.result._meta.errorCause, 'upstream_http_error');
    assert.equal(foreign.env.results, undefined);
  } finally {
    await other.close();
  }
});

test('a finished 10,000-domain job too large for one answer: its job_id, then every row by next_start', async () => {
  await sim.control('POST', '/_sim/scenarios', { service: 'bulk_whois_create', jobSeconds: 0 });
  const { client, close } = await connect();
  try {
    const domains = Array.from({ length: 10000 }, (_, i) => `p${i}.example`);
    const created = await call(client, 'bulk_whois', { domains, confirm: true });
    assert.ok(!created.result.isError, created.result.content[0].text.slice(0, 500));
    assert.deepEqual([created.env.status, created.env.total, created.env.results], ['running', 10000, undefined]);
    assert.match(created.env.job_id, /^whois:/);

    const seen = [];
    const starts = [];
    let start;
    for (;;) {
      assert.ok(starts.length < 50, 'the pages never ended');
      starts.push(start ?? 1);
      const page = await call(client, 'bulk_job_results', start === undefined ? { job_id: created.env.job_id } : { job_id: created.env.job_id, start });
      assert.ok(!page.result.isError, page.result.content[0].text.slice(0, 500));
      assert.equal(page.env.status, 'completed');
      assert.ok(page.env.results.length > 0);
      assert.equal(page.env.total, page.env.results.length);
      for (const r of page.env.results) {
        assert.ok(r.ok, JSON.stringify(r).slice(0, 300));
        seen.push(r.input);
      }
      if (page.env.next_start === undefined) break;
      assert.equal(page.env.next_start, starts.at(-1) + page.env.results.length);
      start = page.env.next_start;
    }
    assert.equal(seen.length, 10000);
    assert.deepEqual(seen, domains, 'every row once, in order');
    assert.ok(starts.length > 1, 'more than one answer');
    // Each page asked the stand-in for the records from where the last one stopped.
    const asked = (await sim.requests('bulk_whois_records')).map((r) => JSON.parse(r.body).startIndex);
    assert.deepEqual(asked.slice(-starts.length), starts);
  } finally {
    await close();
  }
});

test('a poll failing after the job was created still answers the job_id beside the error', async () => {
  await sim.control('POST', '/_sim/scenarios', [
    { service: 'bulk_whois_create', jobSeconds: 3600 },
    { service: 'bulk_whois_records', times: 3, status: 503 },
    { service: 'bulk_email_verification_create', jobSeconds: 0 },
    { service: 'bulk_email_verification_completed', times: 3, status: 503 },
  ]);
  const { client, close } = await connect();
  try {
    const whois = await call(client, 'bulk_whois', { domains: ['f0.example', 'f1.example'] });
    assert.equal(whois.result.isError, true);
    assert.equal(whois.result._meta.errorCause, 'upstream_5xx');
    assert.equal(whois.env.status, 'error');
    assert.equal(whois.env.error.code, 'UPSTREAM_ERROR');
    assert.match(whois.env.error.message, /^get bulk whois records: .*503.*follow it with bulk_job_status and this job_id\)$/);
    assert.match(whois.env.job_id, /^whois:/);
    assert.equal((await sim.requests('bulk_whois_records')).length, 3, 'one poll, sent three times');
    // The job went on upstream and the job_id reaches it.
    const status = await call(client, 'bulk_job_status', { job_id: whois.env.job_id });
    assert.deepEqual([status.env.status, status.env.total], ['running', 2]);

    const emails = ['a@example.com', 'verify-failed@example.com'];
    const email = await call(client, 'bulk_email_verification', { emails });
    assert.equal(email.result.isError, true);
    assert.equal(email.result._meta.errorCause, 'upstream_5xx');
    assert.match(email.env.job_id, /^email_verification:/);
    const rows = await call(client, 'bulk_job_results', { job_id: email.env.job_id });
    assert.deepEqual(rowsOf(rows.env), ['a@example.com ok', 'verify-failed@example.com VERIFICATION_FAILED']);
  } finally {
    await close();
  }
});

test('progress over the handshake-era client too', async () => {
  const { client, close } = await connect({ v1: true });
  try {
    const progress = [];
    const result = await client.callTool(
      { name: 'bulk_ip_geolocation', arguments: { ip_addresses: ['8.8.8.8', '8.8.4.4', 'delay-500.example'] } },
      undefined, { onprogress: (p) => progress.push(p) });
    assert.ok(!result.isError);
    assertRowProgress(progress, 3);
  } finally {
    await close();
  }
});
