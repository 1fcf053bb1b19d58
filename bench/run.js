#!/usr/bin/env node
// npm run bench [-- --quick] [-- --only=1,3] [-- --addon=PATH] [-- --out=FILE]
//
// Measures the addon against a minimal Node-API addon (bench/minimal), Node.js
// 24's own process.execve and a plain C program, a launcher that execs
// against one that spawns, and the hot restart, on the machine's Node.js and
// on Node.js 24. Prints a Markdown table and writes bench/results.json.
// Every figure is the median, min and max over interleaved repetitions;
// every ratio is the median of ratios paired repetition by repetition. Each
// family of figures is a file of its own, below: its figures, its
// repetitions (quick and full) and how it runs.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { build, runtimes, progress } = require('./build.js');
const { results, report, machine, gitState, shown, updateLatest, LATEST_FILE } = require('./report.js');
const { summary } = require('./stats.js');
const hotRestart = require('./hot-restart.js');
const reloadLatency = require('./reload-latency.js');
const { writeTables } = require('./in-short.js');

const FAMILIES = {
  fd: require('./figures/fd.js'),
  fail: require('./figures/exec-failure.js'),
  exec: require('./figures/exec-latency.js'),
  require: require('./figures/require.js'),
  memory: require('./figures/memory.js'),
  launcher: require('./figures/launcher.js'),
  perCore: require('./figures/per-core.js'),
  window: require('./figures/sighup-window.js'),
  keepAlive: require('./figures/keep-alive.js'),
  websockets: require('./figures/websockets.js'),
  compileCache: require('./figures/compile-cache.js'),
  reload: {
    FIGURES: hotRestart.FIGURES,
    PLAN: {
      quick: { reloads: 3, loadSeconds: 5, clients: 8, manyReloads: 20 },
      full: { reloads: 20, loadSeconds: 60, clients: 16, manyReloads: 500 },
    },
    run: ({ bins, nodes, plan, wanted, addRow, addRatio }) =>
      hotRestart.hotRestartFigures({
        project: bins.project,
        plan,
        wanted,
        addRow,
        addRatio,
        progress,
        node: nodes[0],
        summary,
      }),
  },
  reloadLatency: {
    FIGURES: reloadLatency.FIGURES,
    PLAN: { quick: { reloads: 1, wrkSeconds: 5 }, full: { reloads: 5, wrkSeconds: 60 } },
    // A quick run's picture stays in bench/.build/: the doc's is a full run's.
    run: ({ bins, nodes, plan, quick, wanted, addRow, addRatio }) =>
      reloadLatency.reloadLatencyFigures({
        project: bins.project,
        plan,
        wanted,
        addRow,
        addRatio,
        progress,
        node: nodes[0],
        summary,
        picture: quick ? path.join(__dirname, '.build', 'reload-latency.svg') : reloadLatency.PICTURE,
      }),
  },
};
const FIGURES = Object.assign({}, ...Object.values(FAMILIES).map((family) => family.FIGURES));

// bench/results.json holds full runs only: a full run of every figure
// writes it, a full run of some is merged into it (bench/merge-results.js).
// Any other run goes to bench/.build/ unless told where, and never there: a
// quick run's few repetitions would take the place of the full figures.
const defaultOut = path.join(__dirname, 'results.json');
const otherOut = {
  quick: path.join(__dirname, '.build', 'quick.json'),
  some: path.join(__dirname, '.build', 'some.json'),
};

// The options of `argv`, or a message saying what is wrong with them.
function parseOptions(argv) {
  const options = { quick: false, only: null, addon: null, out: null };
  for (const arg of argv) {
    if (arg === '--quick') options.quick = true;
    else if (arg.startsWith('--only=')) options.only = new Set(arg.slice(7).split(',').map(Number));
    else if (arg.startsWith('--addon=')) options.addon = path.resolve(arg.slice(8));
    else if (arg.startsWith('--out=')) options.out = path.resolve(arg.slice(6));
    else return { error: `unknown option ${arg}` };
  }
  const whole = !options.quick && options.only === null && options.addon === null;
  if (options.out === defaultOut && !whole) {
    return {
      error:
        `${shown(defaultOut)} holds full runs of every figure; a quick run, or a run of some figures or of another addon, goes ` +
        'elsewhere (--out); a full run of some figures is merged into it with bench/merge-results.js',
    };
  }
  options.out ??= whole ? defaultOut : options.quick ? otherOut.quick : otherOut.some;
  return options;
}

const loadAverage = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).map(Number);

async function main() {
  const options = parseOptions(process.argv.slice(2));
  if (options.error) {
    console.error(`bench: ${options.error}`);
    console.error(
      `usage: node bench/run.js [--quick] [--only=${Object.keys(FIGURES).join(',')}] [--addon=PATH] [--out=FILE]`,
    );
    process.exit(2);
  }
  const wanted = (figure) => options.only === null || options.only.has(figure);
  const started = Date.now();
  // The machine is shared: the load it had is part of what a run found.
  const load = { start: loadAverage() };
  const bins = build({ addon: options.addon });
  const nodes = runtimes();
  const found = results(FIGURES);
  const seconds = {};
  const plan = {};
  for (const [name, family] of Object.entries(FAMILIES)) {
    const ids = Object.keys(family.FIGURES).map(Number);
    if (!ids.some(wanted)) continue;
    plan[name] = family.PLAN[options.quick ? 'quick' : 'full'];
    const start = Date.now();
    await family.run({
      nodes,
      bins,
      plan: plan[name],
      quick: options.quick,
      wanted,
      addRow: found.addRow,
      addRatio: found.addRatio,
      progress,
    });
    seconds[ids.length > 1 ? `${ids[0]}-${ids.at(-1)}` : ids[0]] = Math.round((Date.now() - start) / 1000);
  }
  const info = {
    generated: new Date().toISOString(),
    quick: options.quick,
    seconds: Math.round((Date.now() - started) / 1000),
    secondsPerFigure: seconds,
    machine: machine(),
    load: { ...load, end: loadAverage() },
    nodes: nodes.map(({ id, label, version }) => ({ id, label, version })),
    git: gitState(),
    addon: options.addon,
    binaries: { ours: shown(bins.ours), minimal: shown(bins.minimal), project: shown(bins.project) },
    plan,
    figures: FIGURES,
  };
  const table = report(info, found, FIGURES);
  process.stdout.write(`${table}\n`);
  fs.writeFileSync(
    options.out,
    `${JSON.stringify({ ...info, rows: found.rows, ratios: found.ratios, table }, null, 2)}\n`,
  );
  const latest = options.out === defaultOut;
  if (latest) {
    updateLatest(table);
    writeTables();
  }
  progress(`done in ${info.seconds} s; results in ${shown(options.out)}${latest ? ` and ${shown(LATEST_FILE)}` : ''}`);
  const missed = found.ratios.filter((r) => r.met === false);
  if (missed.length > 0) progress(`${missed.length} target(s) missed`);
}

if (require.main === module) {
  main().catch((error) => {
    console.error(error);
    process.exit(1);
  });
}

module.exports = { parseOptions };
