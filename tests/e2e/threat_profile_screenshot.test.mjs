// The threat, reputation, categorisation, domain-profile and screenshot
// tools end to end: the real server over stdio, driven by the official v2
// client (stateless era), against the Velloran API stand-in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { BIN, KEY, Sim, assertNoKey, serverEnv } from './helpers.mjs';

let sim;
let client;
let stderr = '';

before(async () => {
  sim = await Sim.start();
  const transport = new StdioClientTransport({
    command: BIN, args: sim.serverArgs, env: serverEnv(sim.serverEnv), stderr: 'pipe',
  });
  transport.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  client = new Client({ name: 'e2e-lookups', version: '0' }, { versionNegotiation: { mode: 'auto' } });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  await sim?.stop();
  assertNoKey(stderr);
});

const call = (name, args) => client.callTool({ name, arguments: args });
const answerOf = (result) => JSON.parse(result.content.at(-1).text).velloranapi_response;

// The requests the stand-in received for one service.
const received = (service) => sim.requests(service);
const param = (req, name) => req.params.find(([k]) => k === name)?.[1];

test('every tool is listed with its definition', async () => {
  const { tools } = await client.listTools();
  const byName = new Map(tools.map((t) => [t.name, t]));
  const want = {
    threat_intelligence: ['Threat Intelligence', ['search_term']],
    categorization: ['Website Categorization', ['domain']],
    domain_reputation: ['Domain Reputation', ['domain_name']],
    domain_info: ['Domain Info', ['domain_name']],
    typosquatting: ['Typosquatting', ['domain']],
    website_screenshot: ['Website Screenshot', ['url']],
  };
  for (const [name, [title, required]] of Object.entries(want)) {
    const tool = byName.get(name);
    assert.ok(tool, `${name} is listed`);
    assert.equal(tool.annotations.title, title);
    assert.deepEqual(tool.inputSchema.required, required);
    assert.deepEqual(
      [tool.annotations.readOnlyHint, tool.annotations.destructiveHint, tool.annotations.idempotentHint,
        tool.annotations.openWorldHint],
      [true, false, true, true],
    );
  }
  assert.deepEqual(byName.get('domain_reputation').inputSchema.properties.mode.enum, ['fast', 'full']);
  assert.deepEqual(byName.get('website_screenshot').inputSchema.properties.type.enum, ['png', 'jpg', 'pdf']);
});

// Each row: one successful call, what its answer must show, and what the
// stand-in must have been asked.
const successes = [
  {
    tool: 'threat_intelligence', service: 'threat_intelligence',
    args: { search_term: 'malware.drop.example', limit: 5 },
    check(answer) {
      assert.ok(answer.total >= answer.results.length && answer.results.length > 0, JSON.stringify(answer));
      assert.equal(typeof answer.results[0].threatType, 'string');
    },
    upstream(req) {
      assert.equal(param(req, 'ioc'), 'malware.drop.example');
      assert.equal(param(req, 'size'), '5');
    },
  },
  {
    tool: 'categorization', service: 'categorization', args: { domain: 'shop.example', url: '' },
    check(answer) {
      assert.equal(answer.domain, 'shop.example');
      assert.ok(answer.categories.length >= 1 && answer.categories.length <= 3);
      assert.ok('primary_category' in answer);
    },
    upstream(req) {
      assert.equal(JSON.parse(req.body).url, undefined, 'an empty url is not sent');
    },
  },
  {
    tool: 'domain_reputation', service: 'domain_reputation', args: { domain_name: 'shop.example', mode: 'FULL' },
    check(answer) {
      assert.equal(typeof answer.reputationScore, 'number');
      assert.ok(Array.isArray(answer.testResults));
    },
    upstream(req) {
      assert.equal(param(req, 'mode'), 'FULL', 'the mode goes upstream as written');
    },
  },
  {
    tool: 'domain_info', service: 'domain_info', args: { domain_name: 'shop.example' },
    check(answer) {
      assert.ok(JSON.stringify(answer).includes('shop.example'), JSON.stringify(answer));
    },
    upstream(req) {
      assert.equal(param(req, 'domainName'), 'shop.example');
    },
  },
  {
    tool: 'typosquatting', service: 'typosquatting_enriched', args: { domain: 'typo.shop.example', mode: 'group' },
    check(answer) {
      assert.deepEqual(Object.keys(answer), ['domain', 'groups', 'inGroup']);
      assert.equal(answer.domain, 'typo.shop.example');
      assert.equal(answer.inGroup, true);
      assert.ok(Array.isArray(answer.groups[0].domains), 'the group listing carries its domains');
    },
    upstream(req) {
      assert.equal(param(req, 'domainName'), 'typo.shop.example');
      assert.equal(param(req, 'mode'), undefined, 'the mode picks the service and is not sent');
    },
  },
  {
    tool: 'typosquatting', service: 'typosquatting_check', args: { domain: 'nogroup.shop.example', mode: 'Group' },
    check(answer) {
      assert.deepEqual(answer, { domain: 'nogroup.shop.example', groups: [], inGroup: false });
    },
  },
];

for (const row of successes) {
  test(`${row.tool} ${JSON.stringify(row.args)} answers`, async () => {
    await sim.control('POST', '/_sim/reset');
    const result = await call(row.tool, row.args);
    assert.ok(!result.isError, JSON.stringify(result));
    assert.equal(result.content.length, 1);
    assert.equal(result._meta?.untrusted, true);
    row.check(answerOf(result));
    const reqs = await received(row.service);
    assert.equal(reqs.length, 1);
    if (row.upstream) row.upstream(reqs[0]);
  });
}

// One refusal per upstream service: each family words its 403 its own way,
// and each comes back as an error result the model can read.
const refusals = [
  ['threat_intelligence', { search_term: 'status-403.example' }, 'failed to get threat intelligence details: '],
  ['categorization', { domain: 'status-403.example' }, 'failed to get domain categories: '],
  ['domain_reputation', { domain_name: 'status-403.example' }, 'failed to get domain reputation: '],
  ['domain_info', { domain_name: 'status-403.example' }, 'failed to get domain info: '],
  ['typosquatting', { domain: 'status-403.example' }, 'failed to get typosquatting data: '],
  ['website_screenshot', { url: 'http://93.184.216.34/status-403' }, 'failed to capture website screenshot: '],
];

for (const [tool, args, prefix] of refusals) {
  test(`${tool}: an upstream refusal is an error result`, async () => {
    const result = await call(tool, args);
    assert.equal(result.isError, true);
    assert.equal(result._meta.errorCause, 'upstream_refused');
    assert.ok(result.content[0].text.startsWith(prefix), result.content[0].text);
    assert.match(result.content[0].text, /Access restricted/);
  });
}

test('argument errors name the rule and show an example call, without reaching the upstream', async () => {
  await sim.control('POST', '/_sim/reset');
  const cases = [
    ['threat_intelligence', { search_term: 'a.example', limit: 0 },
      'validation failed: limit must be between 1 and 10000, got: 0'],
    ['domain_reputation', { domain_name: 'a.example', mode: 'quick' },
      'validation failed: mode must be one of: [fast full], got: quick'],
    ['domain_info', {}, 'validation failed: "domain_name" is required and cannot be empty'],
  ];
  for (const [tool, args, message] of cases) {
    const result = await call(tool, args);
    assert.equal(result.isError, true);
    assert.equal(result._meta.errorCause, 'bad_arguments');
    const [text, example] = result.content[0].text.split(
      '\n\nA correctly formed call looks like this (the values are examples):\n');
    assert.equal(text, message);
    assert.equal(JSON.parse(example).name, tool);
  }
  const journal = await sim.control('GET', '/_sim/requests');
  assert.equal(journal.count, 0);
});

// Screenshots. This machine resolves no public names, so the URLs that must
// reach the upstream use public address literals.
const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const screenshots = [
  { args: { url: 'http://93.184.216.34/', width: 400, height: 240 }, type: 'png', mimeType: 'image/png',
    starts: PNG_SIGNATURE },
  { args: { url: 'https://[2606:2800:220:1:248:1893:25c8:1946]/index.html', type: 'JPG' }, type: 'jpg',
    mimeType: 'image/jpeg', starts: Buffer.from([0xff, 0xd8, 0xff]) },
  { args: { url: 'http://93.184.216.34/report', type: 'pdf', full_page: true }, type: 'pdf',
    mimeType: 'application/pdf', starts: Buffer.from('%PDF-') },
  { args: { url: 'http://93.184.216.34/screenshot-datauri' }, type: 'png', mimeType: 'image/png',
    starts: PNG_SIGNATURE },
  // Base64 in lines ended by CR LF, as MIME writes it.
  { args: { url: 'http://93.184.216.34/screenshot-wrapped' }, type: 'png', mimeType: 'image/png',
    starts: PNG_SIGNATURE },
];

for (const shot of screenshots) {
  test(`website_screenshot ${JSON.stringify(shot.args)} arrives as an image, then its summary`, async () => {
    await sim.control('POST', '/_sim/reset');
    const result = await call('website_screenshot', shot.args);
    assert.ok(!result.isError, JSON.stringify(result).slice(0, 500));
    assert.equal(result.content.length, 2);
    const [image, summary] = result.content;
    assert.equal(image.type, 'image');
    assert.equal(image.mimeType, shot.mimeType);
    assert.match(image.data, /^[A-Za-z0-9+/]+={0,2}$/, 'the image is one unbroken line of base64');
    const bytes = Buffer.from(image.data, 'base64');
    assert.ok(bytes.subarray(0, shot.starts.length).equals(shot.starts), `starts with ${shot.starts.toString('hex')}`);
    assert.equal(summary.type, 'text');
    assert.deepEqual(JSON.parse(summary.text), {
      velloranapi_response: { mimeType: shot.mimeType, sizeBytes: bytes.length, type: shot.type },
    });
    const [req] = await received('website_screenshot');
    assert.equal(param(req, 'url'), shot.args.url);
    assert.equal(param(req, 'type'), shot.type);
    assert.equal(param(req, 'imageOutputFormat'), 'base64');
    assert.equal(param(req, 'fullPage'), shot.args.full_page === undefined ? undefined : String(shot.args.full_page));
  });
}

test('website_screenshot: upstream failures and undecodable payloads are error results', async () => {
  const cases = [
    ['http://93.184.216.34/unreachable', 'upstream_invalid_params', 'failed to capture website screenshot: '],
    ['http://93.184.216.34/screenshot-invalid', 'bad_response',
      'failed to decode screenshot data: failed to base64-decode screenshot payload: '],
  ];
  for (const [url, cause, prefix] of cases) {
    const result = await call('website_screenshot', { url });
    assert.equal(result.isError, true);
    assert.equal(result._meta.errorCause, cause);
    assert.equal(result.content.length, 1);
    assert.ok(result.content[0].text.startsWith(prefix), result.content[0].text);
  }
});

test('website_screenshot: internal addresses are refused before any upstream request', async () => {
  await sim.control('POST', '/_sim/reset');
  const cases = [
    ['http://127.0.0.1:8080/', 'url host 127.0.0.1 is a loopback address'],
    ['http://[::1]:8443/admin', 'url host ::1 is a loopback address'],
    ['http://169.254.169.254/latest/meta-data/', 'url host 169.254.169.254 is a link-local address'],
    ['http://example.com@10.0.0.5/', 'url host 10.0.0.5 is a private address'],
    ['http://[::ffff:192.168.1.1]/', 'url host 192.168.1.1 is a private address'],
    ['http://[64:ff9b::7f00:1]/', 'url host 64:ff9b::7f00:1 is a NAT64-embedded loopback address'],
    ['http://2130706433/', 'url host "2130706433" is a non-canonical numeric address form'],
    ['http://0x7f.1/', 'url host "0x7f.1" is a non-canonical numeric address form'],
    // Names with non-ASCII characters, as browsers read them.
    ['http://127.0.0.1%C2%AD/', 'url host 127.0.0.1 is a loopback address'],
    ['http://%EF%BC%91%EF%BC%92%EF%BC%97.0.0.1:8080/', 'url host 127.0.0.1 is a loopback address'],
    ['http://10%E3%80%820%E3%80%820%E3%80%825/', 'url host 10.0.0.5 is a private address'],
    ['http://%EF%BC%90%EF%BD%98%EF%BC%97%EF%BD%86.1/', 'url host "0x7f.1" is a non-canonical numeric address form'],
    ['http://%C2%AD/', 'url is not parseable: international host name "\\u00ad" maps to an empty name'],
    ['file:///etc/passwd', 'unsupported url scheme "file": only http and https are allowed'],
    ['sim.localhost/', 'unsupported url scheme "": only http and https are allowed'],
  ];
  for (const [url, reason] of cases) {
    const result = await call('website_screenshot', { url });
    assert.equal(result.isError, true, url);
    assert.equal(result._meta.errorCause, 'bad_arguments', url);
    assert.deepEqual(result.content, [{ type: 'text', text: `refusing to capture screenshot: ${reason}` }]);
  }
  // localhost through the system's resolver (/etc/hosts), also behind a
  // soft hyphen, written as it is or percent-encoded.
  for (const url of ['http://localhost/', 'http://loc%C2%ADalhost/', 'http://LOC\u00adALHOST:8080/']) {
    const local = await call('website_screenshot', { url });
    assert.equal(local._meta.errorCause, 'bad_arguments', url);
    assert.match(local.content[0].text,
      /^refusing to capture screenshot: host "localhost" resolves to (127\.0\.0\.1|::1), which is a loopback address$/);
  }

  const journal = await sim.control('GET', '/_sim/requests');
  assert.equal(journal.count, 0, 'nothing reached the stand-in');
});
