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
// the child of execs into an image that never reaps it. Its standard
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
// by another process has another), or null when there is none.
function startTime(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  } catch {
    return null;
  }
}

class Interim {
  // `listeners`: [{ name, fd }] of the listening sockets it gets copies of.
  constructor({ listeners, generation, log }) {
    this.log = log;
    this.pid = null;
    this.started = null;
    this.stderr = '';
    // Each socket on its way to it, with what takes it back should the send fail.
    this.sending = new Map();
    this.gone = false;
    const [, ...args] = sameArgv();
    const fds = listeners.map(({ fd }) => fd);
    const info = { server: process.pid, generation, listeners: Object.fromEntries(listeners.map(({ name }, i) => [name, 4 + i])) };
    const options = {
      argv0: process.argv0,
      env: { ...process.env, [VARIABLE]: JSON.stringify(info) },
      stdio: ['ignore', 'inherit', 'pipe', 'ipc', ...fds],
      // Its own process group: a failed start-up is ended with all it started.
      detached: true,
    };
    const direct = !fs.existsSync(SHELL);
    this.child = direct ? spawn(process.execPath, args, options) : spawn(SHELL, ['-c', '"$@" &', 'sh', process.execPath, ...args], options);
    if (direct) log('interim-unreaped', { reason: `${SHELL} is missing: the interim process is a child, left a zombie when it ends` });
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
    this.ended = new Promise((resolve) => {
      this.end = (why) => {
        if (this.gone) return;
        this.gone = true;
        this.killGroup();
        // Its report may still be on the way through the pipe.
        const wait = new Promise((r) => setTimeout(r, LAST_WORDS_MS));
        Promise.race([stderrEnded, wait]).then(() => resolve(why ?? 'ended'));
      };
    });
    this.child.on('disconnect', () => this.end());
    this.reached = new Promise((resolve) => {
      this.child.on('message', (message) => {
        if (message?.type === 'started') resolve(Date.now());
        else if (message?.type === 'serving') {
          this.pid = message.pid;
          this.started = startTime(message.pid);
          this.serving?.();
        }
      });
    });
    this.servingNow = new Promise((resolve) => (this.serving = resolve));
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
    clearTimeout(timer);
    if (typeof reached === 'number') {
      const serving = await Promise.race([this.servingNow.then(() => 'serving'), this.ended]);
      if (serving === 'serving') return { ok: true, ms: reached - started };
      return this.failed(`ended after it got to start(), before it served`);
    }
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
  // send is through, then closes it; a send that fails (it died just now)
  // gives the socket to `fallBack`, so that none is lost between the two.
  forward(name, socket, fallBack) {
    if (this.gone || !this.child.connected) return false;
    this.sending.set(socket, fallBack);
    const done = (error) => {
      if (!this.sending.delete(socket)) return;
      if (error) fallBack(socket);
      else socket.destroy();
    };
    try {
      this.child.send({ type: 'connection', listener: name }, socket, { keepOpen: true }, done);
    } catch {
      this.sending.delete(socket);
      return false;
    }
    return true;
  }

  // Resolves once every connection sent is out of this process. One still
  // queued a moment after it is gone (a send the channel never took), or
  // after some seconds of a process that takes none, is taken back.
  async sent() {
    for (let waited = 0; this.sending.size > 0 && waited < (this.gone ? SEND_BOUND_MS : 5 * SEND_BOUND_MS); waited += 5) {
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    for (const [socket, fallBack] of this.sending) fallBack(socket);
    this.sending.clear();
  }

  // What the next generation needs to tell it to step down, and the
  // descriptor to keep open across the exec.
  handover() {
    if (this.gone || this.pid === null) return { record: null, fds: [] };
    const fd = this.child.stderr._handle?.fd;
    const stderr = Number.isInteger(fd) && fd >= 0 ? fd : null;
    return { record: { pid: this.pid, started: this.started, stderr }, fds: stderr === null ? [] : [stderr] };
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

module.exports = { Interim, adoptInterim, causeIn, startTime, VARIABLE, STEP_DOWN };
