// HTTP mode end to end: the real binary on a free port, driven by the official
// clients of both protocol eras over streamable HTTP, in local and hosted
// mode; the per-key rate limit, metrics, readiness during a drain, the
// Host/Origin check, the PROXY protocol and malformed requests on the wire.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { Client as V1Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport as V1Http } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { KEY, Sim, assertNoKey } from './helpers.mjs';
import { HttpServer, post, rawExchange } from './http_server.mjs';

let sim;
before(async () => { sim = await Sim.start(); });
after(async () => { await sim?.stop(); });

const localEnv = (extra = {}) => ({ VELLORANAPI_TOKEN: KEY, ...sim.serverEnv, ...extra });
const hostedEnv = (extra = {}) => ({ ...sim.serverEnv, ...extra });
const otherKey = () => `sim-e2e-other-${randomBytes(10).toString('hex')}`;

const whoisDomain = (result) => JSON.parse(result.content[0].text).velloranapi_response.WhoisRecord.domainName;

const LIST = { jsonrpc: '2.0', id: 1, method: 'tools/list' };

async function whoisAuthorization(domain) {
  const reqs = (await sim.requests('whois')).filter((r) => JSON.parse(r.body).domainName === domain);
  assert.equal(reqs.length, 1, `one upstream request for ${domain}`);
  return reqs[0].headers.find(([k]) => k.toLowerCase() === 'authorization')?.[1];
}

test('official clients of both eras over streamable HTTP, local mode', async () => {
  const server = await HttpServer.start({ args: sim.serverArgs, env: localEnv() });
  try {
    const modes = [
      ['v2 legacy', {}, 'legacy'],
      ['v2 auto', { versionNegotiation: { mode: 'auto' } }, 'modern'],
      ['v2 pinned 2026-07-28', { versionNegotiation: { mode: { pin: '2026-07-28' } } }, 'modern'],
    ];
    for (const [label, options, era] of modes) {
      const client = new Client({ name: 'e2e-http', version: '0' }, options);
      await client.connect(new StreamableHTTPClientTransport(server.mcpURL));
      try {
        assert.equal(client.getProtocolEra(), era, label);
        assert.equal(client.getServerVersion()?.name, 'velloranapi-mcp');
        const { tools } = await client.listTools(undefined, { cacheMode: 'refresh' });
        assert.ok(tools.some((t) => t.name === 'whois'), label);
        const domain = `${label.replace(/[^a-z0-9]+/g, '-')}.example.com`;
        const r = await client.callTool({ name: 'whois', arguments: { domain } });
        assert.equal(whoisDomain(r), domain, label);
        await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), (e) => e.code === -32602);
      } finally {
        await client.close();
      }
    }

    const v1 = new V1Client({ name: 'e2e-http-v1', version: '0' });
    await v1.connect(new V1Http(server.mcpURL));
    try {
      await v1.ping();
      const { tools } = await v1.listTools();
      assert.ok(tools.some((t) => t.name === 'whois'));
      const r = await v1.callTool({ name: 'whois', arguments: { domain: 'v1-http.example.com' } });
      assert.equal(whoisDomain(r), 'v1-http.example.com');
    } finally {
      await v1.close();
    }
  } finally {
    assert.deepEqual(await server.stop(KEY), { code: 0, signal: null });
  }
});

test('wire rules of the MCP endpoint', async () => {
  const server = await HttpServer.start({ args: sim.serverArgs, env: localEnv() });
  try {
    let res = await fetch(`${server.url}/mcp`);
    assert.equal(res.status, 405);
    assert.equal(res.headers.get('allow'), 'POST');

    res = await post(server, LIST, { accept: 'text/event-stream' });
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'text/event-stream');
    const events = await res.text();
    assert.match(events, /^event: message\ndata: \{"jsonrpc":"2\.0","id":1,"result":\{"tools":\[/);
    assert.ok(events.endsWith('}\n\n'));

    const cases = [
      ['batch', `\n  [${JSON.stringify(LIST)}]`, {}, 400, -32600],
      ['not JSON', '{"jsonrpc":', {}, 400, -32700],
      ['wrong content type', JSON.stringify(LIST), { 'content-type': 'text/plain' }, 415, -32000],
      ['not acceptable', JSON.stringify(LIST), { accept: 'text/html' }, 406, -32000],
      ['unknown protocol version', JSON.stringify(LIST), { 'mcp-protocol-version': '1999-01-01' }, 400, -32000],
    ];
    for (const [name, body, headers, status, code] of cases) {
      const r = await post(server, body, headers);
      assert.equal(r.status, status, name);
      const json = await r.json();
      assert.equal(json.error.code, code, name);
      assert.equal(json.id, null, name);
    }
    res = await post(server, { jsonrpc: '2.0', method: 'notifications/initialized' });
    assert.equal(res.status, 202);
    assert.equal(await res.text(), '');
  } finally {
    await server.stop(KEY);
  }
});

test('malformed requests on the wire; the server keeps serving', async () => {
  const server = await HttpServer.start({
    args: sim.serverArgs,
    env: localEnv({ VELLORANAPI_MCP_MAX_BODY_BYTES: '1000' }),
  });
  try {
    const head = (extra) => `POST /mcp HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n${extra}`;
    const big = await rawExchange(server.port, `${head('Content-Length: 5000\r\n\r\n')}${'x'.repeat(5000)}`);
    assert.match(big.data, /^HTTP\/1\.1 413 /);
    assert.match(big.data, /Connection: close/i);
    assert.match(big.data, /"code":-32000/);
    assert.ok(big.closedByServer, 'not reused after an oversized body');

    const huge = await rawExchange(server.port, `GET /live HTTP/1.1\r\nHost: x\r\nX-Big: ${'a'.repeat(1100 * 1024)}\r\n\r\n`);
    assert.match(huge.data, /^HTTP\/1\.1 431 /);
    assert.ok(huge.closedByServer);

    const cut = await rawExchange(server.port, `${head('Content-Length: 100\r\n\r\n')}{"jsonrpc"`, 10000, { end: true });
    assert.equal(cut.data, '');
    assert.ok(cut.closedByServer, 'a body cut short is dropped');

    const slow = await rawExchange(server.port, 'GET /live HTTP/1.1\r\nHost: x\r\n', 9000);
    assert.equal(slow.data, '');
    assert.ok(slow.closedByServer, 'headers slower than 5 s are cut off');

    const live = await fetch(`${server.url}/live`);
    assert.equal(await live.text(), 'OK');
  } finally {
    await server.stop(KEY);
  }
});

test('hosted mode: two keys at once, each reaching the stand-in with its own key; no key gets the 401', async () => {
  const server = await HttpServer.start({ args: ['--hosted', ...sim.serverArgs], env: hostedEnv() });
  const keyB = otherKey();
  try {
    // Both eras of the v2 client and the v1 client, each with one of the two keys.
    const modern = () => new Client({ name: 'e2e-hosted', version: '0' }, { versionNegotiation: { mode: 'auto' } });
    const legacy = () => new Client({ name: 'e2e-hosted', version: '0' });
    const v1 = () => new V1Client({ name: 'e2e-hosted-v1', version: '0' });
    const clients = [
      [modern, StreamableHTTPClientTransport, KEY, 'hosted-a.example.com'],
      [modern, StreamableHTTPClientTransport, keyB, 'hosted-b.example.com'],
      [legacy, StreamableHTTPClientTransport, keyB, 'hosted-legacy.example.com'],
      [v1, V1Http, KEY, 'hosted-v1.example.com'],
    ].map(([make, Transport, key, domain]) => {
      const t = new Transport(server.mcpURL, { requestInit: { headers: { authorization: `Bearer ${key}` } } });
      return { c: make(), t, key, domain };
    });
    await Promise.all(clients.map(({ c, t }) => c.connect(t)));
    const results = await Promise.all(
      clients.map(({ c, domain }) => c.callTool({ name: 'whois', arguments: { domain } })),
    );
    for (const [i, { key, domain }] of clients.entries()) {
      assert.equal(whoisDomain(results[i]), domain);
      assert.equal(await whoisAuthorization(domain), `Bearer ${key}`);
    }
    await Promise.all(clients.map(({ c }) => c.close()));

    const res = await post(server, LIST);
    assert.equal(res.status, 401);
    assert.equal(res.headers.get('www-authenticate'), null);
    assert.equal((await res.json()).error, 'missing_api_key');

    const card = await fetch(`${server.url}/.well-known/mcp/server-card.json`);
    assert.equal(card.status, 200);
    assert.ok((await card.json()).tools.some((t) => t.name === 'whois'));
  } finally {
    await server.stop(KEY);
    assert.ok(!server.stderr.includes(keyB), 'the second key appeared in the log');
  }
});

test('the per-key rate limit refuses one key while another still passes', async () => {
  const server = await HttpServer.start({
    args: ['--hosted', ...sim.serverArgs],
    env: hostedEnv({ VELLORANAPI_MCP_RATE_LIMIT_PER_MIN: '1' }),
  });
  const keyB = otherKey();
  try {
    const auth = (key) => ({ authorization: `Bearer ${key}` });
    for (let i = 0; i < 2; i++) assert.equal((await post(server, LIST, auth(KEY))).status, 200);
    const refused = await post(server, LIST, auth(KEY));
    assert.equal(refused.status, 429);
    assert.ok(Number(refused.headers.get('retry-after')) >= 1);
    assert.deepEqual(await refused.json(), {
      jsonrpc: '2.0',
      id: null,
      error: { code: -32000, message: 'rate limit exceeded for this token; please retry after the Retry-After interval' },
    });
    assert.equal((await post(server, LIST, auth(keyB))).status, 200);
  } finally {
    await server.stop(KEY);
  }
});

test('metrics before and after a call', async () => {
  const server = await HttpServer.start({ args: sim.serverArgs, env: localEnv() });
  try {
    const scrape = async () => (await fetch(`${server.url}/metrics`)).text();
    const count = (text, series) => {
      const line = text.split('\n').find((l) => l.startsWith(`${series} `));
      return line ? Number(line.slice(series.length + 1)) : 0;
    };
    const before = await scrape();
    assert.match(before, /^# HELP velloranapi_mcp_http_requests_total /);
    const client = new Client({ name: 'e2e-metrics', version: '0' });
    await client.connect(new StreamableHTTPClientTransport(server.mcpURL));
    await client.callTool({ name: 'whois', arguments: { domain: 'metrics.example.com' } });
    await client.close();
    const afterText = await scrape();
    const calls = 'velloranapi_mcp_tool_calls_total{tool="whois",outcome="success"}';
    assert.equal(count(afterText, calls), count(before, calls) + 1);
    assert.ok(count(afterText, 'velloranapi_mcp_http_requests_total{path="/mcp",method="POST",code="200"}') >= 2);
    assert.equal(count(afterText, 'velloranapi_mcp_http_requests_total{path="/metrics",method="GET",code="200"}'), 1);
    assert.equal(count(afterText, 'velloranapi_mcp_client_initializes_total{family="other"}'), 1);
  } finally {
    await server.stop(KEY);
  }
});

test('/ready answers 503 during a drain while a slow call completes', async () => {
  const server = await HttpServer.start({ args: sim.serverArgs, env: localEnv() });
  const client = new Client({ name: 'e2e-drain', version: '0' });
  await client.connect(new StreamableHTTPClientTransport(server.mcpURL));
  assert.equal((await fetch(`${server.url}/ready`)).status, 200);
  const slow = client.callTool({ name: 'whois', arguments: { domain: 'delay-2500.example.com' } });
  await new Promise((r) => setTimeout(r, 300));
  server.child.kill('SIGTERM');
  await server.waitForLog(/Shutting down HTTP server\.\.\./);
  const ready = await fetch(`${server.url}/ready`);
  assert.equal(ready.status, 503);
  assert.equal(await ready.text(), 'NOT READY');
  const health = await (await fetch(`${server.url}/health`)).json();
  assert.equal(health.ready, false);
  const r = await slow;
  assert.equal(whoisDomain(r), 'delay-2500.example.com');
  assert.deepEqual(await server.exited, { code: 0, signal: null });
  assert.match(server.stderr, /HTTP server shut down successfully, bye!/);
  assertNoKey(server.stderr);
  await client.close().catch(() => {});
});

test('a call still running after the 5 s drain is cancelled and the run fails', async () => {
  const server = await HttpServer.start({ args: sim.serverArgs, env: localEnv() });
  const slow = post(server, {
    jsonrpc: '2.0', id: 7, method: 'tools/call', params: { name: 'whois', arguments: { domain: 'delay-60000.example.com' } },
  }).then((r) => r.json(), () => 'gone');
  await server.waitForLog(/Tool called "whois"/);
  const t0 = Date.now();
  server.child.kill('SIGTERM');
  const { code } = await server.exited;
  assert.equal(code, 1);
  assert.ok(Date.now() - t0 < 15000, 'ended within the deadlines');
  assert.match(server.stderr, /Error: server error: error shutting down MCP server: context deadline exceeded\n$/);
  const answer = await slow;
  assert.ok(answer === 'gone' || answer.result?.isError === true, JSON.stringify(answer));
  assertNoKey(server.stderr);
});

test('a client that goes away cancels its call', async () => {
  const server = await HttpServer.start({ args: sim.serverArgs, env: localEnv() });
  try {
    const abort = new AbortController();
    const call = { jsonrpc: '2.0', id: 6, method: 'tools/call', params: { name: 'whois', arguments: { domain: 'delay-20000.example.com' } } };
    const aborted = post(server, call, {}, abort.signal).catch(() => 'aborted');
    await server.waitForLog(/Tool called "whois"/);
    abort.abort();
    assert.equal(await aborted, 'aborted');
    // The call ends at once, cancelled, instead of waiting 20 s for the stand-in.
    await server.waitForLog(/telemetry event=tool_error tool="whois" cause=canceled/, 5000);
  } finally {
    assert.deepEqual(await server.stop(KEY), { code: 0, signal: null });
  }
});

// rawGet(): a request with exactly these headers (fetch cannot set Host).
function rawRequest(port, headers, body = JSON.stringify(LIST)) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port, path: '/mcp', method: 'POST', headers: {
        'content-type': 'application/json', accept: 'application/json', ...headers } },
      (res) => {
        let data = '';
        res.setEncoding('utf8').on('data', (d) => { data += d; }).on('end', () => resolve({ status: res.statusCode, data }));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

test('local mode accepts only loopback hosts and origins', async () => {
  const server = await HttpServer.start({ args: sim.serverArgs, env: localEnv() });
  const wide = await HttpServer.start({ args: sim.serverArgs, env: localEnv({ VELLORANAPI_ALLOWED_HOSTS: 'mcp.internal' }) });
  try {
    const cases = [
      [server, { host: 'evil.example.com' }, 403],
      [server, { host: `evil.example.com:${server.port}` }, 403],
      [server, { host: `localhost:${server.port}` }, 200],
      [server, { host: `127.0.0.1:${server.port}` }, 200],
      [server, { host: `localhost:${server.port}`, origin: 'https://evil.example.com' }, 403],
      [server, { host: `localhost:${server.port}`, origin: `http://localhost:${server.port}` }, 200],
      [wide, { host: 'mcp.internal' }, 200],
      [wide, { host: 'evil.example.com' }, 403],
    ];
    for (const [s, headers, status] of cases) {
      const r = await rawRequest(s.port, headers);
      assert.equal(r.status, status, JSON.stringify(headers));
      if (status === 403) assert.match(r.data, /^\{"jsonrpc":"2\.0","id":null,"error":\{"code":-32000,"message":"Forbidden: /);
    }
  } finally {
    await server.stop(KEY);
    await wide.stop(KEY);
  }
});

test('PROXY protocol v1 and v2 announce the client address to the access log', async () => {
  const server = await HttpServer.start({
    args: sim.serverArgs,
    env: localEnv({ VELLORANAPI_HTTP_TRUST_PROXY_PROTOCOL: '1' }),
  });
  try {
    assert.match(server.stderr, /PROXY protocol trust ENABLED/);
    const get = (path) => `GET ${path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n`;
    const v1 = await rawExchange(server.port, `PROXY TCP4 203.0.113.7 10.0.0.1 51000 443\r\n${get('/live')}`);
    assert.match(v1.data, /^HTTP\/1\.1 200 OK/);

    const addr = Buffer.alloc(36);
    Buffer.from([0x20, 0x01, 0x0d, 0xb8]).copy(addr, 0);   // source 2001:db8::5
    addr[15] = 5;
    addr[31] = 1;                                          // destination ::1
    addr.writeUInt16BE(40123, 32);
    addr.writeUInt16BE(443, 34);
    const v2 = Buffer.concat([
      Buffer.from('0d0a0d0a000d0a515549540a', 'hex'), Buffer.from([0x21, 0x21, 0, 36]), addr, Buffer.from(get('/health')),
    ]);
    const r2 = await rawExchange(server.port, v2);
    assert.match(r2.data, /^HTTP\/1\.1 200 OK/);

    const plain = await rawExchange(server.port, get('/plain-probe'));
    assert.equal(plain.data, '');
    assert.ok(plain.closedByServer);

    await server.waitForLog(/"\/health" \(user-agent="\(none\)" remote-addr="\[2001:db8::5\]:40123"/);
    assert.match(server.stderr, /"GET" "\/live" \(user-agent="\(none\)" remote-addr="203\.0\.113\.7:51000"/);
    assert.ok(!server.stderr.includes('/plain-probe'), 'a connection without the header never reaches the log');
  } finally {
    await server.stop(KEY);
  }
});
