'use strict';
// bench/merge-results.js: a full run of some figures takes the place of
// those figures in bench/results.json and the latest full run, and of
// nothing else; a quick run is refused and changes nothing.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { root, tempDir } = require('./helpers.js');
const { merge } = require(path.join(root, 'bench', 'merge-results.js'));

const FIGURES = {
  3: { label: '3. exec latency', unit: 'µs', text: 'the old three' },
  7: { label: '7. reload blackout', unit: 'ms', text: 'seven' },
  11: { label: '11. reload latency', unit: 'ms', text: 'eleven' },
};

// A results file as bench/run.js writes one, with its table, for `rows`: [figure, variant, median].
function results(rows, { quick = false, commit = 'aaaaaaa', text = {} } = {}) {
  const figures = Object.fromEntries(
    [...new Set(rows.map(([id]) => id))].map((id) => [id, { ...FIGURES[id], text: text[id] ?? FIGURES[id].text }]),
  );
  const row = ([figure, variant, median]) => ({
    figure,
    label: FIGURES[figure].label,
    node: 'v20',
    variant,
    size: null,
    unit: 'ms',
    median,
    min: median,
    max: median,
    n: 1,
    samples: [median],
  });
  const ratio = ([figure, variant, median]) => ({
    figure,
    name: `${FIGURES[figure].label}, ${variant}`,
    node: 'v20',
    size: null,
    median,
    min: median,
    max: median,
    n: 1,
    limit: null,
    met: null,
  });
  const table = [
    'Machine: 2 cores. Full run at aaaaaaa.',
    [
      '| Figure | Unit | Node.js | Variant | argv | Median | Min | Max | n |',
      '|---|---|---|---|--:|--:|--:|--:|--:|',
      ...rows.map(
        ([id, variant, median]) =>
          `| ${FIGURES[id].label} | ms | v20 | ${variant} |  | ${median} | ${median} | ${median} | 1 |`,
      ),
    ].join('\n'),
    [
      '| Ratio (median of paired ratios) | Node.js | argv | Median | Min | Max | Target | Met |',
      '|---|---|--:|--:|--:|--:|--:|---|',
      ...rows.map(
        ([id, variant, median]) =>
          `| ${FIGURES[id].label}, ${variant} | v20 |  | ${median} | ${median} | ${median} |  | reported |`,
      ),
    ].join('\n'),
    [...Object.entries(figures).map(([id, f]) => `- ${f.label}: ${f.text}.`), '- ours: the addon.'].join('\n'),
  ].join('\n\n');
  return {
    generated: '2026-12-26T02:00:00.000Z',
    quick,
    seconds: 1,
    secondsPerFigure: {},
    nodes: [{ label: 'v20' }],
    git: { commit, sourcesModified: false },
    plan: {},
    figures,
    rows: rows.map(row),
    ratios: rows.map(ratio),
    table,
  };
}

function files(t, before) {
  const dir = tempDir(t);
  const paths = {
    results: path.join(dir, 'results.json'),
    doc: path.join(dir, 'performance.md'),
    partial: path.join(dir, 'partial.json'),
  };
  fs.writeFileSync(paths.results, JSON.stringify(before));
  fs.writeFileSync(paths.doc, `# Performance\n\nProse.\n\n## Latest full run\n\n${before.table}\n`);
  return paths;
}

test('a full run of some figures replaces theirs, in figure order, and keeps every other', (t) => {
  const before = results([
    [3, 'ours', 1],
    [7, 'old', 2],
    [11, 'old', 3],
    [11, 'gone', 4],
  ]);
  const paths = files(t, before);
  fs.writeFileSync(
    paths.partial,
    JSON.stringify(results([[11, 'new', 5]], { commit: 'bbbbbbb', text: { 11: 'eleven, anew' } })),
  );
  assert.deepStrictEqual(merge(paths.partial, paths), [11]);
  const after = JSON.parse(fs.readFileSync(paths.results, 'utf8'));
  assert.deepStrictEqual(
    after.rows.map((r) => [r.figure, r.variant]),
    [
      [3, 'ours'],
      [7, 'old'],
      [11, 'new'],
    ],
  );
  assert.deepStrictEqual(
    after.ratios.map((r) => r.name),
    ['3. exec latency, ours', '7. reload blackout, old', '11. reload latency, new'],
  );
  assert.strictEqual(after.figures[11].text, 'eleven, anew');
  assert.strictEqual(after.figures[3].text, 'the old three');
  const lines = after.table.split('\n');
  assert.match(
    lines[0],
    /^Machine: 2 cores\. Full run at aaaaaaa\. Figure 11: full run at bbbbbbb, 2026-12-26, on v20\.$/,
  );
  assert.deepStrictEqual(
    lines.filter((l) => l.includes(' | ms | v20 | ')).map((l) => l.split(' | ')[3]),
    ['ours', 'old', 'new'],
  );
  assert.deepStrictEqual(
    lines.filter((l) => l.endsWith('| reported |')).map((l) => l.split(' | ')[0]),
    ['| 3. exec latency, ours', '| 7. reload blackout, old', '| 11. reload latency, new'],
  );
  assert.deepStrictEqual(
    lines.filter((l) => l.startsWith('- ')),
    [
      '- 3. exec latency: the old three.',
      '- 7. reload blackout: seven.',
      '- 11. reload latency: eleven, anew.',
      '- ours: the addon.',
    ],
  );
  assert.strictEqual(
    fs.readFileSync(paths.doc, 'utf8'),
    `# Performance\n\nProse.\n\n## Latest full run\n\n${after.table}\n`,
  );
  // Merged once more, the note of that figure is replaced, not added to.
  merge(paths.partial, paths);
  assert.strictEqual(JSON.parse(fs.readFileSync(paths.results, 'utf8')).table.split('\n')[0], lines[0]);
});

test('a later run of some of the figures of a merged run takes them from its note', (t) => {
  const paths = files(
    t,
    results([
      [3, 'ours', 1],
      [7, 'old', 2],
      [11, 'old', 3],
    ]),
  );
  fs.writeFileSync(
    paths.partial,
    JSON.stringify(
      results(
        [
          [7, 'b', 5],
          [11, 'b', 6],
        ],
        { commit: 'bbbbbbb' },
      ),
    ),
  );
  merge(paths.partial, paths);
  fs.writeFileSync(paths.partial, JSON.stringify(results([[11, 'c', 7]], { commit: 'ccccccc' })));
  merge(paths.partial, paths);
  const after = JSON.parse(fs.readFileSync(paths.results, 'utf8'));
  assert.strictEqual(
    after.table.split('\n')[0],
    'Machine: 2 cores. Full run at aaaaaaa. Figure 7: full run at bbbbbbb, 2026-12-26, on v20. Figure 11: full run at ccccccc, 2026-12-26, on v20.',
  );
  assert.deepStrictEqual(
    after.rows.map((r) => [r.figure, r.variant]),
    [
      [3, 'ours'],
      [7, 'b'],
      [11, 'c'],
    ],
  );
});

test('a quick run is refused and changes nothing', (t) => {
  const before = results([[7, 'old', 2]]);
  const paths = files(t, before);
  const doc = fs.readFileSync(paths.doc, 'utf8');
  fs.writeFileSync(paths.partial, JSON.stringify(results([[7, 'quick', 9]], { quick: true })));
  assert.throws(() => merge(paths.partial, paths), /is a quick run; only a full run's figures are merged/);
  assert.deepStrictEqual(JSON.parse(fs.readFileSync(paths.results, 'utf8')), before);
  assert.strictEqual(fs.readFileSync(paths.doc, 'utf8'), doc);
});
