// Two replicas behind nginx sharing one Redis, as deploy/ sets them up
// (scaleout_env.mjs starts it all on loopback ports): what one replica
// remembers, the other knows. A history bought through one replica is not
// bought again when the next page lands on the other; OAuth2 codes and
// refresh tokens are single-use across replicas, and a refresh token replayed
// on one replica ends its family on both; one key's rate limit and
// low-balance cooldown are global. With Redis stopped, tool calls go on, code
// exchanges are refused, and everything comes back when Redis does, with no
// restart. The API key, the Redis password and the encryption key never show
// in any replica's output (ScaleOut.stop() checks).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { KEY } from './helpers.mjs';
import { PasteKeyProvider, authorize, codeGrant, connectWithOAuth, tokenRequest } from './oauth_flow.mjs';
import { SKIP, ScaleOut } from './scaleout_env.mjs';

const COOLDOWN_MS = 3000;
let env;
before(async () => {
  if (SKIP) return;
  env = await ScaleOut.start({
    oauth2: true,
    env: {
      VELLORANAPI_OAUTH2_REFRESH_ROTATION_GRACE: '1ns',
      VELLORANAPI_LOW_BALANCE_NOTICE: '1',
      VELLORANAPI_LOW_BALANCE_COOLDOWN: `${COOLDOWN_MS / 1000}s`,
    },
  });
});
after(async () => { await env?.stop(); });

const unique = (label) => `${label}-${randomBytes(4).toString('hex')}`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const texts = (result) => result.content.filter((c) => c.type === 'text').map((c) => c.text);

// connect(): the official v2 client with an API key, through nginx or
// straight to one replica.
async function connect(deployment, via, key = KEY) {
  const client = new Client({ name: 'velloran-e2e-scaleout', version: '0' }, { versionNegotiation: { mode: 'auto' } });
  await client.connect(new StreamableHTTPClientTransport(deployment.mcpURL, {
    fetch: deployment.fetchVia(via),
    requestInit: { headers: { authorization: `Bearer ${key}` } },
  }));
  return client;
}

function body(result) {
  assert.ok(!result.isError, result.content?.[0]?.text);
  return JSON.parse(result.content[0].text).velloranapi_response;
}

async function json(deployment, via, path) {
  const res = await deployment.fetchVia(via)(new URL(path, deployment.issuer));
  return { status: res.status, body: res.headers.get('content-type')?.includes('json') ? await res.json() : await res.text() };
}

// untilHealth(): waits until replica `via` reports the shared store `state`.
async function untilHealth(deployment, via, state) {
  let last;
  for (let i = 0; i < 200; i++) {
    last = (await json(deployment, via, '/health')).body.shared_store;
    if (last === state) return;
    await sleep(100);
  }
  assert.fail(`replica ${via} never reported shared_store ${state}; last ${last}`);
}

test('a 250-record history walked through nginx, page by page on alternating replicas, is bought once', { skip: SKIP }, async () => {
  const domain = `records-250.${unique('scaleout')}.example`;
  const client = await connect(env, 'nginx');
  try {
    const pages = [];
    const servedBy = [];
    let token;
    do {
      const args = token ? { domain_name: domain, next_page_token: token } : { domain_name: domain, preview_mode: false };
      const page = body(await client.callTool({ name: 'whois_history', arguments: args }));
      servedBy.push(await env.servedBy(env.lastTag));
      pages.push(page);
      token = page.pagination.next_page_token;
    } while (token);
    assert.deepEqual(pages.map((p) => p.records.length), [100, 100, 50]);
    assert.deepEqual(servedBy.map((r, i) => i > 0 && r === servedBy[i - 1]), [false, false, false],
      `each page on the other replica: ${servedBy}`);

    const bought = (await env.sim.requests('whois_history')).map((r) => JSON.parse(r.body)).filter((b) => b.domainName === domain);
    assert.deepEqual(bought.map((b) => b.mode), ['purchase']);
  } finally {
    await client.close();
  }
});

test('an authorization code or a rotated refresh token used on one replica is refused on the other, and a replay ends the family on both', { skip: SKIP }, async () => {
  const [onA, onB] = [env.fetchVia(0), env.fetchVia(1)];
  const provider = new PasteKeyProvider(KEY, onA);
  const client = await connectWithOAuth(env.mcpURL, provider);
  body(await client.callTool({ name: 'whois', arguments: { domain: 'scaleout-oauth.example.com' } }));
  await client.close();

  const replay = await tokenRequest(env.issuer, codeGrant(provider), onB);
  assert.equal(replay.status, 400);
  assert.deepEqual(await replay.json(), { error: 'invalid_grant', error_description: 'authorization code has already been used' });

  // Rotated on A (no grace here): the new pair opens on B, the old token nowhere.
  const refresh = provider.savedTokens.refresh_token;
  const rotate = (token, via) => tokenRequest(env.issuer, { grant_type: 'refresh_token', refresh_token: token }, via);
  const rotated = await rotate(refresh, onA);
  assert.equal(rotated.status, 200);
  const pair = await rotated.json();
  const next = await rotate(pair.refresh_token, onB);
  assert.equal(next.status, 200);
  const newest = await next.json();
  const reused = await rotate(refresh, onB);
  assert.equal(reused.status, 400);
  assert.deepEqual(await reused.json(), { error: 'invalid_grant', error_description: 'refresh token has already been used' });

  // That replay on B ended the family: its newest token is refused on A too,
  // while a sign-in of its own goes on.
  const revoked = await rotate(newest.refresh_token, onA);
  assert.equal(revoked.status, 400);
  assert.deepEqual(await revoked.json(), { error: 'invalid_grant', error_description: 'refresh token has been revoked' });
  const other = new PasteKeyProvider(KEY, onB);
  await (await connectWithOAuth(env.mcpURL, other)).close();
  assert.equal((await rotate(other.savedTokens.refresh_token, onA)).status, 200);
});

test('a low-balance notice shows once per cooldown across both replicas', { skip: SKIP }, async () => {
  const key = env.secret(`sim-low-${randomBytes(12).toString('hex')}`);
  const clients = [await connect(env, 0, key), await connect(env, 1, key)];
  const notices = [];
  const calls = [0, 0];
  const callOn = async (i) => {
    const start = Date.now();
    const t = texts(await clients[i].callTool({ name: 'whois', arguments: { domain: 'scaleout-low.example' } }));
    calls[i]++;
    if (t.length > 1) {
      assert.match(t.at(-1), /^\u26a0\ufe0f Low balance: your Velloran Registry Lookup API credits are running low \(42 remaining\)/);
      notices.push({ start, end: Date.now(), replica: i });
    }
  };
  try {
    // The first calls only start the background balance refresh.
    for (let i = 0; notices.length === 0; i++) {
      assert.ok(i < 100, 'no notice after 100 calls');
      await callOn(i % 2);
      await sleep(50);
    }
    // Both replicas have a balance now; within the cooldown neither notices again.
    for (let i = 0; i < 10; i++) {
      await callOn(i % 2);
      await sleep(50);
    }
    // Past the cooldown, the next notice comes from whichever replica is asked.
    await sleep(Math.max(0, notices[0].end + COOLDOWN_MS - Date.now()));
    for (let i = 0; notices.length < 2; i++) {
      assert.ok(i < 100, 'no second notice after the cooldown');
      await callOn(i % 2);
      await sleep(50);
    }
    assert.equal(notices.length, 2, JSON.stringify(notices));
    assert.ok(notices[1].end - notices[0].start >= COOLDOWN_MS,
      `two notices within the cooldown: ${JSON.stringify(notices)}`);
    assert.ok(calls[0] > 1 && calls[1] > 1);
  } finally {
    await Promise.all(clients.map((c) => c.close()));
  }
});

test('with Redis stopped, tool calls go on, code exchanges are refused, and all recovers when it returns', { skip: SKIP }, async () => {
  // A client signed in through nginx before the outage.
  const signedIn = await connectWithOAuth(env.mcpURL, new PasteKeyProvider(KEY, env.fetchVia('nginx')));
  await env.redis.stop();

  const client = await connect(env, 'nginx');
  try {
    // Access tokens already issued keep working.
    body(await signedIn.callTool({ name: 'whois', arguments: { domain: 'signed-in.example.com' } }));

    const served = new Set();
    for (let i = 0; i < 4; i++) {
      const r = body(await client.callTool({ name: 'whois', arguments: { domain: `outage-${i}.example.com` } }));
      assert.equal(r.WhoisRecord.domainName, `outage-${i}.example.com`);
      served.add(await env.servedBy(env.lastTag));
    }
    assert.equal(served.size, 2, 'both replicas answered');

    for (const via of [0, 1]) {
      await untilHealth(env, via, 'redis: down');
      assert.deepEqual(await json(env, via, '/ready'), { status: 200, body: 'READY' });
      assert.match((await json(env, via, '/metrics')).body, /^velloranapi_mcp_shared_store_up\{backend="redis"\} 0$/m);
    }

    const provider = new PasteKeyProvider(KEY, env.fetchVia(0));
    await authorize(env.mcpURL, provider);
    const refused = await tokenRequest(env.issuer, codeGrant(provider), env.fetchVia(0));
    assert.equal(refused.status, 503);
    assert.equal((await refused.json()).error, 'server_error');
    assert.match((await json(env, 0, '/metrics')).body,
      /^velloranapi_mcp_oauth_errors_total\{route="\/oauth\/token",error="server_error",reason="store_unavailable"\} 1$/m);

    // Redis back on its port: both replicas use it again by themselves.
    await env.redis.start();
    for (const via of [0, 1]) await untilHealth(env, via, 'redis: up');
    const again = new PasteKeyProvider(KEY, env.fetchVia(1));
    const oauthClient = await connectWithOAuth(env.mcpURL, again);
    body(await oauthClient.callTool({ name: 'whois', arguments: { domain: 'recovered.example.com' } }));
    await oauthClient.close();
    const replay = await tokenRequest(env.issuer, codeGrant(again), env.fetchVia(0));
    assert.equal(replay.status, 400);
    assert.equal((await replay.json()).error_description, 'authorization code has already been used');
    body(await client.callTool({ name: 'whois', arguments: { domain: 'after-outage.example.com' } }));
  } finally {
    await Promise.all([client.close(), signedIn.close()]);
  }
});

test('one API key has one rate limit across both replicas', { skip: SKIP }, async () => {
  // 1 call a minute, a burst of 2: two calls in all pass, whichever replica takes them.
  const limited = await ScaleOut.start({ env: { VELLORANAPI_MCP_RATE_LIMIT_PER_MIN: '1' } });
  try {
    const key = limited.secret(`sim-e2e-${randomBytes(12).toString('hex')}`);
    const statuses = [];
    for (let i = 0; i < 6; i++) {
      const res = await limited.fetchVia(i % 2)(limited.mcpURL, {
        method: 'POST',
        headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream', authorization: `Bearer ${key}` },
        body: JSON.stringify({ jsonrpc: '2.0', id: i, method: 'tools/list' }),
      });
      await res.arrayBuffer();
      statuses.push(res.status);
    }
    assert.deepEqual(statuses, [200, 200, 429, 429, 429, 429]);
  } finally {
    await limited.stop();
  }
});
