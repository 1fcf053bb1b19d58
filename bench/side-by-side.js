#!/usr/bin/env node
// node bench/side-by-side.js BEFORE AFTER [--only=11,12]   (two results files)
//
// Two runs' figures side by side, as a Markdown table: each row's median and
// range in both, and after / before. For a change that should move no figure
// (a refactor): the ratios, against the ranges, say whether anything moved
// beyond noise. Rows of one run only are listed with a dash.
'use strict';
const fs = require('node:fs');

const digits = (v) =>
  v === 0 ? '0' : Math.abs(v) >= 100 ? v.toFixed(0) : Math.abs(v) >= 10 ? v.toFixed(1) : v.toFixed(2);
const shown = (row) =>
  row ? `${digits(row.median)}${row.n > 1 ? ` (${digits(row.min)} to ${digits(row.max)})` : ''}` : '-';
const key = (row) => `${row.figure}|${row.node}|${row.variant}|${row.size}`;

function sideBySide(before, after, only = null) {
  const wanted = (row) => only === null || only.has(row.figure);
  const a = new Map(before.rows.filter(wanted).map((row) => [key(row), row]));
  const b = new Map(after.rows.filter(wanted).map((row) => [key(row), row]));
  const keys = [...new Set([...a.keys(), ...b.keys()])];
  const run = (r) =>
    `${r.git?.commit ?? '?'}, ${r.generated.slice(0, 16).replace('T', ' ')} UTC` +
    (r.load ? `, load average ${r.load.start[0]} to ${r.load.end[0]}` : '');
  const lines = [
    `Before: ${run(before)}. After: ${run(after)}.`,
    '',
    '| Figure | Variant | Unit | Before | After | After / before |',
    '|---|---|---|--:|--:|--:|',
  ];
  for (const k of keys) {
    const [x, y] = [a.get(k), b.get(k)];
    const row = x ?? y;
    const ratio = x && y && x.median !== 0 ? (y.median / x.median).toFixed(2) : x && y && y.median === 0 ? '=' : '';
    lines.push(`| ${row.label} | ${row.variant} | ${row.unit} | ${shown(x)} | ${shown(y)} | ${ratio} |`);
  }
  return lines.join('\n');
}

if (require.main === module) {
  const [beforeFile, afterFile, ...rest] = process.argv.slice(2);
  if (!afterFile) {
    console.error('usage: node bench/side-by-side.js BEFORE.json AFTER.json [--only=11,12]');
    process.exit(2);
  }
  const only = rest.find((arg) => arg.startsWith('--only='));
  const read = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
  console.log(
    sideBySide(read(beforeFile), read(afterFile), only ? new Set(only.slice(7).split(',').map(Number)) : null),
  );
}

module.exports = { sideBySide };
