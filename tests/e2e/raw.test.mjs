// Hand-written lines for what the typed clients hide: errors without ids,
// batches, the stateless era's wire fields, and how the process ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DEFERRED_ENV, ENVELOPE, RawSession } from './helpers.mjs';

test('bad input is answered and serving goes on', async () => {
  const s = new RawSession();
  assert.deepEqual(await s.request('{"jsonrpc":"2.0","id":1,'), {
    jsonrpc: '2.0', error: { code: -32700, message: 'Parse error: incomplete JSON' },
  });
  const batch = await s.request('[{"jsonrpc":"2.0","id":2,"method":"ping"}]');
  assert.equal(batch.error.code, -32600);
  assert.ok(!('id' in batch), 'no id on stdio when none was readable');
  assert.deepEqual(await s.request({ jsonrpc: '2.0', id: 3, method: 'nope/nothing' }), {
    jsonrpc: '2.0', id: 3, error: { code: -32601, message: 'Method not found: nope/nothing' },
  });
  assert.equal((await s.request({ jsonrpc: '2.0', id: 4 })).error.code, -32600);
  assert.equal((await s.request({ jsonrpc: '2.0', id: 5, method: 'tools/call', params: { name: 'nope' } })).error.code,
    -32602);
  s.send('{"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"}');
  assert.equal(await s.nextLine(), '{"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{}}');
  s.send('   ');
  assert.deepEqual(await s.request('{"jsonrpc":"2.0","id":"p","method":"ping"}\r'), { jsonrpc: '2.0', id: 'p', result: {} });
  assert.deepEqual(await s.close(), { code: 0, signal: null });
});

test('stateless era on the wire', async () => {
  const s = new RawSession(DEFERRED_ENV);
  const unsupported = await s.request({
    jsonrpc: '2.0', id: 1, method: 'tools/list',
    params: { _meta: { ...ENVELOPE, 'io.modelcontextprotocol/protocolVersion': '2099-01-01' } },
  });
  assert.deepEqual(unsupported.error, {
    code: -32022, message: 'Unsupported protocol version', data: { requested: '2099-01-01', supported: ['2026-07-28'] },
  });

  const list = await s.request({ jsonrpc: '2.0', id: 2, method: 'tools/list', params: { _meta: ENVELOPE } });
  assert.equal(list.result.resultType, 'complete');
  assert.equal(list.result.ttlMs, 0);
  assert.equal(list.result.cacheScope, 'public');
  assert.deepEqual(list.result._meta['io.modelcontextprotocol/serverInfo'], { name: 'velloranapi-mcp', version: '1.16.1' });
  const search = list.result.tools.find((t) => t.name === 'tool_search');
  assert.ok(search);
  assert.ok(!('defer_loading' in search), 'defer_loading is left out when false');

  const call = await s.request({
    jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'tool_search', arguments: { query: 'q' }, _meta: ENVELOPE },
  });
  assert.equal(call.result.resultType, 'complete');
  assert.ok(call.result._meta['io.modelcontextprotocol/serverInfo']);

  const discover = await s.request({ jsonrpc: '2.0', id: 'd', method: 'server/discover', params: { _meta: ENVELOPE } });
  assert.deepEqual(discover.result.supportedVersions, ['2026-07-28']);
  assert.equal(discover.result.resultType, 'complete');
  assert.equal(typeof discover.result.ttlMs, 'number');

  const ping = await s.request({ jsonrpc: '2.0', id: 4, method: 'ping', params: { _meta: ENVELOPE } });
  assert.equal(ping.error.code, -32601, 'ping does not exist in the stateless era');

  const legacy = await s.request({ jsonrpc: '2.0', id: 5, method: 'tools/list' });
  assert.ok(!('resultType' in legacy.result), 'handshake-era results carry no stateless fields');
  assert.deepEqual(await s.close(), { code: 0, signal: null });
});

test('SIGTERM ends serving cleanly', async () => {
  const s = new RawSession();
  assert.deepEqual(await s.request({ jsonrpc: '2.0', id: 1, method: 'ping' }), { jsonrpc: '2.0', id: 1, result: {} });
  s.child.kill('SIGTERM');
  assert.deepEqual(await s.exited, { code: 0, signal: null });
  await s.close();
});
