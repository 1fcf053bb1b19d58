'use strict';
// The module's errors: a plain Error with a `code`, as the main entry's
// are, whose message says which step failed.
const CODES = {
  ERR_HOT_RESTART_STARTED: 'start() was called already in this process',
  ERR_HOT_RESTART_LISTEN: 'a listener cannot listen',
  ERR_HOT_RESTART_RECORD: 'the status record is malformed',
  ERR_HOT_RESTART_STATE: 'a step the lifecycle does not allow',
  ERR_HOT_RESTART_HANDOVER: 'the hand-over failed',
  // Not thrown: the code of a reload's outcome.
  ERR_HOT_RESTART_REFUSED: 'the new code was refused, or the server is stopping',
  ERR_HOT_RESTART_EXEC: 'the exec failed',
  ERR_HOT_RESTART_CANCELLED: 'the reload command gave up waiting and cancelled the attempt',
};

function hotRestartError(code, message, cause) {
  if (!(code in CODES)) throw new Error(`no error code ${code}`);
  const error = /** @type {Error & { code: string }} */ (new Error(`inplace-exec/hot-restart: ${message}`, cause === undefined ? undefined : { cause }));
  error.code = code;
  return error;
}

module.exports = { hotRestartError, CODES };
