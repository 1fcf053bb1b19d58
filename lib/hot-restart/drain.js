'use strict';
// A drain, of a generation or of the interim process: new connections are
// parked unread (`parkNew`) or left to the closed listeners, the open ones
// asked to end, the application told (onDrain, not waited for beyond its
// bound), the connections still idle at the idle bound closed, and
// whatever is left at the drain's end.
const { runHook } = require('./hooks.js');

async function drainListeners({ listeners, options, log }, { reason, parkNew }) {
  const { drainTimeoutMs, idleTimeoutMs, onDrain, hookTimeoutMs } = options;
  for (const { connections } of listeners) connections.drain({ parkNew });
  const open = listeners.reduce((n, { connections }) => n + connections.open.size, 0);
  log('draining', { open, reason });
  const told = runHook('onDrain', onDrain, { reason }, { timeoutMs: hookTimeoutMs, log });
  // No idle bound (null) where no one waits for the drain: idle connections
  // end by the server's keep-alive timeout, or at the drain's end.
  const timers = idleTimeoutMs === null ? [] : listeners.filter(({ connections }) => connections.isHttp()).map(({ connections }) =>
    setTimeout(() => connections.closeIdle(), Math.min(idleTimeoutMs, drainTimeoutMs)));
  let timedOut = false;
  const bound = /** @type {Promise<void>} */ (new Promise((resolve) => timers.push(setTimeout(() => {
    timedOut = true;
    resolve();
  }, drainTimeoutMs))));
  await Promise.race([Promise.all(listeners.map(({ connections }) => connections.drained())), bound]);
  for (const timer of timers) clearTimeout(timer);
  if (timedOut) {
    const closing = listeners.reduce((n, { connections }) => n + connections.open.size, 0);
    log('drain-timeout', { closing });
    for (const { connections } of listeners) connections.destroyOpen();
  }
  await told;
}

module.exports = { drainListeners };
