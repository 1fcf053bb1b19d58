'use strict';
// The hot-restart figures of `npm run bench`: the server of
// bench/reload-server.js on inplace-exec/hot-restart as installed in the
// bench's project, reloaded with inplace-exec-reload, on 127.0.0.1.
//   7. the blackout a client sees during a reload, with and without the
//      pre-flight, against a cold start of the same server;
//   8. requests failed under load, with a reload every 0.5 s;
//   9. descriptors and resident memory after many reloads against after 1;
//  10. the window after an exec in which a SIGHUP has no handler yet, and
//      what the pre-flight costs a reload.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const readline = require('node:readline');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The server in a child, its events followed.
function startServer(project, { preflight = true } = {}) {
  const hot = path.join(project, 'node_modules', 'inplace-exec', 'hot-restart');
  const started = process.hrtime.bigint();
  const child = spawn(process.execPath, [path.join(__dirname, 'reload-server.js')], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { PATH: process.env.PATH, BENCH_HOT_RESTART: hot, BENCH_PREFLIGHT: preflight ? '1' : '0' },
  });
  const events = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    events.push(JSON.parse(line));
    for (const waiter of waiters.splice(0)) waiter();
  });
  const waitFor = (test) =>
    new Promise((resolve, reject) => {
      const look = () => {
        const found = events.find(test);
        if (found) resolve(found);
        else waiters.push(look);
      };
      child.on('exit', () => reject(new Error('bench: the reload server ended')));
      look();
    });
  const command = path.join(project, 'node_modules', 'inplace-exec', 'lib', 'hot-restart', 'reload-command.js');
  const reload = () =>
    new Promise((resolve, reject) => {
      const run = spawn(process.execPath, [command, String(child.pid)], { stdio: ['ignore', 'ignore', 'pipe'] });
      let stderr = '';
      run.stderr.on('data', (chunk) => (stderr += chunk));
      run.on('close', (status) =>
        status === 0 ? resolve() : reject(new Error(`bench: the reload failed (${status}): ${stderr}`)),
      );
    });
  const stop = () =>
    new Promise((resolve) => {
      child.on('exit', resolve);
      process.kill(child.pid, 'SIGTERM');
    });
  return { child, started, events, waitFor, reload, stop };
}

// One GET on a new connection: when it was answered (ns), or null.
function get(port, agent = false) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, agent, timeout: 10_000 }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode === 200 ? process.hrtime.bigint() : null));
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve(null));
  });
}

const ms = (ns) => Number(ns) / 1e6;

// 7 and 10: each reload under a client that asks back to back; the
// blackout is the longest wait between two answers, the window and the
// pre-flight come from the events.
async function reloads(project, { preflight, count }) {
  const server = startServer(project, { preflight });
  const port = (await server.waitFor((e) => e.event === 'ready')).http;
  const blackouts = [];
  for (let i = 0; i < count; i += 1) {
    let asking = true;
    let last = process.hrtime.bigint();
    let longest = 0n;
    const client = (async () => {
      while (asking) {
        const answered = await get(port);
        if (answered === null) throw new Error('bench: a request failed during a reload');
        if (answered - last > longest) longest = answered - last;
        last = answered;
      }
    })();
    await sleep(50);
    await server.reload();
    await sleep(50);
    asking = false;
    await client;
    blackouts.push(ms(longest));
  }
  const restarts = server.events.filter((e) => e.event === 'restart');
  const readies = server.events.filter((e) => e.event === 'ready').slice(1);
  const window = readies.map((ready, i) => ms(BigInt(ready.handled) - BigInt(restarts[i].t)));
  const preflights = server.events.filter((e) => e.event === 'preflight').map((e) => Number(e.ms));
  await server.stop();
  return { blackouts, window, preflights };
}

// 7: a cold start, from the spawn to the first answer.
async function coldStart(project) {
  const server = startServer(project, { preflight: false });
  const port = (await server.waitFor((e) => e.event === 'ready')).http;
  const answered = await get(port);
  await server.stop();
  return ms(answered - server.started);
}

// 8: clients on keep-alive and on new connections, and a reload every
// `everyMs` for `seconds`: every answer counted, every failure too.
async function underLoad(project, { seconds, everyMs, clients }) {
  const server = startServer(project);
  const port = (await server.waitFor((e) => e.event === 'ready')).http;
  const keepAlive = new http.Agent({ keepAlive: true, maxSockets: clients, timeout: 30_000 });
  const counts = { answered: 0, failed: 0, reloads: 0 };
  let loading = true;
  const client = async (agent) => {
    while (loading) counts[(await get(port, agent)) === null ? 'failed' : 'answered'] += 1;
  };
  const load = Promise.all(Array.from({ length: clients }, (_, i) => client(i % 2 === 0 ? keepAlive : false)));
  const until = Date.now() + seconds * 1000;
  while (Date.now() < until) {
    const next = Date.now() + everyMs;
    await server.reload();
    counts.reloads += 1;
    await sleep(Math.max(0, next - Date.now()));
  }
  loading = false;
  await load;
  keepAlive.destroy();
  await server.stop();
  return counts;
}

// 9: what the server holds after one reload and after `count`.
async function held(project, count) {
  const server = startServer(project);
  await server.waitFor((e) => e.event === 'ready');
  const read = () => ({
    fds: fs.readdirSync(`/proc/${server.child.pid}/fd`).length,
    rssKiB: Number(/^VmRSS:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${server.child.pid}/status`, 'utf8'))[1]),
  });
  await server.reload();
  await sleep(200);
  const first = read();
  for (let i = 1; i < count; i += 1) await server.reload();
  await sleep(200);
  const last = read();
  await server.stop();
  return { first, last };
}

const FIGURES = {
  7: {
    label: '7. reload blackout',
    unit: 'ms',
    text: 'the longest wait between two answers to a client asking back to back on new connections, over a reload by inplace-exec-reload, with and without the pre-flight; cold start: from the spawn of the same server to its first answer',
  },
  8: {
    label: '8. reload under load',
    unit: 'requests',
    text: 'answers and failures for clients on keep-alive and on new connections, with a reload every 0.5 s',
  },
  9: {
    label: '9. held after reloads',
    unit: '',
    text: 'descriptors and VmRSS of the server after one reload and after many',
  },
  10: {
    label: '10. reload steps',
    unit: 'ms',
    text: "window: from right before the exec to the new generation's signal handlers (a SIGHUP in it ends the process); pre-flight: the new start-up in a separate process, per reload",
  },
};

// Adds the rows and ratios of figures 7 to 10 that `wanted` asks for.
async function hotRestartFigures({ project, plan, wanted, addRow, addRatio, progress, node, summary }) {
  const label = node.label;
  let steps = null;
  if (wanted(7) || wanted(10)) {
    progress(`7. reload blackout, ${plan.reloads} reloads each way, and ${plan.reloads} cold starts`);
    const checked = await reloads(project, { preflight: true, count: plan.reloads });
    const unchecked = await reloads(project, { preflight: false, count: plan.reloads });
    const cold = [];
    for (let i = 0; i < plan.reloads; i += 1) cold.push(await coldStart(project));
    if (wanted(7)) {
      addRow(7, label, 'reload, pre-flight', null, checked.blackouts, FIGURES[7]);
      addRow(7, label, 'reload, no pre-flight', null, unchecked.blackouts, FIGURES[7]);
      addRow(7, label, 'cold start', null, cold, FIGURES[7]);
      addRatio(
        7,
        '7. reload blackout, pre-flight / cold start',
        label,
        null,
        summary(checked.blackouts.map((b, i) => b / cold[i])),
        null,
      );
    }
    steps = { window: [...checked.window, ...unchecked.window], preflight: checked.preflights };
  }
  if (wanted(8)) {
    progress(`8. reload every 0.5 s for ${plan.loadSeconds} s under ${plan.clients} clients`);
    const counts = await underLoad(project, { seconds: plan.loadSeconds, everyMs: 500, clients: plan.clients });
    for (const [what, value] of Object.entries(counts)) addRow(8, label, what, null, [value], FIGURES[8]);
    addRatio(8, '8. reload under load, failed / answered', label, null, summary([counts.failed / counts.answered]), 0);
  }
  if (wanted(9)) {
    progress(`9. descriptors and memory after 1 and ${plan.manyReloads} reloads`);
    const { first, last } = await held(project, plan.manyReloads);
    addRow(9, label, 'descriptors after 1', null, [first.fds], { ...FIGURES[9], unit: 'fds' });
    addRow(9, label, `descriptors after ${plan.manyReloads}`, null, [last.fds], { ...FIGURES[9], unit: 'fds' });
    addRow(9, label, 'VmRSS after 1', null, [first.rssKiB], { ...FIGURES[9], unit: 'kB' });
    addRow(9, label, `VmRSS after ${plan.manyReloads}`, null, [last.rssKiB], { ...FIGURES[9], unit: 'kB' });
    addRatio(9, `9. descriptors, after ${plan.manyReloads} / after 1`, label, null, summary([last.fds / first.fds]), 1);
    addRatio(
      9,
      `9. VmRSS, after ${plan.manyReloads} / after 1`,
      label,
      null,
      summary([last.rssKiB / first.rssKiB]),
      1.1,
    );
  }
  if (wanted(10)) {
    addRow(10, label, 'window', null, steps.window, FIGURES[10]);
    addRow(10, label, 'pre-flight', null, steps.preflight, FIGURES[10]);
  }
}

module.exports = { hotRestartFigures, FIGURES };
