// The OAuth2 facade end to end: the real binary in hosted mode with --oauth2,
// driven by the official v2 client's OAuth support. The client discovers the
// facade, registers, and its redirect step submits the authorization page's
// form with the pasted key; then a whois call reaches the stand-in with that
// key. Codes and refresh tokens are single-use, and tokens of a deployment
// with another encryption key open nothing here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { Client as V1Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { KEY, Sim } from './helpers.mjs';
import { HttpServer, freePort } from './http_server.mjs';
import {
  PasteKeyProvider, codeGrant, connectWithOAuth, submitAuthorizationPage, tokenRequest,
} from './oauth_flow.mjs';

let sim;
before(async () => { sim = await Sim.start(); });
after(async () => { await sim?.stop(); });

const secret = () => randomBytes(24).toString('hex');

// startOAuthServer(): hosted mode with the facade; its issuer is its own address.
async function startOAuthServer({ encryptionKey = secret(), env = {} } = {}) {
  const port = await freePort();
  const issuer = `http://127.0.0.1:${port}`;
  const server = await HttpServer.start({
    port,
    args: ['--hosted', '--oauth2', '--oauth2-issuer', issuer, ...sim.serverArgs],
    env: { ...sim.serverEnv, VELLORANAPI_OAUTH2_ENCRYPTION_KEY: encryptionKey, ...env },
  });
  server.encryptionKey = encryptionKey;
  return server;
}

// stopChecked(): the server stopped; neither the API key nor the encryption
// key reached its output.
async function stopChecked(server) {
  await server.stop(KEY);
  assert.ok(!server.stderr.includes(server.encryptionKey), 'the encryption key appeared in the log');
}

async function whoisAuthorization(domain) {
  const reqs = (await sim.requests('whois')).filter((r) => JSON.parse(r.body).domainName === domain);
  assert.equal(reqs.length, 1, `one upstream request for ${domain}`);
  return reqs[0].headers.find(([k]) => k.toLowerCase() === 'authorization')?.[1];
}

test('an OAuth-only client connects through the facade and calls whois with the pasted key', async () => {
  const server = await startOAuthServer({ env: { VELLORANAPI_OAUTH2_REFRESH_ROTATION_GRACE: '1ns' } });
  try {
    // The 401 points OAuth clients at the facade.
    const bare = await fetch(`${server.url}/mcp`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' });
    assert.equal(bare.status, 401);
    assert.match(bare.headers.get('www-authenticate'), /resource_metadata="http:\/\/127\.0\.0\.1:\d+\/\.well-known\/oauth-protected-resource"/);

    const provider = new PasteKeyProvider(KEY);
    const client = await connectWithOAuth(server.mcpURL, provider);
    assert.match(provider.client.client_id, /^mcp-client-[0-9a-f-]{36}$/);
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
  const [a, b] = await Promise.all([startOAuthServer(), startOAuthServer()]);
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

    // B's access token at A is no token of A's: judged as a raw key, it never
    // becomes the user's key (the stand-in refuses it).
    const foreign = new Client({ name: 'velloran-e2e-foreign', version: '0' });
    await foreign.connect(new StreamableHTTPClientTransport(a.mcpURL, {
      requestInit: { headers: { authorization: `Bearer ${access}` } },
    }));
    const result = await foreign.callTool({ name: 'whois', arguments: { domain: 'oauth-foreign.example.com' } });
    assert.equal(result.isError, true);
    assert.notEqual(await whoisAuthorization('oauth-foreign.example.com'), `Bearer ${KEY}`);
    await foreign.close();
  } finally {
    await Promise.all([stopChecked(a), stopChecked(b)]);
  }
});

// mcp-remote, the stdio-to-remote bridge that desktop clients run, driven
// without a person: no browser helper can start (each one fails at once), so
// it prints the authorization address; the test submits the page and calls
// the bridge's loopback callback with the code, as the browser would.
test('mcp-remote connects through the facade and calls whois with the pasted key', async () => {
  const server = await startOAuthServer();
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
