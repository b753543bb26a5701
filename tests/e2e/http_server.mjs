// HttpServer: the real velloranapi-mcp in HTTP mode on a free loopback port
// (it is started with --http-port 0 and logs the port it bound).
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import net from 'node:net';
import { BIN, assertNoKey } from './helpers.mjs';

export class HttpServer {
  // `port`: 0 for a free one (logged by the server), or one chosen before
  // the start (when a flag must name the server's own address).
  static async start({ args = [], env = {}, port = 0 } = {}) {
    const s = new HttpServer();
    s.child = spawn(BIN, ['--http', '--http-port', String(port), ...args], {
      env: { PATH: process.env.PATH, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    s.stderr = '';
    s.stdout = '';
    s.child.stdout.setEncoding('utf8').on('data', (d) => { s.stdout += d; });
    s.exited = new Promise((resolve) => s.child.on('exit', (code, signal) => resolve({ code, signal })));
    s.port = await new Promise((resolve, reject) => {
      s.child.stderr.setEncoding('utf8').on('data', (d) => {
        s.stderr += d;
        const m = /HTTP server listening on port (\d+)/.exec(s.stderr);
        if (m) resolve(Number(m[1]));
        if (port !== 0 && /Starting HTTP server on /.test(s.stderr)) resolve(port);
      });
      s.child.once('exit', (code) => reject(new Error(`server exited (${code}):\n${s.stderr}`)));
    });
    return s;
  }

  get url() { return `http://127.0.0.1:${this.port}`; }
  get mcpURL() { return new URL(`${this.url}/mcp`); }

  // waitForLog(): resolves once the server's log matches `re`.
  async waitForLog(re, timeoutMs = 10000) {
    const start = Date.now();
    while (!re.test(this.stderr)) {
      if (Date.now() - start > timeoutMs) throw new Error(`log never matched ${re}:\n${this.stderr}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  // stop(): SIGTERM, then the exit status; the key never reached the log.
  async stop(key) {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    const status = await this.exited;
    if (key) {
      assertNoKey(this.stderr);
      assertNoKey(this.stdout, 'stdout');
    }
    return status;
  }
}

// freePort(): a loopback port that was free a moment ago.
export async function freePort() {
  const srv = net.createServer();
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  const { port } = srv.address();
  srv.close();
  await once(srv, 'close');
  return port;
}

// rawExchange(): writes `bytes` on a fresh connection and collects what
// comes back until the server closes it (or `timeoutMs`).
export async function rawExchange(port, bytes, timeoutMs = 10000, { end = false } = {}) {
  const socket = net.connect(port, '127.0.0.1');
  await once(socket, 'connect');
  let data = '';
  socket.setEncoding('latin1').on('data', (d) => { data += d; });
  if (bytes !== undefined) socket.write(bytes);
  if (end) socket.end();
  const closed = once(socket, 'close').then(() => true);
  const timer = new Promise((r) => setTimeout(() => r(false), timeoutMs));
  const byServer = await Promise.race([closed, timer]);
  socket.destroy();
  return { data, closedByServer: byServer };
}

// post(): one JSON-RPC message to /mcp with plain fetch.
export async function post(server, message, headers = {}, signal = undefined) {
  return fetch(`${server.url}/mcp`, {
    method: 'POST',
    signal,
    headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream', ...headers },
    body: typeof message === 'string' ? message : JSON.stringify(message),
  });
}
