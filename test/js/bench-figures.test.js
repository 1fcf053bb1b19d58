'use strict';
// The docs' tables of figures in short, made from and held to their records
// (bench/in-short.js, which scripts/check-figures.js runs in `npm run lint`),
// and bench/results.json kept for full runs (bench/run.js's options).
const { test } = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { root } = require('./helpers.js');
const { TABLES, mismatches, rewritten } = require(path.join(root, 'bench', 'in-short.js'));
const { parseOptions } = require(path.join(root, 'bench', 'run.js'));

// A record of figure 12 as bench/reload-latency.js writes one: [server, way, failed, p99, throughput].
function record(cases) {
  const rows = cases.flatMap(([server, way, failed, p99, perSecond]) =>
    [
      ['failed', failed],
      ['p99', p99],
      ['throughput', perSecond],
    ].map(([what, median]) => ({ figure: 12, node: 'v20', variant: `${server}, ${way}: ${what}`, median })),
  );
  // Another Node.js's rows never enter the table.
  return { rows: [...rows, { figure: 12, node: 'v24', variant: 'node:http, no reload: p99', median: 99 }] };
}
const RECORD = record([
  ['node:http', 'no reload', 0, 2.93, 40520.4],
  ['node:http', 'parking', 0, 250.2, 17398],
  ['node:http', 'overlap', 0, 95.21, 52187],
  ['express 5.3.0', 'no reload', 0, 9.81, 13598],
  ['express 5.3.0', 'parking', 1, 1443, 6093],
  ['express 5.3.0', 'overlap', 0, 193, 16796],
]);
const TABLE = [
  '| server | no reload | parking | overlap |',
  '|---|--:|--:|--:|',
  '| node:http | 0 / 2.93 ms / 40,520 | 0 / 250 ms / 17,398 | 0 / 95.2 ms / 52,187 |',
  '| Express 5.3.0 | 0 / 9.81 ms / 13,598 | 1 / 1.44 s / 6,093 | 0 / 193 ms / 16,796 |',
].join('\n');
const doc = (table, name = 'figure 12') =>
  `# Doc\n\nProse.\n\n<!-- from bench/results.json: ${name} -->\n${table}\n<!-- end: ${name} -->\n\nMore prose.\n`;

test('a table as its record makes it passes, and each figure that differs is one line naming it', () => {
  assert.deepStrictEqual(mismatches('d.md', doc(TABLE), RECORD), []);
  const stale = TABLE.replace('0 / 95.2 ms / 52,187', '0 / 96 ms / 52,187').replace('1 / 1.44 s', '0 / 1.44 s');
  assert.deepStrictEqual(mismatches('d.md', doc(stale), RECORD), [
    'd.md: figure 12, node:http, overlap: 0 / 96 ms / 52,187; the record says 0 / 95.2 ms / 52,187',
    'd.md: figure 12, Express 5.3.0, parking: 0 / 1.44 s / 6,093; the record says 1 / 1.44 s / 6,093',
  ]);
  const extra = `${TABLE}\n| Fastify 5.12.10 | 0 / 2.79 ms / 46,770 | 0 / 317 ms / 15,909 | 0 / 126 ms / 36,726 |`;
  assert.deepStrictEqual(mismatches('d.md', doc(extra), RECORD).length, 3);
  assert.match(
    mismatches('d.md', doc(extra), RECORD)[0],
    /^d\.md: figure 12, Fastify 5\.12\.10, no reload: not in the record$/,
  );
  const dropped = TABLE.split('\n').slice(0, 3).join('\n');
  assert.deepStrictEqual(
    mismatches('d.md', doc(dropped), RECORD)[0],
    'd.md: figure 12, Express 5.3.0, no reload: missing; the record says 0 / 9.81 ms / 13,598',
  );
});

test('a table the record cannot make, or of no known name, is a line too', () => {
  const partial = { rows: RECORD.rows.filter((row) => row.variant !== 'express 5.3.0, overlap: p99') };
  assert.deepStrictEqual(mismatches('d.md', doc(TABLE), partial), [
    'd.md: figure 12: figure 12 has no row "express 5.3.0, overlap: p99" in the record',
  ]);
  assert.deepStrictEqual(mismatches('d.md', doc(TABLE, 'figure 99'), RECORD), [
    'd.md: figure 99: no such table "figure 99"',
  ]);
});

test('writing the tables anew changes them and nothing else in the doc', () => {
  const stale = doc(TABLE.replace('2.93 ms', '3 ms'));
  assert.strictEqual(rewritten(stale, RECORD), doc(TABLE));
  assert.strictEqual(rewritten(doc(TABLE), RECORD), doc(TABLE));
});

test('bench/results.json is written by a full run of every figure only', () => {
  const results = path.join(root, 'bench', 'results.json');
  assert.strictEqual(parseOptions([]).out, results);
  assert.strictEqual(parseOptions(['--quick']).out, path.join(root, 'bench', '.build', 'quick.json'));
  assert.strictEqual(parseOptions(['--only=11,12']).out, path.join(root, 'bench', '.build', 'some.json'));
  assert.strictEqual(parseOptions(['--quick', '--out=/tmp/q.json']).out, '/tmp/q.json');
  for (const argv of [['--quick'], ['--only=11'], ['--addon=x.node']]) {
    assert.match(
      parseOptions([...argv, `--out=${results}`]).error,
      /^bench\/results\.json holds full runs of every figure; /,
      argv.join(' '),
    );
  }
});

test('two runs side by side: each row of either, with after / before', () => {
  const { sideBySide } = require(path.join(root, 'bench', 'side-by-side.js'));
  const row = (variant, median, n = 1) => ({
    figure: 11,
    label: '11. reload latency',
    node: 'v20',
    variant,
    size: null,
    unit: 'ms',
    median,
    min: median / 2,
    max: median * 2,
    n,
  });
  const run = (commit, rows) => ({ generated: '2027-01-02T04:00:00.000Z', git: { commit }, rows });
  const lines = sideBySide(
    run('aaaaaaa', [row('a', 10, 5), row('gone', 1), row('none', 0)]),
    run('bbbbbbb', [row('a', 12, 5), row('new', 2), row('none', 0)]),
  ).split('\n');
  assert.strictEqual(lines[0], 'Before: aaaaaaa, 2027-01-02 04:00 UTC. After: bbbbbbb, 2027-01-02 04:00 UTC.');
  assert.deepStrictEqual(lines.slice(4), [
    '| 11. reload latency | a | ms | 10.0 (5.00 to 20.0) | 12.0 (6.00 to 24.0) | 1.20 |',
    '| 11. reload latency | gone | ms | 1.00 | - |  |',
    '| 11. reload latency | none | ms | 0 | 0 | = |',
    '| 11. reload latency | new | ms | - | 2.00 |  |',
  ]);
});

test("figure 15's trials: the window is the D from which none died, and every D survives its rows", () => {
  const { windowOf, lastDelay, runsOf, runVariant, runOfVariant } = require(
    path.join(root, 'bench', 'figures', 'sighup-window-steps.js'),
  );
  // deaths at D = 0, 10, 20, ...; six trials each.
  const steps = (deaths) => deaths.map((d, i) => ({ delayMs: i * 10, trials: 6, deaths: d }));
  const plan = { marginMs: 50, leastMs: 200 };
  for (const [deaths, window, last] of [
    [[], 0, 200],
    [[0, 0, 0], 0, 200],
    [[6, 6, 6, 6, 0, 0], 40, 200],
    // A late death sets the window past the survivals before it.
    [[6, 6, 2, 0, 0, 1, 0], 60, 200],
    [[...Array(20).fill(6), 0], 200, 250],
    // However late the deaths, a sweep stops.
    [[...Array(45).fill(6)], 450, 400],
  ]) {
    assert.strictEqual(windowOf(steps(deaths)), window, `deaths ${deaths}`);
    assert.strictEqual(lastDelay(steps(deaths), plan), last, `deaths ${deaths}`);
  }
  assert.strictEqual(lastDelay(steps([6, 6, 6]), { marginMs: 20, leastMs: 0 }), 50);

  // Unsorted, with a D that has fewer trials: runs of equal outcome only.
  const runs = runsOf([
    { delayMs: 20, trials: 6, deaths: 6 },
    { delayMs: 0, trials: 6, deaths: 6 },
    { delayMs: 10, trials: 6, deaths: 6 },
    { delayMs: 30, trials: 6, deaths: 1 },
    { delayMs: 40, trials: 6, deaths: 0 },
    { delayMs: 50, trials: 7, deaths: 0 },
    { delayMs: 60, trials: 7, deaths: 0 },
  ]);
  assert.deepStrictEqual(runs, [
    { fromMs: 0, toMs: 20, trials: 6, deaths: 6 },
    { fromMs: 30, toMs: 30, trials: 6, deaths: 1 },
    { fromMs: 40, toMs: 40, trials: 6, deaths: 0 },
    { fromMs: 50, toMs: 60, trials: 7, deaths: 0 },
  ]);
  assert.deepStrictEqual(runs.map(runVariant), [
    'HUP 0 to 20 ms after the exec, 6 trials each',
    'HUP 30 ms after the exec, 6 trials',
    'HUP 40 ms after the exec, 6 trials',
    'HUP 50 to 60 ms after the exec, 7 trials each',
  ]);
  for (const run of [...runs, { fromMs: 0, toMs: 0, trials: 1, deaths: 1 }]) {
    const { deaths, ...rest } = run;
    assert.deepStrictEqual(runOfVariant(runVariant(run)), rest);
  }
  assert.strictEqual(runOfVariant('window'), null);
});

test("figure 15's table: each runtime's window, where a SIGHUP killed it, and what the window is made of", () => {
  const { runVariant } = require(path.join(root, 'bench', 'figures', 'sighup-window-steps.js'));
  const row = (node, variant, median, min = median, max = median) => ({ figure: 15, node, variant, median, min, max });
  const runtime = (node, runs, window) => [
    ...runs.map((run) => row(node, runVariant(run), run.deaths)),
    row(node, 'window', window),
    row(node, 'handler in place', 45, 41, 62),
    row(node, "handler at the script's first line", 25.3, 24, 31),
    row(node, "the module's require", 14.2, 13.1, 19.8),
  ];
  const record = {
    rows: [
      ...runtime(
        'Node.js 20.20.2',
        [
          { fromMs: 0, toMs: 30, trials: 6, deaths: 6 },
          { fromMs: 40, toMs: 40, trials: 6, deaths: 2 },
          { fromMs: 50, toMs: 200, trials: 6, deaths: 0 },
        ],
        50,
      ),
      ...runtime('Bun 1.5.0', [{ fromMs: 0, toMs: 200, trials: 6, deaths: 0 }], 0),
      { figure: 14, node: 'v24.24.0', variant: 'window', median: 1 },
    ],
  };
  assert.strictEqual(
    TABLES['figure 15'](record),
    [
      "| Runtime | window | a SIGHUP killed it | handler in place | at the script's first line | the module's require |",
      '|---|--:|--:|--:|--:|--:|',
      '| Node.js 20.20.2 | 50 ms | 0 to 30 ms: 6 of 6; 40 ms: 2 of 6 | 45.0 ms (41.0 to 62.0) | 25.3 ms (24.0 to 31.0) | 14.2 ms (13.1 to 19.8) |',
      '| Bun 1.5.0 | 0 ms | never | 45.0 ms (41.0 to 62.0) | 25.3 ms (24.0 to 31.0) | 14.2 ms (13.1 to 19.8) |',
    ].join('\n'),
  );
  assert.throws(
    () => TABLES['figure 15']({ rows: record.rows.filter((r) => r.variant !== 'window') }),
    /^Error: figure 15 has no row "window" for Node.js 20.20.2 in the record$/,
  );
});
