#!/usr/bin/env node
// The table that ends CI: one row per cell of every matrix that ran since
// the last --reset (npm test, the Node.js versions, Bun and Deno, musl, the
// installs, Debian 11 and arm64), from what each kept in the cache's
// results/, then the tests of all of them in one closing line.
//   node test/matrix/summary.js [--reset]
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { results } = require('./cache.js');

// In the order CI runs them; any other matrix comes after.
const ORDER = ['npm-test', 'node-versions', 'runtimes', 'musl', 'install', 'portable'];
const COLUMNS = [
  ['matrix', (c) => c.matrix],
  ['cell', (c) => c.name],
  ['runtime or installer', (c) => `${c.runtime} ${c.version ?? '?'}`],
  ['arch', (c) => c.arch],
  ['C library', (c) => c.libc],
  ['passed', (c) => c.passed ?? '-'],
  ['failed', (c) => c.failed ?? '-'],
  ['left out', (c) => c.leftOut ?? '-'],
  ['seconds', (c) => c.seconds],
  ['result', (c) => (c.ok ? 'ok' : 'FAILED')],
];

function load() {
  if (!fs.existsSync(results)) return [];
  const runs = fs
    .readdirSync(results)
    .filter((name) => name.endsWith('.json'))
    .map((name) => JSON.parse(fs.readFileSync(path.join(results, name), 'utf8')));
  const rank = (matrix) => (ORDER.includes(matrix) ? ORDER.indexOf(matrix) : ORDER.length);
  runs.sort((a, b) => rank(a.matrix) - rank(b.matrix) || a.matrix.localeCompare(b.matrix));
  return runs.flatMap(({ matrix, cells }) => cells.map((cell) => ({ matrix, ...cell })));
}

function table(cells) {
  const rows = [
    COLUMNS.map(([heading]) => heading),
    ...cells.map((cell) => COLUMNS.map(([, value]) => String(value(cell)))),
  ];
  const widths = COLUMNS.map((_, i) => Math.max(...rows.map((row) => row[i].length)));
  const line = (row) => `| ${row.map((text, i) => text.padEnd(widths[i])).join(' | ')} |`;
  return [line(rows[0]), `|${widths.map((w) => '-'.repeat(w + 2)).join('|')}|`, ...rows.slice(1).map(line)].join('\n');
}

if (process.argv.includes('--reset')) {
  fs.rmSync(results, { recursive: true, force: true });
} else {
  const cells = load();
  if (cells.length === 0) {
    console.log('summary: no matrix has run since the last reset');
  } else {
    console.log(table(cells));
    const sum = (key) => cells.reduce((total, cell) => total + (Number(cell[key]) || 0), 0);
    const failedCells = cells.filter((cell) => !cell.ok).length;
    console.log(`\n${cells.length} cells, ${failedCells} failed`);
    console.log(`tests: ${sum('passed')} passed, ${sum('failed')} failed, ${sum('leftOut')} skipped`);
    process.exitCode = failedCells === 0 ? 0 : 1;
  }
}
