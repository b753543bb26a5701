// reverse_whois, reverse_whois_advanced, registrant_alert and brand_alert end
// to end: the official v2 client against the real server and the stand-in,
// whose journal shows what each call bought, how the upstream's cursor is
// followed, and that a call refused by the spend cap or for its arguments
// sends nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { Sim, connectV2 } from './helpers.mjs';

let sim;
let session;
before(async () => {
  sim = await Sim.start();
  session = await connectV2(sim, { name: 'e2e-reverse-whois' });
});
after(async () => {
  await session?.close();
  await sim?.stop();
});

const EXAMPLE_INTRO = '\n\nA correctly formed call looks like this (the values are examples):\n';
const unique = (label) => `${label}${randomBytes(4).toString('hex')}`;

function answer(result) {
  assert.ok(!result.isError, result.content?.[0]?.text);
  assert.equal(result._meta?.untrusted, true);
  return JSON.parse(result.content[0].text).velloranapi_response;
}

// sent(): the bodies a service received that mention `term`, without the key
// and the output format every request carries.
async function sent(service, term) {
  return (await sim.requests(service))
    .filter((r) => r.body.includes(term))
    .map((r) => {
      const { apiKey, outputFormat, ...body } = JSON.parse(r.body);
      assert.ok(apiKey, 'the key travels in the body');
      assert.equal(outputFormat, 'json');
      return body;
    });
}

test('each tool answers through the official client', async () => {
  const term = unique('acme');

  const count = answer(await session.call('reverse_whois', { included_search_terms: `${term}, inc` }));
  assert.deepEqual(Object.keys(count), ['domainsCount']);
  assert.deepEqual(await sent('reverse_whois', term), [
    { basicSearchTerms: { include: [term, 'inc'] }, includeAuditDates: false, mode: 'preview' },
  ]);

  const terms = [{ field: 'RegistrantContact.Organization', term, exact_match: true }];
  const advanced = answer(await session.call('reverse_whois_advanced', {
    search_terms: JSON.stringify(terms), search_type: 'Historic', expired_date_from: '2024-01-01',
  }));
  assert.equal(typeof advanced.domainsCount, 'number');
  assert.deepEqual(await sent('reverse_whois_advanced', term), [{
    advancedSearchTerms: [{ field: 'RegistrantContact.Organization', term, exactMatch: true }],
    searchType: 'Historic', mode: 'preview', includeAuditDates: false, expiredDateFrom: '2024-01-01',
  }]);

  const registrant = answer(await session.call('registrant_alert', {
    included_search_terms: `${term}, records-3`, excluded_search_terms: 'test', mode: 'purchase', date: '2025-05-20',
  }));
  assert.equal(registrant.domainsCount, 3);
  assert.deepEqual(registrant.domainsList.map((d) => d.date), ['2025-05-20', '2025-05-20', '2025-05-20']);
  assert.deepEqual(await sent('registrant_alert', term), [{
    basicSearchTerms: { include: [term, 'records-3'], exclude: ['test'] }, sinceDate: '2025-05-20', mode: 'purchase',
  }]);

  const brand = answer(await session.call('brand_alert', { included_search_terms: term, mode: 'Preview' }));
  assert.deepEqual(Object.keys(brand), ['domainsCount']);
  assert.deepEqual(await sent('brand_alert', term), [{ includeSearchTerms: [term], mode: 'Preview' }]);
});

test('a reverse WHOIS purchase follows the upstream cursor over three pages', async () => {
  const term = `${unique('walk')} records-25 batch-10`;
  const pages = [];
  let after;
  do {
    const args = { included_search_terms: term, count_only: false, ...(after ? { search_after: after } : {}) };
    const page = answer(await session.call('reverse_whois', args));
    pages.push(page);
    after = page.nextPageSearchAfter;
  } while (after);
  assert.deepEqual(pages.map((p) => p.domainsList.length), [10, 10, 5]);
  assert.ok(pages.every((p) => p.domainsCount === 25));
  const names = pages.flatMap((p) => p.domainsList);
  assert.equal(new Set(names).size, 25, 'every domain once');

  const bodies = await sent('reverse_whois', term);
  assert.deepEqual(bodies.map((b) => b.mode), ['purchase', 'purchase', 'purchase']);
  assert.deepEqual(bodies.map((b) => b.searchAfter), [undefined, pages[0].nextPageSearchAfter, pages[1].nextPageSearchAfter]);
});

test('a brand alert purchase with typos runs only with confirm', async () => {
  const { tools } = await session.client.listTools();
  const confirmable = tools.filter((t) => 'confirm' in t.inputSchema.properties).map((t) => t.name);
  assert.ok(confirmable.includes('brand_alert'));
  for (const name of ['reverse_whois', 'reverse_whois_advanced', 'registrant_alert']) {
    assert.ok(tools.some((t) => t.name === name), name);
    assert.ok(!confirmable.includes(name), name);
  }

  const term = unique('brand');
  const args = { included_search_terms: term, mode: 'purchase', with_typos: true };
  for (const confirm of [undefined, false, 'true']) {
    const refused = await session.call('brand_alert', confirm === undefined ? args : { ...args, confirm });
    assert.equal(refused.isError, true);
    assert.equal(refused._meta?.errorCause, 'bad_arguments');
    assert.equal(refused.content[0].text,
      'This call was not run. It could spend up to 300 credits (a purchase with `with_typos: true`), and this server ' +
      'runs a call estimated at over 100 credits only when the user has agreed. Nothing was sent to Velloran API and ' +
      'no credits were spent. Tell the user the estimated cost and ask whether to go ahead; if they agree, repeat the ' +
      'same call with `confirm: true` added.');
  }
  assert.deepEqual(await sent('brand_alert', term), [], 'nothing reached the upstream');

  // Below the cap no confirmation is needed.
  const plain = answer(await session.call('brand_alert', { ...args, with_typos: false }));
  answer(await session.call('registrant_alert', { included_search_terms: term, mode: 'purchase' }));

  const bought = answer(await session.call('brand_alert', { ...args, confirm: true }));
  assert.ok(bought.domainsList.length > plain.domainsList.length, 'typo variants are listed too');
  assert.deepEqual(await sent('brand_alert', term), [
    { includeSearchTerms: [term], mode: 'purchase', withTypos: false },
    { includeSearchTerms: [term], mode: 'purchase', withTypos: true },
  ]);
});

test('argument errors carry an example call and send nothing', async () => {
  const term = unique('bad');
  const cases = [
    ['reverse_whois', { included_search_terms: `${term},b,c,d,e` },
      'validation failed: included_search_terms can have at most 4 items, got: 5',
      { included_search_terms: 'example' }],
    ['reverse_whois_advanced', { search_terms: [{ field: 'Email', term }, { field: 'Owner', term }] },
      /^validation failed: search_terms\[1\]\.field must be one of: \[DomainName RegistrarName .* TechContact\.TelephoneExtension\], got: Owner$/,
      { search_terms: [{ field: 'DomainName', term: 'example' }] }],
    ['registrant_alert', { included_search_terms: term, mode: 'buy' },
      'validation failed: mode must be one of: [preview purchase], got: buy',
      { included_search_terms: 'example', mode: 'preview' }],
    ['brand_alert', { included_search_terms: term, mode: 'purchase', with_typos: true, date: '2025-02-30', confirm: true },
      'validation failed: date must be in YYYY-MM-DD format, got: 2025-02-30',
      { included_search_terms: 'example', mode: 'preview' }],
  ];
  for (const [tool, args, message, example] of cases) {
    const result = await session.call(tool, args);
    assert.equal(result.isError, true, tool);
    assert.equal(result._meta?.errorCause, 'bad_arguments', tool);
    const [text, call] = result.content[0].text.split(EXAMPLE_INTRO);
    if (message instanceof RegExp) assert.match(text, message, tool);
    else assert.equal(text, message, tool);
    assert.deepEqual(JSON.parse(call), { name: tool, arguments: example }, tool);
    assert.deepEqual(await sent(tool, term), [], `${tool}: nothing reached the upstream`);
  }
});
