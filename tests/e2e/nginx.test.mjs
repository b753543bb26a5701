// The README's nginx snippet, run for real: nginx (Debian's, with its stream
// module) terminates TLS and forwards to velloranapi-mcp in hosted mode with
// the PROXY protocol on; the server sees the client's own address. The
// snippet is read from README.md, so the documented configuration is the
// tested one. Skipped where nginx is not installed (scripts/bootstrap
// installs it).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { KEY } from './helpers.mjs';
import { HttpServer } from './http_server.mjs';

const NGINX = '/usr/sbin/nginx';
const STREAM_MODULE = '/usr/lib/nginx/modules/ngx_stream_module.so';
const here = path.dirname(fileURLToPath(import.meta.url));

async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

function request(port, method, urlPath, headers = {}, body) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port, method, path: urlPath, headers, rejectUnauthorized: false }, (res) => {
      let data = '';
      res.setEncoding('utf8').on('data', (d) => { data += d; }).on('end', () => resolve({ status: res.statusCode, data, localPort }));
    });
    let localPort;
    req.on('socket', (s) => s.on('connect', () => { localPort = s.localPort; }));
    req.on('error', reject);
    req.end(body);
  });
}

test('hosted mode behind nginx with the PROXY protocol, as the README shows', { skip: !existsSync(NGINX) || !existsSync(STREAM_MODULE) }, async () => {
  const readme = readFileSync(path.join(here, '..', '..', 'README.md'), 'utf8');
  const snippet = /```nginx\n([\s\S]*?)```/.exec(readme)?.[1];
  assert.ok(snippet, 'README.md has an nginx snippet');

  const dir = mkdtempSync(path.join(tmpdir(), 'velloran-nginx-'));
  const server = await HttpServer.start({ args: ['--hosted'], env: { VELLORANAPI_HTTP_TRUST_PROXY_PROTOCOL: '1' } });
  let nginx;
  try {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=localhost', '-days', '1',
      '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem')], { stdio: 'ignore' });
    const port = await freePort();
    const stream = snippet
      .replace('server 127.0.0.1:3000;', `server 127.0.0.1:${server.port};`)
      .replace('listen 443 ssl;', `listen 127.0.0.1:${port} ssl;`)
      .replace('/etc/ssl/mcp.example.com.pem', path.join(dir, 'cert.pem'))
      .replace('/etc/ssl/mcp.example.com.key', path.join(dir, 'key.pem'));
    assert.notEqual(stream, snippet);
    writeFileSync(path.join(dir, 'nginx.conf'), [
      `load_module ${STREAM_MODULE};`, 'daemon off;', 'master_process off;', 'worker_processes 1;',
      `pid ${path.join(dir, 'nginx.pid')};`, `error_log ${path.join(dir, 'error.log')};`, 'events {}', stream,
    ].join('\n'));
    nginx = spawn(NGINX, ['-p', dir, '-c', path.join(dir, 'nginx.conf')], { stdio: ['ignore', 'ignore', 'pipe'] });
    let nginxErr = '';
    nginx.stderr.setEncoding('utf8').on('data', (d) => { nginxErr += d; });
    for (let i = 0; ; i++) {
      try {
        await new Promise((resolve, reject) => {
          const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(); });
          s.on('error', reject);
        });
        break;
      } catch (e) {
        if (i > 200 || nginx.exitCode !== null) throw new Error(`nginx did not start: ${nginxErr}`);
        await new Promise((r) => setTimeout(r, 25));
      }
    }

    const live = await request(port, 'GET', '/live');
    assert.equal(live.status, 200);
    assert.equal(live.data, 'OK');
    await server.waitForLog(new RegExp(`"/live" \\(user-agent="\\(none\\)" remote-addr="127\\.0\\.0\\.1:${live.localPort}"`));

    const list = await request(port, 'POST', '/mcp', {
      'content-type': 'application/json', accept: 'application/json', authorization: `Bearer ${KEY}`,
    }, JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list' }));
    assert.equal(list.status, 200);
    assert.ok(JSON.parse(list.data).result.tools.some((t) => t.name === 'whois'));

    // Straight to the server, without the header: refused before HTTP.
    const raw = await fetch(`${server.url}/live`).then(() => 'answered', () => 'refused');
    assert.equal(raw, 'refused');
  } finally {
    if (nginx && nginx.exitCode === null) {
      nginx.kill('SIGTERM');
      await new Promise((r) => nginx.once('exit', r));
    }
    await server.stop(KEY);
    rmSync(dir, { recursive: true, force: true });
  }
});
