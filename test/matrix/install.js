#!/usr/bin/env node
// The install matrix: the packed package, published to a registry of its own
// on 127.0.0.1 (Verdaccio, no uplinks), installed by name into empty projects
// as users install it, with npm 11 and 12, pnpm 10 and 12, Yarn
// (Plug'n'Play and node_modules), Bun and Deno. Each install must exit 0 and say nothing of scripts; then
// require(), import (and npm: in Deno) must give functions that work:
// doNotCloseOnExit(1), then an execvp of sh that prints a line; and the
// hot-restart subpath must load both ways.
//
// Each run gets a registry storage, a home and caches of its own, made anew,
// so no copy fetched before can stand in for the one just published.
//   node test/matrix/install.js [npm npm12 pnpm pnpm12 yarn-pnp yarn-node-modules bun deno]
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { cache, fetchTool, logs, versionOf } = require('./cache.js');
const { cell, chosen, finish, runMatrix, unavailable } = require('./cells.js');
const { mustRunSync, onInterrupt, runSync, say } = require('./commands.js');
const { emptyProject, pack } = require('./tarball.js');

const MATRIX = 'install';
const TIMEOUT_MS = 5 * 60 * 1000;
const work = path.join(cache, 'install');
// What a package manager prints when it holds back or runs a package's scripts.
const ABOUT_SCRIPTS = /script|postinstall|untrusted|approve/i;

// npm run from npm sets npm_* variables that would steer a nested tool; none
// of the caller's settings pass, so each run sees only its own.
function baseEnv(extra) {
  const env = {
    PATH: `${path.dirname(process.execPath)}:/usr/local/bin:/usr/bin:/bin`,
    NO_COLOR: '1',
    LANG: 'C.UTF-8',
  };
  for (const key of ['TMPDIR', 'CI']) if (process.env[key]) env[key] = process.env[key];
  return { ...env, ...extra };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Verdaccio in its own process group, stopped on exit whatever happens.
async function startRegistry(dir) {
  const port = await freePort();
  const url = `http://127.0.0.1:${port}/`;
  const config = path.join(dir, 'config.yaml');
  fs.writeFileSync(
    config,
    [
      `storage: ${JSON.stringify(path.join(dir, 'storage'))}`,
      'auth:',
      '  htpasswd:',
      `    file: ${JSON.stringify(path.join(dir, 'htpasswd'))}`,
      'uplinks: {}',
      'packages:',
      "  '**':",
      '    access: $all',
      '    publish: $authenticated',
      'log: { type: stdout, format: pretty, level: warn }',
      '',
    ].join('\n'),
  );
  const log = fs.openSync(path.join(logs, 'verdaccio.log'), 'w');
  const child = spawn(tools.node22, [tools.verdaccio, '--config', config, '--listen', `127.0.0.1:${port}`], {
    detached: true,
    stdio: ['ignore', log, log],
    env: baseEnv({ HOME: dir }),
  });
  const stop = () => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {}
  };
  process.on('exit', stop);
  onInterrupt(stop);
  let exited = null;
  child.on('exit', (code, signal) => {
    exited = signal ?? `exit status ${code}`;
  });
  for (const deadline = Date.now() + 60_000; ; ) {
    if (exited) throw new Error(`Verdaccio ended (${exited}); see ${path.join(logs, 'verdaccio.log')}`);
    try {
      if ((await fetch(`${url}-/ping`)).ok) break;
    } catch {}
    if (Date.now() > deadline) throw new Error(`Verdaccio did not answer on ${url} within 60 s`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  return { url, stop };
}

// A user on the registry, and an npm configuration that publishes as them.
async function publish(url, dir, files) {
  const response = await fetch(`${url}-/user/org.couchdb.user:matrix`, {
    method: 'PUT',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ name: 'matrix', password: 'matrix-password' }),
  });
  const { token } = await response.json();
  if (!token) throw new Error(`the registry gave no token (HTTP ${response.status})`);
  const npmrc = path.join(dir, 'publish.npmrc');
  fs.writeFileSync(npmrc, `registry=${url}\n//${new URL(url).host}/:_authToken=${token}\n`);
  const env = baseEnv({ HOME: dir, npm_config_userconfig: npmrc, npm_config_cache: path.join(dir, 'npm-cache') });
  for (const file of files)
    mustRunSync(`npm publish ${path.basename(file)}`, 'npm', ['publish', file], { cwd: dir, env, timeout: TIMEOUT_MS });
}

// --- The installs ----------------------------------------------------------

const CJS = `const { execvp, doNotCloseOnExit } = require('inplace-exec');
if (typeof require('inplace-exec/hot-restart').start !== 'function') throw new Error('inplace-exec/hot-restart has no start');
doNotCloseOnExit(1);
execvp('sh', ['sh', '-c', 'echo "exec ok ($1): pid $$"', 'sh', 'cjs']);
`;
const esm = (specifier, label) => `import { execvp, doNotCloseOnExit } from '${specifier}';
import * as all from '${specifier}';
import { start } from '${specifier}/hot-restart';
if (all.default.execvp !== execvp) throw new Error('the default export is another object');
if (typeof start !== 'function') throw new Error('${specifier}/hot-restart has no start');
doNotCloseOnExit(1);
execvp('sh', ['sh', '-c', 'echo "exec ok ($1): pid $$"', 'sh', '${label}']);
`;
const CHECKS = {
  'check.cjs': CJS,
  'check.mjs': esm('inplace-exec', 'esm'),
  'check-npm.mjs': esm('npm:inplace-exec', 'npm:'),
};

function yarnrc(linker, url, home) {
  const lines = [
    `nodeLinker: ${linker}`,
    `npmRegistryServer: "${url}"`,
    'unsafeHttpWhitelist: ["127.0.0.1"]',
    // Yarn holds back what was published within the last day.
    'npmMinimalAgeGate: 0',
    `globalFolder: "${path.join(home, 'yarn-global')}"`,
    'enableTelemetry: false',
  ];
  // Node.js finds no package under Plug'n'Play from ESM without Yarn's loader,
  // which Yarn makes only when it sees ESM among the dependencies.
  if (linker === 'pnp') lines.push('pnpEnableEsmLoader: true');
  return `${lines.join('\n')}\n`;
}

// Each tool's path, filled in by main() once fetched.
const tools = {};

// pnpm 12 reads the registry from .npmrc only.
const pnpm = (command, binary) => ({
  env: (url) => ({ npm_config_registry: url }),
  prepare: (project, url) => fs.writeFileSync(path.join(project, '.npmrc'), `registry=${url}\n`),
  install: (home) => [
    ...command(),
    'add',
    '--store-dir',
    path.join(home, 'pnpm-store'),
    '--cache-dir',
    path.join(home, 'pnpm-cache'),
    'inplace-exec',
  ],
  runs: () => [
    [process.execPath, 'check.cjs'],
    [process.execPath, 'check.mjs'],
  ],
  version: () => versionOf(binary()),
});

const yarn = (linker) => ({
  prepare: (project, url, home) => {
    fs.writeFileSync(path.join(project, '.yarnrc.yml'), yarnrc(linker, url, home));
    fs.writeFileSync(path.join(project, 'yarn.lock'), '');
  },
  install: () => [process.execPath, tools.yarn, 'add', 'inplace-exec'],
  runs: () =>
    linker === 'pnp'
      ? [
          [process.execPath, tools.yarn, 'node', 'check.cjs'],
          [process.execPath, tools.yarn, 'node', 'check.mjs'],
        ]
      : [
          [process.execPath, 'check.cjs'],
          [process.execPath, 'check.mjs'],
        ],
  version: () => versionOf(tools.yarn),
});

const MANAGERS = {
  npm: {
    env: (url, home) => ({ npm_config_registry: url, npm_config_cache: path.join(home, 'npm-cache') }),
    install: () => ['npm', 'install', '--no-audit', '--no-fund', 'inplace-exec'],
    runs: () => [
      [process.execPath, 'check.cjs'],
      [process.execPath, 'check.mjs'],
    ],
    version: () => versionOf('npm'),
  },
  npm12: {
    env: (url, home) => ({ npm_config_registry: url, npm_config_cache: path.join(home, 'npm-cache') }),
    install: () => [tools.node24, tools.npm12, 'install', '--no-audit', '--no-fund', 'inplace-exec'],
    runs: () => [
      [process.execPath, 'check.cjs'],
      [process.execPath, 'check.mjs'],
    ],
    version: () => versionOf(tools.npm12),
  },
  pnpm: pnpm(
    () => [process.execPath, tools.pnpm],
    () => tools.pnpm,
  ),
  pnpm12: pnpm(
    () => [tools.pnpm12],
    () => tools.pnpm12,
  ),
  'yarn-pnp': yarn('pnp'),
  'yarn-node-modules': yarn('node-modules'),
  bun: {
    env: (url, home) => ({
      BUN_CONFIG_REGISTRY: url,
      BUN_INSTALL_CACHE_DIR: path.join(home, 'bun-cache'),
      BUN_INSTALL: path.join(home, 'bun'),
    }),
    install: () => [tools.bun, 'add', 'inplace-exec'],
    runs: () => [
      [tools.bun, 'check.cjs'],
      [tools.bun, 'check.mjs'],
    ],
    version: () => versionOf(tools.bun),
  },
  deno: {
    env: (url, home) => ({ NPM_CONFIG_REGISTRY: url, DENO_DIR: path.join(home, 'deno'), DENO_NO_UPDATE_CHECK: '1' }),
    // Deno holds back what was published within the last day.
    install: () => [tools.deno, 'add', '--minimum-dependency-age=0', 'npm:inplace-exec'],
    // --allow-ffi is the one permission the addon needs.
    runs: () =>
      [
        ['run', '--allow-ffi', 'check.mjs'],
        ['run', '--allow-ffi', 'check-npm.mjs'],
        ['run', '--allow-ffi', 'check.cjs'],
      ].map((args) => [tools.deno, ...args]),
    version: () => versionOf(tools.deno),
  },
};

// One manager's install into a new project, then each check run there.
function installOne(name, url) {
  const manager = MANAGERS[name];
  const dir = path.join(work, 'runs', name);
  const home = path.join(dir, 'home');
  const log = path.join(logs, `install-${name}.log`);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(home, { recursive: true });
  const project = emptyProject(path.join(dir, 'project'), 'install-check');
  fs.writeFileSync(log, '');
  manager.prepare?.(project, url, home);
  const env = baseEnv({
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    ...manager.env?.(url, home),
  });
  const [command, ...args] = manager.install(home);
  const install = runSync(command, args, { cwd: project, env, log, timeout: TIMEOUT_MS });
  if (!install.ok) return { ok: false, why: `install failed (${install.why})` };
  const aboutScripts = install.output.split('\n').filter((line) => ABOUT_SCRIPTS.test(line));
  if (aboutScripts.length > 0) return { ok: false, why: `the install spoke of scripts: ${aboutScripts.join(' / ')}` };
  for (const [file, source] of Object.entries(CHECKS)) fs.writeFileSync(path.join(project, file), source);
  const runs = manager.runs();
  for (const [command, ...args] of runs) {
    const check = runSync(command, args, { cwd: project, env, log, timeout: TIMEOUT_MS });
    const pid = /^exec ok \(.+\): pid (\d+)$/m.exec(check.stdout);
    if (!check.ok || !pid)
      return {
        ok: false,
        why: `${args.at(-1)}: ${check.why ?? 'no line from the exec'}: ${check.output.trim().split('\n')[0]}`,
      };
  }
  // A check is a load and an exec from one way in: require, import, npm:.
  return { ok: true, passed: runs.length, failed: 0, leftOut: 0 };
}

async function main() {
  const names = chosen(MATRIX, Object.keys(MANAGERS));
  if (!names) return 2;
  fs.mkdirSync(logs, { recursive: true });
  try {
    for (const name of ['verdaccio', 'npm12', 'pnpm', 'pnpm12', 'yarn', 'bun', 'deno']) tools[name] = fetchTool(name);
    // Verdaccio 6.10 needs Node.js 22 or later, npm 12 22.22 or later.
    tools.node22 = fetchTool('22');
    tools.node24 = fetchTool('24');
  } catch (e) {
    return unavailable(MATRIX, `a tool could not be fetched (${e.message.split('\n')[0]})`);
  }
  const registryDir = path.join(work, 'registry');
  fs.rmSync(registryDir, { recursive: true, force: true });
  fs.mkdirSync(registryDir, { recursive: true });
  const registry = await startRegistry(registryDir);
  try {
    const tarball = pack();
    await publish(registry.url, registryDir, [tarball]);
    say(MATRIX, `published ${path.basename(tarball)} to ${registry.url}`);
    const cells = [];
    for (const name of names) {
      const log = path.join(logs, `install-${name}.log`);
      const version = MANAGERS[name].version();
      cells.push(
        await cell({ name, runtime: name.replace(/-.*|\d+$/g, ''), version, log }, () =>
          installOne(name, registry.url),
        ),
      );
    }
    return finish(MATRIX, cells);
  } finally {
    registry.stop();
  }
}

runMatrix(MATRIX, main);
