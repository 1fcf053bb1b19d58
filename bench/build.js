'use strict';
// Everything the bench measures, built into bench/.build/ (git-ignored):
// the addon from the current sources, the minimal addon, the stamps, the
// musl binary where Debian's musl is there, and a user's project with the
// package installed; and the runtimes it runs on.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root, run } = require('./children.js');

const buildDir = path.join(__dirname, '.build');
const progress = (text) => process.stderr.write(`bench: ${text}\n`);

function build({ addon = null } = {}) {
  fs.mkdirSync(buildDir, { recursive: true });
  const headers = path.join(
    path.dirname(require.resolve('node-api-headers/package.json', { paths: [root] })),
    'include',
  );
  let ours = addon;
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
  run('cmake', [
    '-S',
    path.join(__dirname, 'minimal'),
    '-B',
    minimalDir,
    '-DCMAKE_BUILD_TYPE=Release',
    `-DNODE_API_HEADERS_DIR=${headers}`,
  ]);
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
    run(
      'cmake',
      [
        '-S',
        root,
        '-B',
        dir,
        '-DCMAKE_BUILD_TYPE=Release',
        `-DCMAKE_TOOLCHAIN_FILE=${toolchain}`,
        '-DCMAKE_MODULE_LINKER_FLAGS=-s',
        `-DNODE_API_HEADERS_DIR=${headers}`,
      ],
      { env },
    );
    run('cmake', ['--build', dir, '--parallel', '--target', 'inplace_exec'], { env });
    const bin = harness('x64');
    const version = execFileSync(bin, ['--version'], { encoding: 'utf8' }).trim();
    return {
      binary: path.join(dir, 'inplace_exec.node'),
      runtime: { id: 'bun-musl', label: `Bun ${version} (musl)`, bin, version },
    };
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
  const hotRestart = [
    'hot-restart',
    ...fs.readdirSync(path.join(root, 'lib', 'hot-restart')).map((name) => `lib/hot-restart/${name}`),
  ];
  writePackage(path.join(modules, 'inplace-exec'), {
    ...Object.fromEntries([...packageFiles(), ...hotRestart].map((name) => [name, path.join(root, name)])),
    [`prebuilds/linux-${process.arch}/inplace_exec.node`]: ours,
  });
  const wrapped = [
    ['oneline', ours],
    ['minimal', minimal],
  ];
  if (musl) {
    fs.mkdirSync(path.join(modules, 'inplace-exec', 'prebuilds', `linux-${process.arch}-musl`), { recursive: true });
    fs.copyFileSync(
      musl.binary,
      path.join(modules, 'inplace-exec', 'prebuilds', `linux-${process.arch}-musl`, 'inplace_exec.node'),
    );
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

function runtimes() {
  const list = [
    {
      id: `node${process.versions.node.split('.')[0]}`,
      label: `${process.version} (machine)`,
      bin: process.execPath,
      version: process.version,
    },
  ];
  try {
    const { fetchTool } = require(path.join(root, 'test', 'matrix', 'cache.js'));
    const bin = fetchTool(24);
    const version = execFileSync(bin, ['--version'], { encoding: 'utf8' }).trim();
    if (version !== process.version) list.push({ id: 'node24', label: version, bin, version });
  } catch (error) {
    progress(`Node.js 24 is not available, its rows are left out (${error.message.split('\n')[0]})`);
  }
  return list;
}

module.exports = { build, runtimes, progress };
