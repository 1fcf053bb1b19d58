'use strict';
// 16. Keep-alive connections under wrk across reloads: one wrk thread, 64
// keep-alive connections, against examples/hot-restart.js --work-ms 0
// (node:http) and the Express and Fastify recipes at their pinned
// versions, reloaded with the reload command every 5 s, every 0.5 s, and
// not at all. The server (and with it its interim process and every new
// generation) runs on two cores and wrk on a third, so that the figure
// does not hang on how many idle cores the machine has. wrk's max is left
// out: without any reload it is its own 64 connects at its start.
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const { progress } = require('../build.js');
const { summary } = require('../stats.js');
const { root, PINNED, cores, frameworks, haveTool, reload, startRecipe } = require('../recipes.js');
const { runWrk } = require('../wrk.js');

const CONNECTIONS = 64;
const SERVERS = [
  { name: 'node:http', file: 'hot-restart.js', args: ['--port', '0', '--work-ms', '0'] },
  { name: `express ${PINNED.express}`, file: 'hot-restart-express.cjs', args: [] },
  { name: `fastify ${PINNED.fastify}`, file: 'hot-restart-fastify.cjs', args: [] },
];
// ms between reloads; null: none.
const WAYS = [
  { name: 'no reload', everyMs: null },
  { name: 'a reload every 5 s', everyMs: 5000 },
  { name: 'a reload every 0.5 s', everyMs: 500 },
];

const FIGURES = {
  16: {
    label: '16. keep-alive under wrk',
    unit: '',
    text:
      `wrk -t1 -c${CONNECTIONS} --latency (keep-alive) against the server reloaded with inplace-exec-reload every 5 s, every 0.5 s, or not, ` +
      'the server (and its interim process) on two cores and wrk on a third: p50, p99 (not the max: wrk connects 64 at its start), ' +
      'requests per second, answers other than 2xx or 3xx, socket errors (connect, read, write, timeout)',
  },
};

// Seconds of wrk each way (a quick run still reloads once every 5 s).
const PLAN = { quick: { seconds: 7 }, full: { seconds: 30 } };

// One server under wrk for `seconds`, reloaded every `everyMs` meanwhile
// (the next reload `everyMs` after the last began, or at once if it took longer).
async function underWrk(server, { everyMs, seconds, pins, node }) {
  const recipe = startRecipe({
    file: path.join(root, 'examples', server.file),
    args: server.args,
    cpus: pins.server,
    node,
  });
  const port = await recipe.ready;
  let loading = true;
  const args = ['-t1', `-c${CONNECTIONS}`, `-d${seconds}s`, '--timeout', '10s'];
  const load = runWrk({ port, args, cpus: pins.load }).finally(() => (loading = false));
  let reloads = 0;
  let refused = 0;
  if (everyMs !== null) {
    const until = Date.now() + seconds * 1000 - Math.min(everyMs, 1000);
    for (let next = Date.now() + everyMs; loading; next += everyMs) {
      await sleep(Math.max(0, next - Date.now()));
      if (!loading || Date.now() > until) break;
      try {
        await reload(recipe.pid, node);
        reloads += 1;
      } catch (error) {
        refused += 1;
        progress(`16. ${error.message.split('\n')[0]}`);
      }
      next = Math.max(next, Date.now() - everyMs);
    }
  }
  const result = await load;
  await recipe.stop();
  return { ...result, reloads, refused };
}

async function run({ nodes, plan, addRow, addRatio }) {
  if (
    !haveTool(
      'wrk',
      'wrk',
      "16. left out: wrk is not installed and cannot be (Debian's wrk runs it, installed as root)",
    )
  )
    return;
  if (frameworks() === null) return progress('16. left out: the pinned frameworks could not be installed');
  const node = nodes[0];
  const pins = cores();
  progress(
    `16. keep-alive under wrk, ${plan.seconds} s each way, server on cores ${pins.server}, wrk on ${pins.load}${pins.shared ? ' (shared: fewer than three cores)' : ''}`,
  );
  const measure = (unit) => ({ ...FIGURES[16], unit });
  for (const server of SERVERS) {
    const by = {};
    for (const way of WAYS) {
      const result = (by[way.name] = await underWrk(server, {
        everyMs: way.everyMs,
        seconds: plan.seconds,
        pins,
        node: node.bin,
      }));
      const errors = result.socketErrors;
      const errorCount = result.failed - result.non2xx;
      progress(
        `16. ${server.name}, ${way.name}: p50 ${+result.p50.toFixed(3)} ms, p99 ${+result.p99.toFixed(3)} ms, ${result.perSecond}/s, ` +
          `non-2xx ${result.non2xx}, socket errors connect ${errors.connect} read ${errors.read} write ${errors.write} timeout ${errors.timeout}` +
          (way.everyMs === null
            ? ''
            : `, ${result.reloads} reloads${result.refused ? `, ${result.refused} refused` : ''}`),
      );
      const variant = `${server.name}, ${way.name}`;
      addRow(16, node.label, `${variant}: p50`, null, [result.p50], measure('ms'));
      addRow(16, node.label, `${variant}: p99`, null, [result.p99], measure('ms'));
      addRow(16, node.label, `${variant}: throughput`, null, [result.perSecond], measure('requests/s'));
      addRow(16, node.label, `${variant}: non-2xx`, null, [result.non2xx], measure('requests'));
      addRow(16, node.label, `${variant}: socket errors`, null, [errorCount], measure('errors'));
      for (const [kind, value] of Object.entries(errors))
        if (value > 0) addRow(16, node.label, `${variant}: socket errors, ${kind}`, null, [value], measure('errors'));
      if (way.everyMs !== null) {
        addRow(16, node.label, `${variant}: reloads`, null, [result.reloads], measure('reloads'));
        if (result.refused > 0)
          addRow(16, node.label, `${variant}: refused`, null, [result.refused], measure('reloads'));
      }
    }
    const none = by['no reload'];
    for (const way of WAYS.filter((w) => w.everyMs !== null)) {
      const got = by[way.name];
      const target = way.everyMs === 5000;
      addRatio(
        16,
        `16. p99, ${way.name} / no reload, ${server.name}`,
        node.label,
        null,
        summary([got.p99 / none.p99]),
        target ? 2 : null,
      );
      addRatio(
        16,
        `16. throughput, ${way.name} / no reload, ${server.name}`,
        node.label,
        null,
        summary([got.perSecond / none.perSecond]),
        null,
      );
      addRatio(16, `16. failed, ${way.name}, ${server.name}`, node.label, null, summary([got.failed]), 0);
    }
  }
}

module.exports = { FIGURES, PLAN, run };
