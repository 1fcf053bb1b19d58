'use strict';
// The module's errors, one registry as Node.js keeps its own: each code with
// its class and its message, made from the values it names. Every error the
// module throws, and every refused reload's outcome, carries one of these
// codes; docs/hot-restart.md lists them, and lint holds the list to this.
const CODES = {
  // Options, refused by start() before anything happens.
  ERR_HOT_RESTART_OPTION_TYPE: [TypeError, (where, wants, got) => `${where} must be ${wants}, not ${got}`],
  ERR_HOT_RESTART_OPTION_RANGE: [RangeError, (where, got) => `${where} must be 0 or more, not ${got}`],
  ERR_HOT_RESTART_UNKNOWN_OPTION: [TypeError, (unknown, known) => `no option ${unknown} (there are ${known})`],
  ERR_HOT_RESTART_NO_LISTENER: [TypeError, () => 'options.listeners names no listener'],
  ERR_HOT_RESTART_REUSE_PORT: [
    RangeError,
    (where) => `${where} needs Node.js 22.12+ or 23.1+, Bun or Deno; Node.js ${process.version} would ignore it`,
  ],
  ERR_HOT_RESTART_ENV: [
    RangeError,
    (where) => `${where} needs Node.js or Deno: Bun's process.env never reaches the program an exec starts`,
  ],
  ERR_HOT_RESTART_STARTED: [Error, () => 'start() was called already in this process'],
  ERR_HOT_RESTART_CLUSTER: [Error, (problem) => problem],
  ERR_HOT_RESTART_LISTEN: [Error, (name, why) => `listener ${name} cannot listen: ${why}`],
  ERR_HOT_RESTART_CARRY: [Error, (why) => `cannot carry the connection: ${why}`],
  ERR_HOT_RESTART_RECORD: [Error, (why, text) => `the status record ${why}: ${text.slice(0, 200).trim()}`],
  ERR_HOT_RESTART_STATE: [Error, (from, to) => `a generation cannot go from ${from} to ${to}`],
  // The codes of a reload's outcome, never thrown: the reason is the message.
  ERR_HOT_RESTART_REFUSED: [Error, (reason) => reason],
  ERR_HOT_RESTART_CANCELLED: [Error, (reason) => reason],
  ERR_HOT_RESTART_HANDOVER: [Error, (reason) => reason],
  ERR_HOT_RESTART_EXEC: [Error, (reason) => reason],
};

// The error of `code`, its message made from `args`; `cause` when given.
function hotRestartError(code, args = [], cause = undefined) {
  const entry = CODES[code];
  if (!entry) throw new Error(`no error code ${code}`);
  const [Class, message] = entry;
  const error = new Class(`inplace-exec/hot-restart: ${message(...args)}`, cause === undefined ? undefined : { cause });
  return Object.assign(error, { code });
}

module.exports = { hotRestartError, CODES };
