#!/usr/bin/env node
// inplace-exec-reload [PID] [--timeout SECONDS]
//
// Asks the inplace-exec hot-restart server with that pid to reload, waits
// for the outcome and exits (with no PID, the one server it can see: in a
// container, the container's; find-servers.js):
//   0  the new generation serves;
//   1  the reload was refused or failed, with the reason on stderr: the old
//      generation goes on serving (or the wait ran out, or the server ended);
//   2  PID is no such server, or is gone, or without PID there is none or
//      more than one (listed): nothing was sent (and for a usage error).
//
// It reads the server's status file among the descriptors of that very
// process (status.js), so a stale file or a reused pid cannot
// mislead it, and asks with SIGURG, whose default action is to ignore it,
// only once the generation is ready: a request never lands where the
// process has no handler yet. A request while a reload is under way joins
// it and gets its outcome. One that gives up (--timeout) while the attempt
// it started still checks the new code cancels that attempt (SIGWINCH).
'use strict';
const fs = require('node:fs');
const { setTimeout: sleep } = require('node:timers/promises');
const { parseArgs } = require('node:util');
const { CANCELLABLE } = require('./lifecycle.js');
const { statusOf } = require('./status.js');
const { findServers } = require('./find-servers.js');

const NAME = 'inplace-exec-reload';
const USAGE = `usage: ${NAME} [PID] [--timeout SECONDS]   (0: reloaded, 1: refused or failed, 2: no such server)`;
const POLL_MS = 25;
// How long --timeout waits to hear that it cancelled the attempt (80 looks, 2 s).
const CANCEL_LOOKS = 80;

const say = (stream, line) => fs.writeSync(stream, `${NAME}: ${line}\n`);

function readArgs(argv) {
  const { values, positionals } = parseArgs({
    args: argv,
    options: { timeout: { type: 'string', default: '60' }, help: { type: 'boolean', short: 'h' } },
    allowPositionals: true,
  });
  if (values.help) return { help: true };
  if (positionals.length > 1) throw new Error(`one PID or none, not ${positionals.length} arguments`);
  const pid = positionals.length === 0 ? null : Number(positionals[0]);
  if (pid !== null && (!Number.isSafeInteger(pid) || pid < 1 || String(pid) !== positionals[0]))
    throw new Error(`PID ${JSON.stringify(positionals[0])} is not a process id`);
  const timeout = Number(values.timeout);
  if (!Number.isFinite(timeout) || timeout <= 0)
    throw new Error(`--timeout ${JSON.stringify(values.timeout)} is not a number of seconds above 0`);
  return { pid, timeoutMs: timeout * 1000 };
}

// The server's record now, or why there is none. A miss while the process
// is there may be the kernel's during an exec: looked at again a few times,
// 25 ms apart, before it counts.
const LOOKS = 8;
async function look(pid) {
  let found = statusOf(pid);
  for (let tries = 1; found.missing && !found.gone && tries < LOOKS; tries += 1) {
    await sleep(POLL_MS);
    found = statusOf(pid);
  }
  return found;
}

async function reload({ pid, timeoutMs }) {
  const started = Date.now();
  const deadline = started + timeoutMs;
  const first = await look(pid);
  if (first.missing) {
    say(2, `${first.missing}; nothing was sent`);
    return 2;
  }
  let { record } = first;
  // A generation still starting is asked once it is ready; a reload under way is joined.
  while (record.state === 'starting' && Date.now() < deadline) {
    await sleep(POLL_MS);
    const now = await look(pid);
    if (now.missing) {
      say(2, `${now.missing}; nothing was sent`);
      return 2;
    }
    record = now.record;
  }
  // The attempt whose outcome answers this request: the one under way, or
  // the one the signal starts. A reload that another request started
  // meanwhile answers it too: the signal joined it, or fell in its exec.
  const joined = record.state !== 'ready';
  const answering = joined ? record.attempt : record.attempt + 1;
  if (!joined) {
    try {
      process.kill(pid, 'SIGURG');
    } catch (error) {
      say(2, `cannot signal ${pid} (${error.code}); nothing was sent`);
      return 2;
    }
  } else if (record.state !== 'starting') {
    say(1, `a reload of ${pid} is under way: waiting for it`);
  }
  for (;;) {
    const now = await look(pid);
    if (now.missing) {
      // A process still there but found no server so many times over is not the server any more.
      say(2, `the server ended during the reload (${now.missing})`);
      return 1;
    }
    const { generation, state, outcome } = now.record;
    if (state === 'ready' && outcome && outcome.attempt >= answering) {
      if (outcome.ok) {
        say(1, `${pid} serves generation ${generation} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
        return 0;
      }
      say(2, `the reload of ${pid} was refused: ${outcome.reason}; generation ${generation} goes on serving`);
      return 1;
    }
    if (Date.now() >= deadline) {
      const late = `no new generation of ${pid} within ${timeoutMs / 1000} s (it is ${state}, generation ${generation})`;
      // The attempt this command started, still checking the new code, is
      // cancelled, so that the next command tries the code anew.
      if (
        !joined &&
        now.record.attempt === answering &&
        CANCELLABLE.includes(now.record.step) &&
        (await cancel(pid, answering))
      ) {
        say(2, `${late}: the attempt was cancelled, and generation ${generation} goes on serving`);
      } else {
        say(2, late);
      }
      return 1;
    }
    await sleep(POLL_MS);
  }
}

// Asks the server to cancel attempt `attempt`; true once it says it did.
async function cancel(pid, attempt) {
  try {
    process.kill(pid, 'SIGWINCH');
  } catch {
    return false;
  }
  for (let tries = 0; tries < CANCEL_LOOKS; tries += 1) {
    const now = await look(pid);
    if (now.missing) return false;
    const { state, outcome } = now.record;
    if (state === 'ready' && outcome?.attempt === attempt) return outcome.code === 'ERR_HOT_RESTART_CANCELLED';
    await sleep(POLL_MS);
  }
  return false;
}

async function main(argv) {
  let args;
  try {
    args = readArgs(argv);
  } catch (error) {
    say(2, error.message);
    fs.writeSync(2, `${USAGE}\n`);
    return 2;
  }
  if (args.help) {
    fs.writeSync(1, `${USAGE}\n`);
    return 0;
  }
  if (args.pid !== null) return reload(args);
  const servers = await lookAround();
  if (servers.length === 1) return reload({ ...args, pid: servers[0].pid });
  const lines = servers.map(({ pid, command }) => `\n  ${pid}  ${command}`).join('');
  say(
    2,
    servers.length === 0
      ? 'no inplace-exec hot-restart server here; nothing was sent'
      : `${servers.length} inplace-exec hot-restart servers here: give the PID of one; nothing was sent${lines}`,
  );
  return 2;
}

// The servers in sight; none, looked at again a few times, 25 ms apart, as
// a server in its exec may be out of sight for a moment.
async function lookAround() {
  let servers = findServers();
  for (let tries = 1; servers.length === 0 && tries < LOOKS; tries += 1) {
    await sleep(POLL_MS);
    servers = findServers();
  }
  return servers;
}

main(process.argv.slice(2)).then((status) => process.exit(status));
