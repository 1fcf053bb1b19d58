'use strict';
// 18. A reload's start-up with and without the compile cache that the
// interim process fills and flushes (module.flushCompileCache(), Node.js
// 22.10+; lib/hot-restart/compile-cache.js): an app of several MB of
// JavaScript, generated into bench/.build/big-app/, reloaded one reload
// after the other; each new generation's start-up from its exec to ready
// (performance.now() at its ready: an exec starts the clock again), with
// the cache in a directory of its own, emptied before the first reload,
// against `compileCache: false`. Runs on the first Node.js of the bench
// that has flushCompileCache.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const { progress } = require('../build.js');
const { paired } = require('../stats.js');
const { root, cores, reload } = require('../recipes.js');

const APP = path.join(__dirname, '..', '.build', 'big-app');
const MODULES = 150;
// Functions per module, each with a body of its own (about 40 kB a module).
const FUNCTIONS = 120;

const FIGURES = {
  18: {
    label: '18. start-up and the compile cache',
    unit: 'ms',
    text:
      `a reload's new generation, from its exec to ready, on an app of ${MODULES} modules (about 6 MB of JavaScript) loaded before start(), ` +
      'reloaded one reload after the other: with the compile cache the interim process fills and flushes (a directory of its own, empty before ' +
      'the first reload: "first reload"; the reloads after it read what the ones before left) against compileCache: false; the server on two cores',
  },
};

const PLAN = { quick: { rounds: 1, reloads: 2 }, full: { rounds: 3, reloads: 5 } };

// Version strings of Node.js that have module.flushCompileCache(): 22.10+.
function flushes(version) {
  const [major, minor] = version.replace(/^v/, '').split('.').map(Number);
  return major > 22 || (major === 22 && minor >= 10);
}

// The app, written once: modules whose functions each do a little
// arithmetic of their own, each called once as the module loads, as a real
// module's top level does, and the server that loads them all.
function makeApp() {
  const marker = path.join(APP, `.made-${MODULES}-${FUNCTIONS}`);
  if (fs.existsSync(marker)) return;
  fs.rmSync(APP, { recursive: true, force: true });
  fs.mkdirSync(path.join(APP, 'lib'), { recursive: true });
  for (let m = 0; m < MODULES; m += 1) {
    const parts = [
      `'use strict';`,
      `const table = [${Array.from({ length: 64 }, (_, i) => (i * 7919 + m) % 1000).join(', ')}];`,
    ];
    for (let f = 0; f < FUNCTIONS; f += 1) {
      parts.push(
        `function f${f}(input) {`,
        `  let acc = ${m * FUNCTIONS + f};`,
        `  for (let i = 0; i < table.length; i += ${1 + (f % 5)}) {`,
        `    acc = (acc * ${31 + (f % 17)} + table[i] + input.length) % ${100_003 + f};`,
        `    if (acc % ${3 + (f % 7)} === 0) acc += '${'m'.repeat(1 + (f % 9))}${m}-${f}'.length;`,
        '  }',
        `  return { name: 'f${f} of m${m}', value: acc, text: \`\${input}:\${acc.toString(${2 + (f % 30)})}\` };`,
        '}',
      );
    }
    parts.push(
      `const all = [${Array.from({ length: FUNCTIONS }, (_, f) => `f${f}`).join(', ')}];`,
      `module.exports = { checksum: all.reduce((sum, fn) => sum + fn('m${m}').value, 0), all };`,
    );
    fs.writeFileSync(path.join(APP, 'lib', `m${m}.js`), `${parts.join('\n')}\n`);
  }
  fs.writeFileSync(
    path.join(APP, 'server.js'),
    `'use strict';
// Made by bench/figures/compile-cache.js: the app of figure 18.
const { start } = require(process.env.BENCH_HOT_RESTART);
const fs = require('node:fs');
const http = require('node:http');

let checksum = 0;
for (let m = 0; m < ${MODULES}; m += 1) checksum += require(\`./lib/m\${m}.js\`).checksum;
const server = http.createServer((req, res) => res.end(String(checksum)));
const cache = process.env.BENCH_CACHE_DIR;
start({
  listeners: { http: { server, host: '127.0.0.1', port: 0 } },
  compileCache: cache === '' ? false : cache,
  log: (event, fields) => {
    if (event === 'ready' || event === 'serving')
      fs.writeSync(1, JSON.stringify({ event, ...fields, ms: performance.now() }) + '\\n');
  },
});
`,
  );
  fs.writeFileSync(marker, '');
}

// The server, reloaded `reloads` times: each new generation's exec to ready (ms).
async function startUps(node, cpus, { cacheDir, reloads }) {
  const child = spawn('taskset', ['-c', cpus, node, path.join(APP, 'server.js')], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { PATH: process.env.PATH, BENCH_HOT_RESTART: path.join(root, 'hot-restart'), BENCH_CACHE_DIR: cacheDir },
  });
  const events = [];
  let wake = () => {};
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    events.push(JSON.parse(line));
    wake();
  });
  const readyOf = async (generation) => {
    for (;;) {
      const found = events.find((e) => e.event === 'ready' && e.pid === child.pid && e.generation === generation);
      if (found) return found;
      await new Promise((resolve) => (wake = resolve));
    }
  };
  const first = await readyOf(1);
  const times = [];
  for (let i = 0; i < reloads; i += 1) {
    await reload(child.pid, node);
    times.push((await readyOf(first.generation + i + 1)).ms);
  }
  child.kill('SIGTERM');
  await new Promise((resolve) => child.on('exit', resolve));
  return times;
}

async function run({ nodes, plan, addRow, addRatio }) {
  const node = nodes.find((n) => flushes(n.version));
  if (!node)
    return progress(
      `18. left out: none of ${nodes.map((n) => n.label).join(', ')} has module.flushCompileCache (Node.js 22.10+ has)`,
    );
  makeApp();
  const cpus = cores().server;
  progress(
    `18. start-up with and without the compile cache, ${plan.rounds} x ${plan.reloads} reloads each, on ${node.label}`,
  );
  const off = [];
  const first = [];
  const later = [];
  const cacheDir = path.join(__dirname, '..', '.build', 'compile-cache');
  for (let round = 0; round < plan.rounds; round += 1) {
    off.push(...(await startUps(node.bin, cpus, { cacheDir: '', reloads: plan.reloads })));
    fs.rmSync(cacheDir, { recursive: true, force: true });
    fs.mkdirSync(cacheDir, { recursive: true });
    const on = await startUps(node.bin, cpus, { cacheDir, reloads: plan.reloads });
    first.push(on[0]);
    later.push(...on.slice(1));
  }
  progress(
    `18. exec to ready: off ${off.map((v) => v.toFixed(0)).join(' ')} ms; on, first ${first.map((v) => v.toFixed(0)).join(' ')}, later ${later.map((v) => v.toFixed(0)).join(' ')} ms`,
  );
  addRow(18, node.label, 'compileCache: false', null, off);
  addRow(18, node.label, 'the cache, first reload', null, first);
  addRow(18, node.label, 'the cache, later reloads', null, later);
  const offFirsts = off.filter((_, i) => i % plan.reloads === 0);
  addRatio(
    18,
    '18. start-up, the cache (first reload) / compileCache: false',
    node.label,
    null,
    paired(first, offFirsts),
    1,
  );
  addRatio(
    18,
    '18. start-up, the cache (later reloads) / compileCache: false',
    node.label,
    null,
    paired(
      later,
      off.filter((_, i) => i % plan.reloads !== 0),
    ),
    1,
  );
}

module.exports = { FIGURES, PLAN, run };
