// The DNS, IP, e-mail and certificate lookups end to end: the real server
// over stdio against the Velloran API stand-in, driven by the official v2
// client. Each tool answers once, the stand-in's journal shows what it was
// sent, and each upstream family's refusal comes back as an error result.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { BIN, KEY, Sim, assertNoKey, serverEnv } from './helpers.mjs';

let sim;
before(async () => { sim = await Sim.start(); });
after(async () => { await sim?.stop(); });

const EXAMPLE_INTRO = '\n\nA correctly formed call looks like this (the values are examples):\n';

// connect(): a v2 client (stateless era) on a fresh server whose API key is `key`.
async function connect(key = KEY) {
  const transport = new StdioClientTransport({
    command: BIN, args: sim.serverArgs, env: { ...serverEnv(sim.serverEnv), VELLORANAPI_TOKEN: key }, stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'e2e-lookups', version: '0' }, { versionNegotiation: { mode: 'auto' } });
  await client.connect(transport);
  return { client, stderr: () => stderr };
}

// sent(): the query parameters of the one request a service received whose
// parameter `name` is `value`, without the key.
async function sent(service, name, value) {
  const reqs = (await sim.requests(service)).filter((r) => r.params.some(([k, v]) => k === name && v === value));
  assert.equal(reqs.length, 1, `${service} requests with ${name}=${value}`);
  const params = Object.fromEntries(reqs[0].params);
  assert.equal(params.apiKey, KEY);
  delete params.apiKey;
  return params;
}

const response = (result) => JSON.parse(result.content[0].text).velloranapi_response;

// One successful call per tool: a field of the answer, and what went upstream.
const successes = [
  {
    tool: 'dns_lookup',
    args: { domain_name: 'example.com', query_type: 'all' },
    check(out) {
      assert.equal(out.DNSData.domainName, 'example.com');
      assert.equal(out.DNSData.dnsTypes, 'A,AAAA,MX,NS,SOA,TXT');
      assert.ok(out.DNSData.dnsRecords.length > 0);
    },
    async upstream() {
      assert.deepEqual(await sent('dns_lookup', 'domainName', 'example.com'),
        { domainName: 'example.com', type: '_all', outputFormat: 'json' });
    },
  },
  {
    tool: 'ipgeolocation',
    args: { ip_address: '8.8.8.8', reverse_ip: true },
    check(out) {
      assert.equal(out.ip, '8.8.8.8');
      assert.equal(typeof out.location.country, 'string');
      assert.equal(out.domains.length, 5);
    },
    async upstream() {
      const params = await sent('ipgeolocation', 'ipAddress', '8.8.8.8');
      assert.equal(params.reverseIp, '1');
      assert.equal(params.domain, undefined);
      assert.equal(params.email, undefined);
    },
  },
  {
    tool: 'ip_netblocks',
    args: { ip_address: '8.8.4.4', limit: 2 },
    check(out) {
      assert.ok(Array.isArray(out.result.inetnums));
      assert.ok(out.result.inetnums.every((b) => typeof b.inetnum === 'string'));
    },
    async upstream() {
      const params = await sent('ip_netblocks', 'ip', '8.8.4.4');
      assert.equal(params.limit, '2');
      assert.equal(params.mask, undefined);
    },
  },
  {
    tool: 'email_verification',
    args: { email: 'someone@example.com', validate_using_smtp: false },
    check(out) {
      // The check flags arrive under their descriptive names.
      assert.equal(out.isEmailAddressValidFormat, 'true');
      assert.equal(out.isEmailAddressDisposableEmailService, 'false');
      assert.equal(out.canEmailReceiveMailUsingSmtp, undefined, 'the SMTP check was turned off');
      assert.equal(out.formatCheck, undefined);
    },
    async upstream() {
      const params = await sent('email_verification', 'emailAddress', 'someone@example.com');
      assert.equal(params.validateSMTP, '0');
      assert.equal(params.validateDNS, undefined);
    },
  },
  {
    tool: 'disposable_email_check',
    args: { email: 'someone@tempmail.example' },
    check(out) {
      assert.deepEqual(Object.keys(out), ['checkedAt', 'domain', 'email', 'isDisposable']);
      assert.equal(out.isDisposable, true);
      assert.equal(out.domain, 'tempmail.example');
      assert.equal(out.email, 'someone@tempmail.example');
      assert.match(out.checkedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    },
    async upstream() {
      const params = await sent('email_verification', 'emailAddress', 'someone@tempmail.example');
      assert.equal(params.checkDisposable, '1');
      for (const other of ['validateDNS', 'validateSMTP', 'checkCatchAll', 'checkFree']) {
        assert.equal(params[other], undefined, other);
      }
    },
  },
  {
    tool: 'vpn_proxy_detection',
    args: { ip_address: '185.220.101.1' },
    check(out) {
      assert.equal(out.classification, 'tor');
      assert.equal(out.is_tor, true);
      assert.equal(typeof out.netblock_owner, 'string');
    },
    async upstream() {
      await sent('vpn_proxy_detection', 'ipAddress', '185.220.101.1');
    },
  },
  {
    tool: 'ssl_certificates',
    args: { domain: 'example.com', include_chain: true, use_fresh_data: false },
    check(out) {
      assert.equal(out.domain, 'example.com');
      assert.equal(out.trusted, true);
      assert.deepEqual(out.certificates.map((c) => c.chainOrder), ['end-user', 'intermediate', 'root']);
    },
    async upstream() {
      const params = await sent('ssl_certificates', 'domainName', 'example.com');
      assert.equal(params.withChain, '1');
      assert.equal(params.hardRefresh, '0');
    },
  },
];

// One refusal (403) per upstream family, each worded its own way upstream.
const refusals = [
  { family: 'www', tool: 'dns_lookup', args: { domain_name: 'status-403.example' },
    failure: 'failed to get DNS lookup', product: 'Name Record API' },
  { family: 'emailverification', tool: 'email_verification', args: { email: 'a@status-403.example' },
    failure: 'failed to get email verification details', product: 'Mailbox Check API v3' },
  { family: 'vpn-proxy-detection', tool: 'vpn_proxy_detection', args: { ip_address: 'status-403' },
    failure: 'failed to get VPN & proxy detection result', product: 'Anonymizer Detection API' },
  { family: 'other services', tool: 'ssl_certificates', args: { domain: 'status-403.example' },
    failure: 'failed to get SSL certificate details', product: 'Certificate Chain API' },
];

test('DNS, IP, e-mail and certificate lookups through the v2 client', async (t) => {
  await sim.control('POST', '/_sim/reset');
  const { client, stderr } = await connect();
  try {
    const { tools } = await client.listTools();
    const names = tools.map((tool) => tool.name);
    for (const { tool } of successes) assert.ok(names.includes(tool), `${tool} is listed`);

    for (const row of successes) {
      await t.test(`${row.tool} answers`, async () => {
        const result = await client.callTool({ name: row.tool, arguments: row.args });
        assert.ok(!result.isError, result.content?.[0]?.text);
        assert.equal(result.content.length, 1);
        assert.deepEqual(Object.keys(JSON.parse(result.content[0].text)), ['velloranapi_response']);
        assert.equal(result._meta?.untrusted, true);
        row.check(response(result));
        await row.upstream();
      });
    }

    for (const row of refusals) {
      await t.test(`a refusal in the ${row.family} family (${row.tool})`, async () => {
        const result = await client.callTool({ name: row.tool, arguments: row.args });
        assert.equal(result.isError, true);
        assert.equal(result._meta.errorCause, 'upstream_refused');
        assert.equal(result._meta.untrusted, undefined);
        // Each family's error body is read for the upstream's own message.
        assert.ok(result.content[0].text.startsWith(`${row.failure}: "Access restricted. `), result.content[0].text);
        assert.match(result.content[1].text, new RegExp(`^This tool uses ${row.product} credits\\.`));
      });
    }

    await t.test('an argument the tool refuses never reaches the upstream', async () => {
      const before = (await sim.requests('ip_netblocks')).length;
      const result = await client.callTool({ name: 'ip_netblocks', arguments: { from_needle: '8.8.8.0 - 8.8.8.255' } });
      assert.equal(result.isError, true);
      assert.equal(result._meta.errorCause, 'bad_arguments');
      const [message, example] = result.content[0].text.split(EXAMPLE_INTRO);
      assert.equal(message, 'validation failed: at least one of ip_address, organizations, or asn must be provided');
      assert.deepEqual(JSON.parse(example), { name: 'ip_netblocks', arguments: { ip_address: '8.8.8.8' } });
      assert.equal((await sim.requests('ip_netblocks')).length, before);
    });
  } finally {
    await client.close();
  }
  assertNoKey(stderr());
});

// A basic plan: the fields it does not cover arrive as null and are passed on.
test('vpn_proxy_detection passes on the nulls of a basic plan', async () => {
  const basicKey = `sim-basic-${KEY}`;
  const { client, stderr } = await connect(basicKey);
  try {
    const result = await client.callTool({ name: 'vpn_proxy_detection', arguments: { ip_address: '185.220.101.1' } });
    assert.ok(!result.isError, result.content?.[0]?.text);
    const out = response(result);
    assert.equal(out.classification, 'tor');
    for (const field of ['provider', 'netblock_owner', 'confidence', 'first_seen', 'last_seen',
      'residential_proxy_network']) {
      assert.ok(field in out, `${field} is kept`);
      assert.equal(out[field], null, field);
    }
  } finally {
    await client.close();
  }
  assert.ok(!stderr().includes(basicKey), 'the API key appeared in stderr');
  assertNoKey(stderr());
});
