// The OAuth2 authorization page in a real browser: Debian's chromium, headless,
// driven by playwright-core. The page renders, hostile request values show as
// text, the script holds the button until the key looks like one, and the
// submitted form lands the browser on the client's redirect with a code that
// the token endpoint accepts. A screenshot of the page is kept as an artifact.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { once } from 'node:events';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { createHash, randomBytes } from 'node:crypto';
import { chromium } from 'playwright-core';
import { BIN, Sim } from './helpers.mjs';
import { HttpServer, freePort } from './http_server.mjs';

const CHROMIUM = '/usr/bin/chromium';
const ARTIFACTS = process.env.VELLORAN_ARTIFACT_DIR ?? path.join(path.dirname(BIN), 'artifacts');
// Keys of the service begin with this prefix; the page's script checks it.
const PAGE_KEY = `vl_${randomBytes(20).toString('hex')}`;

let sim;
let browser;
before(async () => {
  sim = await Sim.start();
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
});
after(async () => {
  await browser?.close();
  await sim?.stop();
});

// callbackServer(): the client's loopback redirect target; remembers what arrived.
async function callbackServer() {
  const hits = [];
  const srv = http.createServer((req, res) => {
    hits.push(new URL(req.url, 'http://127.0.0.1'));
    res.writeHead(200, { 'content-type': 'text/plain' }).end('client received the code');
  });
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  return { hits, url: `http://127.0.0.1:${srv.address().port}/callback`, close: () => srv.close() };
}

test('the authorization page in chromium: renders, escapes, submits, lands on the redirect with a code', async () => {
  const port = await freePort();
  const encryptionKey = randomBytes(24).toString('hex');
  const server = await HttpServer.start({
    port,
    args: ['--hosted', '--oauth2', '--oauth2-issuer', `http://127.0.0.1:${port}`, ...sim.serverArgs],
    env: { ...sim.serverEnv, VELLORANAPI_OAUTH2_ENCRYPTION_KEY: encryptionKey },
  });
  const cb = await callbackServer();
  const context = await browser.newContext();
  const page = await context.newPage();
  try {
    // Only the server itself and the callback: the web fonts stay outside the test.
    await page.route('**/*', (route) => {
      const u = new URL(route.request().url());
      return u.hostname === '127.0.0.1' ? route.continue() : route.abort();
    });
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e));

    const verifier = randomBytes(32).toString('base64url');
    const hostileState = `"><img src=x onerror="window.__pwned=1">`;
    const hostileClient = `<script>window.__pwned=2</script>`;
    const url = new URL(`${server.url}/oauth/authorize`);
    url.search = new URLSearchParams({
      response_type: 'code',
      client_id: hostileClient,
      redirect_uri: cb.url,
      state: hostileState,
      code_challenge: createHash('sha256').update(verifier).digest('base64url'),
      code_challenge_method: 'S256',
    }).toString();
    const response = await page.goto(url.href);
    assert.equal(response.status(), 200);
    assert.equal(await page.title(), 'Velloran API Key Setup');
    assert.equal(await page.locator('h1').textContent(), 'API Key Setup');
    // Hostile values are text and attribute values, never markup or script.
    assert.equal(await page.locator('#client-id').textContent(), hostileClient);
    assert.equal(await page.locator('input[name=state]').inputValue(), hostileState);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('#redirect-host').textContent(), new URL(cb.url).host);

    // The button waits for something that looks like a key.
    const submit = page.locator('#submit');
    assert.equal(await submit.isDisabled(), true);
    await page.fill('#api_key', 'sim-not-a-service-key');
    assert.equal(await submit.isDisabled(), true);
    assert.match(await page.locator('#key-error').textContent(), /must start with "vl_"/);
    await page.fill('#api_key', PAGE_KEY);
    assert.equal(await submit.isDisabled(), false);
    assert.equal(await page.locator('#key-error').textContent(), '');
    await page.click('#toggle');
    assert.equal(await page.locator('#api_key').getAttribute('type'), 'text');
    assert.equal(await page.locator('#toggle').getAttribute('aria-label'), 'Hide API key');
    await page.click('#toggle');

    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS, 'oauth-authorize.png'), fullPage: true });

    await Promise.all([page.waitForURL((u) => u.href.startsWith(cb.url)), submit.click()]);
    assert.equal(cb.hits.length, 1);
    const landed = cb.hits[0].searchParams;
    assert.equal(landed.get('state'), hostileState);
    assert.match(landed.get('code'), /^ac_mcpv1\./);
    assert.ok(!landed.toString().includes(PAGE_KEY));
    assert.deepEqual(pageErrors, []);

    const tokens = await fetch(`${server.url}/oauth/token`, {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({
        grant_type: 'authorization_code', code: landed.get('code'), client_id: hostileClient, redirect_uri: cb.url,
        code_verifier: verifier,
      }),
    });
    assert.equal(tokens.status, 200);
    assert.match((await tokens.json()).access_token, /^at_mcpv1\./);
  } finally {
    await context.close();
    cb.close();
    await server.stop();
    assert.ok(!server.stderr.includes(PAGE_KEY), 'the key appeared in the log');
    assert.ok(!server.stderr.includes(encryptionKey), 'the encryption key appeared in the log');
  }
});
