'use strict';
// One benchmark child: node workload.js <mode> <JSON parameters>. Prints one
// JSON line with its samples on standard output, unless it execs the stamp,
// which then prints its own line.
//
// Each addon gets call sites of its own (a new Function per addon and
// size), so no call site turns polymorphic and neither addon pays for the
// other's presence in the same process.

const fs = require('node:fs');
const { createRequire } = require('node:module');
const path = require('node:path');

const [mode, rawParams] = process.argv.slice(2);
const params = JSON.parse(rawParams ?? '{}');

// size strings of 16 bytes each, all distinct, as the C exec program makes.
// Built flat (String.fromCharCode): a concatenation would leave cons strings
// that the first conversion flattens, putting V8's copying into the figures.
function argumentVector(size) {
  const args = new Array(size);
  const codes = new Array(16).fill(48);
  codes[0] = 97;
  for (let i = 0; i < size; ++i) {
    for (let n = i, at = 15; n > 0; n = Math.floor(n / 10), --at) codes[at] = 48 + (n % 10);
    args[i] = String.fromCharCode(...codes);
  }
  return args;
}

function now() {
  return process.hrtime.bigint();
}

function elapsed(start) {
  return Number(process.hrtime.bigint() - start);
}

// Runs fn for every entry of order, alternating the order each round, and
// collects per-entry samples: A B, B A, A B, ...
function interleave(names, rounds, first, sample) {
  const samples = Object.fromEntries(names.map((name) => [name, []]));
  for (let round = 0; round < rounds; ++round) {
    const order = (round + first) % 2 === 0 ? names : [...names].reverse();
    for (const name of order) samples[name].push(sample(name));
  }
  return samples;
}

function fdMode() {
  const { addons, rounds, calls, warmup, first } = params;
  const fd = fs.openSync('/dev/null', 'r');
  const loops = {};
  for (const [name, binary] of Object.entries(addons)) {
    const fn = require(binary).doNotCloseOnExit;
    const loop = new Function('f', 'fd', 'n', 'for (let i = 0; i < n; ++i) f(fd);');
    loop(fn, fd, warmup);
    loops[name] = () => {
      const start = now();
      loop(fn, fd, calls);
      return elapsed(start) / calls;
    };
  }
  const samples = interleave(Object.keys(loops), rounds, first, (name) => loops[name]());
  return { unit: 'ns', samples };
}

function failMode() {
  const { addons, sizes, rounds, roundMs, first } = params;
  const file = '/nonexistent/x';
  const result = {};
  for (const size of sizes) {
    const argv = argumentVector(size);
    const loops = {};
    for (const [name, binary] of Object.entries(addons)) {
      const fn = require(binary).execvp;
      const loop = new Function(
        'f',
        'file',
        'argv',
        'n',
        'let thrown = 0;' +
          'for (let i = 0; i < n; ++i) { try { f(file, argv); } catch { ++thrown; } }' +
          'return thrown;',
      );
      loops[name] = (n) => {
        const start = now();
        const thrown = loop(fn, file, argv, n);
        const ns = elapsed(start);
        if (thrown !== n) throw new Error(`${name}: execvp returned without throwing`);
        return ns / n / 1000;
      };
    }
    // Calls per round from a short calibration, the same count for every
    // addon so both see the same allocation pattern.
    const names = Object.keys(loops);
    let perCallUs = 0;
    for (const name of names) {
      loops[name](1);
      perCallUs = Math.max(perCallUs, loops[name](Math.max(1, Math.ceil(2000 / size))));
    }
    const calls = Math.max(3, Math.round((roundMs * 1000) / perCallUs));
    result[size] = { calls, samples: interleave(names, rounds, first, (name) => loops[name](calls)) };
  }
  return { unit: 'us', sizes: result };
}

// Never returns: execs the stamp. The time is taken right before the call
// and travels in argv[0] as 16 hexadecimal digits, the size of every
// element. Node.js marks standard output close-on-exec; the real addon
// hands it over inside execvp, the minimal one is given it beforehand,
// outside the measured time.
function execMode() {
  const { via, addon, size, stamp, keepStdout } = params;
  const argv = argumentVector(size);
  if (via === 'process.execve') {
    const env = process.env;
    const start = now();
    argv[0] = start.toString(16).padStart(16, '0');
    process.execve(stamp, argv, env);
  } else {
    const { execvp, doNotCloseOnExit } = require(addon);
    if (keepStdout) doNotCloseOnExit(1);
    const start = now();
    argv[0] = start.toString(16).padStart(16, '0');
    execvp(stamp, argv);
  }
  throw new Error('exec returned');
}

// require(request) as a CommonJS module of the project folder would call
// it: the require function is made before the clock starts.
function requireMode() {
  const load = createRequire(path.join(params.folder, 'index.js'));
  const start = now();
  const exports = load(params.request);
  const value = elapsed(start) / 1000;
  if (typeof exports.execvp !== 'function') throw new Error(`${params.request} has no execvp`);
  return { unit: 'us', value };
}

function status(field) {
  const match = fs.readFileSync('/proc/self/status', 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
  if (match === null) throw new Error(`no ${field} in /proc/self/status`);
  return Number(match[1]);
}

// The peak resident size of the failing call: the array is built in every
// run (so only the conversion differs between runs); the peak is reset to
// the current size right before the call where the kernel allows it.
function memoryMode() {
  const { addon, size, built } = params;
  const { execvp } = require(addon);
  const argv = argumentVector(built);
  const passed = size === 0 ? [] : argv;
  let reset = true;
  try {
    fs.writeFileSync('/proc/self/clear_refs', '5');
  } catch {
    reset = false;
  }
  try {
    execvp('/nonexistent/x', passed);
  } catch {
    // The expected ENOENT.
  }
  return { unit: 'kB', value: status('VmHWM'), reset, length: argv.length };
}

const modes = { fd: fdMode, fail: failMode, exec: execMode, require: requireMode, memory: memoryMode };
if (!(mode in modes)) {
  console.error(`usage: workload.js ${Object.keys(modes).join('|')} <JSON parameters>`);
  process.exit(2);
}
process.stdout.write(`${JSON.stringify(modes[mode]())}\n`);
