// The infrastructure pivots end to end: reverse_ip, reverse_mx, reverse_ns,
// reverse_dns, dns_history and domain_and_subdomain_discovery through the
// real server over stdio, driven by the official v2 client against the
// stand-in, whose journal shows what went upstream.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { KEY, Sim, connectV2 } from './helpers.mjs';

let sim;
before(async () => { sim = await Sim.start(); });
after(async () => { await sim?.stop(); });

const EXAMPLE_INTRO = '\n\nA correctly formed call looks like this (the values are examples):\n';
const unique = (label) => `${label}-${randomBytes(4).toString('hex')}`;

// body(): the response object of a successful call, which must be marked
// untrusted and must not carry the key.
function body(result) {
  assert.ok(!result.isError, result.content?.[0]?.text);
  assert.equal(result._meta?.untrusted, true);
  assert.ok(!result.content[0].text.includes(KEY));
  return JSON.parse(result.content[0].text).velloranapi_response;
}

// query(): the query of a journaled GET as an object, without the key.
function query(request) {
  const q = Object.fromEntries(request.params);
  assert.equal(q.apiKey, KEY);
  delete q.apiKey;
  return q;
}

const posted = async (service) => (await sim.requests(service)).map((r) => JSON.parse(r.body));

test('each tool answers once, and the stand-in receives what the arguments say', async () => {
  const mx = `mx.${unique('mail')}.example`;
  const ns = `ns1.${unique('dns')}.example`;
  const domain = `${unique('history')}.example`;
  const term = unique('spf');
  const s = await connectV2(sim, { name: 'e2e-reverse' });
  try {
    const names = (await s.client.listTools()).tools.map((t) => t.name);
    for (const tool of ['reverse_ip', 'reverse_mx', 'reverse_ns', 'reverse_dns', 'dns_history',
      'domain_and_subdomain_discovery']) assert.ok(names.includes(tool), `${tool} is listed`);

    const ip = body(await s.call('reverse_ip', { ipv4_address: '192.0.2.10' }));
    assert.ok(ip.result.length > 0 && typeof ip.result[0].first_seen === 'number');
    assert.equal(ip.has_more, ip.result.length === 300);

    const preview = body(await s.call('reverse_mx', { mx_hostname: mx, preview: true, include_additional_checks: true }));
    assert.ok(preview.result.every((r) => Object.keys(r).join() === 'name'), 'preview leaves only the names');
    assert.deepEqual(query((await sim.requests('reverse_mx')).at(-1)), { mx, includeAdditionalChecks: '1', outputFormat: 'json' });

    const delegated = body(await s.call('reverse_ns', { ns_hostname: ns, include_additional_checks: false }));
    assert.equal(typeof delegated.has_more, 'boolean');
    assert.deepEqual(query((await sim.requests('reverse_ns')).at(-1)), { ns, includeAdditionalChecks: '0', outputFormat: 'json' });

    const txt = body(await s.call('reverse_dns', {
      record_type: 'TXT', terms: [{ field: 'value', term: `*${term}*` }, { field: 'domain', term: '*.test', exclude: true }],
      limit: 5,
    }));
    assert.ok(txt.result.length <= 5);
    assert.equal(txt.has_more, undefined, 'reverse_dns has no paging hint');
    assert.deepEqual((await posted('reverse_dns')).at(-1).terms,
      [{ field: 'value', term: `*${term}*` }, { field: 'domain', term: '*.test', exclude: true }]);

    const history = body(await s.call('dns_history',
      { search_type: 'forward', record_type: 'AAAA', domain_name: domain, limit: 10 }));
    assert.ok(Array.isArray(history.result));
    const sentHistory = (await posted('dns_history')).at(-1);
    delete sentHistory.apiKey;
    assert.deepEqual(sentHistory, { recordType: 'aaaa', searchType: 'forward', domainName: domain, limit: 10, outputFormat: 'json' });

    const found = body(await s.call('domain_and_subdomain_discovery', { domain_search_terms: `*${unique('shop')}*` }));
    assert.equal(found.nextPageSearchAfter, undefined);
    assert.equal(typeof found.truncated_at_upstream_cap, 'boolean');
    assert.equal(found.domainsCount, found.domainsList.length);
  } finally {
    await s.close();
  }
});

test('a reverse IP walk follows the upstream needle over three pages', async () => {
  const ip = '198.51.100.77';
  await sim.control('POST', '/_sim/requests');
  await sim.control('POST', '/_sim/scenarios', { service: 'reverse_ip', match: ip, records: 700, times: 3 });
  const s = await connectV2(sim, { name: 'e2e-reverse-walk' });
  try {
    const pages = [];
    let needle;
    do {
      const page = body(await s.call('reverse_ip', needle ? { ipv4_address: ip, from_needle: needle } : { ipv4_address: ip }));
      pages.push(page);
      needle = page.next_from_needle;
      assert.equal(page.has_more, needle !== undefined);
    } while (needle && pages.length < 5);
    assert.deepEqual(pages.map((p) => p.result.length), [300, 300, 100]);
    const all = pages.flatMap((p) => p.result.map((r) => r.name));
    assert.equal(new Set(all).size, 700, 'every domain once');
    const froms = (await sim.requests('reverse_ip')).map((r) => query(r).from);
    assert.deepEqual(froms, [undefined, pages[0].result[299].name, pages[1].result[299].name]);
  } finally {
    await s.close();
  }
});

test('a discovery walk hands the upstream cursor on until the answer is complete', async () => {
  const terms = `records-120,batch-50,${unique('brand')}`;
  const s = await connectV2(sim, { name: 'e2e-discovery-walk' });
  try {
    const pages = [];
    let token;
    do {
      const args = { domain_search_terms: terms, ...(token ? { next_page_token: token } : {}) };
      const page = body(await s.call('domain_and_subdomain_discovery', args));
      pages.push(page);
      token = page.next_page_token;
      assert.equal(page.truncated_at_upstream_cap, token !== undefined);
    } while (token && pages.length < 5);
    assert.deepEqual(pages.map((p) => p.domainsList.length), [50, 50, 20]);
    const sent = (await posted('domain_subdomain_discovery')).filter((b) => b.domains.include?.[0] === 'records-120');
    assert.deepEqual(sent.map((b) => b.searchAfter !== undefined), [false, true, true]);
    assert.ok(sent.every((b) => typeof b.subdomains === 'object'), 'the subdomain filter is always sent');
  } finally {
    await s.close();
  }
});

test('refused calls answer with an example call and send nothing upstream', async () => {
  const s = await connectV2(sim, { name: 'e2e-reverse-refusals' });
  try {
    // A real page token of subdomain_lookup, to hand to the wrong tool.
    const sub = body(await s.call('subdomain_lookup', { domain_name: `records-30.${unique('sub')}.example`, limit: 10 }));
    const foreign = sub.pagination.next_page_token;
    assert.ok(foreign);

    await sim.control('POST', '/_sim/requests');
    const refusals = [
      ['reverse_ip', {}, 'validation failed: "ipv4_address" is required and cannot be empty'],
      ['reverse_ns', { ns_hostname: 7 }, 'failed to parse tool input: invalid input provided to the tool'],
      ['reverse_dns', { record_type: 'txt', terms: [] }, 'terms is required and must contain at least one search term'],
      ['reverse_dns', { record_type: 'txt', terms: null }, 'terms is required and must contain at least one search term'],
      ['reverse_dns', { record_type: 'txt', terms: [{ field: 'value', term: 'x' }], limit: 1001 },
        'validation failed: limit must be between 1 and 1000, got: 1001'],
      ['dns_history', { search_type: 'forward', record_type: 'a', limit: 5 },
        'validation failed: domain_name is required when search_type is "forward"'],
      ['domain_and_subdomain_discovery', { domain_search_terms: 'a', search_after: 'x' },
        'invalid parameter "search_after": use "next_page_token" instead'],
      ['domain_and_subdomain_discovery', { domain_search_terms: 'a,b,c,d,e' },
        'validation failed: domain_search_terms can have at most 4 items, got: 5'],
      ['domain_and_subdomain_discovery', { domain_search_terms: 'a', next_page_token: foreign },
        'invalid next_page_token: that token was issued by a different tool (subdomain_lookup or whois_history); ' +
        'use the "next_page_token" from this tool\'s own response'],
    ];
    for (const [tool, args, want] of refusals) {
      const result = await s.call(tool, args);
      assert.equal(result.isError, true, tool);
      assert.equal(result._meta?.errorCause, 'bad_arguments');
      const [message, example] = result.content[0].text.split(EXAMPLE_INTRO);
      assert.ok(message.startsWith(want), `${tool}: ${message}`);
      assert.equal(JSON.parse(example).name, tool);
      if (tool === 'dns_history') assert.ok('domain_name' in JSON.parse(example).arguments);
    }
    const journal = await sim.control('GET', '/_sim/requests');
    assert.deepEqual(journal.requests, [], 'no refused call reached the stand-in');
  } finally {
    await s.close();
  }
});
