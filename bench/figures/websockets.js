'use strict';
// 17. WebSockets carried across reloads: the recipe
// examples/hot-restart-websocket.cjs (through bench/websocket-server.js,
// which can make its start-up 1 s longer) with 1,000 WebSockets open from
// a client process of their own (bench/websocket-clients.js, on the same
// ws), each sending a numbered message every 100 ms, over 10 reloads one
// after the other: closed, lost, duplicated and out of order, and each
// connection's longest silence (time between two echoes). The server and
// its interim process on two cores, the clients on a third. A full run
// draws one connection's messages over a reload into
// docs/websocket-reload.svg.
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { setTimeout: sleep } = require('node:timers/promises');
const { progress } = require('../build.js');
const { summary } = require('../stats.js');
const { PINNED, cores, frameworks, reload, spawnPinned, startRecipe } = require('../recipes.js');
const { messagesSvg } = require('../websocket-svg.js');

const SERVER = path.join(__dirname, '..', 'websocket-server.js');
const CLIENTS = path.join(__dirname, '..', 'websocket-clients.js');
const PICTURE = path.join(__dirname, '..', '..', 'docs', 'websocket-reload.svg');
const EVERY_MS = 100;
// Between two reloads, and before the first and after the last.
const GAP_MS = 1000;
const CASES = [
  { name: '0 s start-up', startupMs: 0 },
  { name: '1 s start-up', startupMs: 1000 },
];

const FIGURES = {
  17: {
    label: '17. WebSockets across reloads',
    unit: '',
    text:
      `examples/hot-restart-websocket.cjs (ws ${PINNED.ws}) with WebSockets open, each sending a numbered message every ${EVERY_MS} ms and checking the echoes, ` +
      `over reloads one after the other, ${GAP_MS / 1000} s apart, the server (and its interim process) on two cores and the clients on a third; ` +
      'against the same server with a start-up 1 s longer: connections closed, messages lost, duplicated and out of order, ' +
      "each connection's longest silence (ms between two echoes), and the reload command's time",
  },
};

const PLAN = { quick: { clients: 100, reloads: 2 }, full: { clients: 1000, reloads: 10 } };

const now = () => process.hrtime.bigint();

// The clients' process, started; `open` resolves once all are open,
// `finish()` stops them and resolves with what they found.
function startClients(cpus, node, modules, { clients, port }) {
  const child = spawnPinned(cpus, clients + 256, [node, CLIENTS], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: {
      PATH: process.env.PATH,
      NODE_PATH: modules,
      BENCH_CLIENTS: String(clients),
      BENCH_EVERY_MS: String(EVERY_MS),
      BENCH_PORT: String(port),
    },
  });
  const lines = readline.createInterface({ input: child.stdout });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const next = () =>
    new Promise((resolve, reject) => {
      lines.once('line', resolve);
      exited.then((code) => reject(new Error(`bench: the WebSocket clients ended (${code})`)));
    });
  const open = next();
  const finish = async () => {
    const result = next();
    child.stdin.end('stop\n');
    return JSON.parse(await result);
  };
  return { open, finish, exited };
}

// One case: the server started, the clients open, the reloads, the count.
async function runCase(theCase, { clients, reloads }, { node, modules, pins }) {
  const server = startRecipe({
    file: SERVER,
    args: ['--port', '0'],
    env: { BENCH_STARTUP_MS: String(theCase.startupMs) },
    cpus: pins.server,
    files: clients + 256,
    node,
  });
  const port = await server.ready;
  const client = startClients(pins.load, node, modules, { clients, port });
  await client.open;
  await sleep(GAP_MS);
  const commands = [];
  for (let i = 0; i < reloads; i += 1) {
    const start = now();
    await reload(server.pid, node);
    commands.push({ start, end: now() });
    await sleep(GAP_MS);
  }
  const found = await client.finish();
  await client.exited;
  await server.stop();
  return { ...found, commands };
}

// The first connection's messages around the first reload, times in ms from its command.
function panelOf(theCase, result) {
  const { start, end } = result.commands[0];
  const rel = (ns) => Number(BigInt(ns) - start) / 1e6;
  const messages = result.trace.map(([sent, echoed, n]) => ({ at: rel(sent), ms: rel(echoed) - rel(sent), n }));
  const window = messages.filter((m) => m.at >= -GAP_MS && m.at <= rel(end) + GAP_MS);
  const silence = Math.max(0, ...window.slice(1).map((m, i) => m.at + m.ms - (window[i].at + window[i].ms)));
  return { name: theCase.name, messages: window, endMs: rel(end), silence };
}

async function run({ nodes, plan, quick, addRow, addRatio }) {
  const modules = frameworks();
  if (modules === null) return progress('17. left out: the pinned ws could not be installed');
  const node = nodes[0];
  const pins = cores();
  const measure = (unit) => ({ ...FIGURES[17], unit });
  const panels = [];
  for (const theCase of CASES) {
    progress(
      `17. ${plan.clients} WebSockets over ${plan.reloads} reloads, ${theCase.name}, server on cores ${pins.server}, clients on ${pins.load}`,
    );
    const result = await runCase(theCase, plan, { node: node.bin, modules, pins });
    const silences = result.silences.filter((s) => s !== null);
    const longest = Math.max(...silences);
    progress(
      `17. ${theCase.name}: ${result.sent} sent, ${result.echoed} echoed; closed ${result.closed}` +
        `${result.closeCodes.length ? ` (codes ${result.closeCodes.join(', ')})` : ''}, lost ${result.lost}, ` +
        `duplicated ${result.duplicated}, out of order ${result.outOfOrder}; longest silence ${longest.toFixed(0)} ms`,
    );
    const add = (what, samples, unit) =>
      addRow(17, node.label, `${theCase.name}: ${what}`, null, samples, measure(unit));
    add('connections', [result.clients], 'connections');
    add('messages sent', [result.sent], 'messages');
    add('closed', [result.closed], 'connections');
    add('lost', [result.lost], 'messages');
    add('duplicated', [result.duplicated], 'messages');
    add('out of order', [result.outOfOrder], 'messages');
    add("each connection's longest silence", silences, 'ms');
    add(
      'reload command',
      result.commands.map(({ start, end }) => Number(end - start) / 1e6),
      'ms',
    );
    addRatio(
      17,
      `17. longest silence of any connection (ms), ${theCase.name}`,
      node.label,
      null,
      summary([longest]),
      300,
    );
    addRatio(
      17,
      `17. connections closed, messages lost, duplicated or out of order, ${theCase.name}`,
      node.label,
      null,
      summary([result.closed + result.lost + result.duplicated + result.outOfOrder]),
      0,
    );
    panels.push(panelOf(theCase, result));
  }
  // A quick run's picture stays in bench/.build/: the doc's is a full run's.
  const picture = quick ? path.join(__dirname, '..', '.build', 'websocket-reload.svg') : PICTURE;
  fs.writeFileSync(
    picture,
    messagesSvg({
      title: `One carried WebSocket's messages over a reload (${plan.clients.toLocaleString('en-US')} open, a message each every ${EVERY_MS} ms)`,
      panels,
    }),
  );
  progress(`17. the picture is in ${path.relative(path.join(__dirname, '..', '..'), picture)}`);
}

module.exports = { FIGURES, PLAN, run, PICTURE };
