// Shared by every view: the conversation with the host (JSON-RPC 2.0 over
// postMessage with the parent window: ui/initialize, then the tool's input and
// result as notifications), the host's theme, size reports, tool calls through
// the host, and DOM helpers that put every value in as text, never as markup.
const Host = (() => {
  const parent = window.parent;
  const pending = new Map();
  const handlers = {};
  let nextId = 1;
  let caps = {};
  let context = {};

  const post = (message) => parent.postMessage(message, '*');
  const notify = (method, params) => post({ jsonrpc: '2.0', method, params: params || {} });
  function request(method, params) {
    const id = nextId++;
    post({ jsonrpc: '2.0', id, method, params });
    return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
  }

  // applyContext(): the theme and the host's style variables. A variable that
  // would load something (url(...)) is skipped: the views load nothing.
  function applyContext(ctx) {
    if (!ctx || typeof ctx !== 'object') return;
    if (ctx.theme === 'dark' || ctx.theme === 'light') document.documentElement.dataset.theme = ctx.theme;
    const vars = ctx.styles && ctx.styles.variables;
    if (vars && typeof vars === 'object') {
      for (const [k, v] of Object.entries(vars)) {
        if (k.startsWith('--') && typeof v === 'string' && !/url\s*\(/i.test(v)) {
          document.documentElement.style.setProperty(k, v);
        }
      }
    }
  }

  window.addEventListener('message', (ev) => {
    if (ev.source !== parent) return;
    const m = ev.data;
    if (!m || typeof m !== 'object' || m.jsonrpc !== '2.0') return;
    if (m.method === undefined && m.id !== undefined) {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.error) p.reject(new Error(String((m.error && m.error.message) || 'the host refused')));
      else p.resolve(m.result);
      return;
    }
    if (typeof m.method !== 'string') return;
    if (m.id !== undefined) {
      // The host's requests: ping and teardown need nothing from a view.
      if (m.method === 'ping' || m.method === 'ui/resource-teardown') post({ jsonrpc: '2.0', id: m.id, result: {} });
      else post({ jsonrpc: '2.0', id: m.id, error: { code: -32601, message: 'Method not found' } });
      return;
    }
    if (m.method === 'ui/notifications/host-context-changed') applyContext(m.params);
    const h = handlers[m.method];
    if (h) h(m.params || {});
  });

  let lastSize = '';
  function reportSize() {
    const el = document.documentElement;
    const size = { width: Math.ceil(el.scrollWidth), height: Math.ceil(el.scrollHeight) };
    const key = size.width + 'x' + size.height;
    if (key !== lastSize) {
      lastSize = key;
      notify('ui/notifications/size-changed', size);
    }
  }

  return {
    // on(): 'tool-input', 'tool-result', 'tool-cancelled' or 'host-context-changed'.
    on(event, fn) { handlers['ui/notifications/' + event] = fn; },
    async connect(name) {
      const res = await request('ui/initialize', {
        appInfo: { name, version: '1.0.0' },
        appCapabilities: {},
        protocolVersion: '2026-01-26',
      });
      caps = (res && res.hostCapabilities) || {};
      context = (res && res.hostContext) || {};
      applyContext(context);
      notify('ui/notifications/initialized');
      if (typeof ResizeObserver === 'function') new ResizeObserver(reportSize).observe(document.body);
      reportSize();
      return context;
    },
    // toolName(): the name of the tool whose result this is, when the host says.
    toolName() {
      const t = context.toolInfo && context.toolInfo.tool;
      return t && typeof t.name === 'string' ? t.name : '';
    },
    canCallTools() { return !!caps.serverTools; },
    async callTool(name, args) { return request('tools/call', { name, arguments: args }); },
    // download(): through the host when it offers downloads (a sandboxed
    // frame may not start one itself), else as a link to a local blob.
    async download(filename, mimeType, text) {
      if (caps.downloadFile) {
        return request('ui/download-file', {
          contents: [{ type: 'resource', resource: { uri: 'file:///' + filename, mimeType, text } }],
        });
      }
      const a = document.createElement('a');
      a.href = URL.createObjectURL(new Blob([text], { type: mimeType }));
      a.download = filename;
      a.click();
      setTimeout(() => URL.revokeObjectURL(a.href), 1000);
      return {};
    },
    reportSize,
  };
})();

// el(): an element with properties and children; strings become text nodes.
function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v);
  }
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

// svg(): an SVG element with attributes (values only; text goes in by
// textContent). The namespace is read from the page's own empty <svg
// id="svgns">, which the HTML parser puts in the SVG namespace.
function svg(tag, attrs, text) {
  const node = document.createElementNS(document.getElementById('svgns').namespaceURI, tag);
  for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, String(v));
  if (text !== undefined) node.textContent = String(text);
  return node;
}

// show(): replaces the contents of #app.
function show(...nodes) {
  const app = document.getElementById('app');
  app.replaceChildren(...nodes.flat(Infinity).filter(Boolean));
  Host.reportSize();
}

// readResult(): a tool result as { value } (the object under the one
// "<branding>_response" key of its JSON text), { error } (an error result's
// text) or { pending } (a task that has not finished).
function readResult(result) {
  if (!result || typeof result !== 'object') return { error: 'No result.' };
  const content = Array.isArray(result.content) ? result.content : [];
  const texts = content.filter((c) => c && c.type === 'text' && typeof c.text === 'string').map((c) => c.text);
  if (result.isError) return { error: texts.join('\n') || 'The call failed.' };
  if (!content.length && (result.task || result.taskId)) {
    const task = result.task || result;
    return { pending: String(task.status || 'working') };
  }
  for (const t of texts) {
    let parsed;
    try { parsed = JSON.parse(t); } catch (e) { continue; }
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
      const keys = Object.keys(parsed);
      if (keys.length === 1 && keys[0].endsWith('_response')) return { value: parsed[keys[0]], content };
    }
  }
  return { error: texts.join('\n') || 'The result holds no data this view can show.', content };
}

// str(): any upstream value as display text.
function str(v) {
  if (v === null || v === undefined) return '';
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
}

// pick(): the first present member along dotted paths.
function pick(obj, ...paths) {
  for (const p of paths) {
    let v = obj;
    for (const k of p.split('.')) v = v && typeof v === 'object' ? v[k] : undefined;
    if (v !== undefined && v !== null && v !== '') return v;
  }
  return undefined;
}

function errorBox(text) { return el('div', { class: 'notice bad', role: 'alert' }, text); }
