#!/usr/bin/env node
// Seeded fuzz of execvp and doNotCloseOnExit with random JavaScript values.
// Every call must end in the throw (or, for descriptors 0-2, the return)
// that the oracle works out; a crash, an exec or a wrong error fails the run,
// and so does resident memory that keeps growing after a warm-up.
//
//   node test/fuzz/run.js [--calls N] [--seed S] [--case I] [--addon PATH]
//                         [--max-rss-growth-mib M]
//
// --case I runs only call I of seed S and prints what it generated.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const util = require('node:util');
const v8 = require('node:v8');
const vm = require('node:vm');
const { Rng, Generator, caseSeed, makeShared, setGarbageCollector, FILE_PREFIX, SAFE_FD_ABOVE } = require('./values');
const { Oracle, mismatch } = require('./oracle');

function parseArgs(argv) {
  const options = {
    calls: 20000,
    seed: (Date.now() ^ (process.pid << 16)) >>> 0,
    only: null,
    addon: path.resolve(__dirname, '..', '..'),
    maxRssGrowthMiB: 64,
  };
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    const value = argv[i + 1];
    const number = () => {
      i++;
      const n = Number(value);
      if (value === undefined || !Number.isFinite(n) || n < 0) usage(`${flag} needs a non-negative number`);
      return n;
    };
    switch (flag) {
      case '--calls':
        options.calls = Math.floor(number());
        break;
      case '--seed':
        options.seed = number() >>> 0;
        break;
      case '--case':
        options.only = Math.floor(number());
        break;
      case '--max-rss-growth-mib':
        options.maxRssGrowthMiB = number();
        break;
      case '--addon':
        i++;
        if (value === undefined) usage('--addon needs a path');
        options.addon = path.resolve(value);
        break;
      default:
        usage(`unknown argument ${flag}`);
    }
  }
  return options;
}

function usage(problem) {
  console.error(`fuzz: ${problem}`);
  console.error('usage: run.js [--calls N] [--seed S] [--case I] [--addon PATH] [--max-rss-growth-mib M]');
  process.exit(2);
}

function garbageCollector() {
  if (typeof globalThis.gc === 'function') return globalThis.gc;
  v8.setFlagsFromString('--expose-gc');
  return vm.runInNewContext('gc');
}

function show(value) {
  try {
    return util.inspect(value, { depth: 2, maxArrayLength: 8, maxStringLength: 120, breakLength: Infinity });
  } catch (e) {
    return `<cannot inspect: ${e?.message}>`;
  }
}

const MiB = 1024 * 1024;

// A guard against turning a bad run into a real exec or fcntl: nothing may
// be found along PATH, the file prefix must not exist, and no descriptor
// the fuzzer may name beyond 0-2 may be open.
function checkSurroundings() {
  process.env.PATH = FILE_PREFIX.slice(0, -1);
  if (fs.existsSync(FILE_PREFIX)) throw new Error(`fuzz: ${FILE_PREFIX} exists; it must not`);
  for (const name of fs.readdirSync('/proc/self/fd')) {
    if (Number(name) > SAFE_FD_ABOVE)
      throw new Error(`fuzz: descriptor ${name} is open; none above ${SAFE_FD_ABOVE} may be`);
  }
  return [0, 1, 2].map((fd) => {
    try {
      fs.fstatSync(fd);
      return true;
    } catch {
      return false;
    }
  });
}

function isHarmlessDescriptor(value) {
  if (typeof value !== 'number') return true;
  const fd = value | 0;
  return fd < 3 || fd > SAFE_FD_ABOVE;
}

// One call: what it generated, what the oracle expects, what happened.
function runCase(addon, shared, oracle, seed, index) {
  const rng = new Rng(caseSeed(seed, index));
  const gen = new Generator(rng, shared);
  oracle.thrownByFuzzer = gen.thrown;
  const name = rng.chance(0.6) ? 'execvp' : 'doNotCloseOnExit';
  const args = name === 'execvp' ? [gen.file(), gen.args()] : [gen.fd()];
  // Missing arguments read as undefined, extra ones are ignored.
  const count = rng.weighted([
    [85, () => args.length],
    [5, () => args.length - 1],
    [5, () => 0],
    [5, () => args.length + 2],
  ]);
  while (args.length < count) args.push(gen.value(0, true));
  args.length = count;
  if (name === 'doNotCloseOnExit' && !isHarmlessDescriptor(args[0])) {
    throw new Error(`fuzz: refusing to clear the flags of descriptor ${args[0] | 0}`);
  }
  if (name === 'execvp' && typeof args[0] === 'string' && !args[0].startsWith(FILE_PREFIX)) {
    throw new Error(`fuzz: refusing to exec ${show(args[0])}`);
  }
  const style = rng.weighted([
    [88, () => 'call'],
    [4, () => 'method'],
    [4, () => 'apply'],
    [4, () => 'new'],
  ]);
  const expected = oracle[name](args);
  const fn = addon[name];
  let actual;
  try {
    let value;
    switch (style) {
      case 'call':
        value = fn(...args);
        break;
      case 'method':
        value = fn.call({ some: 'receiver' }, ...args);
        break;
      case 'apply':
        value = Reflect.apply(fn, undefined, args);
        break;
      default:
        value = Reflect.construct(fn, args);
        break;
    }
    actual = { returned: true, value };
  } catch (e) {
    actual = { returned: false, value: e };
  }
  return { name, args, style, expected, actual, problem: mismatch(expected, actual, style === 'new') };
}

function report(result, seed, index) {
  const { name, args, style, expected, actual, problem } = result;
  const lines = [
    `call #${index} of seed ${seed}: ${name} (${style}) with ${args.length} argument(s)`,
    ...args.map((a, i) => `  argument ${i}: ${show(a)}`),
    `  expected: ${show(expected)}`,
    `  actual:   ${actual.returned ? 'returned' : 'threw'} ${show(actual.value)}` +
      (actual.value instanceof Error ? ` code=${show(actual.value.code)} cause=${show(actual.value.cause)}` : ''),
  ];
  if (problem) lines.unshift(`fuzz: MISMATCH (${problem})`);
  return lines.join('\n');
}

function main() {
  const options = parseArgs(process.argv.slice(2));
  const openStdio = checkSurroundings();
  const gc = garbageCollector();
  setGarbageCollector(gc);
  const addon = require(options.addon);
  const shared = makeShared(addon);
  const oracle = new Oracle(new WeakSet(), openStdio);

  if (options.only !== null) {
    const result = runCase(addon, shared, oracle, options.seed, options.only);
    console.log(report(result, options.seed, options.only));
    process.exit(result.problem ? 1 : 0);
  }

  const { calls, seed } = options;
  const warmUp = Math.min(calls, Math.max(1000, Math.floor(calls / 10)));
  const counts = { execvp: 0, doNotCloseOnExit: 0, error: 0, raw: 0, like: 0, return: 0 };
  let baseline = null;
  let peak = 0;
  const started = process.hrtime.bigint();
  console.log(`fuzz: seed ${seed}, ${calls} calls, warm-up ${warmUp}`);

  for (let i = 0; i < calls; i++) {
    if (i === warmUp) {
      gc();
      gc();
      baseline = process.memoryUsage.rss();
    }
    const result = runCase(addon, shared, oracle, seed, i);
    if (result.problem) {
      console.log(report(result, seed, i));
      console.log(`fuzz: replay with --seed ${seed} --case ${i}`);
      process.exit(1);
    }
    counts[result.name]++;
    counts[result.expected.kind]++;
    if (i % 10000 === 9999) {
      peak = Math.max(peak, process.memoryUsage.rss());
      if (i % 100000 === 99999)
        console.log(`fuzz: ${i + 1} calls, rss ${(process.memoryUsage.rss() / MiB).toFixed(1)} MiB`);
    }
  }

  gc();
  gc();
  const final = process.memoryUsage.rss();
  if (baseline === null) baseline = final;
  peak = Math.max(peak, final);
  const growth = (final - baseline) / MiB;
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  console.log(
    `fuzz: ${calls} calls (execvp ${counts.execvp}, doNotCloseOnExit ${counts.doNotCloseOnExit}); ` +
      `addon errors ${counts.error}, thrown values passed on ${counts.raw + counts.like}, returns ${counts.return}`,
  );
  console.log(
    `fuzz: rss after warm-up ${(baseline / MiB).toFixed(1)} MiB, at end ${(final / MiB).toFixed(1)} MiB ` +
      `(growth ${growth.toFixed(1)} MiB, limit ${options.maxRssGrowthMiB}), peak ${(peak / MiB).toFixed(1)} MiB; ` +
      `${seconds.toFixed(1)} s`,
  );
  if (growth >= options.maxRssGrowthMiB) {
    console.log(`fuzz: FAILED: resident memory grew by ${growth.toFixed(1)} MiB after the warm-up`);
    process.exit(1);
  }
  console.log('fuzz: ok');
}

main();
