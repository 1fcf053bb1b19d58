#!/usr/bin/env node
// The hot-restart example in a real container engine, as an operator runs
// it: Debian's docker.io, its dockerd started here with a data root, an exec
// root and a socket of its own under the matrix cache, no bridge and no
// iptables (containers share the host's network, so all traffic stays on
// loopback). The image is made offline: a minbase Debian 12 root with the
// pinned Node.js as /usr/bin/node and the packed tarball installed into
// /srv/app, imported with `tar | docker import`. In /srv/app, server.js is
// the example as a project copies it. Cells: Node.js 24 and 18, each with
// the server as the container's PID 1 and under `docker run --init`. The
// checks of each:
//   start          the server answers, as PID 1 or as the init's child;
//   HUP            docker kill -s HUP reloads;
//   exec           docker exec of the command, with no pid, reloads;
//   host pid       the command on the host, given the server's host pid, reloads;
//   10 reloads     ten more, each exit 0;
//   zombies        no <defunct> process in the container after them (and
//                  the server's descriptors, before and after, in the line);
//   broken deploy  refused (exit 1), the old generation answers;
//   stop           docker stop: exit 0 (and its time in the line);
//   early stop     docker stop of a process that loaded the module and has
//                  not called start(): prompt, exit 0 as PID 1.
// The command lines of the Containers section of docs/hot-restart.md are
// the ones DOCS holds, which the cells run verbatim; a first cell checks
// that the two agree. Needs root and docker.io (installed when missing);
// without them it skips with one line, except under CI=true.
//   node test/matrix/docker.js [node24-pid1 node18 ...]
//   node test/matrix/docker.js --prepare   # only the root, for CI to make early
'use strict';
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const { cache, fetchTool, newLog, root: repo } = require('./cache.js');
const { cell: timed, chosen, finish, report, runMatrix } = require('./cells.js');
const { cleanEnv, mustRun, onInterrupt, run, runSync, say: sayFor } = require('./commands.js');
const { emptyProject, pack } = require('./tarball.js');
const { debianRoot, removeTree, unmountBelow, unmountOnExit } = require('./debian-root.js');
const { debianPackages } = require('./host.js');
const { NODE } = require('./tools.js');

const MATRIX = 'docker';
const ROOT = { name: 'bookworm-amd64-docker', suite: 'bookworm', arch: 'amd64' };
const MAJORS = ['24', '18'];
const MODES = { pid1: [], init: ['--init'] };
const APP = '/srv/app';
const PORT = 8080;
const RELOADS = 10;
const COMMAND_TIMEOUT_MS = 90_000;
const ENGINE_TIMEOUT_MS = 30_000;
const say = (line) => sayFor(MATRIX, line);

// The command lines of the Containers section of docs/hot-restart.md, as
// written there: the image is `app`, the container `app`.
const DOCS = {
  run: 'docker run -d --name app --network host app',
  runInit: 'docker run -d --init --name app --network host app',
  hup: 'docker kill -s HUP app',
  exec: 'docker exec app node_modules/.bin/inplace-exec-reload',
  host: `inplace-exec-reload "$(docker inspect -f '{{.State.Pid}}' app)"`,
  hostInit: `inplace-exec-reload "$(pgrep -P "$(docker inspect -f '{{.State.Pid}}' app)")"`,
  stop: 'docker stop app',
};

// A process that loads the module and does not call start() for a minute.
const EARLY = `require('inplace-exec/hot-restart');
console.log('loaded');
setTimeout(() => {}, 60_000);
`;

function skipped(why) {
  if (process.env.CI === 'true') {
    console.error(`${MATRIX}: ${why}, and under CI=true nothing may be skipped`);
    return 1;
  }
  console.log(`${MATRIX}: skipped: ${why}`);
  return 0;
}

// --- The docs ------------------------------------------------------------------

// The lines of the sh blocks of the Containers section.
function docsCommands() {
  const text = fs.readFileSync(path.join(repo, 'docs', 'hot-restart.md'), 'utf8');
  const section = /^## Containers\n([\s\S]*?)(?=^## )/m.exec(text)?.[1] ?? '';
  const blocks = [...section.matchAll(/^```sh\n([\s\S]*?)^```$/gm)].map((m) => m[1]);
  return blocks
    .flatMap((block) => block.split('\n'))
    .map((line) => line.trim())
    .filter((line) => line && !line.startsWith('#'));
}

function docsCell() {
  const written = docsCommands();
  const run = Object.values(DOCS);
  const notRun = written.filter((line) => !run.includes(line));
  const notWritten = run.filter((line) => !written.includes(line));
  const ok = notRun.length === 0 && notWritten.length === 0;
  return report({
    name: 'docs commands',
    runtime: 'node',
    version: process.versions.node,
    ok,
    why: ok
      ? null
      : [
          notRun.length ? `in the docs, not run: ${notRun.join(' | ')}` : '',
          notWritten.length ? `run, not in the docs: ${notWritten.join(' | ')}` : '',
        ]
          .filter(Boolean)
          .join('; '),
    passed: ok ? 1 : 0,
    failed: ok ? 0 : 1,
    seconds: 0,
  });
}

// --- The engine ------------------------------------------------------------------

const ENGINE = path.join(cache, 'docker');
const SOCKET = path.join(ENGINE, 'docker.sock');
const PIDFILE = path.join(ENGINE, 'dockerd.pid');
const EXEC_ROOT = path.join(ENGINE, 'exec');
const DATA_ROOT = path.join(ENGINE, 'data');

// What the cells' shell lines run with: Debian's docker client first, the
// engine's socket, and the installed package's commands (run by this
// machine's Node.js) for the lines run on the host.
function shellEnv(bin) {
  return {
    PATH: [bin, '/usr/bin', '/usr/sbin', '/bin', '/sbin', path.dirname(process.execPath)].filter(Boolean).join(':'),
    HOME: process.env.HOME ?? '/root',
    LANG: 'C.UTF-8',
    DOCKER_HOST: `unix://${SOCKET}`,
    DOCKER_CONFIG: path.join(ENGINE, 'client'),
  };
}

// Running, not merely there: a dockerd that ended is a zombie until this
// process, waiting synchronously, gets back to its event loop.
const alive = (pid) => {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2] !== 'Z';
  } catch {
    return false;
  }
};

// Ends a dockerd by its pid, its containers first (it would give each its
// stop timeout), waits for it (it stops its containerd), and unmounts
// whatever it left below its roots.
function stopEngineSync(pid) {
  if (pid && alive(pid)) {
    const ids =
      spawnSync('docker', ['ps', '-aq'], { env: shellEnv(''), encoding: 'utf8', timeout: 10_000 })
        .stdout?.trim()
        .split('\n')
        .filter(Boolean) ?? [];
    if (ids.length > 0)
      spawnSync('docker', ['rm', '-f', ...ids], { env: shellEnv(''), stdio: 'ignore', timeout: 30_000 });
    process.kill(pid, 'SIGTERM');
    for (let i = 0; i < 300 && alive(pid); i += 1) spawnSync('sleep', ['0.1']);
    if (alive(pid)) process.kill(pid, 'SIGKILL');
  }
  fs.rmSync(PIDFILE, { force: true });
  unmountBelow(fs.realpathSync(ENGINE));
}

// A dockerd of this matrix's own; resolves once it answers, with its stop.
async function startEngine(log) {
  fs.mkdirSync(ENGINE, { recursive: true });
  // One an interrupted run left behind, by the pid it wrote.
  const left = Number(fs.existsSync(PIDFILE) ? fs.readFileSync(PIDFILE, 'utf8') : 0);
  if (left && fs.existsSync(`/proc/${left}/comm`) && fs.readFileSync(`/proc/${left}/comm`, 'utf8').trim() === 'dockerd')
    stopEngineSync(left);
  else stopEngineSync(0);
  const out = fs.openSync(log, 'a');
  const args = [
    '--data-root',
    DATA_ROOT,
    '--exec-root',
    EXEC_ROOT,
    '--pidfile',
    PIDFILE,
    '-H',
    `unix://${SOCKET}`,
    '--bridge=none',
    '--iptables=false',
    '--ip6tables=false',
  ];
  fs.appendFileSync(log, `$ dockerd ${args.join(' ')}\n`);
  const dockerd = spawn('dockerd', args, { detached: true, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  let stopped = false;
  const stop = () => {
    if (stopped) return;
    stopped = true;
    stopEngineSync(dockerd.pid);
  };
  onInterrupt(stop);
  process.on('exit', stop);
  const started = Date.now();
  for (;;) {
    if (dockerd.exitCode !== null) throw new Error(`dockerd ended (${dockerd.exitCode}); see ${log}`);
    if (runSync('docker', ['version'], { env: shellEnv('') }).ok) break;
    if (Date.now() - started > ENGINE_TIMEOUT_MS) {
      stop();
      throw new Error(`dockerd did not answer within ${ENGINE_TIMEOUT_MS / 1000} s; see ${log}`);
    }
    await sleep(100);
  }
  const version = runSync('docker', ['version', '-f', '{{.Server.Version}}'], { env: shellEnv('') }).stdout.trim();
  say(`dockerd ${version} up in ${((Date.now() - started) / 1000).toFixed(1)} s (pid ${dockerd.pid})`);
  return { stop, version };
}

// --- The image ---------------------------------------------------------------------

// The root with the app in /srv/app: the tarball installed with npm, the
// example as server.js, and the early stop's script. Once per run.
async function prepareApp(log) {
  const { dir, glibc } = await debianRoot(MATRIX, ROOT);
  removeTree(path.join(dir, 'srv'));
  const app = emptyProject(path.join(dir, APP.slice(1)), 'app');
  const flags = ['--no-audit', '--no-fund', '--no-update-notifier'];
  let installed = await run('npm', ['install', '--offline', ...flags, pack()], { cwd: app, env: cleanEnv(), log });
  if (!installed.ok && /ENOTCACHED/.test(installed.output))
    installed = await run('npm', ['install', '--prefer-offline', ...flags, pack()], { cwd: app, env: cleanEnv(), log });
  if (!installed.ok) throw new Error(`npm install of the tarball failed (${installed.why}); see ${log}`);
  const example = fs.readFileSync(path.join(app, 'node_modules/inplace-exec/examples/hot-restart.js'), 'utf8');
  fs.writeFileSync(
    path.join(app, 'server.js'),
    example.replace("= require('../hot-restart');", "= require('inplace-exec/hot-restart');"),
  );
  fs.writeFileSync(path.join(app, 'early.js'), EARLY);
  return { dir, glibc };
}

// The image `app` with Node.js of `major` as /usr/bin/node.
async function makeImage(dir, major, env, log) {
  fs.copyFileSync(fetchTool(major), path.join(dir, 'usr/bin/node'));
  fs.chmodSync(path.join(dir, 'usr/bin/node'), 0o755);
  const changes = [`WORKDIR ${APP}`, `CMD ["node", "${APP}/server.js"]`].map((c) => `--change '${c}'`).join(' ');
  await mustRun(
    'docker import',
    'sh',
    ['-c', `tar -C '${dir}' -c . | docker import ${changes} - app && docker image prune -f`],
    { env, log, timeout: COMMAND_TIMEOUT_MS },
  );
}

// --- The checks -----------------------------------------------------------------------

function get() {
  return new Promise((resolve) => {
    const request = http.get({ host: '127.0.0.1', port: PORT, path: '/', agent: false, timeout: 5000 }, (res) => {
      let body = '';
      res
        .setEncoding('utf8')
        .on('data', (c) => (body += c))
        .on('end', () => {
          try {
            resolve(JSON.parse(body));
          } catch {
            resolve({ error: body.slice(0, 100) });
          }
        });
    });
    request.on('timeout', () => request.destroy(new Error('timed out')));
    request.on('error', (e) => resolve({ error: e.code ?? e.message }));
  });
}

// The first answer of `generation` (or any, without one) from the process
// `pid` within `ms`: during a reload the new code's pre-flight, another
// process, answers too.
async function answer(generation, pid, ms = 30_000) {
  let last;
  for (const deadline = Date.now() + ms; Date.now() < deadline; await sleep(100)) {
    last = await get();
    if (
      !last.error &&
      (generation === undefined || last.generation === generation) &&
      (pid === undefined || last.pid === pid)
    )
      return last;
  }
  return last;
}

const children = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
};

// The processes in the pid namespace of `pid` (host pids), with their state.
function namespaceProcesses(pid) {
  const ns = fs.readlinkSync(`/proc/${pid}/ns/pid`);
  const found = [];
  for (const name of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (fs.readlinkSync(`/proc/${name}/ns/pid`) !== ns) continue;
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      found.push({
        pid: Number(name),
        state: stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3),
        comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')),
      });
    } catch {}
  }
  return found;
}

// Until test() holds, or `ms` have passed: a bound, never a measure.
async function until(test, ms) {
  for (const deadline = Date.now() + ms; !test() && Date.now() < deadline; ) await sleep(50);
}

const descriptors = (pid) => {
  try {
    return fs.readdirSync(`/proc/${pid}/fd`).length;
  } catch {
    return NaN;
  }
};

async function checks({ mode, env, log }) {
  const sh = (line) => run('sh', ['-c', line], { env, log, timeout: COMMAND_TIMEOUT_MS });
  const docker = (args) => run('docker', args, { env, log, timeout: COMMAND_TIMEOUT_MS });
  const inspect = async (name, format) => (await docker(['inspect', '-f', format, name])).stdout.trim();
  const results = [];
  const check = (name, ok, detail) => {
    results.push({ name, ok, detail });
    say(`${ok ? 'ok' : 'FAILED'}: ${mode}: ${name}: ${detail}`);
    fs.appendFileSync(log, `\n### check ${name}: ${ok ? 'ok' : 'FAILED'}: ${detail}\n`);
    return ok;
  };
  const status = (r) => (r.ok ? 'exit 0' : r.status !== null ? `exit ${r.status}` : r.why);
  await docker(['rm', '-f', 'app', 'app-early']);
  const before = await get();
  if (before.error !== 'ECONNREFUSED')
    throw new Error(
      `something on port ${PORT} of this machine answers already (${JSON.stringify(before)}): the example listens there`,
    );

  const init = mode === 'init';
  const started = await sh(init ? DOCS.runInit : DOCS.run);
  let now = await answer(1);
  const leader = Number(await inspect('app', '{{.State.Pid}}'));
  const server = init ? children(leader)[0] : leader;
  const up = check(
    'start',
    started.ok && now.generation === 1 && (init ? now.pid !== 1 : now.pid === 1),
    `${status(started)}, host pid ${server}${init ? ` (the init's ${leader})` : ''}, answers ${JSON.stringify(now)}`,
  );
  if (!up) {
    const logs = (await docker(['logs', '--tail', '5', 'app'])).output.trim().split('\n');
    return [
      ...results,
      { name: 'the rest', ok: false, detail: `not run; the container's last lines: ${logs.join(' | ')}` },
    ];
  }
  const fdsAtStart = descriptors(server);
  const pid = now.pid;

  let generation = 1;
  const reloaded = async (name, line) => {
    const t0 = Date.now();
    const result = await sh(line);
    now = await answer(generation + 1, pid);
    const ok = now.generation === generation + 1 && now.pid === pid && alive(server);
    if (ok) generation += 1;
    return check(
      name,
      result.ok && ok,
      `${status(result)}, answers generation ${now.generation ?? now.error} in ${((Date.now() - t0) / 1000).toFixed(1)} s`,
    );
  };
  await reloaded('docker kill -s HUP', DOCS.hup);
  await reloaded('docker exec of the command, no pid', DOCS.exec);
  await reloaded('the command on the host, host pid', init ? DOCS.hostInit : DOCS.host);

  const t0 = Date.now();
  let done = 0;
  for (let i = 0; i < RELOADS; i += 1) if ((await sh(DOCS.exec)).ok) done += 1;
  now = await answer(generation + RELOADS, pid);
  check(
    `${RELOADS} reloads`,
    done === RELOADS && now.generation === generation + RELOADS,
    `${done} exit 0, answers generation ${now.generation ?? now.error}, ${((Date.now() - t0) / 1000 / RELOADS).toFixed(1)} s each`,
  );
  generation = now.generation ?? generation;
  // The last reload's interim process steps down once the new generation
  // serves, and ends a moment later: until then, and until an init has had
  // its moment to reap it, the count is not the one that stays.
  const settled = (test, ms) => until(() => test(namespaceProcesses(leader)), ms);
  await settled((all) => all.every((p) => [leader, server].includes(p.pid) || p.state === 'Z'), 10_000);
  await settled((all) => !all.some((p) => p.state === 'Z'), 3000);
  const processes = namespaceProcesses(leader);
  const zombies = processes.filter((p) => p.state === 'Z');
  check(
    'no zombie after the reloads',
    zombies.length === 0,
    `${zombies.length} <defunct> of ${processes.length} processes (${[...new Set(processes.map((p) => `${p.comm} ${p.state}`))].join(', ')}); the server's descriptors: ${fdsAtStart} at the start, ${descriptors(server)} after ${generation - 1} reloads`,
  );

  // A deploy whose start-up throws: a module that is not there.
  const merged = await inspect('app', '{{.GraphDriver.Data.MergedDir}}');
  const file = path.join(merged, APP.slice(1), 'server.js');
  const source = fs.readFileSync(file, 'utf8');
  fs.writeFileSync(file, source.replace("'use strict';\n", "'use strict';\nrequire('./broken-deploy');\n"));
  const refused = await sh(DOCS.exec);
  fs.writeFileSync(file, source);
  now = await answer(undefined, pid);
  check(
    'broken deploy refused',
    refused.status === 1 && /was refused: .*broken-deploy/.test(refused.output) && now.generation === generation,
    `${status(refused)}, ${JSON.stringify(/^.*refused.*$/m.exec(refused.output)?.[0] ?? refused.output.trim())}, answers generation ${now.generation ?? now.error}`,
  );

  let t = Date.now();
  const stopped = await sh(DOCS.stop);
  let seconds = ((Date.now() - t) / 1000).toFixed(2);
  let code = await inspect('app', '{{.State.ExitCode}}');
  check(
    'docker stop',
    stopped.ok && code === '0',
    `${status(stopped)}, the container's exit code ${code}, in ${seconds} s`,
  );
  await docker(['rm', '-f', 'app']);

  // Before start(): as PID 1, the module's own stop; under the init, the
  // signal's default action (128 + 15), as anywhere.
  const early = await docker([
    'run',
    '-d',
    '--name',
    'app-early',
    '--network',
    'host',
    ...MODES[mode],
    'app',
    'node',
    'early.js',
  ]);
  for (
    const deadline = Date.now() + 30_000;
    Date.now() < deadline && !/loaded/.test((await docker(['logs', 'app-early'])).stdout);
  )
    await sleep(100);
  t = Date.now();
  const earlyStopped = await docker(['stop', 'app-early']);
  seconds = ((Date.now() - t) / 1000).toFixed(2);
  code = await inspect('app-early', '{{.State.ExitCode}}');
  const wanted = init ? '143' : '0';
  check(
    'docker stop before start()',
    early.ok && earlyStopped.ok && code === wanted,
    `the container's exit code ${code} (wanted ${wanted}), in ${seconds} s`,
  );
  await docker(['rm', '-f', 'app-early']);
  return results;
}

// --- The cells -----------------------------------------------------------------------

async function main() {
  if (process.getuid?.() !== 0) return skipped('needs root (it starts a dockerd of its own)');
  unmountOnExit(MATRIX);
  if (process.argv[2] === '--prepare') {
    await debianRoot(MATRIX, ROOT);
    say(`prepared ${ROOT.name}`);
    return 0;
  }
  const cells = chosen(
    MATRIX,
    MAJORS.flatMap((major) => Object.keys(MODES).map((mode) => `node ${major} ${mode}`)),
  );
  if (cells === null) return 2;
  try {
    await debianPackages(MATRIX, ['docker.io', 'procps']);
  } catch (e) {
    return skipped(`Debian's docker.io is not installed and cannot be (${e.message.split('\n')[0]})`);
  }
  const results = [docsCell()];
  const log = newLog('docker');
  const engine = await startEngine(log);
  try {
    const { dir, glibc } = await prepareApp(log);
    const env = shellEnv(path.join(dir, APP.slice(1), 'node_modules', '.bin'));
    for (const major of MAJORS) {
      const mine = cells.filter((name) => name.startsWith(`node ${major} `));
      if (mine.length === 0) continue;
      await makeImage(dir, major, env, log);
      for (const name of mine) {
        const mode = name.split(' ')[2];
        const base = { name: `docker ${name}`, runtime: 'node', version: NODE[major], arch: 'x64', log };
        results.push(
          await timed(base, async () => {
            const done = await checks({ mode, env, log });
            const failing = done.filter((r) => !r.ok);
            return {
              libc: `glibc ${glibc}, docker ${engine.version}`,
              ok: failing.length === 0,
              why: failing.length === 0 ? null : `${failing.map((r) => r.name).join(', ')} failed`,
              passed: done.length - failing.length,
              failed: failing.length,
              failing: failing.map((r) => `${r.name}: ${r.detail}`),
            };
          }),
        );
      }
    }
  } finally {
    engine.stop();
  }
  return finish(MATRIX, results);
}

runMatrix(MATRIX, main);
