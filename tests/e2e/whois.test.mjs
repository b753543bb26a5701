// The whois tool end to end: the real server over stdio against the Velloran
// API stand-in. Raw lines show what reaches the wire; the official clients of
// both protocol eras show that typed clients read the same results.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { Client as V1Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport as V1StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { BIN, KEY, RawSession, Sim, assertNoKey, serverEnv } from './helpers.mjs';

let sim;
before(async () => { sim = await Sim.start(); });
after(async () => { await sim?.stop(); });

const PRICING_URL =
  'https://www.velloranapi.com/pricing?utm_source=mcp-server&utm_medium=in-product&utm_campaign=credit_threshold';
const REFUSED_NOTICE =
  'This tool uses Registry Lookup API credits. If the account has none left, that explains this refusal: ' +
  "`account_balance` shows each product's credits and spends none. If `account_balance` is refused too, the " +
  'cause is the API key or an IP allowlist, not credits.';
const EXAMPLE_INTRO = '\n\nA correctly formed call looks like this (the values are examples):\n';

// An upstream answer carrying markup and characters a reader cannot see.
const HIDDEN_ANSWER = {
  WhoisRecord: {
    domainName: 'hidden-chars.example',
    registrarName: 'Evil <b>Registrar</b> & Co\u200b\u202e\r',
    registryData: { estimatedDomainAge: 42 },
  },
};

// The whois requests the stand-in received for one domain, bodies parsed.
async function whoisRequests(domain) {
  const all = await sim.requests('whois');
  return all
    .map((r) => ({ ...r, json: JSON.parse(r.body) }))
    .filter((r) => r.json.domainName === domain);
}

const header = (req, name) => req.headers.find(([k]) => k.toLowerCase() === name)?.[1];

// Each row: a call's arguments, what its result must show, and what the
// stand-in must have received for it.
const rows = [
  {
    name: 'success',
    args: { domain: 'example.com', force_refresh: false, parse_registrar_raw_text: true },
    check(result, line) {
      assert.equal(result.isError, undefined, 'isError is left out on success');
      assert.equal(result.content.length, 1);
      const out = JSON.parse(result.content[0].text);
      assert.deepEqual(Object.keys(out), ['velloranapi_response']);
      const record = out.velloranapi_response.WhoisRecord;
      assert.equal(record.domainName, 'example.com');
      assert.equal(typeof record.registryData.estimatedDomainAgeInDays, 'number', 'renamed at depth');
      assert.ok(!result.content[0].text.includes('"estimatedDomainAge"'));
      assert.equal(result._meta?.untrusted, true);
      assert.ok(!line.includes('<') && !line.includes('&'));
    },
    async upstream(reqs) {
      assert.equal(reqs.length, 1);
      const [req] = reqs;
      assert.equal(req.method, 'POST');
      assert.equal(req.path, '/whoisserver/WhoisService');
      assert.match(req.host, /^www\.sim\.localhost:\d+$/);
      assert.equal(header(req, 'authorization'), `Bearer ${KEY}`);
      assert.match(header(req, 'user-agent'), /^mcp-velloranapi\/1\.16\.1 \(actor=mcp; channel=binary\)$/);
      assert.deepEqual(req.json, {
        _hardRefresh: 0, _parse: 1, domainName: 'example.com', outputFormat: 'json', registrarRawText: 1,
      });
    },
  },
  {
    name: 'outside text is cleaned and escaped',
    args: { domain: 'hidden-chars.example' },
    scenario: { service: 'whois', match: 'hidden-chars.example', json: HIDDEN_ANSWER },
    check(result, line) {
      const text = result.content[0].text;
      // The text item itself holds the escapes; the line escapes it once more.
      assert.ok(text.includes('Evil \\u003cb\\u003eRegistrar\\u003c/b\\u003e \\u0026 Co"'), text);
      assert.ok(!/[\u200b\u202e<>&]/.test(text) && !text.includes('\\r'), text);
      assert.ok(!line.includes('<') && !/[\u200b\u202e]/.test(line));
      const record = JSON.parse(text).velloranapi_response.WhoisRecord;
      assert.equal(record.registrarName, 'Evil <b>Registrar</b> & Co');
      assert.deepEqual(record.registryData, { estimatedDomainAgeInDays: 42 });
      assert.equal(result._meta?.untrusted, true);
    },
  },
  {
    name: 'refused (403)',
    args: { domain: 'status-403.example' },
    check(result) {
      assert.equal(result.isError, true);
      assert.equal(result._meta.errorCause, 'upstream_refused');
      assert.equal(result._meta.untrusted, undefined);
      assert.match(result.content[0].text, /^failed to get whois details: "Access restricted\. /);
      assert.deepEqual(result.content.slice(1), [{ type: 'text', text: REFUSED_NOTICE }]);
    },
  },
  {
    name: 'monthly quota (429)',
    args: { domain: 'ratelimit-month.example' },
    check(result) {
      assert.equal(result.isError, true);
      const { errorCause, terminal, quotaBucket, suggestedAlternative, retryAfterSeconds } = result._meta;
      assert.deepEqual({ errorCause, terminal, quotaBucket, suggestedAlternative, retryAfterSeconds }, {
        errorCause: 'quota_exhausted', terminal: true, quotaBucket: 'month', suggestedAlternative: 'bulk_whois',
        retryAfterSeconds: 0,
      });
      const text = result.content[0].text;
      assert.match(text, /^failed to get whois details: Rate limit exceeded and cannot recover by waiting/);
      assert.ok(text.endsWith(`.\n\n\u{1F6AB} You've reached your monthly credit limit. Plans: ${PRICING_URL}`), text);
    },
    async upstream(reqs) {
      assert.equal(reqs.length, 1, 'a monthly quota is not retried');
    },
  },
  {
    name: '503 then 200',
    args: { domain: 'flaky-1.example' },
    check(result) {
      assert.equal(result.isError, undefined);
      assert.equal(JSON.parse(result.content[0].text).velloranapi_response.WhoisRecord.domainName, 'flaky-1.example');
    },
    async upstream(reqs) {
      assert.deepEqual(reqs.map((r) => r.status), [503, 200]);
    },
  },
  {
    name: 'missing domain',
    args: {},
    check(result) {
      assert.equal(result.isError, true);
      assert.equal(result._meta.errorCause, 'bad_arguments');
      const [message, example] = result.content[0].text.split(EXAMPLE_INTRO);
      assert.equal(message, 'validation failed: "domain" is required and cannot be empty');
      assert.deepEqual(JSON.parse(example), { name: 'whois', arguments: { domain: 'example.com' } });
    },
  },
];

test('whois on the wire, against the stand-in', async (t) => {
  await sim.control('POST', '/_sim/reset');
  const s = new RawSession(sim.serverEnv, sim.serverArgs);
  const init = await s.request({
    jsonrpc: '2.0', id: 0, method: 'initialize',
    params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'e2e-raw', version: '7' } },
  });
  assert.equal(init.result.protocolVersion, '2025-11-25');
  s.send(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }));

  let id = 0;
  for (const row of rows) {
    await t.test(row.name, async () => {
      if (row.scenario) await sim.control('POST', '/_sim/scenarios', row.scenario);
      s.send(JSON.stringify({
        jsonrpc: '2.0', id: ++id, method: 'tools/call', params: { name: 'whois', arguments: row.args },
      }));
      const line = await s.nextLine();
      const answer = JSON.parse(line);
      assert.equal(answer.id, id);
      assert.ok(answer.result, `a result, not a protocol error: ${line}`);
      row.check(answer.result, line);
      if (row.upstream) await row.upstream(await whoisRequests(row.args.domain));
    });
  }
  assert.equal((await whoisRequests(undefined)).length, 0, 'argument errors never reach the upstream');

  assert.deepEqual(await s.close(), { code: 0, signal: null });  // also: the key is in neither output
  const telemetry = s.stderr.split('\n').filter((l) => l.includes('telemetry event='));
  for (const want of [
    'telemetry event=initialize client_name="e2e-raw" client_version="7" token_fp=-',
    'telemetry event=tool_success tool="whois" token_fp=-',
    'telemetry event=tool_error tool="whois" cause=upstream_refused token_fp=-',
    'telemetry event=tool_error tool="whois" cause=quota_exhausted token_fp=-',
    'telemetry event=tool_error tool="whois" cause=bad_arguments token_fp=-',
  ]) {
    assert.ok(telemetry.some((l) => l.endsWith(` ${want}`)), `missing log line ${want}:\n${s.stderr}`);
  }
  for (const l of telemetry) assert.ok(l.endsWith(' token_fp=-'), l);
});

// The official clients read the same results.
const clients = [
  ['v2 stateless', () => new Client({ name: 'e2e', version: '0' }, { versionNegotiation: { mode: 'auto' } }),
    StdioClientTransport],
  ['v2 handshake', () => new Client({ name: 'e2e', version: '0' }), StdioClientTransport],
  ['v1', () => new V1Client({ name: 'e2e-v1', version: '0' }), V1StdioClientTransport],
];

for (const [label, makeClient, Transport] of clients) {
  test(`whois through the ${label} client`, async () => {
    const transport = new Transport({
      command: BIN, args: sim.serverArgs, env: serverEnv(sim.serverEnv), stderr: 'pipe',
    });
    let stderr = '';
    transport.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
    const client = makeClient();
    await client.connect(transport);
    try {
      const { tools } = await client.listTools();
      const whois = tools.find((tool) => tool.name === 'whois');
      assert.equal(whois.annotations.title, 'Whois');
      assert.deepEqual(whois.inputSchema.required, ['domain']);

      const ok = await client.callTool({ name: 'whois', arguments: { domain: 'typed-client.example' } });
      assert.ok(!ok.isError);
      assert.equal(JSON.parse(ok.content[0].text).velloranapi_response.WhoisRecord.domainName, 'typed-client.example');
      assert.equal(ok._meta?.untrusted, true);

      const refused = await client.callTool({ name: 'whois', arguments: { domain: 'status-403.example' } });
      assert.equal(refused.isError, true);
      assert.equal(refused._meta?.errorCause, 'upstream_refused');
    } finally {
      await client.close();
    }
    assertNoKey(stderr);
  });
}
