'use strict';
// A stop before start(), as a pid namespace's PID 1 (a container without
// an init). The kernel gives PID 1 only the signals it has a handler for,
// so until start() installs its own, a SIGTERM (docker stop) or SIGINT is
// dropped, and the engine kills the process once its grace period is out.
// From the module's load, PID 1 takes them: a first generation, which
// serves nothing yet, exits 0 at once; a generation that an exec started
// holds what the one before handed over, so start() stops it (a drain)
// once it has taken over. Where the application listens for the signal
// itself, its handler decides, as it would without this module.
const SIGNALS = ['SIGTERM', 'SIGINT'];
const handlers = new Map();
let pending = null;

function stopEarly(reloaded) {
  if (process.pid !== 1) return;
  for (const signal of SIGNALS) {
    const handler = () => {
      if (process.listenerCount(signal) > 1) return;
      if (!reloaded) process.exit(0);
      pending ??= signal;
    };
    handlers.set(signal, handler);
    process.on(signal, handler);
  }
}

// From start() on, its own handlers (`stopSignals`) take the signals; one
// that came before is a stop of `generation` if they include it.
function stopsFromStart(generation, stopSignals) {
  for (const [signal, handler] of handlers) process.removeListener(signal, handler);
  handlers.clear();
  if (pending && stopSignals.includes(pending)) generation.stop(pending);
  pending = null;
}

module.exports = { stopEarly, stopsFromStart };
