// Shared by the end-to-end suites: where the binary is, the API key the tests
// pass it, and a raw line-level stdio session for what typed clients hide.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import assert from 'node:assert/strict';

export const BIN = process.env.VELLORAN_MCP_BINARY;
if (!BIN) throw new Error('VELLORAN_MCP_BINARY must name the built velloranapi-mcp');

// A fresh key per run: it must never show up in anything the server writes.
export const KEY = `vk-e2e-${randomBytes(12).toString('hex')}`;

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
  constructor(extraEnv = DEFAULT_ENV) {
    this.child = spawn(BIN, [], {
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
