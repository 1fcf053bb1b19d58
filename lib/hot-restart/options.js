'use strict';
// The options of start(), checked before anything happens, each against a
// rule, with a message that names the option, what it takes and what it
// got; the defaults filled in.
const { hasReusePort } = require('./reuse-port.js');

const SIGNALS = new Set(Object.keys(require('node:os').constants.signals));

function describe(value) {
  if (value === null || ['undefined', 'number', 'boolean', 'bigint'].includes(typeof value)) return String(value);
  if (typeof value === 'string') return JSON.stringify(value);
  if (typeof value === 'function') return `a function`;
  return Array.isArray(value) ? 'an array' : `an object (${value.constructor?.name ?? 'no prototype'})`;
}

// A rule: what the value must be, and whether it is.
const RULES = {
  milliseconds: ['a whole number of milliseconds, 0 or more', (v) => Number.isSafeInteger(v) && v >= 0],
  boolean: ['true or false', (v) => typeof v === 'boolean'],
  function: ['a function', (v) => typeof v === 'function'],
  object: ['an object', (v) => v !== null && typeof v === 'object' && !Array.isArray(v)],
  signals: ['an array of signal names such as "SIGTERM"', (v) => Array.isArray(v) && v.every((s) => SIGNALS.has(s))],
  // http.Server, https.Server and net.Server, on Node.js, Bun and Deno alike.
  server: ['an http, https or net server', (v) => v !== null && typeof v === 'object' && ['listen', 'address', 'close', 'on', 'emit'].every((m) => typeof v[m] === 'function')],
};

function check(where, value, ...rules) {
  if (rules.some((rule) => RULES[rule][1](value))) return value;
  const wants = rules.map((rule) => RULES[rule][0]).join(', or ');
  throw new TypeError(`inplace-exec/hot-restart: ${where} must be ${wants}, not ${describe(value)}`);
}

// Refused where listen() would ignore it: the first server would listen
// alone, and the next on the port fail.
function checkReusePort(where, value) {
  if (value === undefined || check(where, value, 'boolean') === false || hasReusePort) return;
  throw Object.assign(new RangeError(`inplace-exec/hot-restart: ${where} needs Node.js 22.12+ or 23.1+, Bun or Deno; ` +
    `Node.js ${process.version} would ignore it`), { code: 'ERR_HOT_RESTART_REUSE_PORT' });
}

const KNOWN = ['listeners', 'drainTimeoutMs', 'idleTimeoutMs', 'preflight', 'stopSignals', 'log'];

function readOptions(options) {
  check('the options', options, 'object');
  const unknown = Object.keys(options).filter((key) => !KNOWN.includes(key));
  if (unknown.length > 0) throw new TypeError(`inplace-exec/hot-restart: no option ${unknown.join(', ')} (there are ${KNOWN.join(', ')})`);
  const listeners = check('options.listeners', options.listeners, 'object');
  const names = Object.keys(listeners);
  if (names.length === 0) throw new TypeError('inplace-exec/hot-restart: options.listeners names no listener');
  const read = {
    listeners: names.map((name) => {
      const { server, ...listen } = check(`options.listeners.${name}`, listeners[name], 'object');
      checkReusePort(`options.listeners.${name}.reusePort`, listen.reusePort);
      return { name, server: check(`options.listeners.${name}.server`, server, 'server'), listen };
    }),
    drainTimeoutMs: check('options.drainTimeoutMs', options.drainTimeoutMs ?? 10_000, 'milliseconds'),
    idleTimeoutMs: check('options.idleTimeoutMs', options.idleTimeoutMs ?? 1000, 'milliseconds'),
    preflight: { timeoutMs: 10_000 },
    stopSignals: check('options.stopSignals', options.stopSignals ?? ['SIGTERM', 'SIGINT'], 'signals'),
    log: options.log === undefined ? undefined : check('options.log', options.log, 'function', 'boolean'),
  };
  const preflight = check('options.preflight', options.preflight ?? true, 'boolean', 'object');
  if (preflight === false) {
    read.preflight = null;
  } else if (preflight !== true) {
    read.preflight = { timeoutMs: check('options.preflight.timeoutMs', preflight.timeoutMs ?? 10_000, 'milliseconds') };
  }
  return read;
}

module.exports = { readOptions, describe };
