'use strict';
// What one generation hands the next across the exec, both ways: the
// descriptors of its listening sockets and of the connections it parked
// unread, by listener name, and the interim process that serves meanwhile,
// written into the status file (status.js) right before the exec; the next
// generation inherits the file's descriptor, finds it among its own, and
// takes over what it names. (Not in the environment: Bun's process.env is a
// copy of its own, which never reaches the program an exec starts.)
//
// Each generation writes through its own opening of the file, made
// close-on-exec, and closes the inherited descriptor, so that a program it
// spawns inherits no status file; its own opening is kept open only
// across its exec. Deno can neither write nor close a descriptor it did not
// open: there the inherited one is carried on as it is.
const fs = require('node:fs');
const net = require('node:net');
const { doNotCloseOnExit, execvp } = require('../../index.js');
const { setTimeout: sleep } = require('node:timers/promises');
const { reap } = require('./binding.js');
const { closeOnExecAll } = require('./close-on-exec.js');
const { forgetCacheEnv } = require('./compile-cache.js');
const { descriptorsOf } = require('./descriptor.js');
const { receiving } = require('./courier.js');
const { channelTaken, dropChannel } = require('./interim-channel.js');
const { STEP_DOWN_SIGNAL, message, receive } = require('./messages.js');
const { PairEnd, closeFd } = require('./pair.js');
const { startTime } = require('./process-start.js');
const { sameArgv } = require('./runtime-args.js');
const { createStatus, statusOf } = require('./status.js');

const isFd = (value) => Number.isInteger(value) && value >= 0;

// The record's hand-over fields, for writer and reader alike, each with its
// check: the descriptors by listener name, and what the next generation
// needs to tell the interim process to step down (null when none serves).
const FIELDS = {
  listeners: (value) => Object.values(value).every(isFd),
  parked: (value) => Object.values(value).every((fds) => Array.isArray(fds) && fds.every(isFd)),
  interim: (value) =>
    value === null ||
    (Number.isInteger(value.pid) &&
      (value.stderr == null || isFd(value.stderr)) &&
      (value.channel == null || isFd(value.channel)) &&
      (value.pair == null || isFd(value.pair))),
  // Connections the application carried (carry.js): state as JSON, head in base64.
  carried: (value) =>
    Array.isArray(value) &&
    value.every(
      (c) => isFd(c.fd) && typeof c.listener === 'string' && typeof c.state === 'string' && typeof c.head === 'string',
    ),
};

// --- The sending half: the old generation, right before its exec --------

// Synchronous from the lookup of the parked connections to the exec: nothing
// is accepted, read or written in between. Each step named, so a failure
// says which. `env` is added to the environment the next generation
// starts with. Returns only when the exec failed: with why.
function handOver({ generation, interim, listenerFds, attempt, env }) {
  let doing = 'find the descriptors of the sockets';
  let before = {};
  try {
    const listeners = {};
    const parked = {};
    const stillParked = generation.listeners.map(({ connections }) => connections.stillParked());
    const parkedFds = descriptorsOf(stillParked.flat());
    generation.listeners.forEach(({ name }, i) => {
      listeners[name] = listenerFds[i];
      parked[name] = parkedFds.splice(0, stillParked[i].length);
    });
    const carriedSockets = [...generation.carried.sockets];
    const carriedFds = descriptorsOf(carriedSockets.map(([socket]) => socket));
    const carried = carriedSockets.map(([, { listener, state, head }], i) => ({
      listener,
      fd: carriedFds[i],
      state,
      head: head.toString('base64'),
    }));
    doing = 'write the hand-over record';
    const kept = interim?.handedOver() ?? { record: null, fds: [], env: {} };
    const fields = { listeners, parked, interim: kept.record, carried };
    generation.transition('handover', { ...fields, outcome: { attempt, ok: true } });
    doing = 'keep the descriptors open across the exec';
    for (const fd of [
      generation.carrier,
      ...Object.values(listeners),
      ...Object.values(parked).flat(),
      ...carriedFds,
      ...kept.fds,
    ]) {
      doNotCloseOnExit(fd);
    }
    doing = 'exec';
    const added = { ...env, ...kept.env };
    before = Object.fromEntries(Object.keys(added).map((name) => [name, process.env[name]]));
    Object.assign(process.env, added);
    execvp(process.execPath, sameArgv());
  } catch (error) {
    // Still here: the environment as it was.
    for (const [name, value] of Object.entries(before)) {
      if (value === undefined) delete process.env[name];
      else process.env[name] = value;
    }
    forgetCacheEnv();
    const failure = /** @type {Error} */ (error).message;
    return doing === 'exec'
      ? { reason: `the exec failed: ${failure}`, code: 'ERR_HOT_RESTART_EXEC' }
      : { reason: `the hand-over failed (${doing}): ${failure}`, code: 'ERR_HOT_RESTART_HANDOVER' };
  }
}

// --- The receiving half: the next generation, as it loads and listens -----

// The status this process inherited, looked up once: null when it holds
// none (a first generation, or a process that only requires the module).
function inheritedStatus() {
  const found = statusOf('self', { own: process.pid, fields: FIELDS });
  return found.missing ? null : found;
}

// This process's status file (`status` to write through, `carrier` to
// keep open across the exec), and what the generation before it handed
// over (null for a first generation).
function takeStatus(found) {
  if (!found) {
    const fd = createStatus();
    return { status: fd, carrier: fd, handover: null, attempt: 0 };
  }
  const { record } = found;
  const status = fs.openSync(found.file, 'r+');
  let carrier = status;
  try {
    fs.closeSync(found.fd);
  } catch {
    carrier = found.fd;
    closeOnExecAll([carrier]);
  }
  const attempt = record.attempt ?? 0;
  if (record.state !== 'handover') return { status, carrier, handover: null, attempt };
  return { status, carrier, handover: { listeners: {}, parked: {}, interim: null, ...record }, attempt };
}

// What the listeners named `names` take of `handover`: for each, what its
// server listens on (undefined for a socket of its own), its descriptor,
// and its parked connections, each with close-on-exec set again. What no
// listener here takes is closed.
function takeOver(handover, names) {
  const handed = handover ?? { listeners: {}, parked: {} };
  const named = (map) => Object.entries(map).filter(([name]) => names.includes(name));
  const unnamed = (map) => Object.entries(map).filter(([name]) => !names.includes(name));
  const carried = (handed.carried ?? []).filter(({ listener }) => names.includes(listener));
  const taken = [
    ...named(handed.listeners).map(([, fd]) => fd),
    ...named(handed.parked).flatMap(([, fds]) => fds),
    ...carried.map(({ fd }) => fd),
  ];
  const closeOnExec = closeOnExecAll(taken);
  const orphans = [
    ...unnamed(handed.listeners).map(([, fd]) => fd),
    ...unnamed(handed.parked).flatMap(([, fds]) => fds),
    ...(handed.carried ?? []).filter(({ listener }) => !names.includes(listener)).map(({ fd }) => fd),
  ];
  for (const fd of orphans) fs.closeSync(fd);
  return {
    listenOn: (name) => (handed.listeners[name] === undefined ? undefined : { fd: handed.listeners[name] }),
    fdOf: (name) => handed.listeners[name],
    parked: (name) => (handed.parked[name] ?? []).map((fd) => new net.Socket({ fd, readable: true, writable: true })),
    // The carried connections, wrapped again, with their state and head.
    carried: () =>
      carried.map(({ listener, fd, state, head }) => ({
        listener,
        state,
        head: Buffer.from(head, 'base64'),
        socket: new net.Socket({ fd, readable: true, writable: true }),
      })),
    closeOnExec,
  };
}

// The interim process the one before handed over, told to step down (only
// if it is still the process it was): over its channel, if that crossed
// the exec, so that its keep-alive connections come back to `adopt(listener,
// socket)`, and those the application carries to `take(carried)`, or else
// by a signal. What it writes to standard error is
// copied on until it ends. The old image spawned it and never waited for
// it: this one, its parent now, reaps it once it has ended (its standard
// error closed, or, where that did not cross the exec, its pid gone), and
// the promise resolves then.
function adoptInterim(interim, log, { adopt, take }) {
  const channel = channelTaken(interim.channel);
  // The descriptor pair, only with the channel that says what comes over it.
  const handedPair = Number.isInteger(interim.pair) ? interim.pair : null;
  const pair = channel && handedPair !== null ? new PairEnd(handedPair) : null;
  if (pair !== null) closeOnExecAll([handedPair]);
  else if (handedPair !== null) closeFd(handedPair);
  const handlers = receiving(process, pair, { adopt, take });
  const onMessage = (received, handle) => receive('interim', received, handle, handlers);
  if (channel) process.on('message', onMessage);
  const ended = new Promise((resolve) => {
    if (interim.stderr !== null) {
      closeOnExecAll([interim.stderr]);
      let pipe;
      try {
        pipe = new net.Socket({ fd: interim.stderr, readable: true, writable: false });
      } catch {
        pipe = fs.createReadStream(`/proc/self/fd/${interim.stderr}`);
      }
      pipe.on('data', (chunk) => fs.writeSync(2, chunk));
      pipe.on('error', () => {});
      pipe.on('close', resolve);
    } else {
      const timer = setInterval(() => startTime(interim.pid) !== interim.started && resolve(clearInterval(timer)), 100);
    }
  })
    .then(() => reaped(interim.pid))
    .then((exit) => {
      if (channel) {
        process.off('message', onMessage);
        dropChannel();
      }
      pair?.close();
      log('interim-ended', { interim: interim.pid, ...exit });
    });
  const told = channel ? tellStepDown(interim) : signalStepDown(interim);
  log('interim-step-down', { interim: interim.pid, signalled: told, handBack: Boolean(channel && told) });
  return ended;
}

function tellStepDown({ pid, started }) {
  if (startTime(pid) !== started || !process.connected) return false;
  process.send(message('step-down', { reason: 'reload', handBack: true }), () => {});
  return true;
}

// How the child `pid` ended, once reaped: { code, signal }, or {} when it
// is no child of this process. Its standard error may close a moment
// before it exits: looked at again until then.
async function reaped(pid) {
  for (let tries = 0; ; tries += 1) {
    let exit;
    try {
      exit = reap(pid);
    } catch {
      return {};
    }
    if (exit) return { code: exit.code ?? 'none', signal: exit.signal ?? 'none' };
    await sleep(tries < 100 ? 20 : 1000);
  }
}

function signalStepDown({ pid, started }) {
  if (startTime(pid) !== started) return false;
  try {
    process.kill(pid, STEP_DOWN_SIGNAL);
    return true;
  } catch {
    return false;
  }
}

module.exports = { handOver, inheritedStatus, takeStatus, takeOver, adoptInterim };
