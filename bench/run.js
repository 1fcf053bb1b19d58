#!/usr/bin/env node
// npm run bench [-- --quick] [-- --only=1,3] [-- --addon=PATH] [-- --out=FILE]
//
// Measures the addon against a minimal Node-API addon (bench/minimal), Node.js
// 24's own process.execve and a plain C program, and a launcher that execs
// against one that spawns, on the machine's Node.js and on Node.js 24.
// Prints a Markdown table and writes bench/results.json.
// Every figure is the median, min and max over interleaved repetitions;
// every ratio is the median of ratios paired repetition by repetition.
'use strict';
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(__dirname, '.build');
const workload = path.join(__dirname, 'workload.js');
const hotRestart = require('./hot-restart.js');
const reloadLatency = require('./reload-latency.js');

// ---------------------------------------------------------------- options

const defaultOut = path.join(__dirname, 'results.json');

function parseOptions(argv) {
  const options = { quick: false, only: null, addon: null, out: defaultOut };
  for (const arg of argv) {
    if (arg === '--quick') options.quick = true;
    else if (arg.startsWith('--only=')) options.only = new Set(arg.slice(7).split(',').map(Number));
    else if (arg.startsWith('--addon=')) options.addon = path.resolve(arg.slice(8));
    else if (arg.startsWith('--out=')) options.out = path.resolve(arg.slice(6));
    else {
      console.error(`bench: unknown option ${arg}`);
      console.error('usage: node bench/run.js [--quick] [--only=1,2,...,13] [--addon=PATH] [--out=FILE]');
      process.exit(2);
    }
  }
  return options;
}

const options = parseOptions(process.argv.slice(2));

// Repetition counts. The quick run keeps every figure but few repetitions.
const plan = options.quick
  ? {
      fd: { processes: 1, rounds: 3, calls: 200_000, warmup: 20_000 },
      fail: { processes: 1, rounds: 3, roundMs: 15 },
      exec: { reps: 6 },
      require: { reps: 8 },
      memory: { reps: 4 },
      launcher: { reps: 4, settleMs: 100 },
      reload: { reloads: 3, loadSeconds: 5, clients: 8, manyReloads: 20 },
      reloadLatency: { reloads: 1, wrkSeconds: 5 },
    }
  : {
      fd: { processes: 2, rounds: 5, calls: 1_000_000, warmup: 100_000 },
      fail: { processes: 2, rounds: 8, roundMs: 50 },
      exec: { reps: 100 },
      require: { reps: 400 },
      memory: { reps: 12 },
      launcher: { reps: 40, settleMs: 100 },
      reload: { reloads: 20, loadSeconds: 60, clients: 16, manyReloads: 500 },
      reloadLatency: { reloads: 5, wrkSeconds: 60 },
    };

const SIZES = [1, 1000, 50000];
const MEMORY_SIZE = 50000;

function wanted(figure) {
  return options.only === null || options.only.has(figure);
}

function progress(text) {
  process.stderr.write(`bench: ${text}\n`);
}

// ---------------------------------------------------------------- building

function run(cmd, args, { cwd = root, env = process.env } = {}) {
  const result = spawnSync(cmd, args, { cwd, env, encoding: 'utf8' });
  if (result.error || result.status !== 0) {
    process.stderr.write(result.stdout ?? '');
    process.stderr.write(result.stderr ?? '');
    throw new Error(`bench: ${cmd} ${args.join(' ')} failed${result.error ? `: ${result.error.message}` : ''}`);
  }
  return result.stdout;
}

function build() {
  fs.mkdirSync(buildDir, { recursive: true });
  const headers = path.join(path.dirname(require.resolve('node-api-headers/package.json', { paths: [root] })), 'include');
  let ours = options.addon;
  if (ours === null) {
    // A build folder of its own: the bench measures the sources as they are
    // and never races a build of build/ started elsewhere.
    const dir = path.join(buildDir, 'ours');
    progress('building the addon');
    run('cmake', ['-S', root, '-B', dir, '-DCMAKE_BUILD_TYPE=Release', `-DNODE_API_HEADERS_DIR=${headers}`]);
    run('cmake', ['--build', dir, '--parallel', '--target', 'inplace_exec']);
    ours = path.join(dir, 'inplace_exec.node');
  }
  progress('building the minimal addon, the stamps, the C exec program and the installed packages');
  const minimalDir = path.join(buildDir, 'minimal');
  run('cmake', ['-S', path.join(__dirname, 'minimal'), '-B', minimalDir, '-DCMAKE_BUILD_TYPE=Release',
    `-DNODE_API_HEADERS_DIR=${headers}`]);
  run('cmake', ['--build', minimalDir, '--parallel']);
  const cc = process.env.CC || 'cc';
  const stamp = path.join(buildDir, 'stamp');
  const execStamp = path.join(buildDir, 'exec_stamp');
  run(cc, ['-O2', '-static', '-o', stamp, path.join(__dirname, 'stamp.c')]);
  run(cc, ['-O2', '-o', execStamp, path.join(__dirname, 'exec_stamp.c')]);
  const launchStamp = path.join(buildDir, 'launch_stamp');
  run(cc, ['-O2', '-static', '-o', launchStamp, path.join(__dirname, 'launch_stamp.c')]);
  const minimal = path.join(minimalDir, 'minimal.node');
  const musl = muslBuild(headers);
  return { ours, minimal, stamp, execStamp, launchStamp, musl, project: project(ours, minimal, musl) };
}

// The musl binary and Bun's musl build to load it, for figure 4 only: built
// with the pinned Zig, and run from test:musl's harness. Left out, with a
// line, where Debian's musl is not installed.
function muslBuild(headers) {
  if (!fs.existsSync('/lib/ld-musl-x86_64.so.1') || process.arch !== 'x64') {
    progress('musl is not installed here (Debian package musl): the Bun musl rows are left out');
    return null;
  }
  try {
    const { zigEnv } = require(path.join(root, 'scripts', 'zig.js'));
    const { harness } = require(path.join(root, 'test', 'matrix', 'musl-harness.js'));
    const env = { ...process.env, ...zigEnv() };
    const dir = path.join(buildDir, 'ours-musl');
    progress('building the musl addon');
    const toolchain = path.join(root, 'cmake', 'x86_64-linux-musl.cmake');
    run('cmake', ['-S', root, '-B', dir, '-DCMAKE_BUILD_TYPE=Release', `-DCMAKE_TOOLCHAIN_FILE=${toolchain}`,
      '-DCMAKE_MODULE_LINKER_FLAGS=-s', `-DNODE_API_HEADERS_DIR=${headers}`], { env });
    run('cmake', ['--build', dir, '--parallel', '--target', 'inplace_exec'], { env });
    const bin = harness('x64');
    const version = execFileSync(bin, ['--version'], { encoding: 'utf8' }).trim();
    return { binary: path.join(dir, 'inplace_exec.node'), runtime: { id: 'bun-musl', label: `Bun ${version} (musl)`, bin, version } };
  } catch (error) {
    progress(`the Bun musl rows are left out (${error.message.split('\n')[0]})`);
    return null;
  }
}

// The package's own files as `npm pack` ships them: package.json and the
// files (not the folders: sources, the prebuilt binaries) its "files" names,
// read afresh each run.
function packageFiles() {
  const { files } = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const plain = files.filter((name) => fs.statSync(path.join(root, name), { throwIfNoEntry: false })?.isFile());
  return ['package.json', ...plain];
}

function writePackage(dir, files) {
  fs.mkdirSync(dir, { recursive: true });
  for (const [name, from] of Object.entries(files)) {
    const to = path.join(dir, name);
    fs.mkdirSync(path.dirname(to), { recursive: true });
    if (typeof from === 'string') fs.copyFileSync(from, to);
    else fs.writeFileSync(to, from.text);
  }
}

// A user's project, made afresh each run so it follows index.js and
// package.json: the package as installed, the same binary behind a one-line
// wrapper, the minimal addon behind the same wrapper, and the launchers.
function project(ours, minimal, musl) {
  const dir = path.join(buildDir, 'project');
  fs.rmSync(dir, { recursive: true, force: true });
  const modules = path.join(dir, 'node_modules');
  writePackage(dir, {
    'package.json': { text: '{ "name": "bench-project", "private": true }\n' },
    'launcher.js': path.join(__dirname, 'launcher.js'),
  });
  // The binary goes where index.js looks for the prebuilt one.
  const hotRestart = ['hot-restart', ...fs.readdirSync(path.join(root, 'lib', 'hot-restart')).map((name) => `lib/hot-restart/${name}`)];
  writePackage(path.join(modules, 'inplace-exec'), {
    ...Object.fromEntries([...packageFiles(), ...hotRestart].map((name) => [name, path.join(root, name)])),
    [`prebuilds/linux-${process.arch}/inplace_exec.node`]: ours,
  });
  const wrapped = [['oneline', ours], ['minimal', minimal]];
  if (musl) {
    fs.mkdirSync(path.join(modules, 'inplace-exec', 'prebuilds', `linux-${process.arch}-musl`), { recursive: true });
    fs.copyFileSync(musl.binary, path.join(modules, 'inplace-exec', 'prebuilds', `linux-${process.arch}-musl`, 'inplace_exec.node'));
    wrapped.push(['oneline-musl', musl.binary]);
  }
  for (const [name, binary] of wrapped) {
    const file = path.basename(binary);
    writePackage(path.join(modules, name), {
      'package.json': { text: `{ "name": "${name}", "main": "index.js" }\n` },
      'index.js': { text: `module.exports = require('./${file}');\n` },
      [file]: binary,
    });
  }
  return dir;
}

// ---------------------------------------------------------------- runtimes

function runtimes() {
  const list = [{ id: `node${process.versions.node.split('.')[0]}`, label: `${process.version} (machine)`,
    bin: process.execPath, version: process.version }];
  try {
    const { fetchTool } = require(path.join(root, 'test', 'matrix', 'common.js'));
    const bin = fetchTool(24);
    const version = execFileSync(bin, ['--version'], { encoding: 'utf8' }).trim();
    if (version !== process.version) list.push({ id: 'node24', label: version, bin, version });
  } catch (error) {
    progress(`Node.js 24 is not available, its rows are left out (${error.message.split('\n')[0]})`);
  }
  return list;
}

// ---------------------------------------------------------------- statistics

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 === 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function summary(values) {
  return { median: median(values), min: Math.min(...values), max: Math.max(...values), n: values.length };
}

function paired(a, b) {
  const n = Math.min(a.length, b.length);
  const ratios = [];
  for (let i = 0; i < n; ++i) ratios.push(a[i] / b[i]);
  return summary(ratios);
}

// ---------------------------------------------------------------- children

// A small fixed environment: every child, and every program it execs, gets
// the same one, so the kernel copies the same environment whoever calls exec.
const childEnv = { PATH: process.env.PATH ?? '/usr/bin:/bin' };

function child(bin, mode, params) {
  const result = spawnSync(bin, [workload, mode, JSON.stringify(params)], {
    env: childEnv,
    encoding: 'utf8',
    maxBuffer: 64 << 20,
  });
  if (result.error || result.status !== 0) {
    throw new Error(`bench: ${path.basename(bin)} workload ${mode} ${JSON.stringify(params)} failed ` +
      `(status ${result.status}, signal ${result.signal}): ${result.error?.message ?? result.stderr}`);
  }
  return result.stdout;
}

function childJson(bin, mode, params) {
  return JSON.parse(child(bin, mode, params).trim().split('\n').pop());
}

// The stamp's line: "<stamp ns> <argc> <caller's time in hex>".
function latencyUs(output, size) {
  const [stamp, argc, start] = output.trim().split(' ');
  if (Number(argc) !== size) throw new Error(`bench: the stamp received ${argc} arguments, not ${size}`);
  return Number(BigInt(stamp) - BigInt(`0x${start}`)) / 1000;
}

// Rotates the order of the variants each repetition: A B C, B C A, C A B, ...
function rotated(list, rep) {
  const shift = rep % list.length;
  return [...list.slice(shift), ...list.slice(0, shift)];
}

// ---------------------------------------------------------------- figures

const rows = [];
const ratios = [];

// measure: a figure's own label and unit, or one of its several (figure 6).
function addRow(figure, node, variant, size, samples, measure = FIGURES[figure]) {
  rows.push({ figure, label: measure.label, node, variant, size, unit: measure.unit, ...summary(samples), samples });
}

function addRatio(figure, name, node, size, ratio, limit) {
  ratios.push({ figure, name, node, size, ...ratio, limit, met: limit === null ? null : ratio.median <= limit });
}

function figureFd(nodes, bins) {
  const p = plan.fd;
  for (const node of nodes) {
    progress(`1. doNotCloseOnExit on ${node.label}`);
    const samples = { ours: [], minimal: [] };
    for (let proc = 0; proc < p.processes; ++proc) {
      const out = childJson(node.bin, 'fd', {
        addons: { ours: bins.ours, minimal: bins.minimal }, rounds: p.rounds, calls: p.calls, warmup: p.warmup,
        first: proc % 2,
      });
      for (const name of Object.keys(samples)) samples[name].push(...out.samples[name]);
    }
    addRow(1, node.label, 'ours', null, samples.ours);
    addRow(1, node.label, 'minimal', null, samples.minimal);
    addRatio(1, '1. doNotCloseOnExit, ours / minimal', node.label, null, paired(samples.ours, samples.minimal), 1.05);
  }
}

function figureFail(nodes, bins) {
  const p = plan.fail;
  for (const node of nodes) {
    progress(`2. execvp failure path on ${node.label}`);
    const samples = Object.fromEntries(SIZES.map((size) => [size, { ours: [], minimal: [] }]));
    for (let proc = 0; proc < p.processes; ++proc) {
      const out = childJson(node.bin, 'fail', {
        addons: { ours: bins.ours, minimal: bins.minimal }, sizes: SIZES, rounds: p.rounds, roundMs: p.roundMs,
        first: proc % 2,
      });
      for (const size of SIZES) {
        for (const name of ['ours', 'minimal']) samples[size][name].push(...out.sizes[size].samples[name]);
      }
    }
    for (const size of SIZES) {
      addRow(2, node.label, 'ours', size, samples[size].ours);
      addRow(2, node.label, 'minimal', size, samples[size].minimal);
      addRatio(2, '2. execvp failure, ours / minimal', node.label, size,
        paired(samples[size].ours, samples[size].minimal), size === 1 ? null : 1.1);
    }
  }
}

function figureExec(nodes, bins) {
  const p = plan.exec;
  const newest = nodes.find((node) => node.id === 'node24');
  const variants = [];
  for (const node of nodes) {
    variants.push({ key: `ours@${node.id}`, node, name: 'ours', params: { addon: bins.ours } });
    variants.push({ key: `minimal@${node.id}`, node, name: 'minimal', params: { addon: bins.minimal, keepStdout: true } });
  }
  if (newest !== undefined) {
    variants.push({ key: 'execve@node24', node: newest, name: 'process.execve', params: { via: 'process.execve' } });
  }
  variants.push({ key: 'c', node: null, name: 'C execv', params: null });
  const samples = Object.fromEntries(SIZES.map((size) => [size, Object.fromEntries(variants.map((v) => [v.key, []]))]));
  progress(`3. call-to-new-image latency, ${p.reps} repetitions of ${variants.length * SIZES.length} processes`);
  for (let rep = 0; rep < p.reps; ++rep) {
    for (const size of SIZES) {
      for (const variant of rotated(variants, rep)) {
        const output = variant.node === null
          ? run(bins.execStamp, [bins.stamp, String(size)])
          : child(variant.node.bin, 'exec', { ...variant.params, size, stamp: bins.stamp });
        samples[size][variant.key].push(latencyUs(output, size));
      }
    }
  }
  for (const size of SIZES) {
    const s = samples[size];
    for (const variant of variants) {
      addRow(3, variant.node === null ? '— (C)' : variant.node.label, variant.name, size, s[variant.key]);
    }
    for (const node of nodes) {
      addRatio(3, '3. exec latency, ours / minimal', node.label, size, paired(s[`ours@${node.id}`], s[`minimal@${node.id}`]), 1.05);
    }
    if (newest !== undefined) {
      addRatio(3, '3. exec latency, ours / process.execve', newest.label, size,
        paired(s['ours@node24'], s['execve@node24']), size === 1 ? 0.6 : null);
    }
  }
}

// The packages, not the bare binaries: require('inplace-exec') from a
// CommonJS module of the project pays for resolving the package (its
// package.json, its index.js) as well as for loading the binary. All three
// sit side by side in one node_modules, since require() stats every
// component of the path: one-line / minimal compares the binaries alone,
// ours / one-line the package around the same binary.
const REQUIRED = { ours: 'inplace-exec', 'one-line': 'oneline', minimal: 'minimal' };

// Bun's musl build loads the musl binary; minimal is built for glibc only.
const REQUIRED_MUSL = { ours: 'inplace-exec', 'one-line': 'oneline-musl' };

function figureRequire(glibcNodes, bins) {
  const p = plan.require;
  progress(`4. require() in a fresh process, ${p.reps} repetitions`);
  const variants = [];
  const nodes = bins.musl ? [...glibcNodes, bins.musl.runtime] : glibcNodes;
  for (const node of nodes) {
    const required = node.id === 'bun-musl' ? REQUIRED_MUSL : REQUIRED;
    for (const [name, request] of Object.entries(required)) variants.push({ key: `${name}@${node.id}`, node, name, request });
  }
  const samples = Object.fromEntries(variants.map((v) => [v.key, []]));
  for (let rep = 0; rep < p.reps; ++rep) {
    for (const variant of rotated(variants, rep)) {
      const out = childJson(variant.node.bin, 'require', { folder: bins.project, request: variant.request });
      samples[variant.key].push(out.value);
    }
  }
  for (const variant of variants) addRow(4, variant.node.label, variant.name, null, samples[variant.key]);
  const pairs = [['ours', 'one-line', 1.1], ['one-line', 'minimal', 1.2], ['ours', 'minimal', null]];
  for (const node of nodes) {
    // Bun's own first use of node:fs costs about 2 ms: no target holds there.
    for (const [a, b, limit] of node.id === 'bun-musl' ? [['ours', 'one-line', null]] : pairs) {
      addRatio(4, `4. require(), ${a} / ${b}`, node.label, null, paired(samples[`${a}@${node.id}`], samples[`${b}@${node.id}`]), limit);
    }
  }
}

function figureMemory(nodes, bins) {
  const p = plan.memory;
  progress(`5. peak memory of the ${MEMORY_SIZE}-string conversion, ${p.reps} repetitions`);
  const variants = [];
  for (const node of nodes) {
    for (const name of ['ours', 'minimal']) variants.push({ key: `${name}@${node.id}`, node, name, addon: bins[name] });
  }
  const samples = Object.fromEntries(variants.map((v) => [v.key, []]));
  let reset = true;
  for (let rep = 0; rep < p.reps; ++rep) {
    for (const variant of rotated(variants, rep)) {
      const peak = {};
      for (const size of rep % 2 === 0 ? [MEMORY_SIZE, 0] : [0, MEMORY_SIZE]) {
        const out = childJson(variant.node.bin, 'memory', { addon: variant.addon, size, built: MEMORY_SIZE });
        reset &&= out.reset;
        peak[size] = out.value;
      }
      samples[variant.key].push(peak[MEMORY_SIZE] - peak[0]);
    }
  }
  if (!reset) progress('the kernel refused to reset the peak (clear_refs): whole-process peaks were compared');
  for (const variant of variants) addRow(5, variant.node.label, variant.name, MEMORY_SIZE, samples[variant.key]);
  for (const node of nodes) {
    addRatio(5, '5. peak memory, ours / minimal', node.label, MEMORY_SIZE,
      paired(samples[`ours@${node.id}`], samples[`minimal@${node.id}`]), 1.2);
  }
}

function vmRss(pid) {
  const match = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m);
  if (match === null) throw new Error(`bench: no VmRSS for pid ${pid}`);
  return Number(match[1]);
}

// One launch. The clock is read right before the launcher is spawned; the
// program prints its stamp and pid first thing, then waits for its standard
// input to close, which the harness does once it has read the memory of
// both processes (the launcher given settleMs to finish its spawn() call).
function launch(node, how, bins, settleMs) {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    const launcher = spawn(node.bin, [path.join(bins.project, 'launcher.js'), how, bins.launchStamp], { env: childEnv });
    let out = '';
    let err = '';
    let sample = null;
    const measure = (pid) => {
      try {
        sample.program = vmRss(pid);
        sample.launcher = pid === launcher.pid ? 0 : vmRss(launcher.pid);
      } catch (error) {
        sample.error = error;
      }
      launcher.stdin.end();
    };
    launcher.stdout.setEncoding('utf8').on('data', (chunk) => {
      out += chunk;
      if (sample !== null || !out.includes('\n')) return;
      const [stamp, pid] = out.split('\n')[0].split(' ');
      sample = { us: Number(BigInt(stamp) - start) / 1000, pid: Number(pid) };
      setTimeout(measure, settleMs, sample.pid);
    });
    launcher.stderr.setEncoding('utf8').on('data', (chunk) => { err += chunk; });
    launcher.on('error', reject);
    launcher.on('close', (status, signal) => {
      const inPlace = sample?.pid === launcher.pid;
      const failure = status !== 0 || sample?.program === undefined ? `status ${status}, signal ${signal}: ${err}`
        : inPlace !== (how === 'exec') ? `the program ran as pid ${sample.pid}, the launcher was ${launcher.pid}`
        : null;
      if (failure === null) resolve(sample);
      else reject(sample?.error ?? new Error(`bench: ${how} launcher on ${node.label} failed (${failure})`));
    });
  });
}

const LAUNCHER_MEASURES = {
  us: { label: '6. launcher, start to main', unit: 'µs' },
  launcher: { label: '6. launcher, memory held', unit: 'kB' },
  program: { label: '6. launcher, program RSS', unit: 'kB' },
};

async function figureLauncher(nodes, bins) {
  const p = plan.launcher;
  const variants = [];
  for (const node of nodes) {
    for (const how of ['exec', 'spawn']) variants.push({ key: `${how}@${node.id}`, node, how });
  }
  progress(`6. launcher, exec against spawn, ${p.reps} repetitions of ${variants.length} launches`);
  const samples = Object.fromEntries(variants.map((v) => [v.key, []]));
  for (let rep = 0; rep < p.reps; ++rep) {
    for (const variant of rotated(variants, rep)) {
      samples[variant.key].push(await launch(variant.node, variant.how, bins, p.settleMs));
    }
  }
  const series = (key, field) => samples[key].map((sample) => sample[field]);
  const held = (key) => samples[key].map((sample) => sample.launcher + sample.program);
  for (const [field, measure] of Object.entries(LAUNCHER_MEASURES)) {
    for (const variant of variants) addRow(6, variant.node.label, variant.how, null, series(variant.key, field), measure);
  }
  for (const node of nodes) {
    const [exec, spawned] = [`exec@${node.id}`, `spawn@${node.id}`];
    addRatio(6, '6. launcher, exec / spawn, start to main', node.label, null,
      paired(series(exec, 'us'), series(spawned, 'us')), null);
    addRatio(6, '6. launcher, exec / spawn, memory (launcher + program)', node.label, null,
      paired(held(exec), held(spawned)), null);
  }
}

// ---------------------------------------------------------------- report

const FIGURES = {
  ...hotRestart.FIGURES,
  ...reloadLatency.FIGURES,
  1: { label: '1. doNotCloseOnExit', unit: 'ns/call', text: 'doNotCloseOnExit(fd) on an open descriptor' },
  2: { label: '2. execvp failure', unit: 'µs/call', text: "execvp('/nonexistent/x', argv): everything converted, ENOENT thrown" },
  3: { label: '3. exec latency', unit: 'µs', text: 'time taken right before the exec call to the start of main in the new image' },
  4: { label: '4. require()', unit: 'µs', text: "require() of the package from a CommonJS module in a fresh process; " +
    'ours: the package as installed; one-line: its binary behind `module.exports = require(...)`; minimal: bench/minimal behind the same' },
  5: { label: '5. peak memory', unit: 'kB', text: 'VmHWM of the failing execvp with 50,000 strings minus the same run with []' },
  6: { label: '6. launcher', unit: 'µs', text: "a Node.js CLI launcher that execs a short program (exec) against one " +
    "that spawns it with inherited stdio and waits (spawn): µs from the launcher's start to the program's main; kB " +
    "the launcher still holds (VmRSS) while the program runs, 0 when the program took its place; the program's own VmRSS" },
};

function format(value) {
  if (value === 0) return '0';
  if (Math.abs(value) >= 100) return value.toFixed(0);
  if (Math.abs(value) >= 10) return value.toFixed(1);
  return value.toFixed(2);
}

function sizeText(size) {
  return size === null ? '' : size.toLocaleString('en-US');
}

// A path inside the repository relative to it, any other as it is.
function shown(file) {
  const relative = path.relative(root, file);
  return relative.startsWith('..') ? file : relative;
}

function machine() {
  const cpuinfo = fs.readFileSync('/proc/cpuinfo', 'utf8');
  const model = cpuinfo.match(/^model name\s*:\s*(.*)$/m)?.[1] ?? os.cpus()[0]?.model ?? 'unknown';
  return {
    nproc: os.availableParallelism?.() ?? os.cpus().length,
    cpu: model,
    kernel: `${os.type()} ${os.release()}`,
    memoryGiB: Math.round(os.totalmem() / 2 ** 30),
  };
}

function gitState() {
  try {
    const commit = execFileSync('git', ['rev-parse', '--short', 'HEAD'], { cwd: root, encoding: 'utf8' }).trim();
    const dirty = execFileSync('git', ['status', '--porcelain', '--', 'src', 'CMakeLists.txt'], { cwd: root, encoding: 'utf8' })
      .trim() !== '';
    return { commit, sourcesModified: dirty };
  } catch {
    return null;
  }
}

function report(info) {
  const lines = [];
  lines.push(`Machine: ${info.machine.nproc} cores, ${info.machine.cpu}, ${info.machine.kernel}. ` +
    `Node.js: ${info.nodes.map((n) => n.label).join(', ')}. ${info.quick ? 'Quick' : 'Full'} run` +
    (options.addon !== null ? `, addon ${info.binaries.ours}`
      : info.git ? ` at ${info.git.commit}${info.git.sourcesModified ? ' with modified sources' : ''}` : '') + '.');
  lines.push('');
  lines.push('| Figure | Unit | Node.js | Variant | argv | Median | Min | Max | n |');
  lines.push('|---|---|---|---|--:|--:|--:|--:|--:|');
  for (const row of rows) {
    lines.push(`| ${row.label} | ${row.unit} | ${row.node} | ${row.variant} | ${sizeText(row.size)} | ` +
      `${format(row.median)} | ${format(row.min)} | ${format(row.max)} | ${row.n} |`);
  }
  lines.push('');
  lines.push('| Ratio (median of paired ratios) | Node.js | argv | Median | Min | Max | Target | Met |');
  lines.push('|---|---|--:|--:|--:|--:|--:|---|');
  for (const r of ratios) {
    const met = r.met === null ? 'reported' : r.met ? 'yes' : '**no**';
    lines.push(`| ${r.name} | ${r.node} | ${sizeText(r.size)} | ${r.median.toFixed(3)} | ` +
      `${r.min.toFixed(3)} | ${r.max.toFixed(3)} | ${r.limit === null ? '' : `≤ ${r.limit}`} | ${met} |`);
  }
  lines.push('');
  const shown = [...new Set(rows.map((row) => row.figure))];
  for (const id of shown) lines.push(`- ${FIGURES[id].label}: ${FIGURES[id].text}.`);
  lines.push('- ours: the addon; minimal: bench/minimal, the least a Node-API addon can do; process.execve: ' +
    "Node.js 24's own; C execv: a C program calling execv, the floor for a process that is not Node.js.");
  return lines.join('\n');
}

// A full run of everything into bench/results.json is the latest full run:
// its tables replace the last section of docs/performance.md.
const LATEST_HEADING = '## Latest full run';
const LATEST_FILE = path.join(root, 'docs', 'performance.md');

function updateLatest(table) {
  const file = LATEST_FILE;
  const text = fs.readFileSync(file, 'utf8');
  const at = text.indexOf(LATEST_HEADING);
  const head = at === -1 ? `${text.trimEnd()}\n\n` : text.slice(0, at);
  fs.writeFileSync(file, `${head}${LATEST_HEADING}\n\n${table}\n`);
}

// ---------------------------------------------------------------- main

async function main() {
  const started = Date.now();
  const bins = build();
  const nodes = runtimes();
  const seconds = {};
  const figures = { 1: figureFd, 2: figureFail, 3: figureExec, 4: figureRequire, 5: figureMemory, 6: figureLauncher };
  for (const [id, figure] of Object.entries(figures)) {
    if (!wanted(Number(id))) continue;
    const start = Date.now();
    await figure(nodes, bins);
    seconds[id] = Math.round((Date.now() - start) / 1000);
  }
  if ([7, 8, 9, 10].some(wanted)) {
    const start = Date.now();
    await hotRestart.hotRestartFigures({ project: bins.project, plan: plan.reload, wanted, addRow, addRatio, progress, node: nodes[0], summary });
    seconds['7-10'] = Math.round((Date.now() - start) / 1000);
  }
  if ([11, 12, 13].some(wanted)) {
    const start = Date.now();
    await reloadLatency.reloadLatencyFigures({ project: bins.project, plan: plan.reloadLatency, wanted, addRow, addRatio, progress, node: nodes[0], summary });
    seconds['11-13'] = Math.round((Date.now() - start) / 1000);
  }
  const info = {
    generated: new Date().toISOString(),
    quick: options.quick,
    seconds: Math.round((Date.now() - started) / 1000),
    secondsPerFigure: seconds,
    machine: machine(),
    nodes: nodes.map(({ id, label, version }) => ({ id, label, version })),
    git: gitState(),
    binaries: { ours: shown(bins.ours), minimal: shown(bins.minimal), project: shown(bins.project) },
    plan,
    figures: FIGURES,
  };
  const table = report(info);
  process.stdout.write(table + '\n');
  fs.writeFileSync(options.out, JSON.stringify({ ...info, rows, ratios, table }, null, 2) + '\n');
  const latest = !options.quick && options.only === null && options.addon === null && options.out === defaultOut;
  if (latest) updateLatest(table);
  progress(`done in ${info.seconds} s; results in ${shown(options.out)}${latest ? ` and ${shown(LATEST_FILE)}` : ''}`);
  const missed = ratios.filter((r) => r.met === false);
  if (missed.length > 0) progress(`${missed.length} target(s) missed`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
