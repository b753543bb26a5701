// The alerting rules and the dashboard of deploy/ name only metrics the
// server really exports: the real binary in hosted HTTP mode with the OAuth2
// facade and a Redis, a few calls so that every family has series (an OAuth
// sign-in, a tool call that succeeds and one that fails upstream, a refused
// token request), then every velloranapi_mcp_ name in the two files must be a
// series of the scrape, or a summary or histogram whose series are there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { once } from 'node:events';
import { existsSync, readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { KEY, Sim, assertNoKey } from './helpers.mjs';
import { HttpServer, freePort } from './http_server.mjs';
import { PasteKeyProvider, codeGrant, connectWithOAuth, tokenRequest } from './oauth_flow.mjs';
import { REDIS_SERVER } from './scaleout_env.mjs';

const DEPLOY = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'deploy');
const REFERRING = [path.join(DEPLOY, 'prometheus', 'velloranapi.rules.yml'), path.join(DEPLOY, 'grafana', 'velloranapi.json')];

let sim;
let redis;
before(async () => { sim = await Sim.start(); });
after(async () => {
  await sim?.stop();
  if (redis && redis.exitCode === null) {
    redis.kill('SIGTERM');
    await once(redis, 'exit');
  }
});

// startRedis(): a throwaway redis-server on a loopback port, nothing kept.
async function startRedis() {
  const port = await freePort();
  redis = spawn(REDIS_SERVER, ['--port', String(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no'],
    { stdio: 'ignore' });
  for (let i = 0; ; i++) {
    const up = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (up) return `redis://127.0.0.1:${port}/0`;
    if (i > 400 || redis.exitCode !== null) throw new Error('redis-server did not start');
    await new Promise((r) => setTimeout(r, 25));
  }
}

// scrape(): the names of the page's series, and each family's type.
function parseScrape(text) {
  const series = new Set();
  const types = new Map();
  for (const line of text.split('\n')) {
    const type = /^# TYPE (\S+) (\S+)$/.exec(line);
    if (type) types.set(type[1], type[2]);
    else if (line && !line.startsWith('#')) series.add(/^[^{ ]+/.exec(line)[0]);
  }
  return { series, types };
}

// exported(): whether `name` is on the page with series: as it is, or as a
// summary (name_sum, name_count) or histogram (also name_bucket) family.
function exported({ series, types }, name) {
  if (series.has(name)) return true;
  const suffixes = { summary: ['_sum', '_count'], histogram: ['_bucket', '_sum', '_count'] }[types.get(name)];
  return Boolean(suffixes?.every((s) => series.has(name + s)));
}

test('every metric the alerting rules and the dashboard use is exported', { skip: !existsSync(REDIS_SERVER) && 'redis-server missing (scripts/bootstrap installs it)' }, async () => {
  const port = await freePort();
  const issuer = `http://127.0.0.1:${port}`;
  const server = await HttpServer.start({
    port,
    args: ['--hosted', '--oauth2', '--oauth2-issuer', issuer, ...sim.serverArgs],
    env: {
      ...sim.serverEnv, VELLORANAPI_REDIS_URL: await startRedis(),
      VELLORANAPI_OAUTH2_ENCRYPTION_KEY: randomBytes(24).toString('hex'),
    },
  });
  try {
    const provider = new PasteKeyProvider(KEY);
    const client = await connectWithOAuth(server.mcpURL, provider);
    const ok = await client.callTool({ name: 'whois', arguments: { domain: 'deploy-metrics.example.com' } });
    assert.ok(!ok.isError, ok.content[0].text);
    // Three 503s: more than the retries.
    const failed = await client.callTool({ name: 'whois', arguments: { domain: 'flaky-3.example' } });
    assert.equal(failed._meta?.errorCause, 'upstream_5xx');
    await client.close();
    assert.equal((await tokenRequest(server.url, codeGrant(provider))).status, 400);  // the code again

    const page = await (await fetch(`${server.url}/metrics`)).text();
    assertNoKey(page, '/metrics');
    const scrape = parseScrape(page);
    for (const file of REFERRING) {
      const names = new Set(readFileSync(file, 'utf8').match(/\bvelloranapi_mcp_[a-zA-Z0-9_]+/g));
      assert.ok(names.size > 0, `${file} names only ${[...names]}`);
      const missing = [...names].filter((n) => !exported(scrape, n));
      assert.deepEqual(missing, [], `${path.basename(file)} uses metrics the server does not export:\n${page}`);
    }
  } finally {
    await server.stop(KEY);
  }
});
