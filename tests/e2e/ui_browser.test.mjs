// The views in a real browser: a test host built on the official AppBridge
// (ui_host.mjs) in Debian's chromium, driven by playwright-core, renders each
// view read through the official v2 client, hands it a real result from the
// stand-in and checks the DOM: marks on the timeline and the next page
// fetched through the host, rows in the table, sorting, filtering, the CSV,
// a running job's progress and its rows once done, the image at its size,
// the gauge and the warnings, the DNS history. Hostile upstream values show
// as text; every request the page makes is recorded and none may leave the
// loopback host; the views fit 320 px. Screenshots of each view, light and
// dark, go to the artifacts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { BIN, RawSession, Sim, connectV2 } from './helpers.mjs';
import { ViewHost, THEMES } from './ui_host.mjs';

const CHROMIUM = '/usr/bin/chromium';
const ARTIFACTS = path.join(process.env.VELLORAN_ARTIFACT_DIR ?? path.join(path.dirname(BIN), 'artifacts'), 'views');
const HOSTILE = '<img src=x onerror=alert(1)>';

let sim;
let mcp;
let host;
let browser;
let tools;
before(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  sim = await Sim.start();
  mcp = await connectV2(sim, { name: 'e2e-views' });
  tools = new Map((await mcp.client.listTools()).tools.map((t) => [t.name, t]));
  host = await ViewHost.start();
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
});
after(async () => {
  await browser?.close();
  host?.close();
  await mcp?.close();
  await sim?.stop();
});

// envelopeEdit(): the result with the object under its "*_response" key
// changed by `fn` (for hostile values), written back as the server writes it.
function envelopeEdit(result, fn) {
  const text = result.content.find((c) => c.type === 'text');
  const outer = JSON.parse(text.text);
  const [key] = Object.keys(outer);
  fn(outer[key]);
  return { ...result, content: result.content.map((c) => (c === text ? { ...c, text: JSON.stringify(outer) } : c)) };
}

// open(): a page of the host showing the view of `tool` with `args` and
// `result`; records every request, console error and dialog.
async function open(toolName, args, result, { theme = 'light', width = 640 } = {}) {
  const tool = tools.get(toolName);
  const uri = tool._meta.ui.resourceUri;
  const { contents: [view] } = await mcp.client.readResource({ uri });
  const page = await browser.newPage({ viewport: { width: Math.max(width + 40, 360), height: 900 } });
  const seen = { requests: [], errors: [], dialogs: [], calls: [] };
  page.on('request', (r) => seen.requests.push(r.url()));
  page.on('console', (m) => { if (m.type() === 'error') seen.errors.push(m.text()); });
  page.on('pageerror', (e) => seen.errors.push(String(e)));
  page.on('dialog', (d) => { seen.dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  await page.exposeFunction('hostCallTool', async (params) => {
    seen.calls.push(params);
    return mcp.client.callTool(params);
  });
  await page.goto(host.url);
  await page.waitForFunction(() => window.hostReady === true);
  await page.evaluate((v) => window.mountView(v), {
    html: view.text, csp: view._meta?.ui?.csp, input: args, result, theme, variables: THEMES[theme], width,
    tool: { name: tool.name, inputSchema: tool.inputSchema },
  });
  const frame = page.frames().find((f) => f !== page.mainFrame());
  return { page, frame, seen, name: path.basename(uri, '.html') };
}

// finish(): the page made no request off the loopback host, no script error
// or policy violation, no dialog; closes it.
async function finish({ page, seen }) {
  const outside = seen.requests.filter((u) => !u.startsWith(`${host.origin}/`) && !/^(data|blob|about):/.test(u));
  assert.deepEqual(outside, [], 'requests off the loopback host');
  assert.deepEqual(seen.errors, [], 'script errors or policy violations');
  assert.deepEqual(seen.dialogs, [], 'a dialog opened');
  await page.close();
}

// snap(): the view's frame as a PNG under the artifacts.
async function snap(v, suffix) {
  await v.page.waitForTimeout(150);  // the frame height follows the view's size report
  await v.page.locator('#view').screenshot({ path: path.join(ARTIFACTS, `${v.name}-${suffix}.png`) });
}

// fits(): nothing of the page is wider than the frame (tables scroll inside
// their own box).
async function fits(frame) {
  return frame.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth + 1);
}

const themes = ['light', 'dark'];

test('whois-history: one mark per record, fields on selection, the next page through the host, a hostile name as text', async () => {
  const args = { domain_name: 'example.com', preview_mode: false, limit: 5 };
  const result = await mcp.call('whois_history', args);
  assert.ok(!result.isError, result.content[0].text);
  const poisoned = envelopeEdit(result, (v) => { v.records[0].registrantContact.name = HOSTILE; });
  for (const theme of themes) {
    const v = await open('whois_history', args, poisoned, { theme });
    const { frame } = v;
    await frame.waitForSelector('#chart .mark');
    assert.equal(await frame.locator('#chart .mark').count(), 5);
    assert.match(await frame.locator('#summary').textContent(), /^5 of \d+ records loaded \(1 page\)\.$/);
    // The newest record is selected: its hostile registrant name is text.
    assert.equal(await frame.locator('#details dd').nth(4).textContent(), HOSTILE);
    assert.equal(await frame.locator('img').count(), 0);
    // Another mark shows that record's fields.
    const oldest = await frame.locator('#chart .mark').first().getAttribute('data-index');
    await frame.locator('#chart .mark').first().click();
    assert.equal(await frame.locator('#chart .mark.selected').getAttribute('data-index'), oldest);
    assert.match(await frame.locator('#details').textContent(), /Record date\d{4}-\d{2}-\d{2}/);
    await snap(v, theme);
    if (theme === 'light') {
      await frame.locator('#next').click();
      await frame.waitForFunction(() => document.querySelectorAll('#chart .mark').length === 10);
      assert.match(await frame.locator('#summary').textContent(), /^10 of \d+ records loaded \(2 pages\)\.$/);
      assert.equal(v.seen.calls.length, 1);
      assert.equal(v.seen.calls[0].name, 'whois_history');
      assert.deepEqual({ ...v.seen.calls[0].arguments, next_page_token: 'x' }, { ...args, next_page_token: 'x' });
      assert.ok(v.seen.calls[0].arguments.next_page_token.length > 10);
    }
    await finish(v);
  }
});

test('bulk-results: rows, counts, sorting, filtering and the CSV of an ordinary answer, a hostile error as text', async () => {
  const args = { domain_names: ['b.example', 'status-403.example', 'a.example', 'c.example'] };
  const result = await mcp.call('bulk_dns_lookup', args);
  const poisoned = envelopeEdit(result, (env) => { env.results[1].error.message = HOSTILE; });
  for (const theme of themes) {
    const v = await open('bulk_dns_lookup', args, poisoned, { theme });
    const { frame, page } = v;
    await frame.waitForSelector('#rows tr');
    assert.equal(await frame.locator('#rows tr').count(), 4);
    assert.equal(await frame.locator('#counts').textContent(), 'total 4succeeded 3failed 1UPSTREAM_ERROR 1');
    assert.equal(await frame.locator('#rows tr:nth-child(2) td.error').textContent(), HOSTILE);
    assert.equal(await frame.locator('img').count(), 0);
    assert.match(await frame.locator('#rows tr:first-child td.summary').textContent(), /^A \d+\.\d+\.\d+\.\d+/);
    await snap(v, theme);
    if (theme === 'light') {
      await frame.locator('th:nth-child(2) button').click();
      const inputs = () => frame.locator('#rows td.input').allTextContents();
      assert.deepEqual(await inputs(), ['a.example', 'b.example', 'c.example', 'status-403.example']);
      await frame.locator('th:nth-child(2) button').click();
      assert.deepEqual(await inputs(), ['status-403.example', 'c.example', 'b.example', 'a.example']);
      await frame.locator('#filter').fill('403');
      assert.deepEqual(await inputs(), ['status-403.example']);
      await frame.locator('#filter').fill('');
      await frame.locator('#status').selectOption('ok');
      assert.equal(await frame.locator('#rows tr').count(), 3);

      await frame.locator('#csv').click();
      await page.waitForFunction(() => window.downloads.length === 1);
      const [download] = await page.evaluate(() => window.downloads);
      const file = download.contents[0].resource;
      assert.equal(file.mimeType, 'text/csv');
      const lines = file.text.trimEnd().split('\r\n');
      assert.equal(lines.length, 5, file.text);
      assert.equal(lines[0], 'input,status,summary,error');
      assert.ok(lines[1].startsWith('b.example,ok,'));
      assert.ok(lines[2].startsWith('status-403.example,UPSTREAM_ERROR,,'));
      assert.ok(lines[2].endsWith(`,${HOSTILE}`));
    }
    await finish(v);
  }
});

test('bulk-results: a running job shows its progress, then its rows through the host', async () => {
  await sim.control('POST', '/_sim/scenarios', { service: 'bulk_whois_create', jobSeconds: 3600 });
  const args = { domains: ['w0.example', 'w1.example', 'w2.example'] };
  const result = await mcp.client.callTool({ name: 'bulk_whois', arguments: args }, { timeout: 60000 });
  const v = await open('bulk_whois', args, result);
  const { frame } = v;
  await frame.waitForSelector('#progress-text');
  assert.equal(await frame.locator('#progress-text').textContent(), '0 of 3 processed (0%)');
  assert.equal(await frame.locator('[role=progressbar]').getAttribute('aria-valuemax'), '3');
  await snap(v, 'running');
  await sim.control('POST', '/_sim/clock', { advanceSeconds: 7200 });
  await frame.locator('#refresh').click();
  await frame.waitForSelector('#rows tr');
  assert.deepEqual(await frame.locator('#rows td.input').allTextContents(), args.domains);
  assert.equal(v.seen.calls[0].name, 'bulk_job_results');
  assert.match(v.seen.calls[0].arguments.job_id, /^whois:/);
  await finish(v);

  // bulk_job_status of the finished job: the rows are one click away.
  const statusArgs = { job_id: v.seen.calls[0].arguments.job_id };
  const status = await open('bulk_job_status', statusArgs, await mcp.call('bulk_job_status', statusArgs));
  await status.frame.locator('#load-rows').click();
  await status.frame.waitForSelector('#rows tr');
  assert.deepEqual(await status.frame.locator('#rows td.input').allTextContents(), args.domains);
  assert.deepEqual(status.seen.calls, [{ name: 'bulk_job_results', arguments: statusArgs }]);
  await finish(status);

  // bulk_job_results read in parts: the view loads the rest by next_start.
  const jobArgs = { job_id: v.seen.calls[0].arguments.job_id, count: 2 };
  const firstPart = await mcp.call('bulk_job_results', jobArgs);
  const w = await open('bulk_job_results', jobArgs, firstPart);
  await w.frame.waitForSelector('#more');
  assert.equal(await w.frame.locator('#rows tr').count(), 2);
  await w.frame.locator('#more').click();
  await w.frame.waitForFunction(() => document.querySelectorAll('#rows tr').length === 3);
  assert.deepEqual(w.seen.calls.map((c) => c.arguments), [{ ...jobArgs, start: 3 }]);
  assert.deepEqual(await w.frame.locator('#rows td.input').allTextContents(), args.domains);
  assert.equal(await w.frame.locator('#counts').textContent(), 'total 3succeeded 3failed 0');
  assert.equal(await w.frame.locator('#more').count(), 0);
  await finish(w);
});

test("bulk-results: a task's result (bulk_whois run as a task) shows as its rows", async () => {
  await sim.control('POST', '/_sim/scenarios', { service: 'bulk_whois_create', jobSeconds: 0 });
  const s = new RawSession(sim.serverEnv, sim.serverArgs);
  let result;
  const args = { domains: ['t0.example', 't1.example'] };
  try {
    await s.request({ jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'e2e-views', version: '0' } } });
    const made = await s.request({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'bulk_whois', arguments: args, task: {} } });
    const { taskId } = made.result.task;
    result = (await s.request({ jsonrpc: '2.0', id: 3, method: 'tasks/result', params: { taskId } })).result;
    assert.equal(result._meta['io.modelcontextprotocol/related-task'].taskId, taskId);
  } finally {
    await s.close();
  }
  const v = await open('bulk_whois', args, result);
  await v.frame.waitForSelector('#rows tr');
  assert.deepEqual(await v.frame.locator('#rows td.input').allTextContents(), args.domains);
  assert.match(await v.frame.locator('#rows tr:first-child td.summary').textContent(), /^registrar: /);
  await finish(v);
});

test('screenshot: the image at its size, zoomable, the URL as text', async () => {
  // The stand-in draws a picture of 1/40 of the asked viewport.
  const args = { url: 'http://93.184.216.34/', width: 9600, height: 6400 };
  const result = await mcp.call('website_screenshot', args);
  assert.ok(!result.isError, result.content[0].text);
  const hostile = { ...args, url: `http://93.184.216.34/?q=${HOSTILE}` };
  for (const theme of themes) {
    const v = await open('website_screenshot', hostile, result, { theme });
    const { frame } = v;
    await frame.waitForFunction(() => document.getElementById('shot')?.complete && document.getElementById('shot').naturalWidth > 0);
    const size = await frame.evaluate(() => [document.getElementById('shot').naturalWidth, document.getElementById('shot').naturalHeight]);
    assert.deepEqual(size, [240, 160]);
    assert.match(await frame.locator('#meta').textContent(), /^240 × 160 px · image\/png · \d+ bytes$/);
    assert.equal(await frame.locator('#url').textContent(), hostile.url);
    assert.equal(await frame.locator('img').count(), 1, 'only the screenshot is an image');
    if (theme === 'light') {
      await frame.locator('#actual').click();
      assert.equal(await frame.evaluate(() => document.getElementById('shot').getBoundingClientRect().width), 240);
      await frame.locator('#in').click();
      assert.equal(await frame.locator('#zoom-label').textContent(), '125%');
      assert.equal(await frame.evaluate(() => document.getElementById('shot').getBoundingClientRect().width), 300);
      await frame.locator('#fit').click();
    }
    await snap(v, theme);
    await finish(v);
  }
});

test('reputation: the score as a gauge, the tests with their warnings, a hostile warning as text', async () => {
  const args = { domain_name: 'phish-malware.example', mode: 'full' };
  const result = await mcp.call('domain_reputation', args);
  const answer = JSON.parse(result.content[0].text).velloranapi_response;
  assert.ok(answer.testResults.length >= 2);
  const poisoned = envelopeEdit(result, (v) => { v.testResults[0].warnings.push(HOSTILE); });
  for (const theme of themes) {
    const v = await open('domain_reputation', args, poisoned, { theme });
    const { frame } = v;
    await frame.waitForSelector('#gauge');
    assert.equal(await frame.locator('#gauge').getAttribute('aria-valuenow'), String(answer.reputationScore));
    assert.equal(await frame.locator('#gauge .score').textContent(), String(Math.round(answer.reputationScore * 10) / 10));
    assert.equal(await frame.locator('li.test').count(), answer.testResults.length);
    const warnings = await frame.locator('li.test').first().locator('li.warning').allTextContents();
    assert.deepEqual(warnings, [...answer.testResults[0].warnings, HOSTILE]);
    assert.equal(await frame.locator('img').count(), 0);
    assert.match(await frame.locator('#grade').textContent(), answer.reputationScore >= 80 ? /Good/ : answer.reputationScore >= 50 ? /Fair/ : /Poor/);
    await snap(v, theme);
    await finish(v);
  }
});

test('dns-history: a bar per record over time, a hostile value as text', async () => {
  const args = { search_type: 'forward', record_type: 'A', domain_name: 'example.com', limit: 6 };
  const result = await mcp.call('dns_history', args);
  const answer = JSON.parse(result.content[0].text).velloranapi_response;
  assert.equal(answer.result.length, 6);
  const poisoned = envelopeEdit(result, (v) => { v.result[0].value = HOSTILE; });
  for (const theme of themes) {
    const v = await open('dns_history', args, poisoned, { theme });
    const { frame } = v;
    await frame.waitForSelector('#chart .bar');
    assert.equal(await frame.locator('#chart .bar').count(), 6);
    assert.equal(await frame.locator('#summary').textContent(),
      `6 of ${answer.total} A records (addresses this domain pointed to), newest first.`);
    const labels = await frame.locator('#chart .label').allTextContents();
    assert.ok(labels.includes(HOSTILE), labels.join(' | '));
    assert.equal(await frame.locator('img').count(), 0);
    await snap(v, theme);
    await finish(v);
  }
});

test('every view is usable at 320 px: nothing wider than the frame', async () => {
  const cases = [
    ['whois_history', { domain_name: 'example.com', preview_mode: false, limit: 5 }],
    ['bulk_dns_lookup', { domain_names: ['a.example', 'status-403.example'] }],
    ['website_screenshot', { url: 'http://93.184.216.34/', width: 9600, height: 6400 }],
    ['domain_reputation', { domain_name: 'phish-malware.example', mode: 'full' }],
    ['dns_history', { search_type: 'forward', record_type: 'A', domain_name: 'example.com', limit: 6 }],
  ];
  for (const [tool, args] of cases) {
    const result = await mcp.call(tool, args);
    const v = await open(tool, args, result, { width: 320, theme: tool === 'bulk_dns_lookup' ? 'dark' : 'light' });
    await v.frame.waitForFunction(() => !document.querySelector('#app p.muted')?.textContent.startsWith('Waiting'));
    await v.frame.waitForFunction(() => document.querySelector('#app').childElementCount > 1);
    assert.ok(await fits(v.frame), `${tool} is wider than 320 px`);
    await snap(v, '320');
    await finish(v);
  }
});
