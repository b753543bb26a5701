// Credits and discovery end to end: the official v2 client drives the real
// server over stdio against the Velloran API stand-in, whose balance service
// answers per key prefix. With --defer-loading only the heroes are loaded and
// tool_search hands out schemas the client calls at once; account_balance
// lists the account's credits.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import * as z from 'zod';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { BIN, Sim, serverEnv } from './helpers.mjs';

let sim;
before(async () => { sim = await Sim.start(); });
after(async () => { await sim?.stop(); });

// A fresh key of the stand-in's account kind ("low", "empty", ...).
const keyOf = (kind) => `sim-${kind}-${randomBytes(12).toString('hex')}`;

// connect(): a v2 client on a server of its own with `key` and the extra
// flags and environment; `stderr()` is what the server logged so far.
async function connect(key, { args = [], env = {} } = {}) {
  const transport = new StdioClientTransport({
    command: BIN,
    args: [...sim.serverArgs, ...args],
    env: serverEnv({ ...sim.serverEnv, ...env, VELLORANAPI_TOKEN: key }),
    stderr: 'pipe',
  });
  let log = '';
  transport.stderr.setEncoding('utf8').on('data', (d) => { log += d; });
  const client = new Client({ name: 'e2e', version: '0' }, { versionNegotiation: { mode: 'auto' } });
  await client.connect(transport);
  return { client, stderr: () => log };
}

// session(): runs `body` with a connected client, closes it, and checks that
// the key never reached the server's output.
async function session(key, options, body) {
  const { client, stderr } = await connect(key, options);
  try {
    await body(client, stderr);
  } finally {
    await client.close();
  }
  assert.ok(!stderr().includes(key), `the API key appeared in stderr:\n${stderr()}`);
}

const texts = (result) => result.content.filter((c) => c.type === 'text').map((c) => c.text);

test('--defer-loading: only the heroes are loaded, and tool_search finds tools the client can call', async () => {
  await session(keyOf('e2e'), { args: ['--defer-loading'] }, async (client) => {
    const listed = await client.request({ method: 'tools/list', params: {} }, z.looseObject({}));
    const names = listed.tools.map((t) => t.name);
    assert.equal(names.at(-1), 'tool_search');
    assert.ok(names.includes('account_balance'));
    const loaded = listed.tools.filter((t) => t.defer_loading !== true).map((t) => t.name).sort();
    assert.deepEqual(loaded, ['domain_info', 'threat_intelligence', 'tool_search', 'whois']);

    const search = async (query, max_results) => {
      const r = await client.callTool({ name: 'tool_search', arguments: { query, max_results } });
      assert.ok(!r.isError, texts(r).join('\n'));
      assert.equal(r._meta?.untrusted, undefined, 'tool_search results are our own text');
      return JSON.parse(r.content[0].text);
    };
    const cases = [
      ['RDAP registrar of a domain', 'whois'],
      ['is this IP a VPN', 'vpn_proxy_detection'],
      ['how many credits are left', 'account_balance'],
      ['geolocation of an IP address', 'ipgeolocation'],
    ];
    for (const [query, want] of cases) {
      const out = await search(query, 3);
      assert.deepEqual(Object.keys(out), ['results', 'total_available_tools', 'query']);
      assert.equal(out.results[0]?.name, want, `${query}: ${out.results.map((r) => r.name)}`);
      assert.ok(out.results.length <= 3);
      assert.equal(out.total_available_tools, names.length - 1);
      const def = listed.tools.find((t) => t.name === want);
      assert.deepEqual(out.results[0].input_schema, def.inputSchema, 'the full schema, as listed');
    }

    // A deferred tool called straight from what tool_search returned.
    const [vpn] = (await search('is this IP a VPN', 1)).results;
    assert.deepEqual(vpn.input_schema.required, ['ip_address']);
    const r = await client.callTool({ name: vpn.name, arguments: { ip_address: '185.220.101.1' } });
    assert.ok(!r.isError, texts(r).join('\n'));
    assert.equal(JSON.parse(r.content[0].text).velloranapi_response.is_tor, true);

    const blanks = await search('   ');
    assert.deepEqual(blanks.results, []);
    const empty = await client.callTool({ name: 'tool_search', arguments: { query: '' } });
    assert.equal(empty.isError, true);
    assert.match(texts(empty)[0], /"query" is required and cannot be empty/);
  });
});

test('account_balance lists credits per product, in ascending order, with the tools of each', async () => {
  await session(keyOf('e2e'), {}, async (client) => {
    const r = await client.callTool({ name: 'account_balance', arguments: {} });
    assert.ok(!r.isError, texts(r).join('\n'));
    assert.equal(r._meta?.untrusted, undefined, 'not marked untrusted');
    const { products } = JSON.parse(r.content[0].text).velloranapi_response;
    const ids = products.map((p) => p.product_id);
    assert.deepEqual(ids, [...ids].sort((a, b) => a - b));
    const byId = Object.fromEntries(products.map((p) => [p.product_id, p]));
    assert.deepEqual(byId[1], {
      product_id: 1, product: 'Registry Lookup API', credits: 4980, tools: ['bulk_whois', 'whois'],
    });
    assert.equal(byId[14].unlimited, true);
    assert.equal(byId[14].credits, undefined);
    assert.equal(byId[31].tools, undefined, 'a product no tool spends');
  });
  await session(keyOf('empty'), {}, async (client) => {
    const r = await client.callTool({ name: 'account_balance', arguments: {} });
    assert.ok(!r.isError, texts(r).join('\n'));
    const { products } = JSON.parse(r.content[0].text).velloranapi_response;
    assert.ok(products.every((p) => p.credits === 0), JSON.stringify(products));
  });
});

const LOW_NOTICE =
  '\u26a0\ufe0f Low balance: your Velloran Registry Lookup API credits are running low (42 remaining). ' +
  'Top up or upgrade to avoid interruptions: ' +
  'https://www.velloranapi.com/pricing?utm_source=mcp-server&utm_medium=in-product&utm_campaign=low_balance';
const ZERO_HINT =
  'This account showed 0 Registry Lookup API credits when its balance was last checked, which would explain ' +
  'this refusal. See balances at https://user.velloranapi.com/products';
const NOTICES = { env: { VELLORANAPI_LOW_BALANCE_NOTICE: '1' } };

// untilNotice(): calls whois until a result carries more than its own text
// (the first call only starts the background balance refresh).
async function untilNotice(client, domain) {
  for (let i = 0; i < 50; i++) {
    const r = await client.callTool({ name: 'whois', arguments: { domain } });
    if (r.content.length > (r.isError ? 2 : 1)) return r;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error('no notice after 50 calls');
}

test('a sim-low- account: the low-balance notice once, not on the next call', async () => {
  await session(keyOf('low'), NOTICES, async (client) => {
    const first = await client.callTool({ name: 'whois', arguments: { domain: 'low-balance.example' } });
    assert.ok(!first.isError);
    assert.deepEqual(texts(first).length, 1, 'the first call only starts the refresh');
    const noticed = await untilNotice(client, 'low-balance.example');
    assert.ok(!noticed.isError);
    assert.equal(texts(noticed).at(-1), LOW_NOTICE);
    const next = await client.callTool({ name: 'whois', arguments: { domain: 'low-balance.example' } });
    assert.equal(texts(next).length, 1, 'within the cooldown: no notice');
    const balance = await client.callTool({ name: 'account_balance', arguments: {} });
    assert.equal(texts(balance).length, 1, 'account_balance spends no product');
  });
});

test('a sim-empty- account: the refusal carries the zero-balance hint', async () => {
  await session(keyOf('empty'), NOTICES, async (client) => {
    const r = await untilNotice(client, 'empty-balance.example');
    assert.equal(r.isError, true);
    assert.equal(r._meta?.errorCause, 'upstream_refused');
    assert.match(texts(r)[1], /^This tool uses Registry Lookup API credits/);
    assert.equal(texts(r)[2], ZERO_HINT);
  });
});

test('notices stay off unless enabled, and no balance is asked for', async () => {
  const before = (await sim.requests('account_balance')).length;
  await session(keyOf('low'), {}, async (client) => {
    for (let i = 0; i < 3; i++) {
      const r = await client.callTool({ name: 'whois', arguments: { domain: 'quiet.example' } });
      assert.equal(texts(r).length, 1);
    }
  });
  assert.equal((await sim.requests('account_balance')).length, before);
});
