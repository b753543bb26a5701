// Client ID metadata documents end to end: the real binary with the facade
// fetches a client's document from a loopback https origin (a throwaway CA
// made here with openssl, trusted through the test aid
// VELLORANAPI_OAUTH2_CIMD_TEST_CA) and lets the official v2 client, whose
// client_id is the document's URL, sign in and call a tool. Every document
// that cannot be had or does not hold gets the facade's error page, never a
// redirect; without the test aid a loopback origin is an internal address
// and is never contacted.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { KEY, Sim } from './helpers.mjs';
import { freePort } from './http_server.mjs';
import { PasteKeyProvider, REDIRECT, authorizationURL, connectWithOAuth, startOAuthServer, stopChecked } from './oauth_flow.mjs';

let sim;
let dir;
let docs;      // the https server of the documents
let origin;    // its address
const hits = new Map();  // path -> requests it got
const held = [];         // answers never given (the time-out case)

// makeCA(): a throwaway CA and a certificate for 127.0.0.1 and localhost.
function makeCA() {
  const ssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  ssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
    '-subj', '/CN=velloran e2e test CA');
  ssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1');
  writeFileSync(path.join(dir, 'san.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
  ssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem',
    '-days', '2', '-extfile', 'san.ext');
}

const docURL = (p) => `${origin}${p}`;
const document = (p, extra = {}) => JSON.stringify({
  client_id: docURL(p), client_name: 'Acme <MCP> "Agent"', redirect_uris: [REDIRECT],
  token_endpoint_auth_method: 'none', ...extra,
});

function serveDocuments(req, res) {
  const p = new URL(req.url, origin).pathname;
  hits.set(p, (hits.get(p) ?? 0) + 1);
  const json = (body) => { res.writeHead(200, { 'content-type': 'application/json' }); res.end(body); };
  switch (p) {
    case '/clients/good.json': return json(document(p));
    case '/clients/other-id.json': return json(document('/clients/good.json'));
    case '/clients/big.json': return json(document(p, { padding: 'x'.repeat(70 * 1024) }));
    case '/clients/moved.json': res.writeHead(302, { location: docURL('/clients/good.json') }); return res.end();
    case '/clients/slow.json': held.push(res); return undefined;  // never answered
    default: res.writeHead(404); return res.end();
  }
}

before(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'velloran-cimd-'));
  makeCA();
  docs = https.createServer({ key: readFileSync(path.join(dir, 'server.key')), cert: readFileSync(path.join(dir, 'server.pem')) },
    serveDocuments);
  docs.listen(0, '127.0.0.1');
  await once(docs, 'listening');
  origin = `https://127.0.0.1:${docs.address().port}`;
  sim = await Sim.start();
});

after(async () => {
  for (const res of held) res.destroy();
  docs?.closeAllConnections();
  docs?.close();
  await sim?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// assertErrorPage(): the facade's own error page: no redirect, no way back
// to the unverified address.
async function assertErrorPage(res, what) {
  const html = await res.text();
  assert.equal(res.status, 400, `${what}: ${html.slice(0, 300)}`);
  assert.equal(res.headers.get('location'), null, what);
  assert.match(res.headers.get('content-type'), /^text\/html/, what);
  assert.match(html, /Authorization Failed/, what);
  assert.ok(!html.includes('id="return"'), `${what}: the page links back to the unverified address`);
  assert.ok(!html.includes('http-equiv'), `${what}: the page refreshes`);
  return html;
}

// CIMDProvider: the e2e provider, naming itself by its document.
class CIMDProvider extends PasteKeyProvider {
  constructor(apiKey, url) { super(apiKey); this.url = url; }
  get clientMetadataUrl() { return this.url; }
}

test('the official v2 client signs in with its client ID metadata document and calls whois', async () => {
  const server = await startOAuthServer(sim, { env: { VELLORANAPI_OAUTH2_CIMD_TEST_CA: path.join(dir, 'ca.pem') } });
  try {
    assert.match(server.stderr, /VELLORANAPI_OAUTH2_CIMD_TEST_CA is set: .* never set it in production/);
    const meta = await (await fetch(`${server.url}/.well-known/oauth-authorization-server`)).json();
    assert.equal(meta.client_id_metadata_document_supported, true);

    // The page names the client by its URL and shows its name as its own claim, escaped.
    const url = docURL('/clients/good.json');
    const page = await fetch(authorizationURL(server.url, { clientId: url, verifier: 'v'.repeat(43) }));
    assert.equal(page.status, 200);
    const html = await page.text();
    assert.match(html, /<q id="client-name">Acme &lt;MCP&gt; &#34;Agent&#34;<\/q>/);
    assert.match(html, /the application's own claim/);

    const provider = new CIMDProvider(KEY, url);
    const client = await connectWithOAuth(server.mcpURL, provider);
    assert.equal(provider.client.client_id, url);  // no registration: the URL is the id
    // The client named this server's MCP endpoint as the resource, and the
    // answer named its issuer (which the client checks, as it is advertised).
    assert.equal(new URL(provider.authorizationURL).searchParams.get('resource'), server.mcpURL.href);
    assert.equal(provider.callback.searchParams.get('iss'), server.url);
    const result = await client.callTool({ name: 'whois', arguments: { domain: 'cimd-flow.example.com' } });
    assert.equal(JSON.parse(result.content[0].text).velloranapi_response.WhoisRecord.domainName, 'cimd-flow.example.com');
    const reqs = (await sim.requests('whois')).filter((r) => JSON.parse(r.body).domainName === 'cimd-flow.example.com');
    assert.equal(reqs.length, 1);
    assert.equal(reqs[0].headers.find(([k]) => k.toLowerCase() === 'authorization')?.[1], `Bearer ${KEY}`);
    await client.close();
    assert.equal(hits.get('/clients/good.json'), 1, 'the document was fetched once and then kept');
  } finally {
    await stopChecked(server);
  }
});

test('a document that cannot be had or does not hold gets the error page, never a redirect', async () => {
  const server = await startOAuthServer(sim, { env: { VELLORANAPI_OAUTH2_CIMD_TEST_CA: path.join(dir, 'ca.pem') } });
  try {
    const down = `https://127.0.0.1:${await freePort()}/clients/good.json`;
    const goodBefore = hits.get('/clients/good.json') ?? 0;
    const cases = [
      ['a client_id other than its URL', docURL('/clients/other-id.json'), REDIRECT, /does not equal the URL/],
      ['a document over 64 KiB', docURL('/clients/big.json'), REDIRECT, /larger than 65536 bytes/],
      ['a redirect', docURL('/clients/moved.json'), REDIRECT, /redirect \(302\), which is not followed/],
      ['no document there', docURL('/clients/missing.json'), REDIRECT, /status 404/],
      ['a redirect_uri not in the document', docURL('/clients/good.json'), 'http://127.0.0.1:53121/elsewhere',
        /not one of the client metadata document&#39;s redirect_uris/],
      ['the origin down', down, REDIRECT, /could not be fetched/],
      ['an origin that never answers', docURL('/clients/slow.json'), REDIRECT, /timed out/],
    ];
    for (const [what, clientId, redirect, why] of cases) {
      const res = await fetch(authorizationURL(server.url, { clientId, redirect, verifier: 'v'.repeat(43) }), { redirect: 'manual' });
      assert.match(await assertErrorPage(res, what), why, what);
    }
    assert.equal(hits.get('/clients/moved.json'), 1);
    // Fetched once, for the redirect_uri case: the redirect was never followed.
    assert.equal(hits.get('/clients/good.json'), goodBefore + 1);
  } finally {
    await stopChecked(server);
  }
});

test('fetching documents holds no I/O thread: the server answers while more fetches wait than it has I/O threads', async () => {
  const server = await startOAuthServer(sim, { env: { VELLORANAPI_OAUTH2_CIMD_TEST_CA: path.join(dir, 'ca.pem') } });
  try {
    let settled = 0;
    const heldBefore = held.length;
    const waiting = [1, 2, 3].map((n) => fetch(authorizationURL(server.url, {
      clientId: docURL('/clients/slow.json'), verifier: 'v'.repeat(43), state: `s${n}`,
    }), { redirect: 'manual' }).then((res) => { settled += 1; return res; }));
    while (held.length < heldBefore + 3) await new Promise((r) => setTimeout(r, 20));  // all three fetches are at the origin
    const live = await fetch(`${server.url}/live`);
    assert.equal(live.status, 200);
    assert.equal(settled, 0, 'a document request was answered before /live');
    for (const res of await Promise.all(waiting)) await assertErrorPage(res, 'an origin that never answers');
  } finally {
    await stopChecked(server);
  }
});

test('without the test aid a loopback origin is an internal address and is never contacted', async () => {
  const server = await startOAuthServer(sim);
  try {
    const before = hits.get('/clients/good.json') ?? 0;
    const port = docs.address().port;
    for (const clientId of [docURL('/clients/good.json'), `https://localhost:${port}/clients/good.json`]) {
      const res = await fetch(authorizationURL(server.url, { clientId, verifier: 'v'.repeat(43) }), { redirect: 'manual' });
      assert.match(await assertErrorPage(res, clientId), /loopback address/);
    }
    assert.equal(hits.get('/clients/good.json') ?? 0, before);
  } finally {
    await stopChecked(server);
  }
});
