'use strict';
// One reload attempt of a generation, as named steps: check that it may
// reload, start the new code in the interim process (check), let it serve
// for the settle period (settle), drain this generation while the interim
// process takes the new connections (drain), hand over and exec. Without
// the pre-flight, only the last two, new connections parked meanwhile.
//
// A stop, or the reload command's --timeout while the new code is checked
// (cancel), aborts the attempt: every wait ends at once, and the one guard
// after each step turns the abort into the attempt's outcome, as a failed
// step's refusal is. A refused attempt leaves the generation serving.
const fs = require('node:fs');
const { setTimeout: sleep } = require('node:timers/promises');
const { clusterProblem } = require('./cluster.js');
const { cacheDirectory, cacheEnv } = require('./compile-cache.js');
const { drainListeners } = require('./drain.js');
const { flushed } = require('./flushed.js');
const { handOver } = require('./handover.js');
const { InterimProcess } = require('./interim-process.js');
const { describe, isEnv } = require('./options.js');
const { CANCELLABLE } = require('./lifecycle.js');
const { capabilities } = require('./runtime.js');

// The exec waits until this long after the last SIGHUP: a second one sent
// close behind the first finds the handler of this generation, not the
// window of the next one.
const HANGUP_SETTLE_MS = 200;
// How much longer than the new code's own bound on healthy() the old
// generation waits to hear what it said.
const HEALTH_MARGIN_MS = 1000;

// Why an attempt ends without an exec, and what becomes of its interim
// process: told to step down with `interimEnds` as its hooks' reason, or
// ended at once ('kill').
class Refusal {
  constructor(reason, code = 'ERR_HOT_RESTART_REFUSED', interimEnds = 'reload') {
    this.reason = reason;
    this.code = code;
    this.interimEnds = interimEnds;
  }
}

const STOPPING = new Refusal('the server is stopping', 'ERR_HOT_RESTART_REFUSED', 'stop');
const CANCELLED = new Refusal(
  'the reload was cancelled: its command gave up waiting (--timeout)',
  'ERR_HOT_RESTART_CANCELLED',
  'kill',
);

class Attempt {
  constructor(generation, number) {
    this.generation = generation;
    this.number = number;
    this.controller = new AbortController();
    const { signal } = this.controller;
    this.aborted = new Promise((resolve) => signal.addEventListener('abort', resolve, { once: true }));
    /** @type {InstanceType<typeof InterimProcess> | null} */
    this.interim = null;
    this.env = {};
    this.done = this.run();
  }

  // The stop wins over the reload; the interim process drains too.
  stop() {
    this.controller.abort(STOPPING);
  }

  // Only while the new code is checked: later the old generation is giving way.
  cancel() {
    if (!CANCELLABLE.includes(this.generation.state) || !this.interim) return;
    this.generation.log('cancelled', { attempt: this.number });
    this.controller.abort(CANCELLED);
  }

  async run() {
    try {
      return await this.steps();
    } catch (error) {
      if (error instanceof Refusal) return this.refuse(error);
      throw error;
    }
  }

  async steps() {
    const { generation } = this;
    this.mayReload();
    this.env = this.environment();
    if (!generation.options.preflight) {
      generation.transition('draining');
      await this.drain(null);
      return this.exec(null);
    }
    const interim = await this.check();
    await this.settle(interim);
    generation.transition('draining');
    await this.drain(interim);
    return this.exec(interim);
  }

  // The guard after each step: the value of `promise`, unless the attempt
  // was aborted meanwhile, which ends the wait at once.
  async within(promise) {
    const value = await Promise.race([promise, this.aborted]);
    this.guard();
    return value;
  }

  guard() {
    const { signal } = this.controller;
    if (signal.aborted) throw signal.reason;
  }

  // The variables the next generation (and its interim process) gets over
  // this environment: the env option's, asked anew for each reload.
  environment() {
    const { env } = this.generation.options;
    if (env === null) return {};
    let vars;
    try {
      vars = typeof env === 'function' ? env() : env;
    } catch (error) {
      throw new Refusal(`options.env() threw: ${String(error?.stack ?? error).split('\n')[0]}`);
    }
    if (!isEnv(vars)) throw new Refusal(`options.env() returned ${describe(vars)}, not an object of strings`);
    return vars;
  }

  mayReload() {
    const cluster = clusterProblem();
    if (cluster) throw new Refusal(cluster, 'ERR_HOT_RESTART_CLUSTER');
    const entry = process.argv[1];
    try {
      fs.accessSync(entry, fs.constants.R_OK);
    } catch (error) {
      throw new Refusal(`the entry file ${entry} cannot be read (${error.code ?? error.message})`);
    }
  }

  // The new code's start-up, up to its start() and its listeners.
  async check() {
    const { generation } = this;
    const { options, log } = generation;
    generation.transition('checking');
    let listeners;
    try {
      const fds = await this.within(generation.listenerFds());
      listeners = fds.map((fd, i) => ({ name: generation.listeners[i].name, fd }));
    } catch (error) {
      if (error instanceof Refusal) throw error;
      const why = `the descriptor of a listening socket cannot be found: ${error.message}`;
      throw new Refusal(why, 'ERR_HOT_RESTART_HANDOVER');
    }
    const env = { ...this.env, ...cacheEnv(cacheDirectory(options.compileCache)) };
    const takeBack = { adopt: generation.takeConnection, take: generation.takeCarried };
    this.interim = new InterimProcess({ listeners, generation: generation.number + 1, log, env, takeBack });
    const checked = await this.within(this.interim.check(options.preflight));
    if (!checked.ok) throw new Refusal(checked.reason);
    log('preflight', { ms: checked.ms, interim: this.interim.pid });
    return this.interim;
  }

  async settle(interim) {
    this.generation.transition('settling');
    const { settleMs, healthyTimeoutMs } = this.generation.options;
    const settled = await this.within(interim.settle(settleMs, healthyTimeoutMs + HEALTH_MARGIN_MS));
    if (!settled.ok) throw new Refusal(settled.reason);
  }

  // New connections go to the interim process from now on; parked only
  // should it be gone (or where it does not serve, or without one). Before
  // the drain, and once more should a SIGHUP have come during it.
  async drain(interim) {
    const { generation } = this;
    await this.hangupsSettled();
    generation.stopExclusive();
    if (interim && capabilities.overlap) {
      for (const { name, connections } of generation.listeners) {
        connections.divert = (socket, fallBack) => interim.forward(name, socket, fallBack);
      }
    } else {
      interim?.dismiss('reload');
    }
    const { signal } = this.controller;
    const hold = generation.options.carryKeepAlive;
    // Where another process takes the clients now, they go to it a few at a time (close-pace.js).
    const pace = Boolean(interim && capabilities.overlap);
    await this.within(drainListeners(generation, { reason: 'reload', parkNew: true, hold, pace, signal }));
    if (interim) await this.within(interim.sent());
    await this.hangupsSettled();
  }

  async hangupsSettled() {
    for (let left; (left = this.generation.lastHangup + HANGUP_SETTLE_MS - Date.now()) > 0; ) {
      await this.within(sleep(left));
    }
  }

  // Output still queued written, then the hand-over and the exec. Returns
  // only when they failed.
  async exec(interim) {
    const { generation } = this;
    const { options, log } = generation;
    this.guard();
    const count = (of) => generation.listeners.reduce((n, { connections }) => n + of(connections), 0);
    const parked = count((connections) => connections.stillParked().length);
    const held = count((connections) => [...connections.held].filter((socket) => !socket.destroyed).length);
    const interimPid = interim && !interim.gone ? interim.pid : 'none';
    log('restart', { next: generation.number + 1, parked: parked - held, held, interim: interimPid });
    const found = generation.listenerFds().catch((/** @type {Error} */ error) => error);
    const [, fds] = await this.within(Promise.all([flushed(), found]));
    if (fds instanceof Error) {
      const why = `the hand-over failed (find the descriptors of the sockets): ${fds.message}`;
      throw new Refusal(why, 'ERR_HOT_RESTART_HANDOVER');
    }
    // The next generation reads what the interim process compiled (compile-cache.js).
    const env = { ...this.env, ...cacheEnv(options.preflight && cacheDirectory(options.compileCache)) };
    // Still here: the exec failed, and this generation serves on, parked connections too.
    const failed = handOver({ generation, interim, listenerFds: fds, attempt: this.number, env });
    log('exec-failed', { reason: failed.reason });
    throw new Refusal(failed.reason, failed.code);
  }

  // Back to serving this generation's code: the interim process, if any,
  // steps down (or, still starting, is ended), parked connections are served.
  refuse({ reason, code, interimEnds }) {
    const { generation, interim } = this;
    if (interim && !interim.gone) interimEnds === 'kill' ? interim.end() : interim.dismiss(interimEnds);
    for (const { connections } of generation.listeners) connections.resume();
    // What the application carried stays here, as the next generation would have got it.
    generation.carried.giveBack((back) => generation.deliver(back));
    generation.outcome = { attempt: this.number, ok: false, reason, code };
    if (generation.state !== 'ready') generation.transition('ready');
    else generation.publish();
    generation.log('refused', { reason, code });
    if (interimEnds !== 'stop') generation.startExclusive();
    return { ok: false, reason, code };
  }
}

module.exports = { Attempt };
