// Paged research tools end to end: the official v2 client walks long
// answers of whois_history and subdomain_lookup through the real server,
// against the stand-in, whose request journal shows what was bought.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { KEY, Sim, connectV2 } from './helpers.mjs';

let sim;
before(async () => { sim = await Sim.start(); });
after(async () => { await sim?.stop(); });

const EXAMPLE_INTRO = '\n\nA correctly formed call looks like this (the values are examples):\n';
const unique = (label) => `${label}-${randomBytes(4).toString('hex')}`;

// connect(): the v2 client over stdio to a server that uses `key`; close()
// also checks that the key never reached the server's output.
const connect = (key = KEY) => connectV2(sim, { key, name: 'e2e-paging' });

function body(result) {
  assert.ok(!result.isError, result.content?.[0]?.text);
  return JSON.parse(result.content[0].text).velloranapi_response;
}

// walk(): every page of a query, following next_page_token.
async function walk(session, tool, args) {
  const pages = [];
  let token;
  do {
    const page = body(await session.call(tool, token ? { domain_name: args.domain_name, next_page_token: token } : args));
    pages.push(page);
    token = page.pagination.next_page_token;
    assert.equal(page.pagination.has_more, token !== undefined);
  } while (token);
  return pages;
}

// historyRequests(): what the stand-in was asked for one domain's history.
async function historyRequests(domain) {
  return (await sim.requests('whois_history'))
    .map((r) => JSON.parse(r.body))
    .filter((b) => b.domainName === domain);
}

test('a 250-record history is walked page by page and bought once', async () => {
  const domain = `records-250.${unique('walk')}.example`;
  const s = await connect();
  try {
    const pages = await walk(s, 'whois_history', { domain_name: domain, preview_mode: false });
    assert.deepEqual(pages.map((p) => p.records.length), [100, 100, 50]);
    assert.deepEqual(pages.map((p) => p.pagination.page_number), [1, 2, 3]);
    assert.ok(pages.every((p) => p.pagination.total_count === 250));
    const dates = pages.flatMap((p) => p.records.map((r) => r.createdDateISO8601));
    assert.equal(new Set(dates).size, 250, 'every record once');
    assert.deepEqual(dates, [...dates].sort().reverse(), 'newest first');
    assert.ok(pages[0].records.every((r) => r.rawText === undefined && r.cleanText === undefined));

    const bought = await historyRequests(domain);
    assert.deepEqual(bought.map((b) => b.mode), ['purchase']);
  } finally {
    await s.close();
  }
});

test('eight simultaneous first calls share one purchase', async () => {
  const domain = `records-120.delay-300.${unique('burst')}.example`;
  const s = await connect();
  try {
    const args = { domain_name: domain, preview_mode: false };
    const results = await Promise.all(Array.from({ length: 8 }, () => s.call('whois_history', args)));
    const first = results.map(body).map((b) => JSON.stringify(b.records));
    assert.ok(first.every((r) => r === first[0]), 'every caller got the same page');
    assert.equal(JSON.parse(first[0]).length, 100);
    assert.deepEqual((await historyRequests(domain)).map((b) => b.mode), ['purchase']);
  } finally {
    await s.close();
  }
});

test('a token replayed with another domain is refused before any request', async () => {
  const domain = `records-150.${unique('replay')}.example`;
  const other = `${unique('other')}.example`;
  const s = await connect();
  try {
    const first = body(await s.call('whois_history', { domain_name: domain, preview_mode: false }));
    const token = first.pagination.next_page_token;
    assert.ok(token);
    const refused = await s.call('whois_history', { domain_name: other, next_page_token: token });
    assert.equal(refused.isError, true);
    assert.equal(refused._meta?.errorCause, 'bad_arguments');
    const [message, example] = refused.content[0].text.split(EXAMPLE_INTRO);
    assert.equal(message,
      'invalid next_page_token: this token continues a query with different arguments, such as another ' +
      'domain_name or other filters; resend it with exactly the arguments of the call that returned it, or start ' +
      'the query again without next_page_token');
    assert.deepEqual(JSON.parse(example), { name: 'whois_history', arguments: { domain_name: 'example.com' } });

    const foreign = await s.call('subdomain_lookup', { domain_name: domain, next_page_token: token });
    assert.equal(foreign.isError, true);
    assert.match(foreign.content[0].text, /^invalid next_page_token: this token was issued by whois_history, not this tool;/);
    assert.equal((await historyRequests(other)).length, 0);
    assert.equal((await sim.requests('subdomains')).filter((r) => r.query.includes(domain)).length, 0);
  } finally {
    await s.close();
  }
});

test('the same walk under a second API key buys its own list', async () => {
  const domain = `records-150.${unique('keys')}.example`;
  const second = `sim-e2e-second-${randomBytes(8).toString('hex')}`;
  for (const key of [KEY, second, KEY]) {
    const s = await connect(key);
    try {
      const pages = await walk(s, 'whois_history', { domain_name: domain, preview_mode: false });
      assert.deepEqual(pages.map((p) => p.records.length), [100, 50]);
    } finally {
      await s.close();
    }
  }
  // One purchase per key and process: a server keeps no list across restarts.
  const keys = (await historyRequests(domain)).map((b) => b.apiKey);
  assert.deepEqual(keys, [KEY, second, KEY]);
});

test('a subdomain walk over three upstream batches returns every subdomain once', async () => {
  const domain = `records-1100.batch-500.${unique('sub')}.example`;
  const s = await connect();
  try {
    const pages = await walk(s, 'subdomain_lookup', { domain_name: domain, limit: 200 });
    assert.deepEqual(pages.map((p) => p.result.length), [200, 200, 100, 200, 200, 100, 100]);
    assert.deepEqual(pages.map((p) => p.pagination.page_number), [1, 2, 3, 4, 5, 6, 7]);
    assert.deepEqual(pages.map((p) => p.pagination.total_count), [500, 500, 500, 500, 500, 500, 100]);
    assert.deepEqual(pages.map((p) => p.truncated_at_upstream_cap), [true, true, true, true, true, true, false]);
    const names = pages.flatMap((p) => p.result.map((r) => r.subdomain));
    assert.equal(names.length, 1100);
    assert.equal(new Set(names).size, 1100, 'every subdomain once');
    assert.ok(names.every((n) => n.endsWith(`.${domain}`)));
    assert.ok(pages[0].result.every((r) => Number.isInteger(r.firstSeenUnixTimestamp) && r.lastSeenUnixTimestamp > 0));

    const asked = (await sim.requests('subdomains')).filter((r) => r.params.some(([k, v]) => k === 'domainName' && v === domain));
    assert.equal(asked.length, 3, 'one request per batch');
    assert.deepEqual(asked.map((r) => r.params.some(([k]) => k === 'searchAfter')), [false, true, true]);
  } finally {
    await s.close();
  }
});
