// Upstream faults end to end: every fault the Velloran API stand-in can play,
// one tools/call each through the real binary, driven by the official v2
// client over stdio (and a few over streamable HTTP). Each row names the
// result the caller must get (its exact text, its errorCause and meta), what
// the stand-in saw (how many attempts, with which statuses), and every fault
// is followed by an ordinary call on the same connection, which must succeed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { KEY, Sim, assertNoKey, connectV2 } from './helpers.mjs';
import { HttpServer } from './http_server.mjs';

let sim;
before(async () => { sim = await Sim.start(); });
after(async () => { await sim?.stop(); });

// The server gives up on one upstream exchange after this long; the delay
// row holds its answer well beyond it.
const TIMEOUT_ENV = { VELLORANAPI_TIMEOUT: '1s' };

const PRICING_URL =
  'https://www.velloranapi.com/pricing?utm_source=mcp-server&utm_medium=in-product&utm_campaign=credit_threshold';
const REFUSED =
  'Velloran API refused the request: the account may have no credits left for this product, the API key may be ' +
  'wrong or disabled, or an IP allowlist on the account may not include this server. Check credits and API keys at ' +
  'https://user.velloranapi.com/products';
const INVALID = 'VelloranAPI was unable to process this request due to invalid parameters';
const WHOIS = 'failed to get whois details: ';

const escapeRe = (s) => s.replace(/[.*+?()[\]{}^$|\\]/g, '\\$&');

// The text of a 429: `quota` is the bucket's phrase ("" for none), `wait`
// the seconds named: a number, or a RegExp alternation where the clock may
// tick between the stand-in's date and the server's reading of it.
function rateLimited(quota, wait, upstream, { prefix = WHOIS, bulk = 'bulk_whois' } = {}) {
  const on = quota ? ` on the per-${quota} quota` : '';
  const [head, tail] = [`${prefix}Rate limit exceeded${on}. Wait `, ' seconds before retrying. Do not retry more ' +
    'than once without user approval. If you are processing many inputs in a loop, switch to ' +
    `"${bulk}" which accepts arrays in a single call. Upstream message: "${upstream}".`];
  if (typeof wait === 'number') return head + wait + tail;
  return new RegExp(`^${escapeRe(head)}(${wait})${escapeRe(tail)}$`);
}

const rateMeta = (quotaBucket, retryAfterSeconds, extra = {}) => ({
  errorCause: 'rate_limited', quotaBucket, retryAfterSeconds, terminal: false, suggestedAlternative: 'bulk_whois',
  ...extra,
});

// One row per fault. `text`: the first content item exactly (a string, with
// {url} for the whois endpoint of the stand-in) or a RegExp; `meta`: members
// of _meta; `statuses`: what the stand-in answered to each attempt of a whois
// row (0: the connection was reset; `reset`: libcurl may add one attempt of
// its own, when the first went over a kept-alive connection that died before
// any answer, so one more leading 0 is accepted); `answer`: the success text of a fault
// that is not an error. Rows with `http` also run over streamable HTTP.
const rows = [
  // Status codes, with each upstream family's error body.
  { fault: '400, www body', tool: 'whois', args: { domain: 'status-400.example' }, statuses: [400],
    meta: { errorCause: 'upstream_http_error' },
    text: `${WHOIS}API returned error status 400: "Bad request: the request could not be read."` },
  { fault: '401, www body', tool: 'whois', args: { domain: 'status-401.example' }, statuses: [401],
    meta: { errorCause: 'upstream_refused' },
    text: `${WHOIS}"Access restricted. An API key is required.": ${REFUSED}` },
  { fault: '404, www body', tool: 'whois', args: { domain: 'status-404.example' }, statuses: [404],
    meta: { errorCause: 'upstream_http_error' }, text: `${WHOIS}API returned error status 404: "Not found."` },
  { fault: '422, www body', tool: 'whois', args: { domain: 'status-422.example' }, statuses: [422],
    meta: { errorCause: 'upstream_invalid_params' },
    text: `${WHOIS}"Invalid parameters: the request could not be processed.": ${INVALID}` },
  { fault: '500, www body', tool: 'whois', args: { domain: 'status-500.example' }, statuses: [500],
    meta: { errorCause: 'upstream_5xx' }, text: `${WHOIS}API returned error status 500: "Internal server error."` },
  { fault: '503 on every attempt', tool: 'whois', args: { domain: 'status-503.example' }, statuses: [503, 503, 503],
    http: true, meta: { errorCause: 'upstream_5xx' },
    text: `${WHOIS}API returned error status 503: "Service temporarily unavailable. Please try again later."` },
  { fault: '504 on every attempt', tool: 'whois', args: { domain: 'status-504.example' }, statuses: [504, 504, 504],
    meta: { errorCause: 'upstream_5xx' }, text: `${WHOIS}API returned error status 504: "Gateway timeout."` },
  { fault: '500 without a body', tool: 'whois', args: { domain: 'empty-500.example' }, statuses: [500],
    scenario: { service: 'whois', match: 'empty-500', status: 500, body: '' },
    meta: { errorCause: 'upstream_5xx' }, text: `${WHOIS}API returned error status 500: 500 Internal Server Error` },
  { fault: '500, {"error": text} body', tool: 'email_verification', args: { email: 'a@status-500.example' },
    meta: { errorCause: 'upstream_5xx' },
    text: 'failed to get email verification details: API returned error status 500: "Internal server error."' },
  { fault: '403, {"error": {code, message}} body', tool: 'bulk_email_verification',
    args: { emails: ['a@status-403.example', 'b@example.com'] }, meta: { errorCause: 'upstream_refused' },
    text: JSON.stringify({ velloranapi_response: { status: 'error', total: 0, succeeded: 0, failed: 0, error: {
      code: 'UPSTREAM_ERROR',
      message: `"{\\"code\\":403,\\"message\\":\\"Access restricted. Check the credits balance or enter the correct API key.\\"}": ${REFUSED}`,
    } } }) },
  { fault: '403, {code, message} body', tool: 'categorization', args: { domain: 'status-403.example' },
    meta: { errorCause: 'upstream_refused' },
    text: 'failed to get domain categories: "Access restricted. Check the credits balance or enter the correct API ' +
      `key.": ${REFUSED}` },
  { fault: '502 on every attempt, {code, message} body', tool: 'vpn_proxy_detection', args: { ip_address: 'status-502' },
    meta: { errorCause: 'upstream_5xx' },
    text: 'failed to get VPN & proxy detection result: API returned error status 502: "Bad gateway."' },
  { fault: '500, {code, messages} body', tool: 'ssl_certificates', args: { domain: 'status-500.example' },
    meta: { errorCause: 'upstream_5xx' },
    text: 'failed to get SSL certificate details: API returned error status 500: "Internal server error."' },
  { fault: '409 unreachable', tool: 'whois', args: { domain: 'unreachable.example' }, statuses: [409],
    meta: { errorCause: 'upstream_invalid_params' },
    text: `${WHOIS}API returned error status 409: "Requested URL is unreachable"` },

  // Each 429 wording, with each form of Retry-After.
  { fault: '429 per second, no Retry-After', tool: 'whois', args: { domain: 'ratelimit-second.example' },
    statuses: [429], meta: rateMeta('second', 0),
    text: rateLimited('second', 30, 'Too many requests: the limit is 20 requests per second.') },
  { fault: '429 per minute, Retry-After in seconds', tool: 'whois', http: true,
    args: { domain: 'ratelimit-minute.retry-after-7.example' }, statuses: [429], meta: rateMeta('minute', 7),
    text: rateLimited('minute', 7, 'Too many requests: the limit is 600 requests per minute.') },
  { fault: '429 per hour, Retry-After as an IMF date', tool: 'whois',
    args: { domain: 'ratelimit-hour.retry-date-120.example' }, statuses: [429], meta: rateMeta('hour', [118, 120]),
    text: rateLimited('hour', '118|119|120', 'Too many requests: the limit is 10000 requests per hour.') },
  { fault: '429 daily, Retry-After as an RFC 850 date', tool: 'whois',
    args: { domain: 'ratelimit-day.retry-rfc850-3600.example' }, statuses: [429], meta: rateMeta('day', [3598, 3600]),
    text: rateLimited('day', '3598|3599|3600', 'Daily request limit reached for this API key.') },
  { fault: '429 without a bucket, Retry-After as an asctime date', tool: 'whois',
    args: { domain: 'ratelimit-unknown.retry-asctime-60.example' }, statuses: [429], meta: rateMeta('', [58, 60]),
    text: rateLimited('', '58|59|60', 'Too many requests. Slow down and try again later.') },
  { fault: '429 monthly quota', tool: 'whois', args: { domain: 'ratelimit-month.example' }, statuses: [429],
    meta: rateMeta('month', 0, { errorCause: 'quota_exhausted', terminal: true }),
    text: new RegExp('^failed to get whois details: Rate limit exceeded and cannot recover by waiting .*' +
      `\\.\\n\\n\u{1F6AB} You've reached your monthly credit limit\\. Plans: ${escapeRe(PRICING_URL)}$`, 's') },
  { fault: '429 from a family with its own bulk tool', tool: 'email_verification',
    args: { email: 'a@status-429.example' }, meta: rateMeta('', 0, { suggestedAlternative: 'bulk_email_verification' }),
    text: rateLimited('', 30, 'Too many requests. Slow down and try again later.',
      { prefix: 'failed to get email verification details: ', bulk: 'bulk_email_verification' }) },

  // Broken exchanges and bodies.
  { fault: 'connection reset on every attempt', tool: 'whois', args: { domain: 'conn-reset.example' },
    statuses: [0, 0, 0], reset: true, http: true, meta: { errorCause: 'transport' },
    text: `${WHOIS}API request failed: Post "{url}": Recv failure: Connection reset by peer` },
  { fault: 'body cut short', tool: 'whois', args: { domain: 'truncated.example' }, statuses: [200],
    meta: { errorCause: 'transport' },
    text: /^failed to get whois details: failed to parse JSON response: transfer closed with \d+ bytes remaining to read$/ },
  { fault: 'body over 32 MiB', tool: 'whois', args: { domain: 'oversize.example' }, statuses: [200],
    meta: { errorCause: 'bad_response' },
    text: `${WHOIS}failed to parse JSON response: incomplete JSON (the body was cut at the 33554432-byte cap)` },
  { fault: 'an HTML page', tool: 'whois', args: { domain: 'not-json.example' }, statuses: [200], http: true,
    meta: { errorCause: 'bad_response' }, text: `${WHOIS}failed to parse JSON response: syntax error` },
  { fault: 'an answer later than the timeout', tool: 'whois', args: { domain: 'delay-3000.example' }, http: true,
    meta: { errorCause: 'timeout' },
    text: /^failed to get whois details: API request failed: Post "http:\/\/www\.sim\.localhost:\d+\/whoisserver\/WhoisService": Operation timed out after 1\d{3} milliseconds with 0 bytes received$/ },

  // Answers that are JSON but not an object reach the caller under "result".
  ...[['json-array', ['sim', 'array']], ['json-string', 'sim string'], ['json-number', 42], ['json-bool', true],
    ['json-null', null]].map(([word, result]) => ({
    fault: `a 200 answer that is ${word.slice(5)}`, tool: 'whois', args: { domain: `${word}.example` }, statuses: [200],
    answer: JSON.stringify({ velloranapi_response: { result } }),
  })),

  // Faults that stop within the retries are not faults to the caller.
  { fault: 'two 503s, then an answer', tool: 'whois', args: { domain: 'flaky-2.example' }, statuses: [503, 503, 200],
    http: true, domainName: 'flaky-2.example' },
  { fault: 'a reset, then an answer', tool: 'whois', args: { domain: 'flaky-1.conn-reset.example' },
    statuses: [0, 200], reset: true, domainName: 'flaky-1.conn-reset.example' },
  { fault: 'three 503s: more than the retries', tool: 'whois', args: { domain: 'flaky-3.example' },
    statuses: [503, 503, 503], meta: { errorCause: 'upstream_5xx' },
    text: `${WHOIS}API returned error status 503: "Service temporarily unavailable. Please try again later."` },
];

const whoisDomainOf = (result) => JSON.parse(result.content[0].text).velloranapi_response.WhoisRecord.domainName;

// checkRow(): one fault call and the ordinary call after it on the same connection.
async function checkRow(call, row, n) {
  if (row.scenario) await sim.control('POST', '/_sim/scenarios', row.scenario);
  const result = await call(row.tool, row.args);
  assertNoKey(JSON.stringify(result), 'the result');

  if (row.text !== undefined) {
    assert.equal(result.isError, true, result.content[0].text);
    const url = `http://www.sim.localhost:${sim.port}/whoisserver/WhoisService`;
    const first = result.content[0].text;
    if (row.text instanceof RegExp) assert.match(first, row.text);
    else assert.equal(first, row.text.replace('{url}', url));
    for (const [name, want] of Object.entries(row.meta)) {
      if (Array.isArray(want)) {
        const got = result._meta[name];
        assert.ok(got >= want[0] && got <= want[1], `${name} = ${got}, want ${want[0]}..${want[1]}`);
      } else {
        assert.deepEqual(result._meta[name], want, name);
      }
    }
    // A failure never claims to carry upstream data.
    assert.equal(result._meta.untrusted, undefined);
  } else {
    assert.equal(result.isError, undefined, result.content[0].text);
    if (row.answer !== undefined) assert.equal(result.content[0].text, row.answer);
    if (row.domainName !== undefined) assert.equal(whoisDomainOf(result), row.domainName);
  }

  if (row.statuses) {
    const seen = (await sim.requests('whois')).filter((r) => JSON.parse(r.body).domainName === row.args.domain);
    const statuses = seen.map((r) => r.status);
    if (row.reset && statuses.length === row.statuses.length + 1) statuses.shift();
    assert.deepEqual(statuses, row.statuses, 'the attempts the stand-in saw');
  }

  const next = `after-fault-${n}.example`;
  const ok = await call('whois', { domain: next });
  assert.equal(ok.isError, undefined, ok.content[0].text);
  assert.equal(whoisDomainOf(ok), next);
}

test('every upstream fault over stdio: the exact error, then the next call succeeds', async (t) => {
  await sim.control('POST', '/_sim/reset');
  const s = await connectV2(sim, { name: 'e2e-faults', env: TIMEOUT_ENV });
  try {
    for (const [n, row] of rows.entries()) {
      await t.test(`${row.fault} (${row.tool})`, () => checkRow(s.call, row, n));
    }
  } finally {
    await s.close();
  }
});

test('faults over streamable HTTP: the same errors, and the session goes on', async (t) => {
  await sim.control('POST', '/_sim/reset');
  const server = await HttpServer.start({
    args: sim.serverArgs, env: { VELLORANAPI_TOKEN: KEY, ...sim.serverEnv, ...TIMEOUT_ENV },
  });
  const client = new Client({ name: 'e2e-faults-http', version: '0' }, { versionNegotiation: { mode: 'auto' } });
  try {
    await client.connect(new StreamableHTTPClientTransport(server.mcpURL));
    const call = (name, args) => client.callTool({ name, arguments: args });
    for (const [n, row] of rows.entries()) {
      if (!row.http) continue;
      await t.test(`${row.fault} (${row.tool})`, () => checkRow(call, row, n));
    }
  } finally {
    await client.close();
    await server.stop(KEY);
  }
});

// libcurl is opened at the first upstream call, not at start. A library that
// cannot be opened fails each call with the loader's reason; the server
// keeps answering.
test('an unloadable libcurl fails the call, not the server', async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'no-libcurl-'));
  writeFileSync(path.join(dir, 'libcurl.so.4'), 'not a shared library');
  const s = await connectV2(sim, { name: 'e2e-no-libcurl', env: { LD_LIBRARY_PATH: dir } });
  try {
    for (let i = 0; i < 2; ++i) {
      const r = await s.call('whois', { domain: 'example.com' });
      assert.equal(r.isError, true);
      assert.match(r.content[0].text, /^failed to get whois details: API request failed: Post "[^"]+": libcurl could not be loaded: .*libcurl\.so\.4/);
      assert.equal(r._meta.errorCause, 'transport');
    }
    assert.ok((await s.client.listTools()).tools.length > 0, 'the server still answers');
  } finally {
    await s.close();
    rmSync(dir, { recursive: true, force: true });
  }
});
