// The demo session: the official MCP client (stateless-era negotiation)
// drives velloranapi-mcp over stdio, or over streamable HTTP with "http",
// the server talking to the Velloran API stand-in. scripts/demo starts the
// stand-in and runs this with:
//   node demo.mjs <velloranapi-mcp> <stand-in port> [http]
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { createTaskSessionFromClient, resultFromTaskOutcome } from '@modelcontextprotocol/ext-tasks/client';
import { httpCoordinator, stdioCoordinator } from './tasks_host.mjs';

const [bin, port, mode = 'stdio'] = process.argv.slice(2);
if (!bin || !/^\d+$/.test(port ?? '') || !['stdio', 'http'].includes(mode)) {
  console.error('usage: node demo.mjs <velloranapi-mcp binary> <stand-in port> [http]');
  process.exit(2);
}

// Any key starting "sim-" is an account at the stand-in. A fresh one per run,
// checked against everything the server wrote.
const key = `sim-demo-${randomBytes(8).toString('hex')}`;
const host = `sim.localhost:${port}`;

const step = (title) => console.log(`\n=== ${title} ===`);
const indent = (text) => text.split('\n').map((l) => `  ${l}`).join('\n');

// resultText(): a tool result as a reader wants it: JSON texts pretty-printed.
function resultText(result) {
  const parts = [];
  for (const item of result.content ?? []) {
    if (item.type !== 'text') {
      parts.push(`[${item.type} content]`);
      continue;
    }
    try {
      parts.push(JSON.stringify(JSON.parse(item.text), null, 2));
    } catch {
      parts.push(item.text);
    }
  }
  return parts.join('\n\n');
}

function showResult(result) {
  console.log(`  isError: ${result.isError === true}`);
  if (result._meta) console.log(`  _meta: ${JSON.stringify(result._meta)}`);
  console.log(indent(resultText(result)));
}

const serverArgs = ['--api-base-url', `http://${host}`];
const serverEnv = { PATH: process.env.PATH ?? '', VELLORANAPI_API_DOMAIN: host, VELLORANAPI_TOKEN: key };
let serverLog = '';
let httpChild;
let transport;
let where;
let mcpURL;
if (mode === 'http') {
  // The server in HTTP mode on a free port; it logs the port it bound.
  httpChild = spawn(bin, ['--http', '--http-port', '0', ...serverArgs], { env: serverEnv, stdio: ['ignore', 'ignore', 'pipe'] });
  const httpPort = await new Promise((resolve, reject) => {
    httpChild.stderr.setEncoding('utf8').on('data', (d) => {
      serverLog += d;
      const m = /HTTP server listening on port (\d+)/.exec(serverLog);
      if (m) resolve(m[1]);
    });
    httpChild.once('exit', (code) => reject(new Error(`the server exited (${code}):\n${serverLog}`)));
  });
  where = `streamable HTTP at http://127.0.0.1:${httpPort}/mcp`;
  mcpURL = new URL(`http://127.0.0.1:${httpPort}/mcp`);
  transport = new StreamableHTTPClientTransport(mcpURL);
} else {
  where = 'stdio';
  transport = new StdioClientTransport({ command: bin, args: serverArgs, env: serverEnv, stderr: 'pipe' });
  transport.stderr?.setEncoding('utf8').on('data', (d) => { serverLog += d; });
}

const client = new Client({ name: 'velloran-demo', version: '1.0.0' }, { versionNegotiation: { mode: 'auto' } });

let failed = false;
try {
  step('Connect (protocol version negotiated with server/discover)');
  console.log(`  server:  velloranapi-mcp over ${where}, upstream at http://${host} (the stand-in)`);
  await client.connect(transport);
  const server = client.getServerVersion();
  console.log(`  era:     ${client.getProtocolEra()} (protocol ${client.getNegotiatedProtocolVersion()})`);
  console.log(`  server:  ${server?.name} ${server?.version}`);
  console.log(`  instructions, first line: ${(client.getInstructions() ?? '').split('\n')[0]}`);

  step('List tools');
  const { tools } = await client.listTools();
  for (const t of tools) {
    const hints = t.annotations?.readOnlyHint ? 'read-only' : 'may change data';
    console.log(`  ${t.name} (${t.annotations?.title ?? t.title ?? ''}, ${hints}): ${Object.keys(t.inputSchema.properties ?? {}).length} parameters, required: ${(t.inputSchema.required ?? []).join(', ')}`);
  }

  const args = { domain: 'example.com', remove_raw_text: true };
  step(`Call whois ${JSON.stringify(args)}`);
  showResult(await client.callTool({ name: 'whois', arguments: args }));

  const dnsArgs = { domain_name: 'example.com', query_type: 'A,MX' };
  step(`Call dns_lookup ${JSON.stringify(dnsArgs)}`);
  showResult(await client.callTool({ name: 'dns_lookup', arguments: dnsArgs }));

  // A client that takes MCP tasks gets a task at once instead of the
  // server's 20 s wait, and the Tasks requester follows it to its end.
  const bulkArgs = { domains: ['example.com', 'example.net', 'job-seconds-4.example.org'] };
  step(`Run bulk_whois ${JSON.stringify(bulkArgs)} as an MCP task (the Tasks requester)`);
  const session = createTaskSessionFromClient(client, {
    endpointId: 'velloran-demo',
    rawDispatch: mode === 'http' ? httpCoordinator(mcpURL) : stdioCoordinator(transport),
    v2RequestFraming: { protocolVersion: client.getNegotiatedProtocolVersion(), clientInfo: { name: 'velloran-demo', version: '1.0.0' }, clientCapabilities: {} },
  });
  try {
    const exec = await session.callTool('bulk_whois', bulkArgs, { task: { preference: 'require' } });
    console.log(`  task:    ${exec.handle.taskId}`);
    const { outcome } = await exec.settle({
      onEvent: (e) => { if (e.type === 'task') console.log(`  status:  ${e.task.status} (${e.task.statusMessage ?? ''})`); },
    });
    console.log(`  outcome: ${outcome.status}`);
    const rows = JSON.parse(resultFromTaskOutcome(outcome).content[0].text).velloranapi_response.results;
    for (const r of rows) console.log(`  ${r.input}: ${r.ok ? `ok, registrar ${r.data?.registrarName ?? '?'}` : r.error.code}`);
  } finally {
    await session.close();
  }

  step('Call whois with its required argument missing: {}');
  try {
    showResult(await client.callTool({ name: 'whois', arguments: {} }));
  } catch (e) {
    // A server without the argument-error answer reports a protocol error.
    console.log(`  protocol error ${e.code ?? ''}: ${e.message}`);
  }
} catch (e) {
  failed = true;
  console.error(`\ndemo failed: ${e?.stack ?? e}`);
} finally {
  await client.close().catch(() => {});
  if (httpChild && httpChild.exitCode === null) {
    // SIGTERM: the server drains and logs its shutdown.
    const exited = new Promise((resolve) => httpChild.once('exit', resolve));
    httpChild.kill('SIGTERM');
    await exited;
  }
}

step('Server log (standard error)');
console.log(indent(serverLog.trimEnd()));
if (serverLog.includes(key)) {
  console.error('\ndemo failed: the API key appeared in the server log');
  failed = true;
}
process.exitCode = failed ? 1 : 0;
