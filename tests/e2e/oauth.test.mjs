// The OAuth2 facade end to end: the real binary in hosted mode with --oauth2,
// driven by the official v2 client's OAuth support. The client discovers the
// facade, registers, and its redirect step submits the authorization page's
// form with the pasted key; then a whois call reaches the stand-in with that
// key. The client names this server's MCP endpoint as the resource and checks
// the issuer in the authorization response. Codes and refresh tokens are
// single-use, tokens are bound to this server's MCP endpoint, and tokens of a
// deployment with another encryption key open nothing here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createCipheriv, createHash, hkdfSync, randomBytes } from 'node:crypto';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client, IssuerMismatchError, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { Client as V1Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { KEY, Sim, connectV2 } from './helpers.mjs';
import { freePort, post } from './http_server.mjs';
import {
  PasteKeyProvider, REDIRECT as REDIRECT_URI, authorize, authorizationURL, codeGrant, connectWithOAuth, postAuthorizationPage,
  startOAuthServer, stopChecked, submitAuthorizationPage, tokenRequest,
} from './oauth_flow.mjs';

let sim;
before(async () => { sim = await Sim.start(); });
after(async () => { await sim?.stop(); });

const whoisRequests = async (domain) =>
  (await sim.requests('whois')).filter((r) => JSON.parse(r.body).domainName === domain);

async function whoisAuthorization(domain) {
  const reqs = await whoisRequests(domain);
  assert.equal(reqs.length, 1, `one upstream request for ${domain}`);
  return reqs[0].headers.find(([k]) => k.toLowerCase() === 'authorization')?.[1];
}

// callWhois(): one raw tools/call over HTTP with `authorization`.
const callWhois = (server, domain, authorization) => post(server, {
  jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'whois', arguments: { domain } },
}, { authorization });

// sealAccessToken(): an access token sealed as the facade seals them, for
// claims the facade itself would never put in one: under its own key (HKDF
// of the secret with the sealing label), or under the plain SHA-256 of the
// secret as the previous release sealed them (`legacy`).
function sealAccessToken(server, claims, { legacy = false } = {}) {
  const secret = server.encryptionKey.trim();
  const key = legacy ? createHash('sha256').update(secret).digest()
    : Buffer.from(hkdfSync('sha256', secret, Buffer.alloc(0), 'velloran-mcp oauth2 token sealing v1', 32));
  const nonce = randomBytes(12);
  const cipher = createCipheriv('aes-256-gcm', key, nonce);
  const now = Date.now();
  const body = JSON.stringify({
    typ: 'access_token', iss: server.url, client_id: 'mcp-client-e2e', scope: 'mcp',
    iat: new Date(now).toISOString(), exp: new Date(now + 600_000).toISOString(), ...claims,
  });
  const sealed = Buffer.concat([nonce, cipher.update(body, 'utf8'), cipher.final(), cipher.getAuthTag()]);
  return `at_mcpv1.${sealed.toString('base64url')}`;
}

test('an OAuth-only client connects through the facade and calls whois with the pasted key', async () => {
  const server = await startOAuthServer(sim, { env: { VELLORANAPI_OAUTH2_REFRESH_ROTATION_GRACE: '1ns' } });
  try {
    // The 401 points OAuth clients at the facade.
    const bare = await fetch(`${server.url}/mcp`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' });
    assert.equal(bare.status, 401);
    assert.match(bare.headers.get('www-authenticate'), /resource_metadata="http:\/\/127\.0\.0\.1:\d+\/\.well-known\/oauth-protected-resource"/);

    // The official client names the MCP endpoint as the resource on both
    // requests, and finds the issuer in the redirect back to it.
    const tokenBodies = [];
    const recording = async (url, init) => {
      if (String(url).endsWith('/oauth/token')) tokenBodies.push(new URLSearchParams(String(init.body)));
      return fetch(url, init);
    };
    const provider = new PasteKeyProvider(KEY, recording);
    const client = await connectWithOAuth(server.mcpURL, provider);
    assert.match(provider.client.client_id, /^mcp-client-[0-9a-f-]{36}$/);
    assert.equal(provider.authorizationURL.searchParams.get('resource'), server.mcpURL.href);
    assert.equal(provider.callback.searchParams.get('iss'), server.url);
    assert.deepEqual(tokenBodies.map((b) => b.get('resource')), [server.mcpURL.href]);
    const access = provider.savedTokens.access_token;
    assert.match(access, /^at_mcpv1\./);
    assert.ok(!access.includes(KEY));

    const result = await client.callTool({ name: 'whois', arguments: { domain: 'oauth-flow.example.com' } });
    assert.equal(JSON.parse(result.content[0].text).velloranapi_response.WhoisRecord.domainName, 'oauth-flow.example.com');
    assert.equal(await whoisAuthorization('oauth-flow.example.com'), `Bearer ${KEY}`);
    await client.close();

    // The code opened tokens once.
    const replay = await tokenRequest(server.url, codeGrant(provider));
    assert.equal(replay.status, 400);
    assert.deepEqual(await replay.json(), { error: 'invalid_grant', error_description: 'authorization code has already been used' });

    // Refresh rotation: a new pair that works; the used refresh token is refused after the grace.
    const refresh = provider.savedTokens.refresh_token;
    const rotated = await tokenRequest(server.url, { grant_type: 'refresh_token', refresh_token: refresh });
    assert.equal(rotated.status, 200);
    assert.equal(rotated.headers.get('cache-control'), 'no-store');
    const pair = await rotated.json();
    assert.notEqual(pair.refresh_token, refresh);
    const rotatedClient = new Client({ name: 'velloran-e2e-rotated', version: '0' });
    await rotatedClient.connect(new StreamableHTTPClientTransport(server.mcpURL, {
      requestInit: { headers: { authorization: `Bearer ${pair.access_token}` } },
    }));
    await rotatedClient.callTool({ name: 'whois', arguments: { domain: 'oauth-rotated.example.com' } });
    assert.equal(await whoisAuthorization('oauth-rotated.example.com'), `Bearer ${KEY}`);
    await rotatedClient.close();
    const reused = await tokenRequest(server.url, { grant_type: 'refresh_token', refresh_token: refresh });
    assert.equal(reused.status, 400);
    assert.deepEqual(await reused.json(), { error: 'invalid_grant', error_description: 'refresh token has already been used' });

    const metrics = await (await fetch(`${server.url}/metrics`)).text();
    assert.match(metrics, /velloranapi_mcp_oauth_authorizations_total\{family="local"\} 1/);
    assert.match(metrics, /velloranapi_mcp_oauth_errors_total\{route="\/oauth\/token",error="invalid_grant",reason="code_reused"\} 1/);
    assert.match(metrics, /velloranapi_mcp_oauth_errors_total\{route="\/oauth\/token",error="invalid_grant",reason="refresh_reused"\} 1/);
    assert.ok(!metrics.includes(KEY));
  } finally {
    await stopChecked(server);
  }
});

test('tokens of a deployment with another encryption key open nothing', async () => {
  const [a, b] = await Promise.all([startOAuthServer(sim), startOAuthServer(sim)]);
  try {
    const provider = new PasteKeyProvider(KEY);
    const client = await connectWithOAuth(b.mcpURL, provider);
    await client.close();
    const { access_token: access, refresh_token: refresh } = provider.savedTokens;

    // B's refresh token and code at A's token endpoint.
    const refreshAtA = await tokenRequest(a.url, { grant_type: 'refresh_token', refresh_token: refresh });
    assert.equal(refreshAtA.status, 400);
    assert.equal((await refreshAtA.json()).error, 'invalid_grant');
    const codeAtA = await tokenRequest(a.url, codeGrant(provider));
    assert.equal(codeAtA.status, 400);
    assert.equal((await codeAtA.json()).error, 'invalid_grant');

    // B's access token at A is a sealed token that does not open there: 401,
    // never passed on as if it were a raw key.
    const foreign = await callWhois(a, 'oauth-foreign.example.com', `Bearer ${access}`);
    assert.equal(foreign.status, 401);
    assert.equal((await foreign.json()).error, 'invalid_token');
    assert.deepEqual(await whoisRequests('oauth-foreign.example.com'), []);
    assert.match(a.stderr, /invalid token received \(oauth2 envelope rejected\)/);
  } finally {
    await Promise.all([stopChecked(a), stopChecked(b)]);
  }
});

test('tokens are bound to this server\'s MCP endpoint, and every redirect back names the issuer', async () => {
  const server = await startOAuthServer(sim);
  const other = 'https://other.example.com/mcp';
  try {
    const metadata = await (await fetch(`${server.url}/.well-known/oauth-authorization-server`)).json();
    assert.equal(metadata.authorization_response_iss_parameter_supported, true);
    const resourceMetadata = await (await fetch(`${server.url}/.well-known/oauth-protected-resource`)).json();
    assert.equal(resourceMetadata.resource, server.mcpURL.href);

    // The official client checks iss, since it is advertised: a redirect
    // without it, or naming another issuer, opens no tokens.
    const provider = new PasteKeyProvider(KEY);
    await authorize(server.mcpURL, provider);
    for (const iss of [undefined, 'http://127.0.0.1:1']) {
      const params = new URLSearchParams(provider.callback.searchParams);
      if (iss) params.set('iss', iss); else params.delete('iss');
      const transport = new StreamableHTTPClientTransport(server.mcpURL, { authProvider: provider });
      await assert.rejects(transport.finishAuth(params), (err) => err instanceof IssuerMismatchError);
    }

    // Another resource at the authorization step: invalid_target at the
    // (loopback) client, with the issuer.
    const verifier = randomBytes(32).toString('base64url');
    const elsewhere = authorizationURL(server.url, { verifier });
    elsewhere.searchParams.set('resource', other);
    const refusedAuth = await fetch(elsewhere, { redirect: 'manual' });
    assert.equal(refusedAuth.status, 302);
    const errorRedirect = new URL(refusedAuth.headers.get('location'));
    assert.equal(errorRedirect.searchParams.get('error'), 'invalid_target');
    assert.equal(errorRedirect.searchParams.get('iss'), server.url);

    // A code of a client that named no resource is bound to this server:
    // refused for another at the exchange, and its tokens for another at the
    // refresh; the refusals use nothing up.
    const code = (await submitAuthorizationPage(authorizationURL(server.url, { verifier }), KEY)).searchParams.get('code');
    const grant = { grant_type: 'authorization_code', code, client_id: 'mcp-client-e2e', redirect_uri: REDIRECT_URI,
      code_verifier: verifier };
    const wrongTarget = await tokenRequest(server.url, { ...grant, resource: other });
    assert.equal(wrongTarget.status, 400);
    assert.equal((await wrongTarget.json()).error, 'invalid_target');
    const exchanged = await tokenRequest(server.url, grant);
    assert.equal(exchanged.status, 200);
    const pair = await exchanged.json();
    const refreshElsewhere = await tokenRequest(server.url,
      { grant_type: 'refresh_token', refresh_token: pair.refresh_token, resource: other });
    assert.equal((await refreshElsewhere.json()).error, 'invalid_target');
    assert.equal((await tokenRequest(server.url,
      { grant_type: 'refresh_token', refresh_token: pair.refresh_token, resource: server.mcpURL.href })).status, 200);
    await callWhois(server, 'oauth-bound.example.com', `Bearer ${pair.access_token}`);
    assert.equal(await whoisAuthorization('oauth-bound.example.com'), `Bearer ${KEY}`);

    // A bearer whose token names another resource: 401 with the way to the
    // facade, and nothing sent upstream. The same claims for this server, and
    // a token sealed the previous release's way, still work.
    const foreign = await callWhois(server, 'oauth-other-resource.example.com',
      `Bearer ${sealAccessToken(server, { api_key: KEY, resource: other })}`);
    assert.equal(foreign.status, 401);
    assert.match(foreign.headers.get('www-authenticate'), /^Bearer realm="mcp", error="invalid_token", .*resource_metadata=/);
    assert.equal((await foreign.json()).error, 'invalid_token');
    assert.deepEqual(await whoisRequests('oauth-other-resource.example.com'), []);
    for (const [domain, legacy] of [['oauth-new-key.example.com', false], ['oauth-old-key.example.com', true]]) {
      const res = await callWhois(server, domain,
        `Bearer ${sealAccessToken(server, { api_key: KEY, resource: server.mcpURL.href }, { legacy })}`);
      assert.equal(res.status, 200);
      assert.equal(await whoisAuthorization(domain), `Bearer ${KEY}`);
    }
  } finally {
    await stopChecked(server);
  }
});

test('an API key with CR/LF never reaches the stand-in as headers of its own', async () => {
  const injected = `${KEY}\r\nX-Injected: yes`;
  const noInjectedHeader = async () => {
    for (const r of await sim.requests('whois')) {
      assert.ok(!r.headers.some(([k]) => k.toLowerCase() === 'x-injected'), 'an injected header reached the stand-in');
    }
  };
  const server = await startOAuthServer(sim);
  try {
    // Pasted on the page: an error there, and no code.
    const verifier = randomBytes(32).toString('base64url');
    const refused = await postAuthorizationPage(authorizationURL(server.url, { verifier }), injected);
    assert.equal(refused.status, 400);
    assert.equal(refused.headers.get('location'), null);
    const page = await refused.text();
    assert.match(page, /api key contains whitespace or control characters/);
    assert.ok(!page.includes('ac_mcpv1.'));

    // Inside a token (sealed with the deployment's own secret): 401.
    const res = await callWhois(server, 'oauth-crlf-token.example.com',
      `Bearer ${sealAccessToken(server, { api_key: injected })}`);
    assert.equal(res.status, 401);
    assert.equal((await res.json()).error, 'invalid_token');
    assert.match(server.stderr,
      /invalid token received \(oauth2 envelope rejected \(embedded key contains whitespace\/control characters\)\)/);
    assert.deepEqual(await whoisRequests('oauth-crlf-token.example.com'), []);
  } finally {
    await stopChecked(server);
  }

  // The server-wide key of stdio mode never passes the upstream client either.
  const stdio = await connectV2(sim, { key: injected });
  try {
    const result = await stdio.call('whois', { domain: 'crlf-stdio.example.com' });
    assert.equal(result.isError, true);
    assert.match(result.content[0].text, /header Authorization holds a CR, LF or NUL character; the request was not sent/);
    assert.deepEqual(await whoisRequests('crlf-stdio.example.com'), []);
  } finally {
    await stdio.close();
  }
  await noInjectedHeader();
});

test('the facade refuses what OAuth 2.1 and RFC 9700 rule out', async () => {
  const server = await startOAuthServer(sim);
  try {
    // No redirector: an invalid request's error stays on the facade's page.
    const open = await fetch(`${server.url}/oauth/authorize?redirect_uri=${encodeURIComponent('https://evil.example')}` +
      '&response_type=bad&client_id=x', { redirect: 'manual' });
    assert.equal(open.status, 400);
    assert.equal(open.headers.get('location'), null);
    assert.match(open.headers.get('content-type'), /^text\/html/);
    assert.match(await open.text(), /id="return" href="https:\/\/evil\.example\/?\?error=invalid_request&amp;/);

    // A verifier of 42 characters opens no tokens, even with its own challenge.
    const short = 'v'.repeat(42);
    const shortCode = (await submitAuthorizationPage(authorizationURL(server.url, { verifier: short }), KEY))
      .searchParams.get('code');
    const grant = (code, verifier) => ({
      grant_type: 'authorization_code', code, client_id: 'mcp-client-e2e', redirect_uri: REDIRECT_URI,
      code_verifier: verifier,
    });
    const refused = await tokenRequest(server.url, grant(shortCode, short));
    assert.equal(refused.status, 400);
    assert.equal((await refused.json()).error, 'invalid_grant');

    // Token parameters in the address are not read; the same in the body are.
    const verifier = randomBytes(32).toString('base64url');
    const code = (await submitAuthorizationPage(authorizationURL(server.url, { verifier }), KEY))
      .searchParams.get('code');
    const inQuery = await fetch(`${server.url}/oauth/token?${new URLSearchParams(grant(code, verifier))}`,
      { method: 'POST' });
    assert.equal(inQuery.status, 400);
    assert.equal((await inQuery.json()).error, 'unsupported_grant_type');
    assert.equal((await tokenRequest(server.url, grant(code, verifier))).status, 200);

    // A bearer with the sealed-token tag that does not open: 401, never sent on as a raw key.
    const forged = await callWhois(server, 'oauth-forged.example.com', `Bearer at_mcpv1.${'A'.repeat(64)}`);
    assert.equal(forged.status, 401);
    assert.equal((await forged.json()).error, 'invalid_token');
    assert.deepEqual(await whoisRequests('oauth-forged.example.com'), []);

    // Registration bounds what it echoes.
    const big = await fetch(`${server.url}/oauth/register`, {
      method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ redirect_uris: [REDIRECT_URI], client_name: 'n'.repeat(950_000) }),
    });
    assert.equal(big.status, 400);
    assert.deepEqual(await big.json(),
      { error: 'invalid_client_metadata', error_description: 'client_name is longer than 8192 bytes' });
  } finally {
    await stopChecked(server);
  }
});

// mcp-remote, the stdio-to-remote bridge that desktop clients run, driven
// without a person: no browser helper can start (each one fails at once), so
// it prints the authorization address; the test submits the page and calls
// the bridge's loopback callback with the code, as the browser would.
test('mcp-remote connects through the facade and calls whois with the pasted key', async () => {
  const server = await startOAuthServer(sim);
  const home = mkdtempSync(path.join(tmpdir(), 'velloran-mcp-remote-'));
  const helpers = ['xdg-open', 'gio', 'x-www-browser', 'sensible-browser', 'www-browser'];
  const bin = mkdtempSync(path.join(home, 'bin-'));
  for (const name of helpers) {
    writeFileSync(path.join(bin, name), '#!/bin/sh\nexit 1\n');
    chmodSync(path.join(bin, name), 0o755);
  }
  const proxy = fileURLToPath(new URL('./node_modules/mcp-remote/dist/proxy.js', import.meta.url));
  const transport = new StdioClientTransport({
    command: process.execPath,
    args: [proxy, server.mcpURL.href, String(await freePort()), '--allow-http'],
    env: {
      PATH: `${bin}:${process.env.PATH}`,
      HOME: home,
      MCP_REMOTE_CONFIG_DIR: path.join(home, 'mcp-auth'),
      BROWSER: '/bin/false',
    },
    stderr: 'pipe',
  });
  let log = '';
  let submitting;
  transport.stderr.setEncoding('utf8').on('data', (d) => {
    log += d;
    const m = /Please authorize this client by visiting:\s+(\S+)/.exec(log);
    if (m && !submitting) {
      submitting = submitAuthorizationPage(new URL(m[1]), KEY).then((callback) => fetch(callback));
    }
  });
  const client = new V1Client({ name: 'velloran-e2e-mcp-remote', version: '0' });
  try {
    await client.connect(transport);
    assert.ok(submitting, `mcp-remote printed no authorization address:\n${log}`);
    assert.equal((await submitting).status, 200);
    const result = await client.callTool({ name: 'whois', arguments: { domain: 'oauth-mcp-remote.example.com' } });
    assert.equal(JSON.parse(result.content[0].text).velloranapi_response.WhoisRecord.domainName,
      'oauth-mcp-remote.example.com');
    assert.equal(await whoisAuthorization('oauth-mcp-remote.example.com'), `Bearer ${KEY}`);
  } finally {
    await client.close();
    rmSync(home, { recursive: true, force: true });
    await stopChecked(server);
  }
});
