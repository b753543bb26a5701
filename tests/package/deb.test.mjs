// The Debian package as an operator gets it: packed by the build's `deb`
// target (what `make deb` runs), unpacked into a throwaway root with dpkg -x,
// its program run from there against the stand-in, its unit file checked by
// systemd-analyze and the whole package by lintian.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';
import { tmpdir } from 'node:os';
import path from 'node:path';

const { VELLORAN_BUILD_DIR: BUILD, VELLORAN_VERSION: VERSION, VELLORAN_CMAKE: CMAKE } = process.env;
if (!BUILD || !VERSION || !CMAKE) throw new Error('VELLORAN_BUILD_DIR, VELLORAN_VERSION and VELLORAN_CMAKE must be set');

const DEB = path.join(BUILD, `velloranapi-mcp_${VERSION}_amd64.deb`);
const UNIT = 'lib/systemd/system/velloranapi-mcp@.service';

// Every file the package holds: the server and what an operator needs to run
// it, nothing else (no stand-in, tests or benchmarks).
const FILES = [
  UNIT,
  'usr/bin/velloranapi-mcp',
  'usr/share/doc/velloranapi-mcp/README.md',
  'usr/share/doc/velloranapi-mcp/changelog.gz',
  'usr/share/doc/velloranapi-mcp/copyright',
  'usr/share/doc/velloranapi-mcp/examples/env.example',
  'usr/share/man/man1/velloranapi-mcp.1.gz',
];

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.error) throw r.error;
  return r;
}

// A stale package from an earlier build must not pass for this one.
rmSync(DEB, { force: true });
const packed = run(CMAKE, ['--build', BUILD, '--target', 'deb']);
assert.equal(packed.status, 0, `the deb target failed:\n${packed.stdout}${packed.stderr}`);

const root = mkdtempSync(path.join(tmpdir(), 'velloran-deb-'));
after(() => rmSync(root, { recursive: true, force: true }));
execFileSync('dpkg', ['-x', DEB, root]);

// The end-to-end helpers drive the unpacked program.
process.env.VELLORAN_MCP_BINARY = path.join(root, 'usr/bin/velloranapi-mcp');
const { RawSession, Sim } = await import('../e2e/helpers.mjs');

test('the package holds the server, its unit, docs and man page, and depends on the libraries it links', () => {
  // dpkg-deb -c: one `ls -l` style line per entry; everything but directories counts.
  const files = execFileSync('dpkg-deb', ['--contents', DEB], { encoding: 'utf8' })
    .split('\n').filter((l) => l && !l.startsWith('d')).map((l) => l.split(/\s+/).at(-1).replace(/^\.\//, '')).sort();
  assert.deepEqual(files, FILES);

  const field = (name) => execFileSync('dpkg-deb', ['--field', DEB, name], { encoding: 'utf8' }).trim();
  assert.equal(field('Package'), 'velloranapi-mcp');
  assert.equal(field('Version'), VERSION);
  assert.equal(field('Architecture'), 'amd64');
  // dpkg-shlibdeps names the library packages; a hand-written list would drift.
  const depends = field('Depends');
  for (const lib of ['libc6', 'libcurl4', 'libssl3', 'libre2-9', 'libhiredis0.14', 'libidn2-0', 'libstdc++6']) {
    assert.match(depends, new RegExp(`(^|, )${lib.replace(/[.+]/g, '\\$&')}( \\(|,|$)`), `Depends lacks ${lib}: ${depends}`);
  }

  const man = gunzipSync(readFileSync(path.join(root, 'usr/share/man/man1/velloranapi-mcp.1.gz'))).toString();
  assert.match(man, /^\.TH VELLORANAPI-MCP "1"/m);
  assert.match(man, new RegExp(`velloranapi-mcp version ${VERSION.replaceAll('.', '\\.')}`));
  assert.match(man, /\\fB\\-\\-http\\-port\\fR/, 'the man page carries the --help text');
  const changelog = gunzipSync(readFileSync(path.join(root, 'usr/share/doc/velloranapi-mcp/changelog.gz'))).toString();
  assert.match(changelog, new RegExp(`^velloranapi-mcp \\(${VERSION.replaceAll('.', '\\.')}\\) `));
});

test('the unpacked program reports the package version and answers a whois call on stdio', async () => {
  const version = run(process.env.VELLORAN_MCP_BINARY, ['--version']);
  assert.equal(version.status, 0, version.stderr);
  assert.equal(version.stdout, `velloranapi-mcp version ${VERSION}\n`);

  const sim = await Sim.start();
  const s = new RawSession(sim.serverEnv, sim.serverArgs);
  try {
    const init = await s.request({
      jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'deb', version: '1' } },
    });
    assert.equal(init.result.serverInfo.version, VERSION);
    s.send(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }));
    const call = await s.request({
      jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'whois', arguments: { domain: 'example.com' } },
    });
    assert.equal(call.result.isError, undefined, JSON.stringify(call));
    assert.match(call.result.content[0].text, /example\.com/i);
    // close() also checks that the API key appeared neither on stdout nor on stderr.
    assert.deepEqual(await s.close(), { code: 0, signal: null });
  } finally {
    if (s.child.exitCode === null) s.child.kill('SIGKILL');
    await sim.stop();
  }
});

test('the packaged unit starts the packaged program and passes systemd-analyze verify', (t) => {
  const unit = readFileSync(path.join(root, UNIT), 'utf8');
  const exec = /^ExecStart=(\S+)/m.exec(unit);
  assert.equal(exec?.[1], '/usr/bin/velloranapi-mcp');
  assert.ok(existsSync(path.join(root, exec[1])), 'ExecStart names a file the package holds');

  // verify loads an instance of the template from the unpacked root, so
  // ExecStart= must name a program there; the units it orders itself against
  // (sysinit.target ...) are the host's, copied beside it.
  const hostUnits = '/lib/systemd/system';
  if (!existsSync(hostUnits) || run('sh', ['-c', 'command -v systemd-analyze']).status !== 0) {
    t.skip('systemd-analyze or the system units are missing here (scripts/bootstrap installs systemd): the unit was checked by the lines above only');
    return;
  }
  execFileSync('mkdir', ['-p', path.join(root, 'usr/lib/systemd')]);
  execFileSync('cp', ['-a', hostUnits, path.join(root, 'usr/lib/systemd/')]);
  const verify = run('systemd-analyze', ['verify', `--root=${root}`, 'velloranapi-mcp@3001.service']);
  const said = `${verify.stdout}${verify.stderr}`.trim();
  if (verify.status !== 0 && /Failed to (initialize|allocate|set up) manager/.test(said)) {
    t.skip(`systemd-analyze cannot run in this container: the unit was checked by the lines above only:\n${said}`);
    return;
  }
  // Unknown keys and bad values are only warnings (exit 0): any output fails.
  assert.equal(verify.status, 0, `systemd-analyze verify:\n${said}`);
  assert.equal(said, '', `systemd-analyze verify found something:\n${said}`);
});

test('lintian finds no error in the package', (t) => {
  const r = run('lintian', ['--fail-on', 'error', '--tag-display-limit', '0', DEB]);
  const said = `${r.stdout}${r.stderr}`.trim();
  if (said) t.diagnostic(`lintian:\n${said}`);
  assert.equal(r.status, 0, `lintian:\n${said}`);
  assert.doesNotMatch(said, /^E: /m);
});
