// The alerting rules and the Grafana dashboard of deploy/: promtool accepts the
// rules and runs their unit tests (one per alert), every alert has a test and
// a runbook paragraph in the README, and every query of the dashboard is valid
// PromQL on the data source the dashboard asks for. (That they use only metric
// names the server exports is checked against a real scrape in
// tests/e2e/deploy_metrics.test.mjs.)
//
// promtool comes from Debian's prometheus package (scripts/bootstrap). Without
// it the tests are skipped on a developer machine and fail in CI.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const RULES = path.join(ROOT, 'deploy', 'prometheus', 'velloranapi.rules.yml');
const RULES_TEST = path.join(ROOT, 'deploy', 'prometheus', 'velloranapi.rules.test.yml');
const DASHBOARD = path.join(ROOT, 'deploy', 'grafana', 'velloranapi.json');

const hasPromtool = spawnSync('promtool', ['--version'], { stdio: 'ignore' }).status === 0;
const inCI = process.env.CI === 'true';
if (!hasPromtool && inCI) {
  test('promtool is installed', () => assert.fail('promtool is missing: scripts/bootstrap installs the prometheus package'));
}
const skip = !hasPromtool && 'promtool missing (scripts/bootstrap installs the prometheus package)';

// promtool(): runs it in `cwd`; its output, or a failure that shows it.
function promtool(args, cwd) {
  const r = spawnSync('promtool', args, { cwd, encoding: 'utf8' });
  assert.equal(r.status, 0, `promtool ${args.join(' ')} failed:\n${r.stdout}${r.stderr}`);
  return r.stdout;
}

// alerts(): each `- alert:` block of the rules file, with the fields the
// runbook and the routing need (the file is ours and keeps one field a line).
function alerts() {
  const text = readFileSync(RULES, 'utf8');
  return text.split(/^\s*- alert: /m).slice(1).map((block) => ({
    name: /^(\S+)/.exec(block)[1],
    severity: /^\s+severity: (\S+)$/m.exec(block)?.[1],
    summary: /^\s+summary: "(.+)"$/m.exec(block)?.[1],
    runbook: /^\s+runbook: "(.+)"$/m.exec(block)?.[1],
  }));
}

// The anchors of the README's headings, as its renderers make them.
function readmeAnchors() {
  const readme = readFileSync(path.join(ROOT, 'README.md'), 'utf8');
  return new Set([...readme.matchAll(/^#{1,6} (.+)$/gm)].map(([, h]) =>
    h.trim().toLowerCase().replace(/[^a-z0-9 _-]/g, '').replace(/ /g, '-')));
}

test('promtool accepts the rules and every alert passes its unit test', { skip }, () => {
  assert.match(promtool(['check', 'rules', RULES]), /SUCCESS: \d+ rules found/);
  assert.match(promtool(['test', 'rules', path.basename(RULES_TEST)], path.dirname(RULES_TEST)), /SUCCESS/);
});

test('every alert has a severity, a summary, a runbook paragraph in the README and a unit test', () => {
  const all = alerts();
  assert.ok(all.length >= 8, `expected the eight alerts, found ${all.map((a) => a.name)}`);
  const anchors = readmeAnchors();
  const tests = readFileSync(RULES_TEST, 'utf8');
  for (const a of all) {
    assert.match(a.severity ?? '', /^(critical|warning)$/, `${a.name}: severity`);
    assert.ok(a.summary, `${a.name}: summary`);
    const m = /^README\.md#(.+)$/.exec(a.runbook ?? '');
    assert.ok(m, `${a.name}: runbook must point to a README anchor, got ${a.runbook}`);
    assert.ok(anchors.has(m[1]), `${a.name}: the README has no heading for #${m[1]}`);
    // A case that expects the alert to fire, and one where it must not.
    const cases = [...tests.matchAll(new RegExp(`alertname: ${a.name}\\n\\s+exp_alerts:(.*)`, 'g'))];
    assert.ok(cases.some(([, rest]) => rest.trim() === '[]'), `${a.name}: no case where it stays quiet`);
    assert.ok(cases.some(([, rest]) => rest.trim() === ''), `${a.name}: no case where it fires`);
  }
});

test('the dashboard asks for a Prometheus data source and every query is valid PromQL', { skip }, () => {
  const dash = JSON.parse(readFileSync(DASHBOARD, 'utf8'));
  const ds = dash.templating.list.find((v) => v.type === 'datasource');
  assert.equal(ds?.query, 'prometheus');
  const uid = `\${${ds.name}}`;
  const panels = dash.panels.filter((p) => p.type !== 'row');
  assert.ok(panels.length > 0);
  const rules = [];
  for (const p of panels) {
    assert.equal(p.datasource?.uid, uid, `${p.title}: data source`);
    assert.ok(p.targets?.length, `${p.title}: no query`);
    for (const t of p.targets) {
      assert.equal(t.datasource?.uid, uid, `${p.title}: data source of ${t.refId}`);
      // Grafana's variables, as Grafana fills them in.
      const expr = t.expr.replaceAll('$__rate_interval', '1m').replaceAll('$instance', '.*');
      assert.ok(!expr.includes('$'), `${p.title}: a variable the dashboard does not define in ${t.expr}`);
      rules.push({ record: `dashboard:panel_${p.id}:${t.refId}`, expr });
    }
  }
  // Each query as a recording rule: promtool parses it (JSON is YAML).
  const dir = mkdtempSync(path.join(tmpdir(), 'dashboard-'));
  try {
    const file = path.join(dir, 'dashboard.rules.json');
    writeFileSync(file, JSON.stringify({ groups: [{ name: 'dashboard', rules }] }));
    assert.match(promtool(['check', 'rules', file]), new RegExp(`SUCCESS: ${rules.length} rules found`));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
