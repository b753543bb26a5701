// A result larger than a client can read must not end the session: the
// official client over stdio gets an error result that says how to ask for
// less, and the next call answers as usual.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { BIN, Sim, assertNoKey, serverEnv } from './helpers.mjs';

let sim;
before(async () => { sim = await Sim.start(); });
after(async () => { await sim?.stop(); });

test('a 20 MiB upstream answer becomes a result_too_large error and the session goes on', async () => {
  // The stand-in answers the next whois for this domain with 20 MiB of
  // text (under the 32 MiB the server takes from the upstream).
  await sim.control('POST', '/_sim/scenarios', {
    service: 'whois', match: 'huge-answer.example',
    json: { WhoisRecord: { domainName: 'huge-answer.example', padding: 'x'.repeat(20 << 20) } },
  });
  const transport = new StdioClientTransport({
    command: BIN, args: sim.serverArgs, env: serverEnv(sim.serverEnv), stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'e2e', version: '0' });
  await client.connect(transport);
  try {
    const big = await client.callTool({ name: 'whois', arguments: { domain: 'huge-answer.example' } });
    assert.equal(big.isError, true);
    assert.equal(big._meta?.errorCause, 'result_too_large');
    assert.match(big.content[0].text, /^The result of "whois" is \d+ bytes, more than the 8388608 bytes/);
    assert.match(big.content[0].text, /Ask for less/);

    const next = await client.callTool({ name: 'whois', arguments: { domain: 'example.com' } });
    assert.ok(!next.isError, JSON.stringify(next));
    assert.equal(JSON.parse(next.content[0].text).velloranapi_response.WhoisRecord.domainName, 'example.com');
  } finally {
    await client.close();
  }
  assertNoKey(stderr);
  assert.match(stderr, /result of \d+ bytes is over the limit of 8388608 bytes/);
});
