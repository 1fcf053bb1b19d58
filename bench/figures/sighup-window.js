'use strict';
// 15. The window after an exec in which a raw SIGHUP ends the server: the
// runtime resets every signal's disposition as it starts, and the new
// generation takes SIGHUP again only once it has loaded the module. On each
// runtime (the pinned Node.js majors, Bun, Deno), bench/reload-server.js is
// reloaded and sent one SIGHUP D ms after its exec, D in 10 ms steps, until
// every trial survives from some D on and a margin beyond it.
//
// The exec is read from /proc/PID/status: the kernel clears every caught
// signal at the exec, so SIGHUP leaves SigCgt right then (the old
// generation holds its handler up to the exec), and comes back when the new
// generation installs its handler. The bench polls it about every 12 µs
// and times D from there, on its own clock, whatever clock the runtime has.
// A SIGHUP that is taken asks for a reload: its exec is the next trial's.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { setTimeout: sleep } = require('node:timers/promises');
const { progress } = require('../build.js');
const { cache, fetchTool, versionOf } = require('../../test/matrix/cache.js');
const { NODE, tool } = require('../../test/matrix/tools.js');
const { STEP_MS, lastDelay, runVariant, runsOf, windowOf } = require('./sighup-window-steps.js');

const SERVER = path.join(__dirname, '..', 'reload-server.js');
// The settle period only checks the new code in the interim process; the
// exec's start-up is the same with any, and a short one makes a trial short.
const SETTLE_MS = 100;
// How long after its SIGHUP a process that did not take it has surely ended.
const DEATH_MS = 150;
const EXEC_TIMEOUT_MS = 30_000;

const FIGURES = {
  15: {
    label: '15. SIGHUP window',
    unit: '',
    text: "a raw SIGHUP D ms after the exec of a reload (D in 10 ms steps; the exec read from /proc/PID/status, where SIGHUP leaves SigCgt), on each runtime, of bench/reload-server.js with settleMs 100: deaths of the trials at each D (consecutive D with the same outcome in one row); window: the smallest D from which no trial died; handler in place: when SIGHUP came back in SigCgt; at the script's first line: the same with a handler taken there, before anything is required (the runtime's floor); the module's require: from the script's first line to its handlers, on the runtime's own clock",
  },
};

// Trials at each D, and how far a sweep goes: a quick run one trial per D
// up to a little past its window, a full run several, up to 200 ms at least.
const PLAN = {
  quick: { trials: 1, marginMs: 20, leastMs: 0, floorReloads: 1 },
  full: { trials: 6, marginMs: 50, leastMs: 200, floorReloads: 10 },
};

// The runtimes to measure, each { label, bin, args }, and a line for each
// one left out: the machine's Node.js, each pinned major of another
// version, Bun and Deno. A quick run takes only those the matrix cache
// already holds; a full run fetches the others.
function runtimes({ quick }) {
  const wanted = [
    ...Object.keys(NODE)
      .filter((major) => `v${NODE[major]}` !== process.version)
      .map((major) => ({ name: major, args: [] })),
    { name: 'bun', args: [] },
    { name: 'deno', args: ['run', '-A'] },
  ];
  const machine = Object.values(NODE).includes(process.versions.node) ? '' : ' (machine)';
  const found = [{ label: `Node.js ${process.versions.node}${machine}`, bin: process.execPath, args: [] }];
  const left = [];
  const uncached = [];
  for (const { name, args } of wanted) {
    const { spec, bin } = tool(name);
    // Where cache.js unpacks it.
    const cached = path.join(cache, 'packages', spec.replace(/[^\w.@-]/g, '_'), 'package', bin);
    if (quick && !fs.existsSync(cached)) {
      uncached.push(spec);
      continue;
    }
    try {
      const binary = fetchTool(name);
      const version = versionOf(binary);
      const label = /^\d+$/.test(name) ? `Node.js ${version}` : `${name[0].toUpperCase()}${name.slice(1)} ${version}`;
      found.push({ label, bin: binary, args });
    } catch (error) {
      left.push(`${spec} (${error.message.split('\n')[0]})`);
    }
  }
  if (uncached.length > 0) left.unshift(`${uncached.join(', ')}, not in the matrix cache (a full run fetches them)`);
  found.sort((a, b) => runtimeOrder(a.label) - runtimeOrder(b.label));
  return { found, left };
}

// Node.js by major, then Bun, then Deno.
const runtimeOrder = (label) =>
  label.startsWith('Node.js') ? Number(/\d+/.exec(label)[0]) : label.startsWith('Bun') ? 1000 : 1001;

// SIGHUP's state in the process: caught (a handler), default, or ended.
function hangup(pid) {
  let status;
  try {
    status = fs.readFileSync(`/proc/${pid}/status`, 'latin1');
  } catch {
    return 'ended';
  }
  if (/^State:\s*[ZX]/m.test(status)) return 'ended';
  return (BigInt(`0x${/^SigCgt:\s*([0-9a-f]+)/m.exec(status)[1]}`) & 1n) === 1n ? 'caught' : 'default';
}

// The server on `runtime`, its events followed.
function startServer(runtime, hot, { hupFirst = false } = {}) {
  const child = spawn(runtime.bin, [...runtime.args, SERVER], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      PATH: process.env.PATH,
      BENCH_HOT_RESTART: hot,
      BENCH_SETTLE_MS: String(SETTLE_MS),
      ...(hupFirst && { BENCH_HUP_FIRST: '1' }),
      NO_COLOR: '1',
      DENO_NO_UPDATE_CHECK: '1',
      DENO_DIR: path.join(cache, 'deno-dir'),
    },
  });
  const server = { pid: child.pid, readies: [], refused: 0, ended: null, stderr: '' };
  const waiters = new Set();
  const notify = () => {
    for (const waiter of waiters) waiter();
  };
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let event;
    try {
      event = JSON.parse(line);
    } catch {
      return;
    }
    if (event.event === 'ready') server.readies.push(event);
    if (event.event === 'refused') server.refused += 1;
    notify();
  });
  child.stderr.on('data', (chunk) => (server.stderr = `${server.stderr}${chunk}`.slice(-2000)));
  server.exited = new Promise((resolve) =>
    child.on('exit', (code, signal) => {
      server.ended = { code, signal };
      notify();
      resolve(server.ended);
    }),
  );
  const why = () => `${runtime.label}: the server ended (${JSON.stringify(server.ended)}): ${server.stderr.trim()}`;
  // Resolves once it has said ready `count` times.
  server.ready = (count) =>
    new Promise((resolve, reject) => {
      const look = () => {
        if (server.readies.length >= count) resolve(undefined);
        else if (server.ended) reject(new Error(`bench: ${why()}`));
        else return;
        waiters.delete(look);
      };
      waiters.add(look);
      look();
    });
  // The moment of its next exec (process.hrtime), polled; between rounds
  // of polling its events are read, and a refused reload is asked again.
  server.exec = async () => {
    const until = Date.now() + EXEC_TIMEOUT_MS;
    const refused = server.refused;
    while (Date.now() < until) {
      const round = process.hrtime.bigint() + 20_000_000n;
      while (process.hrtime.bigint() < round) {
        const state = hangup(server.pid);
        if (state === 'default') return process.hrtime.bigint();
        if (state === 'ended') {
          await server.exited;
          throw new Error(`bench: ${why()}`);
        }
      }
      await new Promise(setImmediate);
      if (server.refused > refused) throw new Error(`bench: ${runtime.label}: a reload was refused`);
    }
    throw new Error(`bench: ${runtime.label}: no exec within ${EXEC_TIMEOUT_MS} ms`);
  };
  server.stop = () => {
    if (!server.ended) process.kill(server.pid, 'SIGTERM');
    return server.exited;
  };
  return server;
}

// Until `at` (process.hrtime), the first moment SIGHUP is seen caught, or
// null; with `first`, returns at that moment.
function watchUntil(pid, at, { first = false } = {}) {
  let caught = null;
  for (let now = process.hrtime.bigint(); now < at; now = process.hrtime.bigint()) {
    if (caught === null && hangup(pid) === 'caught') caught = now;
    if (first && caught !== null) break;
  }
  return caught;
}

const ms = (ns) => Number(ns) / 1e6;

// The module's require in each generation an exec started, on the runtime's own clock.
const requires = (server) => server.readies.slice(1).map((e) => ms(BigInt(e.handled) - BigInt(e.loaded)));

// One runtime's sweep: trials at each D, up to the window and a margin,
// D taken in rounds so that each D's trials are spread over the sweep.
async function sweep(runtime, hot, plan) {
  const steps = [];
  const handlerMs = [];
  const requireMs = [];
  let server = null;
  const trial = async (step) => {
    if (!server) {
      server = startServer(runtime, hot);
      await server.ready(1);
      process.kill(server.pid, 'SIGURG');
    }
    const exec = await server.exec();
    const caught = watchUntil(server.pid, exec + BigInt(step.delayMs * 1e6));
    process.kill(server.pid, 'SIGHUP');
    const ended = await Promise.race([server.exited, sleep(DEATH_MS).then(() => null)]);
    step.trials += 1;
    if (caught !== null) handlerMs.push(ms(caught - exec));
    if (ended === null) return;
    if (ended.signal !== 'SIGHUP')
      throw new Error(`bench: ${runtime.label}: the server ended ${JSON.stringify(ended)}`);
    step.deaths += 1;
    requireMs.push(...requires(server));
    server = null;
  };
  const stepAt = (delayMs) => {
    let step = steps.find((s) => s.delayMs === delayMs);
    if (!step) steps.push((step = { delayMs, trials: 0, deaths: 0 }));
    return step;
  };
  for (let round = 0; round < plan.trials; round += 1) {
    for (let delayMs = 0; delayMs <= lastDelay(steps, plan); delayMs += STEP_MS) {
      const step = stepAt(delayMs);
      if (step.trials <= round) await trial(step);
    }
  }
  // A D the sweep reached only in a later round gets its trials too.
  for (let delayMs = 0; delayMs <= lastDelay(steps, plan); delayMs += STEP_MS) {
    const step = stepAt(delayMs);
    while (step.trials < plan.trials) await trial(step);
  }
  if (server) {
    await server.stop();
    requireMs.push(...requires(server));
  }
  steps.sort((a, b) => a.delayMs - b.delayMs);
  return { steps, window: windowOf(steps), handlerMs, requireMs };
}

// The floor: SIGHUP taken at the script's first line, over `count` reloads.
async function floor(runtime, hot, count) {
  const server = startServer(runtime, hot, { hupFirst: true });
  const floorMs = [];
  for (let i = 0; i < count; i += 1) {
    await server.ready(i + 1);
    // The interim process of the reload before steps down meanwhile.
    if (i > 0) await sleep(2 * SETTLE_MS);
    process.kill(server.pid, 'SIGURG');
    const exec = await server.exec();
    const caught = watchUntil(server.pid, exec + BigInt(EXEC_TIMEOUT_MS) * 1_000_000n, { first: true });
    if (caught === null) throw new Error(`bench: ${runtime.label}: no SIGHUP handler within ${EXEC_TIMEOUT_MS} ms`);
    floorMs.push(ms(caught - exec));
  }
  await server.ready(count + 1);
  await server.stop();
  return floorMs;
}

async function run({ bins, plan, quick, addRow }) {
  const hot = path.join(bins.project, 'node_modules', 'inplace-exec', 'hot-restart');
  const { found, left } = runtimes({ quick });
  for (const line of left) progress(`15. left out: ${line}`);
  progress(`15. SIGHUP window: ${plan.trials} trial(s) per 10 ms step on ${found.map((r) => r.label).join(', ')}`);
  for (const runtime of found) {
    const swept = await sweep(runtime, hot, plan);
    const floorMs = await floor(runtime, hot, plan.floorReloads);
    const measure = (unit) => ({ ...FIGURES[15], unit });
    for (const found of runsOf(swept.steps)) {
      addRow(15, runtime.label, runVariant(found), null, [found.deaths], measure('deaths'));
    }
    addRow(15, runtime.label, 'window', null, [swept.window], measure('ms'));
    for (const [variant, samples] of [
      ['handler in place', swept.handlerMs],
      ["handler at the script's first line", floorMs],
      ["the module's require", swept.requireMs],
    ]) {
      if (samples.length > 0) addRow(15, runtime.label, variant, null, samples, measure('ms'));
    }
    progress(`15. ${runtime.label}: window ${swept.window} ms`);
  }
}

module.exports = { FIGURES, PLAN, run };
