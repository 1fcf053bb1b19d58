'use strict';
// 14. One process per core, as examples/hot-restart@.service runs it:
// four instances of examples/hot-restart.js share one port (`--reuse-port`)
// under wrk, once left alone and once reloaded one after the other with
// inplace-exec-reload, round after round, for the whole run: requests,
// failed, p99. SO_REUSEPORT from listen() needs Node.js 22.12+ or 23.1+,
// so it runs on the first runtime of the bench that has it; Debian's wrk
// runs the load.
const { spawn, spawnSync } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { progress } = require('../build.js');
const { summary } = require('../stats.js');
const { reload } = require('../recipes.js');
const { runWrk } = require('../wrk.js');
const { nodeHasReusePort } = require('../../lib/hot-restart/runtime.js');

const root = path.resolve(__dirname, '..', '..');
const example = path.join(root, 'examples', 'hot-restart.js');
const INSTANCES = 4;
// Modest: the bench shares the machine with the four servers.
const WRK = { threads: 2, connections: 32 };

const FIGURES = {
  14: {
    label: '14. one process per core',
    unit: '',
    text:
      'four instances of examples/hot-restart.js on one port with --reuse-port, ' +
      `under wrk (${WRK.threads} threads, ${WRK.connections} keep-alive connections): left alone, and reloaded one after the other ` +
      'with inplace-exec-reload, each once the one before served its new code, round after round; failed: socket errors and answers other than 200',
  },
};

// Seconds of wrk, each way: a quick run keeps the figure with a short one.
const PLAN = { quick: { seconds: 4 }, full: { seconds: 20 } };

const { setTimeout: sleep } = require('node:timers/promises');

// An instance of the example server; resolves once it serves.
function startInstance(bin, port) {
  const child = spawn(bin, [example, '--port', String(port), '--reuse-port', '--work-ms', '0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { PATH: process.env.PATH },
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const ready = new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const port = /^hot-restart: ready .*\bhttp=(\d+)/.exec(line)?.[1];
      if (port) resolve(Number(port));
    });
    exited.then((code) => reject(new Error(`bench: an instance ended (${code}) before it served`)));
  });
  const stop = () => {
    child.kill('SIGTERM');
    return exited;
  };
  return { pid: child.pid, ready, stop };
}

// One run of wrk over the instances; with `rolling`, reload rounds from a
// second in until a second before its end.
async function underWrk(bin, { seconds, rolling }) {
  const first = startInstance(bin, 0);
  const port = await first.ready;
  const instances = [first, ...Array.from({ length: INSTANCES - 1 }, () => startInstance(bin, port))];
  await Promise.all(instances.map((instance) => instance.ready));
  const load = runWrk({ port, args: [`-t${WRK.threads}`, `-c${WRK.connections}`, `-d${seconds}s`] });
  let rounds = 0;
  if (rolling) {
    await sleep(1000);
    const until = Date.now() + (seconds - 2) * 1000;
    while (Date.now() < until) {
      for (const { pid } of instances) await reload(pid, bin);
      rounds += 1;
    }
  }
  const outcome = await load;
  await Promise.all(instances.map((instance) => instance.stop()));
  return { ...outcome, rounds };
}

async function run({ nodes, plan, addRow, addRatio }) {
  const node = nodes.find((n) => nodeHasReusePort(n.version));
  if (!node)
    return progress(
      `14. left out: none of ${nodes.map((n) => n.label).join(', ')} has reusePort (Node.js 22.12+ and 23.1+ have)`,
    );
  if (spawnSync('wrk', ['--version']).error)
    return progress("14. left out: wrk is not installed (Debian's wrk runs it)");
  const { seconds } = plan;
  progress(
    `14. one process per core: ${INSTANCES} instances under wrk for ${seconds} s, alone and with rolling reloads, on ${node.label}`,
  );
  const alone = await underWrk(node.bin, { seconds, rolling: false });
  const rolled = await underWrk(node.bin, { seconds, rolling: true });
  const measure = (unit) => ({ ...FIGURES[14], unit });
  for (const [variant, run] of [
    ['alone', alone],
    ['rolling reloads', rolled],
  ]) {
    addRow(14, node.label, `${variant}: requests`, null, [run.requests], measure('requests'));
    addRow(14, node.label, `${variant}: failed`, null, [run.failed], measure('requests'));
    addRow(14, node.label, `${variant}: p99`, null, [run.p99], measure('ms'));
  }
  addRow(14, node.label, `rolling reloads: rounds of ${INSTANCES}`, null, [rolled.rounds], measure('rounds'));
  addRatio(
    14,
    '14. rolling reloads, failed / requests',
    node.label,
    null,
    summary([rolled.failed / rolled.requests]),
    0,
  );
  addRatio(14, '14. p99, rolling reloads / alone', node.label, null, summary([rolled.p99 / alone.p99]), null);
}

module.exports = { FIGURES, PLAN, run };
