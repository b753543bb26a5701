// The views of MCP Apps as the official v2 client sees them, in both protocol
// eras, over stdio and over hosted HTTP: the extension under
// capabilities.extensions, the five ui:// resources in resources/list and
// resources/read (MIME type, a content policy that allows no outside origin,
// at most 150 KiB, no outside URL and no markup-writing DOM call in the
// file), _meta.ui.resourceUri on the tools that have a view, the unknown URI
// refused as before, and the server card listing the resources.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { RESOURCE_MIME_TYPE, RESOURCE_URI_META_KEY } from '@modelcontextprotocol/ext-apps/app-bridge';
import { EXTENSION_ID } from '@modelcontextprotocol/ext-apps/server';
import { BIN, KEY, Sim, assertNoKey } from './helpers.mjs';
import { HttpServer } from './http_server.mjs';

export const VIEWS = {
  'ui://velloranapi/whois-history.html': ['whois_history'],
  'ui://velloranapi/dns-history.html': ['dns_history'],
  'ui://velloranapi/bulk-results.html': ['bulk_whois', 'bulk_dns_lookup', 'bulk_subdomain_lookup', 'bulk_ip_geolocation',
    'bulk_email_verification', 'bulk_vpn_proxy_detection', 'bulk_job_status', 'bulk_job_results'],
  'ui://velloranapi/screenshot.html': ['website_screenshot'],
  'ui://velloranapi/reputation.html': ['domain_reputation'],
};
const NO_ORIGIN = { connectDomains: [], resourceDomains: [], frameDomains: [], baseUriDomains: [] };

let sim;
let http;
before(async () => {
  sim = await Sim.start();
  http = await HttpServer.start({ args: ['--hosted', ...sim.serverArgs], env: sim.serverEnv });
});
after(async () => {
  await http?.stop(KEY);
  await sim?.stop();
});

// checkView(): what every view file must (not) hold.
export function checkView(uri, html) {
  assert.ok(Buffer.byteLength(html, 'utf8') <= 150 * 1024, `${uri} is ${Buffer.byteLength(html)} bytes`);
  assert.match(html, /^<!doctype html>/i, uri);
  assert.doesNotMatch(html, /https?:\/\//i, `${uri} names an outside URL`);
  // No attribute, property or CSS that loads anything from elsewhere (a
  // scheme other than data:, or //).
  const elsewhere = String.raw`["']?\s*(?:(?!data:)[a-z][a-z0-9+.-]*:|\/\/)`;
  assert.doesNotMatch(html, new RegExp(String.raw`\b(?:src|href|action|srcset|poster|data)\s*=\s*` + elsewhere, 'i'), uri);
  assert.doesNotMatch(html, new RegExp(String.raw`@import|url\(\s*` + elsewhere, 'i'), uri);
  assert.doesNotMatch(html, /<(?:link|iframe|object|embed|base)\b/i, uri);
  assert.doesNotMatch(html, /<script[^>]*\bsrc\b/i, uri);
  // Values go into the page as text only.
  assert.doesNotMatch(html, /innerHTML|outerHTML|insertAdjacentHTML|document\.write|\beval\(|new Function/, uri);
}

const connections = [
  ['stdio, handshake era', 'legacy', () => new StdioClientTransport({
    command: BIN, args: sim.serverArgs, env: { PATH: process.env.PATH, ...sim.serverEnv, VELLORANAPI_TOKEN: KEY }, stderr: 'pipe',
  })],
  ['stdio, stateless era', 'modern', () => new StdioClientTransport({
    command: BIN, args: sim.serverArgs, env: { PATH: process.env.PATH, ...sim.serverEnv, VELLORANAPI_TOKEN: KEY }, stderr: 'pipe',
  })],
  ['HTTP, handshake era', 'legacy', () => new StreamableHTTPClientTransport(http.mcpURL,
    { requestInit: { headers: { authorization: `Bearer ${KEY}` } } })],
  ['HTTP, stateless era', 'modern', () => new StreamableHTTPClientTransport(http.mcpURL,
    { requestInit: { headers: { authorization: `Bearer ${KEY}` } } })],
];

for (const [label, era, transport] of connections) {
  test(`the views over ${label}`, async () => {
    const t = transport();
    let stderr = '';
    t.stderr?.setEncoding('utf8').on('data', (d) => { stderr += d; });
    const client = new Client({ name: 'e2e-ui', version: '0' },
      era === 'modern' ? { versionNegotiation: { mode: { pin: '2026-07-28' } } } : {});
    await client.connect(t);
    try {
      assert.equal(client.getProtocolEra(), era);
      assert.deepEqual(client.getServerCapabilities().extensions?.[EXTENSION_ID], { mimeTypes: [RESOURCE_MIME_TYPE] });

      const { resources } = await client.listResources();
      assert.deepEqual(resources.map((r) => r.uri), Object.keys(VIEWS));
      for (const r of resources) {
        assert.equal(r.mimeType, RESOURCE_MIME_TYPE);
        assert.deepEqual(r._meta?.ui?.csp, NO_ORIGIN, r.uri);
        const read = await client.readResource({ uri: r.uri });
        assert.equal(read.contents.length, 1);
        const [c] = read.contents;
        assert.equal(c.uri, r.uri);
        assert.equal(c.mimeType, RESOURCE_MIME_TYPE);
        assert.deepEqual(c._meta?.ui?.csp, NO_ORIGIN, r.uri);
        checkView(r.uri, c.text);
      }

      const { tools } = await client.listTools();
      const byTool = new Map(Object.entries(VIEWS).flatMap(([uri, names]) => names.map((n) => [n, uri])));
      for (const tool of tools) {
        assert.equal(tool._meta?.ui?.resourceUri, byTool.get(tool.name), tool.name);
        assert.equal(tool._meta?.[RESOURCE_URI_META_KEY], byTool.get(tool.name), tool.name);
      }
      assert.equal(tools.filter((t) => byTool.has(t.name)).length, byTool.size);

      await assert.rejects(client.readResource({ uri: 'ui://velloranapi/nope.html' }),
        (e) => e.code === -32602 && e.data?.uri === 'ui://velloranapi/nope.html');
    } finally {
      await client.close();
    }
    assertNoKey(stderr);
  });
}

test('the server card lists the views', async () => {
  const card = await (await fetch(`${http.url}/.well-known/mcp/server-card.json`)).json();
  assert.deepEqual(card.resources.map((r) => [r.uri, r.mimeType]), Object.keys(VIEWS).map((u) => [u, RESOURCE_MIME_TYPE]));
  assert.ok(card.resources.every((r) => r.text === undefined), 'the card lists the views, not their text');
  assert.deepEqual(card.capabilities.extensions[EXTENSION_ID], { mimeTypes: [RESOURCE_MIME_TYPE] });
});

test('a server with every viewed tool off serves no view and announces no extension', async () => {
  const off = Object.values(VIEWS).flat().join(',');
  const client = new Client({ name: 'e2e-ui', version: '0' });
  const t = new StdioClientTransport({
    command: BIN, args: sim.serverArgs, stderr: 'pipe',
    env: { PATH: process.env.PATH, ...sim.serverEnv, VELLORANAPI_TOKEN: KEY, VELLORANAPI_DISABLED_TOOLS: off },
  });
  let stderr = '';
  t.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  await client.connect(t);
  try {
    assert.equal(client.getServerCapabilities().extensions, undefined);
    assert.deepEqual((await client.listResources()).resources, []);
  } finally {
    await client.close();
  }
  assertNoKey(stderr);
});
