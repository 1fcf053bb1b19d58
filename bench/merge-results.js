#!/usr/bin/env node
// node bench/merge-results.js FILE
//
// Puts the figures of a full run of some of them (`npm run bench --
// --only=11,12 --out=FILE`) into bench/results.json and the "Latest full
// run" of docs/performance.md, in place of those figures' rows there, and
// leaves every other figure as its own run wrote it. A quick run is not
// merged: its repetitions are too few to stand beside full ones.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const { loadText } = require('./report.js');
const { writeTables } = require('./in-short.js');

const RESULTS = path.join(__dirname, 'results.json');
const DOC = path.join(__dirname, '..', 'docs', 'performance.md');
// As bench/run.js writes it: the last section of the doc is the results' table.
const LATEST_HEADING = '## Latest full run';

// The figure a line of the table is about: "| 11. reload ..." or "- 11. reload ...".
const figureOf = (line) => Number(/^[|-] (\d+)\. /.exec(line)?.[1] ?? NaN);

// Lines of `lines` about other figures, and those of `added`, in figure order.
function spliced(lines, added, figures) {
  const kept = lines.filter((line) => !figures.has(figureOf(line)));
  const order = (line) => (Number.isNaN(figureOf(line)) ? Infinity : figureOf(line));
  return [...kept, ...added.filter((line) => figures.has(figureOf(line)))]
    .map((line, i) => ({ line, i }))
    .sort((a, b) => order(a.line) - order(b.line) || a.i - b.i)
    .map(({ line }) => line);
}

// The table's parts: the machine line, the rows, the ratios, the legend;
// the two tables keep their two heading lines. The machine line is that of
// the last whole run, and then one note per merged run, for the figures of
// it that no later one replaced.
const NOTES = / Figures? \d[\d, ]*: /;

function mergeTable(table, partial, figures, merged) {
  const [machine, rows, ratios, legend] = table.split('\n\n');
  const from = partial.split('\n\n');
  const body = (part) => part.split('\n').slice(2);
  const head = (part) => part.split('\n').slice(0, 2);
  const at = machine.search(NOTES);
  const notes = merged.map(
    (m) => ` ${m.figures.length === 1 ? 'Figure' : 'Figures'} ${m.figures.join(', ')}: ${m.note}.`,
  );
  return [
    `${at === -1 ? machine : machine.slice(0, at)}${notes.join('')}`,
    [...head(rows), ...spliced(body(rows), body(from[1]), figures)].join('\n'),
    [...head(ratios), ...spliced(body(ratios), body(from[2]), figures)].join('\n'),
    spliced(legend.split('\n'), from[3].split('\n'), figures).join('\n'),
  ].join('\n\n');
}

function merge(file, { results: resultsFile = RESULTS, doc: docFile = DOC } = {}) {
  const partial = JSON.parse(fs.readFileSync(file, 'utf8'));
  if (partial.quick) throw new Error(`bench: ${file} is a quick run; only a full run's figures are merged`);
  const results = JSON.parse(fs.readFileSync(resultsFile, 'utf8'));
  const figures = new Set(partial.rows.map((row) => row.figure).sort((a, b) => a - b));
  const inOrder = (list) =>
    list
      .map((item, i) => ({ item, i }))
      .sort((a, b) => a.item.figure - b.item.figure || a.i - b.i)
      .map(({ item }) => item);
  const note =
    `full run at ${partial.git?.commit ?? 'an unknown commit'}${partial.git?.sourcesModified ? ' with modified sources' : ''}, ` +
    `${partial.generated.slice(0, 10)}, on ${[...new Set(partial.rows.map((row) => row.node))].join(', ')}` +
    (partial.load ? `, ${loadText(partial.load)}` : '');
  // Each merged run keeps the figures no later one replaced.
  const merged = [
    ...(results.merged ?? [])
      .map((m) => ({ ...m, figures: m.figures.filter((id) => !figures.has(id)) }))
      .filter((m) => m.figures.length > 0),
    {
      figures: [...figures],
      note,
      generated: partial.generated,
      git: partial.git,
      seconds: partial.seconds,
      load: partial.load,
    },
  ];
  const updated = {
    ...results,
    secondsPerFigure: { ...results.secondsPerFigure, ...partial.secondsPerFigure },
    plan: { ...results.plan, ...partial.plan },
    figures: { ...results.figures, ...Object.fromEntries([...figures].map((id) => [id, partial.figures[id]])) },
    merged,
    rows: inOrder([...results.rows.filter((row) => !figures.has(row.figure)), ...partial.rows]),
    ratios: inOrder([...results.ratios.filter((ratio) => !figures.has(ratio.figure)), ...partial.ratios]),
    table: mergeTable(results.table, partial.table, figures, merged),
  };
  const doc = fs.readFileSync(docFile, 'utf8');
  const at = doc.indexOf(LATEST_HEADING);
  if (at === -1) throw new Error(`bench: ${docFile} has no "${LATEST_HEADING}" section`);
  fs.writeFileSync(resultsFile, `${JSON.stringify(updated, null, 2)}\n`);
  fs.writeFileSync(docFile, `${doc.slice(0, at)}${LATEST_HEADING}\n\n${updated.table}\n`);
  return [...figures];
}

if (require.main === module) {
  if (process.argv.length !== 3) {
    console.error('usage: node bench/merge-results.js FILE   (the results of a full run with --only)');
    process.exit(2);
  }
  try {
    const figures = merge(path.resolve(process.argv[2]));
    writeTables();
    process.stderr.write(
      `bench: figure(s) ${figures.join(', ')} of ${process.argv[2]} merged into bench/results.json and docs/performance.md, ` +
        'and the tables of figures in short written anew from it\n',
    );
  } catch (error) {
    console.error(error.message);
    process.exit(1);
  }
}

module.exports = { merge };
