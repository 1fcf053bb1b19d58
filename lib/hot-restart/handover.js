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
const { closeOnExecHandles } = require('./close-on-exec.js');
const { forgetCacheEnv } = require('./compile-cache.js');
const { descriptorsOf } = require('./descriptor.js');
const { STEP_DOWN_SIGNAL } = require('./messages.js');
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
    value === null || (Number.isInteger(value.pid) && (value.stderr == null || isFd(value.stderr))),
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
    doing = 'write the hand-over record';
    const kept = interim?.handedOver() ?? { record: null, fds: [] };
    const fields = { listeners, parked, interim: kept.record };
    generation.transition('handover', { ...fields, outcome: { attempt, ok: true } });
    doing = 'keep the descriptors open across the exec';
    for (const fd of [generation.carrier, ...Object.values(listeners), ...Object.values(parked).flat(), ...kept.fds]) {
      doNotCloseOnExit(fd);
    }
    doing = 'exec';
    before = Object.fromEntries(Object.keys(env).map((name) => [name, process.env[name]]));
    Object.assign(process.env, env);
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
  }
  const attempt = record.attempt ?? 0;
  if (record.state !== 'handover') return { status, carrier, handover: null, attempt };
  return { status, carrier, handover: { listeners: {}, parked: {}, interim: null, ...record }, attempt };
}

// What the listeners named `names` take of `handover`: for each, what its
// server listens on (undefined for a socket of its own), its descriptor
// where known, and its parked connections; copies with close-on-exec set
// where the runtime makes them (`relay`, close-on-exec.js). What no
// listener here takes is closed.
async function takeOver(handover, names, relay) {
  const handed = handover ?? { listeners: {}, parked: {} };
  const named = (map) => Object.entries(map).filter(([name]) => names.includes(name));
  const unnamed = (map) => Object.entries(map).filter(([name]) => !names.includes(name));
  const taken = [...named(handed.listeners).map(([, fd]) => fd), ...named(handed.parked).flatMap(([, fds]) => fds)];
  const handles = await closeOnExecHandles(taken, relay);
  const handleOf = (fd) => handles?.get(fd).handle;
  for (const fd of [...unnamed(handed.listeners).map(([, fd]) => fd), ...unnamed(handed.parked).flatMap(([, fds]) => fds)]) {
    fs.closeSync(fd);
  }
  const socket = (fd) => {
    const handle = handleOf(fd);
    return new net.Socket({ ...(handle ? { handle } : { fd }), readable: true, writable: true });
  };
  return {
    listenOn: (name) => {
      const fd = handed.listeners[name];
      return fd === undefined ? undefined : (handleOf(fd) ?? { fd });
    },
    // The descriptor, where it is still the one handed over.
    fdOf: (name) => {
      const fd = handed.listeners[name];
      return fd !== undefined && !handleOf(fd) ? fd : undefined;
    },
    parked: (name) => (handed.parked[name] ?? []).map(socket),
    closeOnExec: handles ? [...handles.values()].every((h) => h.copied) : taken.length === 0,
  };
}

// The interim process the one before handed over, told to step down (only
// if it is still the process it was); what it writes to standard error is
// copied on until it ends. Resolves once it has ended: its standard error
// closed, or, where that did not cross the exec, its pid gone.
function adoptInterim(interim, log) {
  const ended = new Promise((resolve) => {
    if (interim.stderr !== null) {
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
  }).then(() => log('interim-ended', { interim: interim.pid }));
  log('interim-step-down', { interim: interim.pid, signalled: signalStepDown(interim) });
  return ended;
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
