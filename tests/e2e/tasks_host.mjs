// The host's side of the stateless era's tasks: the Tasks requester
// (@modelcontextprotocol/ext-tasks) sends tools/call and tasks/* requests of
// that era on a raw path of the host's own, because the SDK client's codecs
// refuse their answers. These are that path over stdio and over HTTP:
//   const session = createTaskSessionFromClient(client, {
//     endpointId, rawDispatch: stdioCoordinator(transport), v2RequestFraming });

const answer = (msg) => ('error' in msg ? { kind: 'error', error: msg.error } : { kind: 'result', result: msg.result });

// stdioCoordinator(): the host's raw request path beside the v2 client on one
// stdio pipe: requests with their own ids go out on the client's transport,
// and their answers are taken out before the client sees them.
export function stdioCoordinator(transport) {
  const pending = new Map();
  let n = 0;
  const inner = transport.onmessage;
  transport.onmessage = (msg, extra) => {
    const waiter = typeof msg.id === 'string' ? pending.get(msg.id) : undefined;
    if (!waiter) return inner?.(msg, extra);
    pending.delete(msg.id);
    waiter(answer(msg));
  };
  return (request, options = {}) => new Promise((resolve, reject) => {
    const id = `host-${++n}`;
    pending.set(id, resolve);
    options.signal?.addEventListener('abort', () => { pending.delete(id); reject(options.signal.reason); }, { once: true });
    transport.send({ jsonrpc: '2.0', id, ...request }).catch(reject);
  });
}

// httpCoordinator(): the same over streamable HTTP, one POST per request,
// with `key` (when given) as the bearer.
export function httpCoordinator(url, key) {
  let n = 0;
  return async (request, options = {}) => {
    const body = { jsonrpc: '2.0', id: `host-${++n}`, ...request };
    const headers = {
      'content-type': 'application/json',
      accept: 'application/json, text/event-stream',
      'mcp-protocol-version': '2026-07-28',
      'mcp-method': request.method,
    };
    if (key) headers.authorization = `Bearer ${key}`;
    if (request.method === 'tools/call') headers['mcp-name'] = request.params.name;
    const res = await fetch(url, { method: 'POST', headers, body: JSON.stringify(body), signal: options.signal });
    const text = await res.text();
    const json = res.headers.get('content-type')?.startsWith('text/event-stream')
      ? JSON.parse(text.split('\n').filter((l) => l.startsWith('data:')).at(-1).slice(5))
      : JSON.parse(text);
    return answer(json);
  };
}
