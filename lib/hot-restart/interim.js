'use strict';
// The interim process, as the generations see it. A reload starts the new
// code in a process of its own (the same runtime, flags, script and
// arguments) with copies of the listening sockets and an IPC channel. Its
// start-up up to start() is the pre-flight: a syntax error, a missing
// module, a throw, or no start() in time refuses the reload with the cause.
// From start() on it serves (interim-role.js); once it has served for the
// settle period, the old generation sends it each connection it accepts
// while it drains, unread, then execs; the new generation, once ready,
// tells it to step down (SIGUSR2), and it finishes its connections and
// exits.
//
// It is started through /bin/sh, which exits at once, so that it is
// reparented (to init, or the nearest subreaper): the process it would be
// the child of execs into an image that never reaps it. (Not on Bun, which
// ends the channel with the process it spawned.) Its standard
// output is the server's; its standard error comes through a pipe, copied
// to the server's and kept for the cause of a failure, and the pipe's read
// end crosses the exec, so the new generation copies on what it writes
// until it exits.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const { sameArgv } = require('./runtime-args.js');

// Tells the interim process what it is: JSON of { server, generation, listeners }.
const VARIABLE = 'INPLACE_HOT_RESTART_PREFLIGHT';
const KEPT_STDERR = 64 * 1024;
// How long the cause of a death may take to arrive after the channel closed.
const LAST_WORDS_MS = 200;
const STEP_DOWN = 'SIGUSR2';
// Whether the interim process serves during the drain. Not on Deno: it
// refuses a listen on a descriptor, and with connections sent to it under
// load some were lost at the exec; there it checks the new code (the
// pre-flight and the settle period) and steps down, and the old generation
// parks new connections as without a pre-flight.
const OVERLAP = !process.versions.deno;
// How long a send may still be under way once the channel is closed.
const SEND_BOUND_MS = 1000;
const SHELL = '/bin/sh';

// The line of a runtime's report that names the error, and where it is:
//   /srv/app/server.js:3            (a syntax error says where first)
//   SyntaxError: Unexpected token '}'
function causeIn(stderr) {
  const lines = stderr.split('\n').map((line) => line.trimEnd()).filter(Boolean);
  const error = lines.find((line) => /^(\w*Error|Error \[\w+\])\b/.test(line) || /^error: /.test(line)) ?? lines.at(-1);
  const where = /^(\/.*:\d+)$/.exec(lines[0] ?? '')?.[1];
  return error === undefined ? '' : `${error}${where && where !== error ? ` (${where})` : ''}`;
}

// When the process `pid` started, in clock ticks since boot (a pid reused
// by another process has another), or null when there is none, or it has
// ended and waits to be reaped.
function startTime(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return fields[0] === 'Z' || fields[0] === 'X' ? null : Number(fields[19]);
  } catch {
    return null;
  }
}

class Interim {
  // `listeners`: [{ name, fd }] of the listening sockets it gets copies of.
  constructor({ listeners, generation, log, env = {} }) {
    this.log = log;
    this.pid = null;
    this.started = null;
    this.stderr = '';
    // Each socket on its way to it, by id, with what takes it back should it not arrive.
    this.sending = new Map();
    this.lastId = 0;
    this.gone = false;
    const [, ...args] = sameArgv();
    // Deno refuses a listen on a descriptor, and its spawn with one beside
    // the channel left connections the server accepted just then unanswered:
    // there the interim process takes only what the old generation sends it.
    const copies = process.versions.deno ? [] : listeners;
    const fds = copies.map(({ fd }) => fd);
    const info = { server: process.pid, generation, listeners: Object.fromEntries(copies.map(({ name }, i) => [name, 4 + i])) };
    const options = {
      argv0: process.argv0,
      env: { ...process.env, ...env, [VARIABLE]: JSON.stringify(info) },
      stdio: ['ignore', 'inherit', 'pipe', 'ipc', ...fds],
      // Its own process group: a failed start-up is ended with all it started.
      detached: true,
    };
    // Where it cannot go through the shell, it is a child, and left a zombie when it ends.
    const direct = process.versions.bun ? 'Bun ends an IPC channel with the process it was opened to' : fs.existsSync(SHELL) ? null : `${SHELL} is missing`;
    this.child = direct ? spawn(process.execPath, args, options) : spawn(SHELL, ['-c', '"$@" &', 'sh', process.execPath, ...args], options);
    if (direct) log('interim-unreaped', { reason: direct });
    this.group = this.child.pid;
    this.child.stderr.on('data', (chunk) => {
      fs.writeSync(2, chunk);
      this.stderr = (this.stderr + chunk.toString('utf8')).slice(-KEPT_STDERR);
    });
    const stderrEnded = new Promise((resolve) => this.child.stderr.once('close', resolve));
    // A late write on a channel the exec or a death closed says EPIPE here:
    // it is the end of the channel, never this process's.
    this.child.on('error', (error) => {
      if (this.child.pid === undefined) this.end(`could not be started: ${error.message}`);
    });
    // Ended by this process (`kill`), or on its own, when its report of why
    // may still be on the way through the pipe (Deno closes the channel
    // before it writes it): what it started goes with it either way.
    this.ended = new Promise((resolve) => {
      this.end = (why, kill = true) => {
        if (this.gone) return;
        this.gone = true;
        if (kill) this.killGroup();
        const wait = new Promise((r) => setTimeout(r, LAST_WORDS_MS));
        Promise.race([stderrEnded, wait]).then(() => {
          this.killGroup();
          resolve(why ?? 'ended');
        });
      };
    });
    this.child.on('disconnect', () => {
      if (!this.gone) log('interim-gone', { interim: this.pid ?? 'starting' });
      this.end(undefined, false);
    });
    this.reached = new Promise((resolve) => {
      this.child.on('message', (/** @type {any} */ message) => {
        if (message?.type === 'got') this.taken(message.id, false);
        else if (message?.type === 'started') resolve(Date.now());
        else if (message?.type === 'serving') {
          this.pid = message.pid;
          this.started = startTime(message.pid);
          this.serving?.();
        }
      });
    });
    /** @type {Promise<void>} */
    this.servingNow = new Promise((resolve) => (this.serving = () => resolve()));
  }

  // Ends it and all it started, whatever it is doing.
  killGroup() {
    try {
      process.kill(-this.group, 'SIGKILL');
    } catch {}
  }

  // { ok: true, ms } once it serves, or { ok: false, reason } when it did
  // not get to start() or ended before it served.
  async check({ timeoutMs }) {
    const started = Date.now();
    let timer;
    const late = new Promise((resolve) => (timer = setTimeout(() => resolve('late'), timeoutMs)));
    const reached = await Promise.race([this.reached, this.ended, late]);
    if (typeof reached === 'number') {
      // Its listeners, too, within the pre-flight's time.
      const serving = await Promise.race([this.servingNow.then(() => 'serving'), this.ended, late]);
      clearTimeout(timer);
      if (serving === 'serving') return { ok: true, ms: reached - started };
      if (serving !== 'late') return this.failed(`ended after it got to start(), before it served`);
      this.end();
      await this.ended;
      return { ok: false, reason: `the new code did not listen within ${timeoutMs} ms of the pre-flight's start` };
    }
    clearTimeout(timer);
    if (reached === 'late') {
      this.end();
      await this.ended;
      return { ok: false, reason: `the new code's start-up did not get to start() within ${timeoutMs} ms` };
    }
    return this.failed(reached === 'ended' ? 'ended before it got to start()' : reached, "the new code's start-up");
  }

  failed(how, what = 'the new code') {
    const cause = causeIn(this.stderr);
    return { ok: false, reason: `${what} ${how}${cause ? `: ${cause}` : ''}` };
  }

  // { ok: true } once it has served for `ms`, or { ok: false, reason } when
  // it ended first.
  async settle(ms) {
    let timer;
    const settled = new Promise((resolve) => (timer = setTimeout(() => resolve('settled'), ms)));
    const how = await Promise.race([settled, this.ended]);
    clearTimeout(timer);
    if (how === 'settled') return { ok: true };
    await this.ended;
    return this.failed(`ended within the settle period (${ms} ms) after it got to start()`);
  }

  // Sends it `socket`, accepted paused and unread, for listener `name`:
  // false when it is gone. This process keeps its descriptor until the
  // interim process says it has its own (a send's callback comes too early
  // on Deno), then closes it; a send that fails, or is never acknowledged
  // (it died just now), gives the socket to `fallBack`, so that none is
  // lost between the two.
  forward(name, socket, fallBack) {
    if (this.gone || !this.child.connected) return false;
    const id = (this.lastId += 1);
    this.sending.set(id, { socket, fallBack });
    const failed = (error) => {
      if (error) this.taken(id, true);
    };
    try {
      this.child.send({ type: 'connection', listener: name, id }, socket, { keepOpen: true }, failed);
    } catch {
      this.sending.delete(id);
      return false;
    }
    return true;
  }

  // The end of connection `id`'s journey: received there (its copy here
  // closed), or given back.
  taken(id, back) {
    const entry = this.sending.get(id);
    if (!entry) return;
    this.sending.delete(id);
    if (back) entry.fallBack(entry.socket);
    else entry.socket.destroy();
  }

  // Resolves once every connection sent is out of this process. One still
  // queued a moment after it is gone (a send the channel never took), or
  // after some seconds of a process that takes none, is taken back.
  async sent() {
    for (let waited = 0; this.sending.size > 0 && waited < (this.gone ? SEND_BOUND_MS : 5 * SEND_BOUND_MS); waited += 5) {
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    for (const id of [...this.sending.keys()]) this.taken(id, true);
  }

  // What the next generation needs to tell it to step down, and the
  // descriptor to keep open across the exec.
  handover() {
    if (this.gone || this.pid === null) return { record: null, fds: [] };
    const own = /** @type {any} */ (this.child.stderr)._handle?.fd;
    const stderr = Number.isInteger(own) && own >= 0 ? own : this.pipeEnd();
    return { record: { pid: this.pid, started: this.started, stderr }, fds: stderr === null ? [] : [stderr] };
  }

  // Where the runtime does not say (Bun), the descriptor here of the pipe
  // its standard error writes to: the one with the same pipe's inode.
  pipeEnd() {
    try {
      const pipe = fs.readlinkSync(`/proc/${this.pid}/fd/2`);
      for (const name of fs.readdirSync('/proc/self/fd')) {
        try {
          if (fs.readlinkSync(`/proc/self/fd/${name}`) === pipe) return Number(name);
        } catch {}
      }
    } catch {}
    return null;
  }

  // Tells it to finish its connections and exit, `reason` passed to its hooks.
  stepDown(reason) {
    if (this.gone) return;
    if (this.child.connected) this.child.send({ type: 'step-down', reason }, () => {});
    else if (this.pid !== null) stepDown({ pid: this.pid, started: this.started });
  }
}

// In the new generation: an interim process the one before handed over,
// told to step down (only if it is still the process it was); what it
// writes to standard error copied on until it ends.
function stepDown({ pid, started }) {
  if (startTime(pid) !== started) return false;
  try {
    process.kill(pid, STEP_DOWN);
    return true;
  } catch {
    return false;
  }
}

// Resolves once it has ended: its standard error closed, or, where that
// did not cross the exec, its pid gone.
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
  log('interim-step-down', { interim: interim.pid, signalled: stepDown(interim) });
  return ended;
}

module.exports = { Interim, adoptInterim, causeIn, startTime, VARIABLE, STEP_DOWN, OVERLAP };
