// The benchmark's peer: the smallest forwarding MCP server the official
// TypeScript SDK makes, with one `whois` tool that calls the Velloran API
// stand-in with fetch and returns its answer. Over stateless streamable HTTP:
//   node server.mjs <port> <stand-in port> <api key>
// prints "peer listening on PORT" once it serves. Over standard input and
// output (the SDK's stdio transport), until input ends:
//   node server.mjs --stdio <stand-in port> <api key>
import http from 'node:http';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import * as z from 'zod';

const [port, simPort, key] = process.argv.slice(2);
const upstream = `http://127.0.0.1:${simPort}/whoisserver/WhoisService`;

function makeServer() {
  const server = new McpServer({ name: 'bench-peer', version: '1.0.0' });
  server.registerTool(
    'whois',
    { description: 'The WHOIS record of a domain', inputSchema: { domain: z.string() } },
    async ({ domain }) => {
      const res = await fetch(upstream, {
        method: 'POST',
        headers: { host: `www.sim.localhost:${simPort}`, authorization: `Bearer ${key}`, 'content-type': 'application/json' },
        body: JSON.stringify({ domainName: domain, outputFormat: 'json' }),
      });
      const answer = await res.json();
      return { content: [{ type: 'text', text: JSON.stringify({ velloranapi_response: answer }) }] };
    },
  );
  return server;
}

if (port === '--stdio') {
  const server = makeServer();
  process.stdin.on('end', () => server.close().then(() => process.exit(0)));
  await server.connect(new StdioServerTransport());
} else {
  serveHttp();
}

function serveHttp() {
  const httpServer = http.createServer(async (req, res) => {
    if (req.method !== 'POST' || req.url !== '/mcp') {
      res.writeHead(405).end();
      return;
    }
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    const server = makeServer();
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on('close', () => {
      transport.close();
      server.close();
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, body);
  });
  httpServer.keepAliveTimeout = 120000;
  httpServer.listen(Number(port), '127.0.0.1', () => {
    console.log(`peer listening on ${httpServer.address().port}`);
  });
  process.on('SIGTERM', () => httpServer.close(() => process.exit(0)));
}
