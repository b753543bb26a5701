// The HTTP server against hostile and unusual bytes on the wire: over-long
// header lines, framings that could smuggle a request, targets in absolute
// or percent-encoded form, an HTTP/1.0 client of an event stream, and which
// addresses each mode listens on. After each refusal the server keeps serving.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import os from 'node:os';
import { once } from 'node:events';
import { KEY, Sim } from './helpers.mjs';
import { HttpServer, rawExchange } from './http_server.mjs';

let sim;
before(async () => { sim = await Sim.start(); });
after(async () => { await sim?.stop(); });

const localEnv = (extra = {}) => ({ VELLORANAPI_TOKEN: KEY, ...sim.serverEnv, ...extra });
const PING = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });

// statusLines(): every HTTP status line in what came back.
const statusLines = (data) => data.match(/^HTTP\/1\.[01] \d{3}/gm) ?? [];

async function stillServes(server) {
  const live = await fetch(`${server.url}/live`);
  assert.equal(await live.text(), 'OK');
}

test('over-long header lines are answered 431, in local and hosted mode, and serving goes on', async () => {
  const local = await HttpServer.start({ args: sim.serverArgs, env: localEnv() });
  const hosted = await HttpServer.start({ args: ['--hosted', ...sim.serverArgs], env: { ...sim.serverEnv } });
  try {
    const cases = [
      [local, `GET /live HTTP/1.1\r\nHost: x\r\nX-Long: ${'a'.repeat(65534)}\r\n\r\n`],
      [hosted, `GET /live HTTP/1.1\r\nHost: x\r\nX-Long: ${'a'.repeat(65534)}\r\n\r\n`],
      [hosted, `POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${'k'.repeat(1000000)}\r\nContent-Length: 0\r\n\r\n`],
      [hosted, `POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${KEY}\r\nMcp-Session-Id: ${'s'.repeat(65500)}\r\n` +
        `Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\nContent-Length: ${PING.length}\r\n\r\n${PING}`],
    ];
    for (const [server, bytes] of cases) {
      const r = await rawExchange(server.port, bytes);
      assert.match(r.data, /^HTTP\/1\.1 431 /, bytes.slice(0, 60));
      assert.ok(r.closedByServer);
    }
    await stillServes(local);
    await stillServes(hosted);
  } finally {
    assert.deepEqual(await local.stop(KEY), { code: 0, signal: null });
    assert.deepEqual(await hosted.stop(KEY), { code: 0, signal: null });
  }
});

test('framings that could smuggle a request are refused 400 and the connection closes', async () => {
  const server = await HttpServer.start({ args: sim.serverArgs, env: localEnv() });
  const hidden = 'GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n';
  const post = (fields, body) => `POST /mcp HTTP/1.1\r\n${fields}Content-Type: application/json\r\n\r\n${body}`;
  try {
    const cases = [
      ['a coding that is not chunked', post('Host: localhost\r\nTransfer-Encoding: xchunked\r\n', hidden)],
      ['chunked, then identity', post('Host: localhost\r\nTransfer-Encoding: chunked, identity\r\n', `0\r\n\r\n${hidden}`)],
      ['gzip beside a length', post(`Host: localhost\r\nTransfer-Encoding: gzip\r\nContent-Length: ${hidden.length}\r\n`, hidden)],
      ['no Host', post('Content-Length: 0\r\n', hidden)],
      ['two Hosts', post('Host: localhost\r\nHost: evil.example.com\r\nContent-Length: 0\r\n', hidden)],
      ['a bad chunk size', post('Host: localhost\r\nTransfer-Encoding: chunked\r\n', `zz\r\n${PING}\r\n0\r\n\r\n${hidden}`)],
    ];
    for (const [name, bytes] of cases) {
      const r = await rawExchange(server.port, bytes);
      assert.deepEqual(statusLines(r.data), ['HTTP/1.1 400'], `${name}: one answer, and it is the refusal:\n${r.data}`);
      assert.match(r.data, /Connection: close/i, name);
      assert.ok(r.closedByServer, name);
    }
    await stillServes(server);
  } finally {
    await server.stop(KEY);
  }
});

test('targets are routed and logged by their decoded path, in origin or absolute form', async () => {
  const server = await HttpServer.start({ args: sim.serverArgs, env: localEnv() });
  const post = (target) => `POST ${target} HTTP/1.1\r\nHost: localhost:${server.port}\r\nContent-Type: application/json\r\n` +
    `Accept: application/json, text/event-stream\r\nConnection: close\r\nContent-Length: ${PING.length}\r\n\r\n${PING}`;
  try {
    for (const target of [`http://localhost:${server.port}/mcp`, '/%6dcp', `http://127.0.0.1:${server.port}/%6Dcp`]) {
      const r = await rawExchange(server.port, post(target));
      assert.match(r.data, /^HTTP\/1\.1 200 /, target);
      assert.match(r.data, /"result":\{\}/, target);
    }
    await server.waitForLog(/"POST" "\/mcp" \(user-agent="\(none\)"/);
    assert.ok(!/"POST" "(http:|\/%6)/.test(server.stderr), 'the access log shows the decoded path');
  } finally {
    await server.stop(KEY);
  }
});

test('an HTTP/1.0 client of an event stream gets it unchunked, ended by the close', async () => {
  const server = await HttpServer.start({ args: sim.serverArgs, env: localEnv() });
  try {
    const r = await rawExchange(server.port, `POST /mcp HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/json\r\n` +
      `Accept: text/event-stream\r\nContent-Length: ${PING.length}\r\n\r\n${PING}`);
    const [head, body] = r.data.split('\r\n\r\n');
    assert.match(head, /^HTTP\/1\.1 200 /);
    assert.match(head, /Content-Type: text\/event-stream/i);
    assert.doesNotMatch(head, /Transfer-Encoding/i);
    assert.match(head, /Connection: close/i);
    assert.match(body, /^event: message\ndata: \{"jsonrpc":"2\.0","id":1,"result":\{\}\}\n\n$/);
    assert.ok(r.closedByServer);
  } finally {
    await server.stop(KEY);
  }
});

// nonLoopbackAddress(): an address of this host that is not loopback, if any.
function nonLoopbackAddress() {
  for (const list of Object.values(os.networkInterfaces())) {
    for (const a of list ?? []) if (!a.internal && a.family === 'IPv4') return a.address;
  }
  return null;
}

async function connects(port, host) {
  const socket = net.connect(port, host);
  try {
    await Promise.race([once(socket, 'connect'), once(socket, 'error').then(([e]) => { throw e; })]);
    return true;
  } catch (e) {
    if (e.code === 'ECONNREFUSED') return false;
    throw e;
  } finally {
    socket.destroy();
  }
}

test('local mode listens on loopback only unless VELLORANAPI_HTTP_BIND widens it; hosted mode on every interface', async (t) => {
  const outside = nonLoopbackAddress();
  const local = await HttpServer.start({ args: sim.serverArgs, env: localEnv() });
  const widened = await HttpServer.start({ args: sim.serverArgs, env: localEnv({ VELLORANAPI_HTTP_BIND: '0.0.0.0' }) });
  const hosted = await HttpServer.start({ args: ['--hosted', ...sim.serverArgs], env: { ...sim.serverEnv } });
  try {
    assert.ok(await connects(local.port, '127.0.0.1'));
    assert.match(local.stderr, /Starting HTTP server on 127\.0\.0\.1:\d+/);
    if (os.networkInterfaces().lo?.some((a) => a.family === 'IPv6')) assert.ok(await connects(local.port, '::1'));
    if (!outside) {
      t.diagnostic('no address beside loopback on this host: the outside rows are skipped');
      return;
    }
    assert.equal(await connects(local.port, outside), false, 'local mode is not reachable from outside');
    assert.ok(await connects(widened.port, outside), 'VELLORANAPI_HTTP_BIND=0.0.0.0 widens it');
    assert.ok(await connects(hosted.port, outside), 'hosted mode listens on every interface');
  } finally {
    await local.stop(KEY);
    await widened.stop(KEY);
    await hosted.stop(KEY);
  }
});

test('a malformed VELLORANAPI_HTTP_BIND or an out-of-range port stops start-up with one error line', async () => {
  const cases = [
    [{ env: localEnv({ VELLORANAPI_HTTP_BIND: 'localhost' }) }, /^Error: invalid VELLORANAPI_HTTP_BIND="localhost": want one IP address/m],
  ];
  for (const port of ['65536', '70000', '-1']) {
    cases.push([{ port, env: localEnv() }, new RegExp(`^Error: invalid argument "${port}" for "--http-port" flag: port out of range \\(0 to 65535\\)`, 'm')]);
  }
  for (const [{ env, port = '0' }, want] of cases) {
    const child = spawn(process.env.VELLORAN_MCP_BINARY, ['--http', `--http-port=${port}`, ...sim.serverArgs],
      { env: { PATH: process.env.PATH, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
    const [code] = await once(child, 'exit');
    assert.equal(code, 1, stderr);
    assert.match(stderr, want);
    assert.ok(!stderr.includes(KEY));
  }
});
