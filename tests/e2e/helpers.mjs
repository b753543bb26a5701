// Shared by the end-to-end suites: where the binaries are, the API key the
// tests pass, the Velloran API stand-in, and a raw line-level stdio session
// for what typed clients hide.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { randomBytes } from 'node:crypto';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';

export const BIN = process.env.VELLORAN_MCP_BINARY;
if (!BIN) throw new Error('VELLORAN_MCP_BINARY must name the built velloranapi-mcp');

// A fresh key per run: it must never show up in anything the server writes.
// The stand-in accepts every key that starts with "sim-".
export const KEY = `sim-e2e-${randomBytes(12).toString('hex')}`;

export const BASE_INSTRUCTIONS_START =
  'These tools look up Velloran API data on domains, DNS, IP addresses, email addresses and threats.';

// Server settings: the default set-up, and every tool deferred behind tool_search.
export const DEFAULT_ENV = {};
export const DEFERRED_ENV = { VELLORANAPI_DEFER_LOADING: '1', VELLORANAPI_HERO_TOOLS: '__none__' };

export function serverEnv(extra = {}) {
  return { VELLORANAPI_TOKEN: KEY, ...extra };
}

export function assertNoKey(text, where = 'stderr') {
  assert.ok(!text.includes(KEY), `the API key appeared in ${where}:\n${text}`);
}

// RawSession: the binary spawned directly; hand-written lines in, lines out.
export class RawSession {
  constructor(extraEnv = DEFAULT_ENV, args = []) {
    this.child = spawn(BIN, args, {
      env: { PATH: process.env.PATH, ...serverEnv(extraEnv) },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.stderr = '';
    this.stdout = '';
    this.seen = '';
    this.lines = [];
    this.waiters = [];
    this.child.stderr.setEncoding('utf8').on('data', (d) => { this.stderr += d; });
    this.child.stdout.setEncoding('utf8').on('data', (d) => {
      this.stdout += d;
      this.seen += d;
      let nl;
      while ((nl = this.stdout.indexOf('\n')) >= 0) {
        this.lines.push(this.stdout.slice(0, nl));
        this.stdout = this.stdout.slice(nl + 1);
      }
      this.#wake();
    });
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => { this.#wake(); resolve({ code, signal }); });
    });
  }

  #wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  send(line) {
    this.child.stdin.write(line.endsWith('\n') ? line : line + '\n');
  }

  // nextLine(): the next line the server wrote, as text.
  async nextLine() {
    while (this.lines.length === 0) {
      if (this.child.exitCode !== null) throw new Error(`server exited; stderr:\n${this.stderr}`);
      await new Promise((resolve) => this.waiters.push(resolve));
    }
    return this.lines.shift();
  }

  // next(): the next line the server wrote, parsed.
  async next() {
    return JSON.parse(await this.nextLine());
  }

  async request(line) {
    this.send(typeof line === 'string' ? line : JSON.stringify(line));
    return this.next();
  }

  async close() {
    this.child.stdin.end();
    const status = await this.exited;
    assertNoKey(this.stderr);
    assertNoKey(this.seen, 'stdout');
    return status;
  }
}

export const ENVELOPE = {
  'io.modelcontextprotocol/protocolVersion': '2026-07-28',
  'io.modelcontextprotocol/clientCapabilities': {},
  'io.modelcontextprotocol/clientInfo': { name: 'raw', version: '1' },
};

// Sim: the Velloran API stand-in on a free loopback port. The server reaches
// it through *.localhost names (libcurl resolves them itself); the tests talk
// to its control endpoint at 127.0.0.1, which node resolves everywhere.
export class Sim {
  static async start() {
    const bin = process.env.VELLORAN_SIM_BINARY;
    if (!bin) throw new Error('VELLORAN_SIM_BINARY must name the built velloranapi-sim');
    const sim = new Sim();
    sim.child = spawn(bin, ['--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
    sim.log = '';
    sim.child.stderr.setEncoding('utf8').on('data', (d) => { sim.log += d; });
    let out = '';
    sim.child.stdout.setEncoding('utf8');
    const first = await new Promise((resolve, reject) => {
      const onData = (d) => {
        out += d;
        const nl = out.indexOf('\n');
        if (nl >= 0) {
          sim.child.stdout.off('data', onData);
          sim.child.stdout.resume();
          resolve(out.slice(0, nl));
        }
      };
      sim.child.stdout.on('data', onData);
      sim.child.once('exit', (code) => reject(new Error(`the stand-in exited (${code}):\n${sim.log}`)));
    });
    const m = /:(\d+)$/.exec(first);
    if (!m) throw new Error(`unexpected first line from the stand-in: ${first}`);
    sim.port = Number(m[1]);
    return sim;
  }

  // The server's flags and environment for reaching the stand-in.
  get serverArgs() { return ['--api-base-url', `http://sim.localhost:${this.port}`]; }
  get serverEnv() { return { VELLORANAPI_API_DOMAIN: `sim.localhost:${this.port}` }; }

  async control(method, path, body) {
    const res = await fetch(`http://127.0.0.1:${this.port}${path}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(json)}`);
    return json;
  }

  // requests(): the journal of one service, oldest first.
  async requests(service) {
    return (await this.control('GET', `/_sim/requests?service=${encodeURIComponent(service)}`)).requests;
  }

  async stop() {
    if (this.child.exitCode === null) {
      this.child.kill('SIGTERM');
      await once(this.child, 'exit');
    }
  }
}

// connectV2(): the official v2 client over stdio to a server that reaches
// the stand-in with `key`. close() also checks that the key never appeared
// on the server's standard error.
export async function connectV2(sim, { key = KEY, name = 'e2e', env = {} } = {}) {
  const transport = new StdioClientTransport({
    command: BIN, args: sim.serverArgs, env: { PATH: process.env.PATH, ...sim.serverEnv, ...env, VELLORANAPI_TOKEN: key },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  const client = new Client({ name, version: '0' }, { versionNegotiation: { mode: 'auto' } });
  await client.connect(transport);
  return {
    client,
    call: (tool, args) => client.callTool({ name: tool, arguments: args }),
    get stderr() { return stderr; },
    async close() {
      await client.close();
      assert.ok(!stderr.includes(key), `the API key appeared in stderr:\n${stderr}`);
    },
  };
}
