'use strict';
// A drain, of a generation or of the interim process: new connections are
// parked unread (`parkNew`) or left to the closed listeners, the open ones
// asked to end, the application told (onDrain, not waited for beyond its
// bound), the connections still idle at the idle bound closed, whatever is
// left at the drain's end closed too, and then the application's clean-up
// (onClose). An abort (`signal`) ends the wait at once and runs no
// clean-up: whatever comes next drains again. `hold`: a reload's drain, whose
// keep-alive connections go to the next generation (connections.js);
// `pace`: they go, or are asked to close, a few at a time (close-pace.js),
// since another process, cold, takes their clients.
const { SPREAD_MS } = require('./close-pace.js');
const { runHook } = require('./hooks.js');

async function drainListeners(
  { listeners, options, log },
  { reason, parkNew, hold = false, pace = false, signal = undefined },
) {
  const { drainTimeoutMs, idleTimeoutMs, onDrain, onClose, hookTimeoutMs } = options;
  const hook = (name, fn) => runHook(name, fn, { reason }, { timeoutMs: hookTimeoutMs, log });
  // Spread over less than the drain's time, so that the last go before its end.
  const spreadMs = pace ? Math.min(SPREAD_MS, Math.floor(drainTimeoutMs / 2)) : 0;
  const held = listeners.reduce((n, { connections }) => n + connections.drain({ parkNew, hold, spreadMs }), 0);
  const open = listeners.reduce((n, { connections }) => n + connections.open.size, 0);
  log('draining', { open, ...(hold ? { held } : {}), reason });
  const told = hook('onDrain', onDrain);
  // No idle bound (null) where no one waits for the drain: idle connections
  // end by the server's keep-alive timeout, or at the drain's end.
  const timers =
    idleTimeoutMs === null
      ? []
      : listeners
          .filter(({ connections }) => connections.isHttp())
          .map(({ connections }) => setTimeout(() => connections.closeIdle(), Math.min(idleTimeoutMs, drainTimeoutMs)));
  let timedOut = false;
  const bound = new Promise((resolve) =>
    timers.push(
      setTimeout(() => {
        timedOut = true;
        resolve(undefined);
      }, drainTimeoutMs),
    ),
  );
  const aborted = new Promise((resolve) => signal?.addEventListener('abort', resolve, { once: true }));
  await Promise.race([Promise.all(listeners.map(({ connections }) => connections.drained())), bound, aborted]);
  for (const timer of timers) clearTimeout(timer);
  if (signal?.aborted) return;
  if (timedOut) {
    const closing = listeners.reduce((n, { connections }) => n + connections.open.size, 0);
    log('drain-timeout', { closing });
    for (const { connections } of listeners) connections.destroyOpen();
  }
  await told;
  await hook('onClose', onClose);
}

module.exports = { drainListeners };
