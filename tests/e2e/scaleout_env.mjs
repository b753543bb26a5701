// ScaleOut: the deployment of deploy/ run for real on loopback ports: one
// redis-server (deploy/redis/redis.conf with the example users, a fresh
// password), two velloranapi-mcp replicas in hosted HTTP mode sharing it with
// the PROXY protocol on, nginx (deploy/nginx/velloranapi.conf) terminating
// TLS in front of them, and the Velloran API stand-in behind them. The
// configuration files are the deploy kit's own, with only ports and paths
// replaced, so the tests prove the kit.
//
// Every process started here is stopped by stop(), and also when the test
// process ends some other way (a failure, an uncaught error, SIGINT, SIGTERM).
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { once } from 'node:events';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Readable } from 'node:stream';
import { fileURLToPath } from 'node:url';
import { Sim, assertNoKey } from './helpers.mjs';
import { HttpServer, freePort } from './http_server.mjs';

export const NGINX = '/usr/sbin/nginx';
export const REDIS_SERVER = '/usr/bin/redis-server';
// Debian's libnginx-mod-stream; older layouts keep it under modules-available.
export const STREAM_MODULE = ['/usr/lib/nginx/modules/ngx_stream_module.so',
  '/usr/share/nginx/modules-available/ngx_stream_module.so'].find((p) => existsSync(p));
export const MISSING = [!existsSync(NGINX) && 'nginx', !STREAM_MODULE && 'the nginx stream module',
  !existsSync(REDIS_SERVER) && 'redis-server'].filter(Boolean);
// For node:test's `skip`: false when everything is installed, else why not.
export const SKIP = MISSING.length ? `${MISSING.join(', ')} missing (scripts/bootstrap installs them)` : false;

const DEPLOY = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'deploy');

// Everything still running, killed when the process leaves without stop().
const live = new Set();
function killAll() {
  for (const entry of live) entry();
  live.clear();
}
process.once('exit', killAll);
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(signal, () => {
    killAll();
    process.exit(128 + (signal === 'SIGINT' ? 2 : signal === 'SIGTERM' ? 15 : 1));
  });
}
function track(child) {
  const kill = () => { if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL'); };
  live.add(kill);
  child.once('exit', () => live.delete(kill));
}

// replace(): `text` with each [from, to] replaced once; every `from` must be there.
function replace(text, pairs) {
  for (const [from, to] of pairs) {
    assert.ok(text.includes(from), `the deploy file no longer contains ${JSON.stringify(from)}`);
    text = text.replace(from, to);
  }
  return text;
}

// untilConnects(): resolves once `port` accepts a TCP connection; rejects when
// `child` has exited or after about 10 s.
async function untilConnects(port, child, what, log) {
  for (let i = 0; ; i++) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    if (i > 400 || child.exitCode !== null) throw new Error(`${what} did not start:\n${log()}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Redis: redis-server with the kit's configuration; stop() and start() again
// keep the port, the password and the (empty) data directory.
class Redis {
  constructor(dir) {
    this.dir = dir;
    this.user = 'velloranapi';
    this.password = randomBytes(18).toString('base64url');
    this.log = '';
  }

  async init() {
    this.port = await freePort();
    const users = replace(readFileSync(path.join(DEPLOY, 'redis', 'users.conf.example'), 'utf8'),
      [['#' + '0'.repeat(64), '#' + createHash('sha256').update(this.password).digest('hex')]]);
    writeFileSync(path.join(this.dir, 'users.conf'), users);
    const conf = replace(readFileSync(path.join(DEPLOY, 'redis', 'redis.conf'), 'utf8'), [
      ['include /etc/redis/velloranapi-users.conf', `include ${path.join(this.dir, 'users.conf')}`],
      ['dir /var/lib/redis/velloranapi', `dir ${this.dir}`],
    ]);
    writeFileSync(path.join(this.dir, 'redis.conf'), conf);
    await this.start();
  }

  get url() { return `redis://${this.user}:${encodeURIComponent(this.password)}@127.0.0.1:${this.port}/0`; }

  async start() {
    // Nothing to keep between runs: no snapshots, no append-only file.
    this.child = spawn(REDIS_SERVER, [path.join(this.dir, 'redis.conf'), '--port', String(this.port),
      '--save', '', '--appendonly', 'no'], { stdio: ['ignore', 'pipe', 'pipe'] });
    track(this.child);
    for (const s of [this.child.stdout, this.child.stderr]) s.setEncoding('utf8').on('data', (d) => { this.log += d; });
    await untilConnects(this.port, this.child, 'redis-server', () => this.log);
    assert.equal(await this.command(`AUTH ${this.user} ${this.password}`, 'PING'), '+OK\r\n+PONG\r\n');
  }

  // command(): inline commands on one connection; the raw replies.
  async command(...lines) {
    const s = net.connect(this.port, '127.0.0.1');
    await once(s, 'connect');
    let data = '';
    s.setEncoding('utf8').on('data', (d) => { data += d; });
    s.end(lines.map((l) => `${l}\r\n`).join('') + 'QUIT\r\n');
    await once(s, 'close');
    return data.replace(/\+OK\r\n$/, '');
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      await once(this.child, 'exit');
    }
  }
}

// Nginx: the kit's stream configuration in front of `replicas`, on `port`.
class Nginx {
  static async start(dir, port, replicas) {
    const n = new Nginx();
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=localhost', '-days', '1',
      '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
      '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem')], { stdio: 'ignore' });
    n.ca = readFileSync(path.join(dir, 'cert.pem'));
    const site = replace(readFileSync(path.join(DEPLOY, 'nginx', 'velloranapi.conf'), 'utf8'), [
      ['server 127.0.0.1:3001 ', `server 127.0.0.1:${replicas[0]} `],
      ['server 127.0.0.1:3002 ', `server 127.0.0.1:${replicas[1]} `],
      ['listen 443 ssl;', `listen 127.0.0.1:${port} ssl;`],
      ['listen [::]:443 ssl;', ''],
      ['/etc/ssl/mcp.example.com.pem', path.join(dir, 'cert.pem')],
      ['/etc/ssl/mcp.example.com.key', path.join(dir, 'key.pem')],
    ]);
    writeFileSync(path.join(dir, 'velloranapi.conf'), site);
    n.errorLog = path.join(dir, 'error.log');
    // What /etc/nginx/nginx.conf provides around the include, for one
    // foreground process owned by the test.
    writeFileSync(path.join(dir, 'nginx.conf'), [
      `load_module ${STREAM_MODULE};`, 'daemon off;', 'master_process off;', 'worker_processes 1;',
      `pid ${path.join(dir, 'nginx.pid')};`, `error_log ${n.errorLog} info;`, 'events {}',
      `include ${path.join(dir, 'velloranapi.conf')};`, '',
    ].join('\n'));
    n.child = spawn(NGINX, ['-p', dir, '-c', path.join(dir, 'nginx.conf')], { stdio: ['ignore', 'ignore', 'pipe'] });
    track(n.child);
    n.stderr = '';
    n.child.stderr.setEncoding('utf8').on('data', (d) => { n.stderr += d; });
    await untilConnects(port, n.child, 'nginx', () => n.stderr + n.errors());
    return n;
  }

  errors() { return existsSync(this.errorLog) ? readFileSync(this.errorLog, 'utf8') : ''; }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      await once(this.child, 'exit');
    }
  }
}

// toResponse(): a node response as a fetch Response.
function toResponse(res, method) {
  const headers = new Headers();
  for (const [k, v] of Object.entries(res.headers)) {
    for (const one of Array.isArray(v) ? v : [v]) headers.append(k, one);
  }
  const empty = method === 'HEAD' || [204, 205, 304].includes(res.statusCode);
  if (empty) res.resume();
  return new Response(empty ? null : Readable.toWeb(res), { status: res.statusCode, statusText: res.statusMessage, headers });
}

export class ScaleOut {
  // start(): `env` goes to both replicas; `oauth2` adds the facade, whose
  // issuer is nginx's public address.
  static async start({ env = {}, oauth2 = false } = {}) {
    const s = new ScaleOut();
    s.dir = mkdtempSync(path.join(tmpdir(), 'velloran-scaleout-'));
    live.add(s.removeDir = () => rmSync(s.dir, { recursive: true, force: true }));
    s.requests = 0;
    s.secrets = [];
    try {
      s.redis = new Redis(s.dir);
      await s.redis.init();
      s.sim = await Sim.start();
      track(s.sim.child);
      s.port = await freePort();
      s.encryptionKey = randomBytes(24).toString('hex');
      const args = ['--hosted', ...s.sim.serverArgs, ...(oauth2 ? ['--oauth2', '--oauth2-issuer', s.issuer] : [])];
      const replicaEnv = {
        ...s.sim.serverEnv,
        VELLORANAPI_HTTP_TRUST_PROXY_PROTOCOL: '1',
        VELLORANAPI_REDIS_URL: s.redis.url,
        VELLORANAPI_OAUTH2_ENCRYPTION_KEY: s.encryptionKey,
        ...env,
      };
      s.replicas = [];
      for (let i = 0; i < 2; i++) {
        const r = await HttpServer.start({ args, env: replicaEnv });
        track(r.child);
        s.replicas.push(r);
      }
      s.nginx = await Nginx.start(s.dir, s.port, s.replicas.map((r) => r.port));
    } catch (err) {
      await s.stop().catch(() => {});
      throw err;
    }
    return s;
  }

  // The public address: TLS at nginx.
  get issuer() { return `https://127.0.0.1:${this.port}`; }
  get mcpURL() { return new URL(`${this.issuer}/mcp`); }

  // fetchVia(target): a fetch for the official clients and raw requests,
  // whatever URL they are given (the public one), sent over a new
  // connection each time: through nginx (`'nginx'`), or straight to replica
  // 0 or 1 with the PROXY header nginx would have sent. Each request carries
  // a unique User-Agent, which the replicas log; servedBy() reads it back.
  fetchVia(target) {
    return (input, init = {}) => {
      const url = new URL(input instanceof Request ? input.url : String(input));
      const method = init.method ?? 'GET';
      const headers = Object.fromEntries(new Headers(init.headers));
      let body = init.body;
      if (body instanceof URLSearchParams) {
        headers['content-type'] ??= 'application/x-www-form-urlencoded;charset=UTF-8';
        body = body.toString();
      }
      const tag = `scaleout-e2e/${++this.requests}`;
      headers['user-agent'] = this.lastTag = tag;
      headers.host = url.host;
      const options = { method, path: url.pathname + url.search, headers, signal: init.signal };
      return new Promise((resolve, reject) => {
        let req;
        if (target === 'nginx') {
          req = https.request({ ...options, agent: false, host: '127.0.0.1', port: this.port, ca: this.nginx.ca, servername: 'localhost' },
            (res) => resolve(Object.assign(toResponse(res, method), { tag })));
        } else {
          const port = this.replicas[target].port;
          // No agent: the request runs on this one connection, closed after it.
          req = http.request({
            ...options,
            createConnection: () => {
              const socket = net.connect(port, '127.0.0.1');
              socket.write(`PROXY TCP4 127.0.0.1 127.0.0.1 40000 ${port}\r\n`);
              return socket;
            },
          }, (res) => resolve(Object.assign(toResponse(res, method), { tag })));
        }
        req.on('error', reject);
        req.end(body);
      });
    };
  }

  // secret(): `value`, which stop() checks no replica wrote (a further API key).
  secret(value) {
    this.secrets.push(value);
    return value;
  }

  // servedBy(): which replica (0 or 1) logged the request of `tag` (the
  // last request made is `lastTag`).
  async servedBy(tag) {
    const mark = `(user-agent="${tag}" `;
    for (let i = 0; i < 500; i++) {
      const hits = this.replicas.map((r, n) => (r.stderr.includes(mark) ? n : -1)).filter((n) => n >= 0);
      if (hits.length) {
        assert.equal(hits.length, 1, `${tag} logged by both replicas`);
        return hits[0];
      }
      await new Promise((r) => setTimeout(r, 20));
    }
    throw new Error(`no replica logged ${tag}`);
  }

  // stop(): everything stopped; no replica wrote the API key, the Redis
  // password or the encryption key, and nginx's log holds none of them either;
  // Redis refused no replica's command.
  async stop() {
    const steps = [this.nginx?.stop(), ...(this.replicas ?? []).map((r) => r.stop()), this.sim?.stop(), this.redis?.stop()];
    await Promise.allSettled(steps);
    try {
      for (const r of this.replicas ?? []) {
        for (const [text, where] of [[r.stderr, 'a replica\'s stderr'], [r.stdout, 'a replica\'s stdout']]) {
          assertNoKey(text, where);
          if (this.redis) assert.ok(!text.includes(this.redis.password), `the Redis password appeared in ${where}:\n${text}`);
          assert.ok(!text.includes(this.encryptionKey), `the encryption key appeared in ${where}`);
          for (const v of this.secrets) assert.ok(!text.includes(v), `a secret of the test appeared in ${where}`);
          // A refused command (a permission the kit's Redis user lacks) is logged once.
          assert.ok(!text.includes('shared store: redis refused a command'), `Redis refused a command:\n${text}`);
        }
      }
      if (this.nginx) assertNoKey(this.nginx.errors(), 'nginx\'s error log');
    } finally {
      this.removeDir();
      live.delete(this.removeDir);
    }
  }
}
