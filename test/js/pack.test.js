'use strict';
// The package as a user gets it: `npm pack` (the run's tarball, which CI
// packs before any test), then an install of the tarball into an empty
// project whose PATH holds only node, npm and sh (no compiler, no CMake),
// and use from CommonJS, ESM and TypeScript there. A binary this machine
// lacks the tools for (a cross compiler, Debian's musl to hold a musl
// binary to) is not packed, and its checks are skipped, with one line
// saying what would pack it (never under CI=true).
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { cleanEnv } = require('../matrix/commands.js');
const { packable, packed: packedOnce } = require('../matrix/tarball.js');

const root = path.resolve(__dirname, '..', '..');
const { version } = require(path.join(root, 'package.json'));
const binary = path.join('prebuilds', 'linux-x64', 'inplace_exec.node');
const TIMEOUT = 240_000;
const { BINARIES } = require(path.join(root, 'binaries.js'));
// Each target's folder holds every binary: the addon's by default.
const shipped = (target, file = BINARIES[0].file) => path.join('prebuilds', `linux-${target}`, file);
const { targets, missing } = packable();

function onPath(name) {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    const candidate = path.join(dir, name);
    if (dir !== '' && fs.existsSync(candidate)) return candidate;
  }
  throw new Error(`${name} is not on PATH`);
}

function run(cmd, args, options) {
  const result = spawnSync(cmd, args, { encoding: 'utf8', timeout: TIMEOUT, ...options });
  if (result.error) throw result.error;
  return result;
}

function ok(result, what) {
  assert.equal(result.signal, null, `${what} was killed by ${result.signal}`);
  assert.equal(result.status, 0, `${what} failed:\n${result.stdout}\n${result.stderr}`);
  return result;
}

let tmp;
let tarball;
let packed;
let project;
let sandbox;
let installOutput;

before(() => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'inplace-pack-'));
  const npm = fs.realpathSync(onPath('npm'));
  // Packing runs prepack, which builds: it gets this machine's PATH.
  packed = packedOnce();
  tarball = packed.tarball;

  sandbox = path.join(tmp, 'bin');
  fs.mkdirSync(sandbox);
  fs.symlinkSync(process.execPath, path.join(sandbox, 'node'));
  fs.symlinkSync(npm, path.join(sandbox, 'npm'));
  fs.symlinkSync(path.join(path.dirname(npm), 'npx-cli.js'), path.join(sandbox, 'npx'));
  fs.symlinkSync('/bin/sh', path.join(sandbox, 'sh')); // npm runs scripts with sh
  for (const tool of ['cmake', 'c++', 'g++', 'gcc', 'cc', 'make']) {
    assert.notEqual(
      run('sh', ['-c', `command -v ${tool}`], { env: { PATH: sandbox } }).status,
      0,
      `${tool} is out of reach`,
    );
  }

  project = path.join(tmp, 'project');
  fs.mkdirSync(project);
  fs.writeFileSync(
    path.join(project, 'package.json'),
    '{ "name": "pack-check", "version": "1.0.0", "private": true }\n',
  );
  const install = (mode) =>
    run('npm', ['install', mode, '--no-audit', '--no-fund', '--foreground-scripts', tarball], {
      cwd: project,
      env: cleanEnv({ PATH: sandbox }),
    });
  // Nothing to fetch but the tarball itself; --prefer-offline should a
  // dependency ever come back.
  let result = install('--offline');
  if (result.status !== 0 && /ENOTCACHED/.test(result.stderr)) result = install('--prefer-offline');
  ok(result, 'npm install of the tarball');
  installOutput = result.stdout + result.stderr;
});

after(() => {
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

function inProject(args, options = {}) {
  return run('node', args, { cwd: project, env: cleanEnv({ PATH: sandbox }), ...options });
}

test('the tarball holds the entry points, README, LICENSE, the prebuilt binary and the sources, and nothing else', () => {
  const files = packed.files.map((f) => f.path).sort();
  for (const required of [
    'package.json',
    'index.js',
    'load-binary.js',
    'binaries.js',
    'index.d.ts',
    'LICENSE',
    'README.md',
    binary,
    ...targets.flatMap((target) => BINARIES.map(({ file }) => shipped(target, file))),
    'scripts/build.js',
    'CMakeLists.txt',
    'src/exports.map',
  ]) {
    assert.ok(files.includes(required), `${required} is packed`);
  }
  const allowed =
    /^(package\.json|index\.(js|d\.ts)|load-binary\.js|binaries\.js|elf-header\.js|LICENSE|README\.md|CMakeLists\.txt|scripts\/(build|fetch-package)\.js|src\/.+|hot-restart|lib\/hot-restart\/[\w-]+\.(js|d\.ts)|docs\/[\w-]+\.(md|svg)|examples\/[\w@-]+\.([cm]?js|service|socket)|prebuilds\/linux-((x64|arm64)(-musl)?|arm|ppc64|s390x|riscv64)\/(inplace_exec|inplace_hot_restart)\.node)$/;
  assert.deepEqual(
    files.filter((f) => !allowed.test(f)),
    [],
  );
  assert.match(
    fs.readFileSync(path.join(root, 'LICENSE'), 'utf8'),
    /^MIT License\n\nCopyright \(c\) 2026 inplace-exec contributors\n/,
  );
  assert.equal(packed.version, version);
  // Nothing runs when a user installs it.
  const manifest = JSON.parse(
    fs.readFileSync(path.join(project, 'node_modules', 'inplace-exec', 'package.json'), 'utf8'),
  );
  assert.deepEqual(
    ['preinstall', 'install', 'postinstall'].filter((name) => name in manifest.scripts),
    [],
  );
  assert.deepEqual(manifest.bin, {
    'inplace-exec-build': 'scripts/build.js',
    'inplace-exec-reload': 'lib/hot-restart/reload-command.js',
  });
});

// GitHub's and npm's way from a heading to its anchor.
const slug = (heading) =>
  heading
    .trim()
    .toLowerCase()
    .replace(/[^\w\- ]/g, '')
    .replace(/ /g, '-');

test('every link of the README and of the docs it ships leads to a file in the package (and a heading there)', () => {
  const installed = path.join(project, 'node_modules', 'inplace-exec');
  const packedFiles = new Set(packed.files.map((f) => f.path));
  const pages = ['README.md', ...[...packedFiles].filter((f) => /^docs\/.*\.md$/.test(f))];
  let links = 0;
  for (const page of pages) {
    const text = fs.readFileSync(path.join(installed, page), 'utf8');
    for (const [, target] of text.matchAll(/\]\(([^)\s]+)\)/g)) {
      if (/^[a-z][a-z0-9+.-]*:/i.test(target)) continue; // an address, not a file of the package
      const [file, anchor] = target.split('#');
      const resolved = file === '' ? page : path.posix.normalize(path.posix.join(path.posix.dirname(page), file));
      assert.ok(packedFiles.has(resolved), `${page} links to ${target}, which the package does not hold`);
      if (anchor !== undefined) {
        const headings = [...fs.readFileSync(path.join(installed, resolved), 'utf8').matchAll(/^#+ (.*)$/gm)].map(
          ([, h]) => slug(h),
        );
        assert.ok(headings.includes(anchor), `${page} links to ${target}, a heading ${resolved} does not have`);
      }
      links += 1;
    }
  }
  assert.ok(links >= 10, `${links} links`);
});

test('the platform-binary recipe, copied out of the package as its header says and given no tool, exits 127 and prints nothing', (t) => {
  const copy = path.join(tmp, 'mycli', 'bin');
  fs.mkdirSync(copy, { recursive: true });
  const recipe = fs.readFileSync(
    path.join(project, 'node_modules', 'inplace-exec', 'examples', 'platform-binary.js'),
    'utf8',
  );
  const changed = recipe.replace("require('../'); // CHANGE", "require('inplace-exec'); // CHANGE");
  assert.notEqual(changed, recipe, 'the line to change is marked');
  fs.writeFileSync(path.join(copy, 'cli.js'), changed);
  fs.writeFileSync(path.join(tmp, 'mycli', 'package.json'), '{ "name": "mycli", "version": "1.0.0" }\n');
  fs.symlinkSync(path.join(project, 'node_modules'), path.join(tmp, 'mycli', 'node_modules'));
  const result = inProject([path.join(copy, 'cli.js'), '--version']);
  assert.deepEqual([result.status, result.stdout], [127, '']);
  assert.match(
    result.stderr,
    /^cli: \S+\/mycli\/bin\/bin\/linux-x64\/tool is missing: this package has no tool for linux-x64\n$/,
  );
});

for (const target of ['x64', 'arm64', 'arm', 'ppc64', 's390x', 'riscv64', 'x64-musl', 'arm64-musl']) {
  const [machine, libc = 'glibc'] = target.split('-');
  for (const { file } of BINARIES) {
    test(`the shipped ${target} ${file} is within its floor, for ${machine} and ${libc}`, {
      skip: missing[target] ?? false,
    }, () => {
      const { checkFloor } = require(path.join(root, 'scripts', 'check-floor.js'));
      const { problems, summary } = checkFloor(
        path.join(project, 'node_modules', 'inplace-exec', shipped(target, file)),
      );
      assert.deepEqual(problems, []);
      assert.deepEqual([summary.machine, summary.libc], [machine, libc]);
    });
  }
}

test('the install ran nothing, built nothing and said nothing of scripts', () => {
  const installed = path.join(project, 'node_modules', 'inplace-exec');
  assert.ok(fs.existsSync(path.join(installed, binary)));
  assert.equal(fs.existsSync(path.join(installed, 'build')), false);
  assert.doesNotMatch(installOutput, /script|inplace-exec:/i);
  // One package: the build's headers are no dependency of it.
  const added = fs.readdirSync(path.join(project, 'node_modules')).filter((name) => !name.startsWith('.'));
  assert.deepEqual(added, ['inplace-exec']);
});

test('require and ESM named and default import work in the installed project', () => {
  const cjs = `
    const assert = require('node:assert/strict');
    const a = require('inplace-exec');
    assert.deepEqual(Object.keys(a), ['execvp', 'doNotCloseOnExit']);
    assert.throws(() => a.doNotCloseOnExit(-5), { message: 'fcntl failed with code EBADF: Bad file number', code: 'GenericFailure' });
    const binding = require('inplace-exec/lib/hot-restart/binding.js');
    assert.deepEqual(Object.keys(binding), ['closeOnExec', 'reap', 'socketPair', 'sendDescriptors', 'receiveDescriptors']);
    assert.throws(() => binding.reap(process.pid), { message: 'waitid failed with code ECHILD: No child processes', errno: -10, syscall: 'waitid' });
    assert.throws(() => a.execvp('/nonexistent-inplace-pack/x', ['x']),
      { message: 'execvp failed with code ENOENT: No such file or directory', code: 'GenericFailure' });
    console.log(require.resolve('inplace-exec'));`;
  const esm = `
    import assert from 'node:assert/strict';
    import { createRequire } from 'node:module';
    import addon, { execvp, doNotCloseOnExit } from 'inplace-exec';
    const required = createRequire(import.meta.url)('inplace-exec');
    assert.equal(addon, required);
    assert.equal(execvp, required.execvp);
    assert.equal(doNotCloseOnExit, required.doNotCloseOnExit);
    assert.throws(() => doNotCloseOnExit('1'),
      { message: 'Failed to convert napi value String into a signed 32-bit integer', code: 'NumberExpected' });
    assert.throws(() => execvp('/nonexistent-inplace-pack/x', 42), { message: 'Failed to get Array length', code: 'ArrayExpected' });
    console.log('esm ok');`;
  const required = ok(inProject(['-e', cjs]), 'require');
  assert.equal(required.stdout.trim(), path.join(fs.realpathSync(project), 'node_modules', 'inplace-exec', 'index.js'));
  assert.equal(ok(inProject(['--input-type=module', '-e', esm]), 'import').stdout.trim(), 'esm ok');
});

test('the types check both functions, InplaceExecError narrowed on syscall, and the hot-restart module, and reject misuse', () => {
  const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
  const good = `
    import addon, { execvp, doNotCloseOnExit, type InplaceExecError, type InplaceExecErrorCode } from 'inplace-exec';

    export function become(file: string, args: readonly string[]): never {
      doNotCloseOnExit(3);
      return execvp(file, args);
    }

    export function codeOf(error: unknown): InplaceExecErrorCode | undefined {
      if (!(error instanceof Error)) return undefined;
      const failure = error as InplaceExecError;
      const message: string = failure.message;
      return message.length >= 0 ? failure.code : undefined;
    }

    // syscall narrows the error: errno and path are there without a cast.
    export function exitFor(error: InplaceExecError): number {
      if (error.syscall === 'execvp') {
        const file: string = error.path;
        const errno: number = error.errno;
        return file.length >= 0 && errno === -2 ? 127 : 126;
      }
      if (error.syscall === 'fcntl') return error.errno;
      const none: undefined = error.errno;
      return none ?? 1;
    }

    const result: void = addon.doNotCloseOnExit(4);
    export const same: typeof execvp = addon.execvp;
    export { result };

    // The hot-restart module, on its own subpath.
    import { start, type HotRestart, type ReloadOutcome } from 'inplace-exec/hot-restart';
    import { createServer } from 'node:http';
    import { createServer as createNetServer } from 'node:net';
    export function serve(): HotRestart {
      const hot = start({
        listeners: { app: { server: createServer(), port: 8080 }, raw: { server: createNetServer(), host: '127.0.0.1', port: 9090 } },
        preflight: { timeoutMs: 5000 },
        stopSignals: ['SIGTERM'],
        log: (event: string, fields: Record<string, string | number>) => void [event, fields],
      });
      const generation: number = hot.generation;
      hot.reload().then((outcome: ReloadOutcome) => outcome.reason.length + generation);
      return hot;
    }
  `;
  // Each line must be rejected, with this error.
  const misuse = [
    ["execvp(1, ['x']);", 'TS2345'],
    ["execvp('/bin/true', 'x');", 'TS2345'],
    ["doNotCloseOnExit('3');", 'TS2345'],
    ['const n: number = doNotCloseOnExit(3);', 'TS2322'],
    ["const c: InplaceExecError['code'] = 'NotACode';", 'TS2322'],
    ["const d: string = addon.execvp('/bin/true', []).toString();", 'TS2339'],
    // Only a failed execvp is known to have a path.
    ['const p: string = ({} as InplaceExecError).path;', 'TS2322'],
    ['start({ listeners: { app: { server: 8080 } } });', 'TS2322'],
    ["start({ listeners: {}, drainTimeoutMs: '10s' });", 'TS2322'],
    ["start({ listeners: {}, stopSignals: ['SIGFOO'] });", 'TS2322'],
  ];
  const bad = [
    "import addon, { execvp, doNotCloseOnExit, type InplaceExecError } from 'inplace-exec'; import { start } from 'inplace-exec/hot-restart';",
    ...misuse.map(([line]) => line),
    'export {};',
  ].join('\n');
  // Node.js's own types (for the servers the hot-restart sample makes) from the clone's devDependencies.
  const tsconfig = (file) =>
    JSON.stringify({
      compilerOptions: {
        strict: true,
        noEmit: true,
        module: 'nodenext',
        moduleResolution: 'nodenext',
        target: 'es2022',
        types: ['node'],
        typeRoots: [path.join(root, 'node_modules', '@types')],
      },
      files: [file],
    });
  fs.writeFileSync(path.join(project, 'good.mts'), good);
  fs.writeFileSync(path.join(project, 'good.cts'), good);
  fs.writeFileSync(path.join(project, 'bad.mts'), bad);
  fs.writeFileSync(
    path.join(project, 'tsconfig.good.json'),
    JSON.stringify({ ...JSON.parse(tsconfig('good.mts')), files: ['good.mts', 'good.cts'] }),
  );
  fs.writeFileSync(path.join(project, 'tsconfig.bad.json'), tsconfig('bad.mts'));

  ok(inProject([tsc, '-p', 'tsconfig.good.json']), 'tsc --noEmit on good.mts and good.cts');
  const rejected = inProject([tsc, '-p', 'tsconfig.bad.json']);
  assert.notEqual(rejected.status, 0, 'tsc rejects bad.mts');
  const output = rejected.stdout + rejected.stderr;
  misuse.forEach(([line, code], i) => {
    assert.match(
      output,
      new RegExp(`bad\\.mts[(:]${i + 2}[,:][^\\n]*error ${code}`),
      `line ${i + 2}: ${line}\n${output}`,
    );
  });
});

test('`npx inplace-exec-build` builds from source in the project, says what a build needs without CMake, and fetches the headers where Node.js has none', () => {
  const copy = path.join(tmp, 'project-build');
  fs.cpSync(project, copy, { recursive: true, verbatimSymlinks: true });
  const installed = path.join(copy, 'node_modules', 'inplace-exec');
  const build = (PATH) => run('npx', ['--no', 'inplace-exec-build'], { cwd: copy, env: cleanEnv({ PATH }) });

  const missing = build(sandbox);
  assert.equal(missing.status, 1, missing.stdout + missing.stderr);
  assert.match(
    missing.stderr,
    /cmake was not found on PATH; building from source needs CMake 3\.20\+ and g\+\+ 12\+ \(.*Alpine: apk add build-base cmake\)/,
  );

  const built = build(`${sandbox}${path.delimiter}${process.env.PATH}`);
  assert.equal(built.status, 0, built.stdout + built.stderr);
  assert.match(
    built.stderr,
    /inplace-exec: built \S+\/build\/inplace_exec\.node and \S+\/build\/inplace_hot_restart\.node; require\('inplace-exec'\) and its hot-restart module load them from now on/,
  );
  // The build is what loads now: the prebuilt binary is broken.
  fs.writeFileSync(path.join(installed, binary), 'not an ELF file');
  const load = `const a = require('inplace-exec'); a.doNotCloseOnExit(1); console.log(Object.keys(a).join());`;
  assert.equal(
    ok(inProject(['-e', load], { cwd: copy }), 'require of the build').stdout.trim(),
    'execvp,doNotCloseOnExit',
  );

  // A Node.js without include/node beside it (Alpine's, Bun): the headers
  // are fetched with npm, checked against their pinned integrity, and kept.
  const bare = path.join(tmp, 'bare-node', 'bin');
  fs.mkdirSync(bare, { recursive: true });
  try {
    fs.linkSync(process.execPath, path.join(bare, 'node'));
  } catch {
    fs.copyFileSync(process.execPath, path.join(bare, 'node'));
  }
  fs.chmodSync(path.join(bare, 'node'), 0o755);
  fs.rmSync(path.join(installed, 'build'), { recursive: true, force: true });
  const fetched = run(path.join(bare, 'node'), [path.join(installed, 'scripts', 'build.js')], {
    cwd: copy,
    env: cleanEnv({ PATH: `${bare}${path.delimiter}${process.env.PATH}` }),
  });
  assert.equal(fetched.status, 0, fetched.stdout + fetched.stderr);
  assert.ok(fs.existsSync(path.join(installed, 'build', 'node-api-headers', 'package', 'include', 'node_api.h')));
});

test('the loader never tries a binary for the other C library, and its error names every file it tried', () => {
  const loader = path.join(project, 'node_modules', 'inplace-exec', 'load-binary.js');
  const load = (libc) =>
    `try { require(process.argv[1]).loadBinary({ libc: '${libc}' }); } catch (e) { console.log(e.message); }`;
  // This Node.js is glibc's: told it runs on musl, the musl binary fails to load, and the glibc one is not tried.
  const { stdout } = ok(inProject(['-e', load('musl'), loader]), 'loadBinary on musl');
  assert.match(stdout, /^inplace-exec: no native addon loads on linux-x64 with musl \(Node\.js v[\d.]+\)\. Tried:\n/);
  assert.match(
    stdout,
    /\n {2}\S+\/build\/inplace_exec\.node: not found\n {2}\S+\/prebuilds\/linux-x64-musl\/inplace_exec\.node: /,
  );
  assert.doesNotMatch(stdout, /prebuilds\/linux-x64\//);
  assert.match(
    stdout,
    /Binaries are shipped for linux-x64 and linux-arm64 with glibc 2\.17\+ or musl 1\.2\.3\+, .* build from source: run `npx inplace-exec-build` in your project; it needs CMake 3\.20\+ and g\+\+ 12\+ /,
  );
  // The hot-restart binding the same way, by its own name.
  const binding = `try { require(process.argv[1]).loadBinary({ libc: 'musl', binary: 'inplace_hot_restart.node' }); } catch (e) { console.log(e.message); }`;
  const other = ok(inProject(['-e', binding, loader]), 'loadBinary of the hot-restart binding on musl').stdout;
  assert.match(
    other,
    /^inplace-exec: no hot-restart binding loads on linux-x64 with musl \(Node\.js v[\d.]+\)\. Tried:\n {2}\S+\/build\/inplace_hot_restart\.node: not found\n {2}\S+\/prebuilds\/linux-x64-musl\/inplace_hot_restart\.node: /,
  );
  assert.doesNotMatch(other, /prebuilds\/linux-x64\/|inplace_exec\.node/);
});

test('the loader takes a build/ for this machine first, then prebuilds/, and says what it tried when nothing loads', () => {
  const installed = path.join(project, 'node_modules', 'inplace-exec');
  const load = `try { const a = require(process.argv[1]); console.log(Object.keys(a).join()); } catch (e) { console.log(e.message); }`;
  const intoBuild = (dir, file) => {
    fs.mkdirSync(path.join(dir, 'build'));
    fs.copyFileSync(path.join(dir, file), path.join(dir, 'build', 'inplace_exec.node'));
  };
  const breakPrebuilt = (dir) => fs.writeFileSync(path.join(dir, binary), 'not an ELF file');
  const loaded = /^execvp,doNotCloseOnExit$/;
  const cases = [
    ['only prebuilds/', () => {}, loaded],
    [
      'only build/',
      (dir) => {
        intoBuild(dir, binary);
        fs.rmSync(path.join(dir, 'prebuilds'), { recursive: true });
      },
      loaded,
    ],
    [
      'build/ before prebuilds/',
      (dir) => {
        intoBuild(dir, binary);
        breakPrebuilt(dir);
      },
      loaded,
    ],
    [
      'a build/ for another architecture is never tried',
      (dir) => {
        intoBuild(dir, binary);
        // Its ELF header says aarch64, which is all the loader reads.
        const file = path.join(dir, 'build', 'inplace_exec.node');
        const bytes = fs.readFileSync(file);
        bytes.writeUInt16LE(183, 18);
        fs.writeFileSync(file, bytes);
        breakPrebuilt(dir);
      },
      new RegExp(
        `^inplace-exec: no native addon loads on linux-x64 with glibc \\(Node\\.js ${process.version}\\)\\. Tried:\n` +
          `  \\S+/build/inplace_exec\\.node: made for arm64, not x64\n` +
          `  \\S+/prebuilds/linux-x64/inplace_exec\\.node: \\S+inplace_exec\\.node: (invalid ELF header|file too short)\n` +
          'Binaries are shipped for linux-x64 and linux-arm64 .* build from source: run `npx inplace-exec-build` in your project',
      ),
    ],
    [
      'a build/ for the other C library is never tried',
      (dir) => {
        intoBuild(dir, shipped('x64-musl'));
        breakPrebuilt(dir);
      },
      /\n {2}\S+\/build\/inplace_exec\.node: made for musl, and this runtime uses glibc\n {2}\S+\/prebuilds\/linux-x64\/inplace_exec\.node: /,
      'x64-musl',
    ],
    [
      'neither',
      (dir) => fs.rmSync(path.join(dir, 'prebuilds'), { recursive: true }),
      /build\/inplace_exec\.node: not found\n {2}\S+prebuilds\/linux-x64\/inplace_exec\.node: not found\n.*needs CMake 3\.20\+ and g\+\+ 12\+ .*Alpine: apk add build-base cmake/,
    ],
  ];
  cases.forEach(([label, change, expected, needs], i) => {
    if (needs && !targets.includes(needs)) return; // not packed here: said where its floor test is skipped
    const dir = path.join(tmp, `loader-${i}`);
    fs.cpSync(installed, dir, { recursive: true });
    change(dir);
    const result = ok(inProject(['-e', load, dir]), label);
    assert.match(result.stdout.trim(), expected, label);
  });
});

test('the loader on an architecture that ships nothing, or nothing for its C library or CPU, names each file and the build command', () => {
  const installed = path.join(project, 'node_modules', 'inplace-exec');
  // Stands in for another machine: the loader reads only what Node.js says of it.
  const as = ({ arch, armVersion, libc }) =>
    `Object.defineProperty(process, 'arch', { value: '${arch}' });` +
    (armVersion
      ? `Object.defineProperty(process, 'config', { value: { variables: { arm_version: '${armVersion}' } } });`
      : '') +
    `try { require(${libc ? `process.argv[1] + '/load-binary.js').loadBinary({ libc: '${libc}' })` : 'process.argv[1])'}; console.log('loaded'); } catch (e) { console.log(e.message); }`;
  const failing = (platform, libc, lines) =>
    new RegExp(
      `^inplace-exec: no native addon loads on ${platform} with ${libc} \\(Node\\.js v[\\d.]+\\)\\. Tried:\\n` +
        `${lines.map((line) => ` {2}\\S+/${line}\\n`).join('')}` +
        'Binaries are shipped for linux-x64 and linux-arm64 with glibc 2\\.17\\+ or musl 1\\.2\\.3\\+, and for linux-arm \\(ARMv7\\), ' +
        'linux-ppc64 \\(little-endian\\), linux-s390x and linux-riscv64 with glibc 2\\.28\\+\\. For anything else, or a build of your own, ' +
        'build from source: run `npx inplace-exec-build` in your project; it needs CMake 3\\.20\\+ and g\\+\\+ 12\\+ ',
    );
  const cases = [
    [
      'loong64',
      { arch: 'loong64' },
      () => {},
      failing('linux-loong64', 'glibc', [
        'build/inplace_exec\\.node: not found',
        'prebuilds/linux-loong64/inplace_exec\\.node: not found: none is shipped for linux-loong64 with glibc',
      ]),
    ],
    // What `npx inplace-exec-build` makes there is what loads: tried, not passed over.
    [
      'a build/ made on loong64',
      { arch: 'loong64' },
      (dir) => {
        const file = path.join(dir, 'build', 'inplace_exec.node');
        fs.mkdirSync(path.dirname(file));
        const bytes = fs.readFileSync(path.join(dir, binary));
        bytes.writeUInt16LE(258, 18);
        fs.writeFileSync(file, bytes);
      },
      /\n {2}\S+\/build\/inplace_exec\.node: \S+\/build\/inplace_exec\.node: [^\n]+\n {2}\S+\/prebuilds\/linux-loong64\//,
    ],
    [
      'an ARMv6 Node.js',
      { arch: 'arm', armVersion: '6' },
      () => {},
      failing('linux-arm', 'glibc', [
        'build/inplace_exec\\.node: not found',
        'prebuilds/linux-arm/inplace_exec\\.node: not tried: it is for ARMv7, and this Node\\.js is for ARMv6',
      ]),
    ],
    [
      'musl on armv7l',
      { arch: 'arm', libc: 'musl' },
      () => {},
      failing('linux-arm', 'musl', [
        'build/inplace_exec\\.node: not found',
        'prebuilds/linux-arm-musl/inplace_exec\\.node: not found: none is shipped for linux-arm with musl',
      ]),
    ],
  ];
  cases.forEach(([label, machine, change, expected], i) => {
    const dir = path.join(tmp, `arch-${i}`);
    fs.cpSync(installed, dir, { recursive: true });
    change(dir);
    const result = ok(inProject(['-e', as(machine), dir]), label);
    assert.match(result.stdout.trim(), expected, label);
  });
});
