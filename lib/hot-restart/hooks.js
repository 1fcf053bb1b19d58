'use strict';
// The application's hooks, onDrain and onClose: each run at most once per
// process and reason, awaited for at most hookTimeoutMs. A hook that throws,
// rejects or does not finish in time is logged (`hook-failed`) and the
// step it stands before goes on: a reload or a stop is never held up, nor
// refused, by the application's clean-up.
async function runHook(name, hook, info, { timeoutMs, log }) {
  if (!hook) return;
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve({ late: true }), timeoutMs);
  });
  try {
    const ran = await Promise.race([
      Promise.resolve()
        .then(() => hook(info))
        .then(() => ({})),
      late,
    ]);
    if (ran.late)
      log('hook-failed', { hook: name, reason: info.reason, error: `did not finish within ${timeoutMs} ms` });
  } catch (error) {
    log('hook-failed', {
      hook: name,
      reason: info.reason,
      error: String(/** @type {any} */ (error)?.stack ?? error).split('\n')[0],
    });
  } finally {
    clearTimeout(timer);
  }
}

module.exports = { runHook };
