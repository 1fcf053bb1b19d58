'use strict';
// The options of start(), checked before anything happens, each against a
// rule, with a message that names the option, what it takes and what it
// got; the defaults filled in.
const { hotRestartError } = require('./errors.js');
const { capabilities } = require('./runtime.js');

const SIGNALS = new Set(Object.keys(require('node:os').constants.signals));

function describe(value) {
  if (value === null || ['undefined', 'number', 'boolean', 'bigint'].includes(typeof value)) return String(value);
  if (typeof value === 'string') return JSON.stringify(value);
  if (typeof value === 'function') return `a function`;
  return Array.isArray(value) ? 'an array' : `an object (${value.constructor?.name ?? 'no prototype'})`;
}

// Variables of an environment: an object whose every value is a string.
const isEnv = (v) =>
  v !== null && typeof v === 'object' && !Array.isArray(v) && Object.values(v).every((s) => typeof s === 'string');

// A rule: what the value must be, and whether it is.
const RULES = {
  milliseconds: ['a whole number of milliseconds, 0 or more', (v) => Number.isSafeInteger(v) && v >= 0],
  boolean: ['true or false', (v) => typeof v === 'boolean'],
  path: ['the path of a directory', (v) => typeof v === 'string' && v.length > 0],
  function: ['a function', (v) => typeof v === 'function'],
  object: ['an object', (v) => v !== null && typeof v === 'object' && !Array.isArray(v)],
  strings: ['an object of strings', (v) => isEnv(v)],
  signals: ['an array of signal names such as "SIGTERM"', (v) => Array.isArray(v) && v.every((s) => SIGNALS.has(s))],
  // http.Server, https.Server and net.Server, on Node.js, Bun and Deno alike.
  server: [
    'an http, https or net server',
    (v) =>
      v !== null &&
      typeof v === 'object' &&
      ['listen', 'address', 'close', 'on', 'emit'].every((m) => typeof v[m] === 'function'),
  ],
};

function check(where, value, ...rules) {
  if (rules.some((rule) => RULES[rule][1](value))) return value;
  const wants = rules.map((rule) => RULES[rule][0]).join(', or ');
  throw hotRestartError('ERR_HOT_RESTART_OPTION_TYPE', [where, wants, describe(value)]);
}

// Refused where listen() would ignore it: the first server would listen
// alone, and the next on the port fail.
function checkReusePort(where, value) {
  if (value === undefined || check(where, value, 'boolean') === false || capabilities.reusePort) return;
  throw hotRestartError('ERR_HOT_RESTART_REUSE_PORT', [where]);
}

const KNOWN = [
  'listeners',
  'drainTimeoutMs',
  'idleTimeoutMs',
  'settleMs',
  'preflight',
  'compileCache',
  'stopSignals',
  'onDrain',
  'onClose',
  'hookTimeoutMs',
  'log',
  'exclusive',
  'healthy',
  'healthyTimeoutMs',
  'env',
  'onCarried',
  'carryKeepAlive',
];

// An option left out takes its default; null is a value, and refused.
const orDefault = (value, fallback) => (value === undefined ? fallback : value);

// A whole number of milliseconds: a TypeError for what is not one, a
// RangeError for one below 0.
function milliseconds(where, value) {
  if (typeof value === 'number' && Number.isSafeInteger(value) && value < 0) {
    throw hotRestartError('ERR_HOT_RESTART_OPTION_RANGE', [where, value]);
  }
  return check(where, value, 'milliseconds');
}

// The pre-flight's bound on the new code's start-up, by default.
const PREFLIGHT_TIMEOUT_MS = 10_000;

function readOptions(options) {
  check('the options', options, 'object');
  const unknown = Object.keys(options).filter((key) => !KNOWN.includes(key));
  if (unknown.length > 0)
    throw hotRestartError('ERR_HOT_RESTART_UNKNOWN_OPTION', [unknown.join(', '), KNOWN.join(', ')]);
  const listeners = check('options.listeners', options.listeners, 'object');
  const names = Object.keys(listeners);
  if (names.length === 0) throw hotRestartError('ERR_HOT_RESTART_NO_LISTENER');
  const read = {
    listeners: names.map((name) => {
      const { server, ...listen } = check(`options.listeners.${name}`, listeners[name], 'object');
      checkReusePort(`options.listeners.${name}.reusePort`, listen.reusePort);
      return { name, server: check(`options.listeners.${name}.server`, server, 'server'), listen };
    }),
    drainTimeoutMs: milliseconds('options.drainTimeoutMs', orDefault(options.drainTimeoutMs, 10_000)),
    // With the overlap no client waits for a drain: idle connections may
    // take the server's keep-alive timeout. Parking, they hold up every
    // new connection, so 1 s.
    idleTimeoutMs:
      options.idleTimeoutMs === undefined
        ? options.preflight === false || !capabilities.overlap
          ? 1000
          : null
        : milliseconds('options.idleTimeoutMs', options.idleTimeoutMs),
    settleMs: milliseconds('options.settleMs', orDefault(options.settleMs, 1000)),
    preflight: { timeoutMs: PREFLIGHT_TIMEOUT_MS },
    stopSignals: check('options.stopSignals', orDefault(options.stopSignals, ['SIGTERM', 'SIGINT']), 'signals'),
    onDrain: options.onDrain === undefined ? null : check('options.onDrain', options.onDrain, 'function'),
    onClose: options.onClose === undefined ? null : check('options.onClose', options.onClose, 'function'),
    hookTimeoutMs: milliseconds('options.hookTimeoutMs', orDefault(options.hookTimeoutMs, 5000)),
    log: options.log === undefined ? undefined : check('options.log', options.log, 'function', 'boolean'),
    compileCache: check('options.compileCache', orDefault(options.compileCache, true), 'boolean', 'path'),
    exclusive: options.exclusive === undefined ? null : check('options.exclusive', options.exclusive, 'function'),
    healthy: options.healthy === undefined ? null : check('options.healthy', options.healthy, 'function'),
    healthyTimeoutMs: milliseconds('options.healthyTimeoutMs', orDefault(options.healthyTimeoutMs, 10_000)),
    env: options.env === undefined ? null : check('options.env', options.env, 'strings', 'function'),
    onCarried: options.onCarried === undefined ? null : check('options.onCarried', options.onCarried, 'function'),
    carryKeepAlive: check('options.carryKeepAlive', orDefault(options.carryKeepAlive, true), 'boolean'),
  };
  if (read.env && !capabilities.envReachesExec) throw hotRestartError('ERR_HOT_RESTART_ENV', ['options.env']);
  const preflight = check('options.preflight', orDefault(options.preflight, true), 'boolean', 'object');
  if (preflight === false) {
    read.preflight = null;
  } else if (preflight !== true) {
    read.preflight = {
      timeoutMs: milliseconds('options.preflight.timeoutMs', orDefault(preflight.timeoutMs, PREFLIGHT_TIMEOUT_MS)),
    };
  }
  return read;
}

module.exports = { readOptions, isEnv, describe };
