// The soak's verdicts on memory, fed series of rows: runs without a leak
// that end with 32 MiB answers in flight must pass, runs with a planted leak
// must fail.
//
//   node --test scripts/soak-side.test.mjs
import test from 'node:test';
import assert from 'node:assert/strict';
import { judge, parseSamples } from './soak-side.mjs';

// samples.csv of `SOAK_SECONDS=40 scripts/soak` on two cores beside a build:
// no leak (26.1 MiB at rest before, 26.0 after), and 32 MiB answers in flight
// through most of its last three seconds.
const RUN_40S = parseSamples(`t,rss_floor_kb,fds,threads,phase,rss_peak_kb
0,26752,130,5,rest,26752
1.1,26276,180,58,load,26536
2.1,26536,188,58,load,29144
3.1,49000,190,58,load,84500
4.1,26576,193,58,load,124124
5.2,54644,197,58,load,92404
6.0,26576,198,58,load,57620
7.2,77496,197,58,load,113312
8.2,26576,194,58,load,69360
9.2,81108,199,58,load,138832
10.1,26576,196,58,load,54768
11.1,70536,198,58,load,135480
12.1,41452,199,58,load,154248
13.1,26576,203,58,load,141504
14.0,26576,203,58,load,71824
15.0,26576,210,58,load,118608
16.2,26576,207,58,load,102460
17.0,46816,208,58,load,97372
18.0,26576,212,58,load,148040
19.2,34872,216,58,load,122288
20.1,26588,216,58,load,82184
21.1,74112,218,58,load,115256
22.3,26588,216,58,load,103964
23.2,26876,216,58,load,79172
24.1,26612,214,58,load,134376
25.0,33060,214,58,load,104784
26.0,26616,218,58,load,107784
27.1,64528,219,58,load,83044
28.2,26628,220,58,load,100204
29.1,26628,219,58,load,79960
30.1,36264,221,58,load,113712
31.0,35560,223,58,load,136516
32.2,64528,223,58,load,110908
33.2,44560,221,58,load,108760
34.1,26740,225,58,load,75304
35.0,75500,229,58,load,125628
36.2,28008,227,58,load,122208
37.1,26640,226,58,load,83932
38.0,68392,230,58,load,129776
39.0,32008,232,58,load,75720
40.0,79472,226,58,load,115420
40.6,85700,187,58,load,85700
82.8,26640,183,5,rest,26640`);

// An hour in rows of 10 s: a floor of 26 MiB, an answer in flight in every
// seventh row, and the end an hour's run had: three rows of 80.9, 75.5 and
// 74.4 MiB.
const RUN_HOUR = (() => {
  const row = (t, rss, phase) => ({ t, rss, peak: rss, fds: 200, threads: phase === 'rest' ? 5 : 50, phase });
  const rows = [row(0, 25.0, 'rest')];
  for (let t = 10; t <= 3600; t += 10) rows.push(row(t, t % 70 === 30 ? 58 : 26, 'load'));
  rows.splice(-3, 3, row(3580, 80.9, 'load'), row(3590, 75.5, 'load'), row(3600, 74.4, 'load'));
  rows.push(row(3640, 25.4, 'rest'));
  return rows;
})();

const loadEnd = (rows) => Math.max(...rows.filter((r) => r.phase === 'load').map((r) => r.t));

// What the rows would show had the server kept `mibPerSecond` for every
// second of load: the kept memory grows under load and stays at rest.
function leak(rows, mibPerSecond) {
  const end = loadEnd(rows);
  return rows.map((r) => {
    const kept = mibPerSecond * Math.min(r.t, end);
    return { ...r, rss: r.rss + kept, peak: r.peak + kept };
  });
}

// An answer in flight at every reading of the rows from `from` to `to` s (on
// a busy machine every reading of 12 s held one).
const inFlight = (rows, from, to) =>
  rows.map((r) => (r.phase === 'load' && r.t > from && r.t <= to ? { ...r, rss: 58, peak: 90 } : r));

// The first `seconds` of load, then the rest after.
const cut = (rows, seconds) => rows.filter((r) => r.phase === 'rest' || r.t <= seconds);

// Each case names the checks that must fail, and only those.
const cases = [
  { name: '40 s, no leak, answers in flight at its end', rows: RUN_40S, warmup: 20, fails: [] },
  { name: '40 s, no leak, answers in flight through its last 12 s', rows: inFlight(RUN_40S, 28.6, 40.6), warmup: 20,
    fails: [] },
  // 20 s under load are too few to see a slow leak through the answers in
  // flight; the rest after sees all it kept.
  { name: '40 s, leaking 0.2 MiB/s', rows: leak(RUN_40S, 0.2), warmup: 20, fails: ['SOAK-MEMORY-REST'] },
  { name: '40 s, leaking 1 MiB/s', rows: leak(RUN_40S, 1), warmup: 20, fails: ['SOAK-MEMORY', 'SOAK-MEMORY-REST'] },
  { name: '40 s, answers in flight through the warm-up\'s last 4 s, leaking 1 MiB/s',
    rows: leak(inFlight(RUN_40S, 16, 20), 1), warmup: 20, fails: ['SOAK-MEMORY', 'SOAK-MEMORY-REST'] },
  { name: '25 s, leaking 0.2 MiB/s (judged at rest alone)', rows: leak(cut(RUN_40S, 25), 0.2), warmup: 20,
    fails: ['SOAK-MEMORY-REST'] },
  { name: 'an hour, no leak, answers in flight at its end', rows: RUN_HOUR, warmup: 60, fails: [] },
  { name: 'an hour, leaking 6 MiB', rows: leak(RUN_HOUR, 6 / 3600), warmup: 60,
    fails: ['SOAK-MEMORY', 'SOAK-MEMORY-REST'] },
];

for (const c of cases) {
  test(`memory: ${c.name}`, () => {
    const lines = judge(c.rows, c.warmup);
    assert.ok(lines.some((l) => l.startsWith('SOAK-MEMORY ')), lines.join('\n'));
    const failed = lines.filter((l) => l.endsWith(' FAIL')).map((l) => l.split(' ')[0]);
    assert.deepEqual(failed, c.fails, lines.join('\n'));
  });
}
