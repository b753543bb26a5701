// The official MCP clients of both protocol eras drive the real binary over
// stdio: handshake and stateless connections, server identity, instructions,
// the tool list and a tool call.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as z from 'zod';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { Client as V1Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport as V1StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import {
  BIN, BASE_INSTRUCTIONS_START, DEFAULT_ENV, DEFERRED_ENV, assertNoKey, serverEnv,
} from './helpers.mjs';

function transport(Transport, extraEnv) {
  const t = new Transport({ command: BIN, args: [], env: serverEnv(extraEnv), stderr: 'pipe' });
  let stderr = '';
  t.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  return { t, stderr: () => stderr };
}

const setups = [
  ['default', DEFAULT_ENV],
  ['deferred', DEFERRED_ENV],
];

const v2Modes = [
  ['v2 legacy', {}, 'legacy'],
  ['v2 auto', { versionNegotiation: { mode: 'auto' } }, 'modern'],
  ['v2 pinned 2026-07-28', { versionNegotiation: { mode: { pin: '2026-07-28' } } }, 'modern'],
];

// What every client must see of the tool list in each set-up.
function checkTools(setup, tools) {
  const names = tools.map((t) => t.name);
  if (setup === 'deferred') {
    assert.equal(names.at(-1), 'tool_search');
    const search = tools.at(-1);
    assert.equal(search.annotations?.title, 'Tool Search');
    assert.deepEqual(search.inputSchema.required, ['query']);
  } else {
    assert.ok(!names.includes('tool_search'), 'tool_search only exists when tools are deferred');
  }
}

for (const [label, options, era] of v2Modes) {
  for (const [setup, env] of setups) {
    test(`${label}, ${setup}`, async () => {
      const { t, stderr } = transport(StdioClientTransport, env);
      const client = new Client({ name: 'e2e', version: '0' }, options);
      await client.connect(t);
      try {
        assert.equal(client.getProtocolEra(), era);
        assert.equal(client.getNegotiatedProtocolVersion(), era === 'legacy' ? '2025-11-25' : '2026-07-28');
        assert.deepEqual(
          { name: client.getServerVersion()?.name, version: client.getServerVersion()?.version },
          { name: 'velloranapi-mcp', version: '1.16.1' },
        );
        assert.ok(client.getInstructions()?.startsWith(BASE_INSTRUCTIONS_START), client.getInstructions());

        const { tools } = await client.listTools(undefined, { cacheMode: 'refresh' });
        checkTools(setup, tools);

        // The loose schema keeps fields the typed helper drops.
        const raw = await client.request({ method: 'tools/list', params: {} }, z.looseObject({}));
        for (const tool of raw.tools) {
          if (tool.name === 'tool_search' || setup === 'default') assert.equal(tool.defer_loading, undefined);
          else assert.equal(tool.defer_loading, true);
        }

        if (setup === 'deferred') {
          const r = await client.callTool({ name: 'tool_search', arguments: { query: 'search' } });
          assert.ok(Array.isArray(r.content));
          const out = JSON.parse(r.content[0].text);
          assert.deepEqual(Object.keys(out), ['results', 'total_available_tools', 'query']);
          assert.equal(out.query, 'search');
        }
        await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), (e) => e.code === -32602);
      } finally {
        await client.close();
      }
      assertNoKey(stderr());
    });
  }
}

for (const [setup, env] of setups) {
  test(`v1, ${setup}`, async () => {
    const { t, stderr } = transport(V1StdioClientTransport, env);
    const client = new V1Client({ name: 'e2e-v1', version: '0' });
    await client.connect(t);
    try {
      assert.deepEqual(client.getServerVersion(), { name: 'velloranapi-mcp', version: '1.16.1' });
      assert.ok(client.getInstructions()?.startsWith(BASE_INSTRUCTIONS_START));
      await client.ping();
      const { tools, nextCursor } = await client.listTools();
      assert.equal(nextCursor, undefined, 'every tool on one page');
      checkTools(setup, tools);
      if (setup === 'deferred') {
        const r = await client.callTool({ name: 'tool_search', arguments: { query: 'x', max_results: 1 } });
        assert.equal(JSON.parse(r.content[0].text).query, 'x');
      }
      assert.deepEqual((await client.listPrompts()).prompts, []);
      // The resources are the views of the tools (ui_resources.test.mjs reads them).
      assert.deepEqual((await client.listResources()).resources.map((r) => r.uri), [
        'ui://velloranapi/whois-history.html', 'ui://velloranapi/dns-history.html', 'ui://velloranapi/bulk-results.html',
        'ui://velloranapi/screenshot.html', 'ui://velloranapi/reputation.html']);
    } finally {
      await client.close();
    }
    assertNoKey(stderr());
  });
}
