// The OAuth2 facade driven as a client and its user would: the
// authorization page submitted with a pasted key, an OAuth client provider
// whose "browser" does that, and raw token requests. Every function takes the
// fetch to use, so the flow can run through a proxy or against one replica.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { Client, StreamableHTTPClientTransport, UnauthorizedError } from '@modelcontextprotocol/client';
import { KEY } from './helpers.mjs';
import { HttpServer, freePort } from './http_server.mjs';

export const REDIRECT = 'http://127.0.0.1:53121/callback';

const decodeEntities = (s) =>
  s.replace(/&#34;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');

// postAuthorizationPage(): what a user does on the page: the key pasted and
// the form sent, with the page's CSRF cookie. Returns the form's answer.
export async function postAuthorizationPage(url, apiKey, fetchFn = fetch) {
  const page = await fetchFn(url, { redirect: 'manual' });
  assert.equal(page.status, 200);
  assert.equal(page.headers.get('cache-control'), 'no-store');
  const html = await page.text();
  const cookie = page.headers.get('set-cookie').split(';')[0];
  assert.match(cookie, /^__csrf=/);
  const fields = new URLSearchParams();
  for (const m of html.matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)">/g)) {
    fields.set(m[1], decodeEntities(m[2]));
  }
  fields.set('api_key', apiKey);
  return fetchFn(new URL('/oauth/authorize', url), {
    method: 'POST',
    headers: { cookie, 'content-type': 'application/x-www-form-urlencoded' },
    body: fields,
    redirect: 'manual',
  });
}

// submitAuthorizationPage(): the page submitted with a good key; returns the
// client's redirect, with the code.
export async function submitAuthorizationPage(url, apiKey, fetchFn = fetch) {
  const res = await postAuthorizationPage(url, apiKey, fetchFn);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('cache-control'), 'no-store');
  const done = await res.text();
  assert.ok(!done.includes(apiKey), 'the key appeared in the success page');
  return new URL(decodeEntities(/id="continue" href="([^"]+)"/.exec(done)[1]));
}

// authorizationURL(): the authorization page of `base` for a client with
// the PKCE challenge of `verifier`.
export function authorizationURL(base, { clientId = 'mcp-client-e2e', redirect = REDIRECT, verifier, state = 's' }) {
  const url = new URL('/oauth/authorize', base);
  url.search = new URLSearchParams({
    response_type: 'code', client_id: clientId, redirect_uri: redirect, state,
    code_challenge: createHash('sha256').update(verifier).digest('base64url'), code_challenge_method: 'S256',
  }).toString();
  return url;
}

// PasteKeyProvider: an OAuth client provider whose "browser" pastes the key.
export class PasteKeyProvider {
  constructor(apiKey, fetchFn = fetch) { this.apiKey = apiKey; this.fetchFn = fetchFn; }
  get redirectUrl() { return REDIRECT; }
  get clientMetadata() {
    return {
      client_name: 'velloran e2e',
      redirect_uris: [REDIRECT],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      token_endpoint_auth_method: 'none',
    };
  }
  state() { return 'e2e-state'; }
  clientInformation() { return this.client; }
  saveClientInformation(info) { this.client = info; }
  tokens() { return this.savedTokens; }
  saveTokens(tokens) { this.savedTokens = tokens; }
  saveCodeVerifier(v) { this.verifier = v; }
  codeVerifier() { return this.verifier; }
  discoveryState() { return this.discovery; }
  saveDiscoveryState(s) { this.discovery = s; }
  async redirectToAuthorization(url) {
    this.authorizationURL = url;
    this.callback = await submitAuthorizationPage(url, this.apiKey, this.fetchFn);
  }
}

// authorize(): registration and the page, up to the code in the client's
// redirect (the first connect is sent to authorize and fails for that).
export async function authorize(mcpURL, provider) {
  const client = new Client({ name: 'velloran-e2e-oauth', version: '0' });
  await assert.rejects(
    client.connect(new StreamableHTTPClientTransport(mcpURL, { authProvider: provider, fetch: provider.fetchFn })),
    (err) => err instanceof UnauthorizedError,
  );
  assert.equal(provider.callback.searchParams.get('state'), 'e2e-state');
  return provider.callback.searchParams.get('code');
}

// connectWithOAuth(): authorized, the code exchanged for tokens, then connected with them.
export async function connectWithOAuth(mcpURL, provider) {
  await authorize(mcpURL, provider);
  const transport = new StreamableHTTPClientTransport(mcpURL, { authProvider: provider, fetch: provider.fetchFn });
  await transport.finishAuth(provider.callback.searchParams);
  const client = new Client({ name: 'velloran-e2e-oauth', version: '0' });
  await client.connect(transport);
  return client;
}

// tokenRequest(): one raw request to the token endpoint of `base`.
export const tokenRequest = (base, fields, fetchFn = fetch) =>
  fetchFn(new URL('/oauth/token', base), {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(fields),
  });

// codeGrant(): the fields that exchange the provider's code.
export const codeGrant = (provider) => ({
  grant_type: 'authorization_code', code: provider.callback.searchParams.get('code'),
  client_id: provider.client.client_id, redirect_uri: REDIRECT, code_verifier: provider.verifier,
});

// startOAuthServer(): the server in hosted mode with the facade (open
// clients, the default) in front of the stand-in `sim`; its issuer is its
// own address.
export async function startOAuthServer(sim, { encryptionKey = randomBytes(24).toString('hex'), env = {} } = {}) {
  const port = await freePort();
  const server = await HttpServer.start({
    port,
    args: ['--hosted', '--oauth2', '--oauth2-issuer', `http://127.0.0.1:${port}`, ...sim.serverArgs],
    env: { ...sim.serverEnv, VELLORANAPI_OAUTH2_ENCRYPTION_KEY: encryptionKey, ...env },
  });
  server.encryptionKey = encryptionKey;
  return server;
}

// stopChecked(): the server stopped; neither the API key nor the encryption
// key reached its output.
export async function stopChecked(server) {
  await server.stop(KEY);
  assert.ok(!server.stderr.includes(server.encryptionKey), 'the encryption key appeared in the log');
}
