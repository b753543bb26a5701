// The OAuth2 authorization page in a real browser: Debian's chromium, headless,
// driven by playwright-core. The page renders with nothing from another
// origin (its icons are inline SVG) and its one script runs under a policy
// that allows no other, hostile request values show as text, the script
// holds the button until the key looks like one, and the submitted form
// lands the browser on the client's redirect with a code that the token
// endpoint accepts. An invalid request to anyone's address stays on the
// facade's error page. Screenshots of the pages are kept as artifacts.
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

async function startServer() {
  const port = await freePort();
  const encryptionKey = randomBytes(24).toString('hex');
  const server = await HttpServer.start({
    port,
    args: ['--hosted', '--oauth2', '--oauth2-issuer', `http://127.0.0.1:${port}`, ...sim.serverArgs],
    env: { ...sim.serverEnv, VELLORANAPI_OAUTH2_ENCRYPTION_KEY: encryptionKey },
  });
  server.encryptionKey = encryptionKey;
  return server;
}

// watch(): a page that may reach only the server and the callback; what it
// tried elsewhere, its script errors and its console errors (a policy
// violation among them) are collected.
async function watch(context) {
  const page = await context.newPage();
  const seen = { outside: [], pageErrors: [], consoleErrors: [] };
  await page.route('**/*', (route) => {
    const u = new URL(route.request().url());
    if (u.hostname === '127.0.0.1') return route.continue();
    seen.outside.push(u.href);
    return route.abort();
  });
  page.on('pageerror', (e) => seen.pageErrors.push(e));
  page.on('console', (m) => { if (m.type() === 'error') seen.consoleErrors.push(m.text()); });
  return { page, seen };
}

test('the authorization page in chromium: renders, escapes, submits, lands on the redirect with a code', async () => {
  const server = await startServer();
  const { encryptionKey } = server;
  const cb = await callbackServer();
  const context = await browser.newContext();
  const { page, seen } = await watch(context);
  try {
    const pageErrors = seen.pageErrors;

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
    assert.equal(response.headers()['cache-control'], 'no-store');
    const csp = response.headers()['content-security-policy'];
    const scriptSrc = csp.split('; ').find((d) => d.startsWith('script-src '));
    assert.match(scriptSrc, /^script-src 'sha256-[A-Za-z0-9+/]+=*'$/);
    assert.ok(!csp.includes('https:'), csp);
    assert.equal(await page.title(), 'Velloran API Key Setup');
    assert.equal(await page.locator('h1').textContent(), 'API Key Setup');
    // The icons are drawn, not words standing where an icon font failed.
    assert.equal(await page.locator('.head').innerText(), 'API Key Setup');
    assert.match(await page.locator('footer p').first().innerText(), /^\s*Protected with modern transport/);
    for (const icon of [page.locator('.head svg.icon'), page.locator('footer svg.icon')]) {
      const box = await icon.boundingBox();
      assert.ok(box && box.width > 8 && box.height > 8, `icon box ${JSON.stringify(box)}`);
    }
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

    const answered = page.waitForResponse((r) => r.request().method() === 'POST');
    await Promise.all([page.waitForURL((u) => u.href.startsWith(cb.url)), submit.click()]);
    assert.equal((await answered).headers()['cache-control'], 'no-store');  // the page with the code
    assert.equal(cb.hits.length, 1);
    const landed = cb.hits[0].searchParams;
    assert.equal(landed.get('state'), hostileState);
    assert.match(landed.get('code'), /^ac_mcpv1\./);
    assert.ok(!landed.toString().includes(PAGE_KEY));
    assert.deepEqual(pageErrors, []);
    assert.deepEqual(seen.consoleErrors, []);
    assert.deepEqual(seen.outside, []);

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

test('an invalid request for anyone\'s address stays on the facade\'s error page in chromium', async () => {
  const server = await startServer();
  const context = await browser.newContext();
  const { page, seen } = await watch(context);
  try {
    const url = `${server.url}/oauth/authorize?redirect_uri=${encodeURIComponent('https://evil.example/cb')}` +
      '&response_type=bad&client_id=x&state=s1';
    const response = await page.goto(url);
    assert.equal(response.status(), 400);
    await page.waitForLoadState('load');
    assert.equal(page.url(), url);
    assert.equal(await page.title(), 'Velloran API - Authorization Error');
    assert.equal(await page.locator('#error-description').textContent(), 'response_type must be code');
    assert.equal(await page.locator('#redirect-host').textContent(), 'evil.example');
    const back = new URL(await page.locator('#return').getAttribute('href'));
    assert.equal(back.origin, 'https://evil.example');
    assert.equal(back.searchParams.get('error'), 'invalid_request');
    assert.equal(back.searchParams.get('state'), 's1');
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS, 'oauth-error.png'), fullPage: true });
    assert.deepEqual(seen.outside, []);  // never sent there on its own
    assert.deepEqual(seen.pageErrors, []);
    // The only console error is chromium's note of the page's own status 400.
    assert.deepEqual(seen.consoleErrors.filter((m) => !/responded with a status of 400/.test(m)), []);
  } finally {
    await context.close();
    await server.stop();
  }
});
