// A small MCP Apps host for the views, as a page for Chromium: the official
// AppBridge (@modelcontextprotocol/ext-apps/app-bridge) talks to a view in a
// sandboxed frame (scripts only, no same-origin), under the content policy
// the view's resource declares. The page and the bridge's modules come from
// a loopback server of the test (an import map resolves the packages to
// files under node_modules); the node side reads resources and calls tools
// with the official v2 client and hands them to the page:
//   const host = await ViewHost.start();
//   await page.goto(host.url);
//   await page.evaluate((v) => window.mountView(v), { html, csp, input, result, theme, width, tool });
import http from 'node:http';
import { once } from 'node:events';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const MODULES = path.join(path.dirname(fileURLToPath(import.meta.url)), 'node_modules');

// The bare module names the bridge's files import, and the browser build of each.
const IMPORTS = {
  '@modelcontextprotocol/ext-apps/app-bridge': '@modelcontextprotocol/ext-apps/dist/src/app-bridge.js',
  '@modelcontextprotocol/client': '@modelcontextprotocol/client/dist/index.mjs',
  '@modelcontextprotocol/client/_shims': '@modelcontextprotocol/client/dist/shimsBrowser.mjs',
  '@modelcontextprotocol/core': '@modelcontextprotocol/core/dist/index.mjs',
  '@modelcontextprotocol/core/internal': '@modelcontextprotocol/core/dist/internal.mjs',
  'zod/v4': 'zod/v4/index.js',
  '@opentelemetry/api': '@opentelemetry/api/build/esm/index.js',
  eventsource: 'eventsource/dist/index.js',
  'eventsource-parser': 'eventsource-parser/dist/index.js',
  'eventsource-parser/stream': 'eventsource-parser/dist/stream.js',
  'pkce-challenge': 'pkce-challenge/dist/index.browser.js',
  jose: 'jose/dist/webapi/index.js',
};

// Theme variables of the host (a subset of the ones the extension defines).
export const THEMES = {
  light: { '--color-background-primary': '#ffffff', '--color-background-secondary': '#f3f4f6',
    '--color-text-primary': '#111827', '--color-text-secondary': '#4b5563', '--color-border-primary': '#d1d5db',
    '--color-text-info': '#1d4ed8', '--font-sans': 'DejaVu Sans, sans-serif' },
  dark: { '--color-background-primary': '#111418', '--color-background-secondary': '#1c2128',
    '--color-text-primary': '#e6e8eb', '--color-text-secondary': '#9aa4af', '--color-border-primary': '#343b44',
    '--color-text-info': '#6cb6ff', '--font-sans': 'DejaVu Sans, sans-serif' },
};

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>view host</title>
<script type="importmap">${JSON.stringify({ imports: Object.fromEntries(Object.entries(IMPORTS).map(([k, v]) => [k, `/nm/${v}`])) })}</script>
<style>body { margin: 0; } iframe { border: 0; display: block; }</style>
</head><body>
<script type="module">
import { AppBridge, PostMessageTransport } from '@modelcontextprotocol/ext-apps/app-bridge';

// policyOf(): the frame's content policy from the resource's _meta.ui.csp,
// as a host builds it: nothing beyond the inline document unless declared.
function policyOf(csp = {}) {
  const list = (k) => (Array.isArray(csp[k]) ? csp[k] : []).join(' ');
  const res = list('resourceDomains');
  return [
    "default-src 'none'",
    \`script-src 'unsafe-inline' \${res}\`, \`style-src 'unsafe-inline' \${res}\`,
    \`img-src data: \${res}\`, \`font-src data: \${res}\`, \`media-src data: \${res}\`,
    \`connect-src \${list('connectDomains') || "'none'"}\`, \`frame-src \${list('frameDomains') || "'none'"}\`,
    \`base-uri \${list('baseUriDomains') || "'none'"}\`, "form-action 'none'",
  ].join('; ');
}

window.downloads = [];
window.mountView = async ({ html, csp, input, result, theme, variables, width, tool }) => {
  document.body.style.background = variables['--color-background-primary'];
  document.getElementById('view')?.remove();
  const frame = document.createElement('iframe');
  frame.id = 'view';
  frame.setAttribute('sandbox', 'allow-scripts');
  frame.style.width = width + 'px';
  frame.style.height = '200px';
  document.body.append(frame);
  const bridge = new AppBridge(null, { name: 'velloran-view-host', version: '1.0.0' },
    { serverTools: {}, downloadFile: {}, logging: {} },
    { hostContext: { theme, styles: { variables }, displayMode: 'inline', platform: 'web',
      containerDimensions: { width, maxHeight: 6000 }, toolInfo: { tool } } });
  bridge.oncalltool = (params) => window.hostCallTool(params);
  bridge.ondownloadfile = async (params) => { window.downloads.push(params); return {}; };
  bridge.onsizechange = ({ height }) => { if (height) frame.style.height = height + 'px'; };
  const initialized = new Promise((resolve) => { bridge.oninitialized = resolve; });
  await bridge.connect(new PostMessageTransport(frame.contentWindow, frame.contentWindow));
  const meta = '<meta http-equiv="Content-Security-Policy" content="' + policyOf(csp).replace(/"/g, '&quot;') + '">';
  frame.srcdoc = html.replace(/<head>/i, '<head>' + meta);
  await initialized;
  await bridge.sendToolInput({ arguments: input });
  await bridge.sendToolResult(result);
  window.bridge = bridge;
};
window.hostReady = true;
</script>
</body></html>`;

export class ViewHost {
  static async start() {
    const h = new ViewHost();
    h.server = http.createServer((req, res) => h.#serve(req, res));
    h.server.listen(0, '127.0.0.1');
    await once(h.server, 'listening');
    h.origin = `http://127.0.0.1:${h.server.address().port}`;
    return h;
  }

  get url() { return `${this.origin}/host.html`; }

  async #serve(req, res) {
    const url = new URL(req.url, this.origin);
    if (url.pathname === '/host.html') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(PAGE);
      return;
    }
    if (url.pathname === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    if (url.pathname.startsWith('/nm/')) {
      let file = path.normalize(path.join(MODULES, decodeURIComponent(url.pathname.slice(4))));
      // Some packages import their own files without the extension.
      if (!/\.m?js$/.test(file)) file += '.js';
      if (file.startsWith(MODULES + path.sep)) {
        try {
          const body = await readFile(file);
          res.writeHead(200, { 'content-type': 'text/javascript; charset=utf-8' }).end(body);
          return;
        } catch { /* not found below */ }
      }
    }
    res.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
  }

  close() { this.server.close(); }
}
