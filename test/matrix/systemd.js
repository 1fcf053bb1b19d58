#!/usr/bin/env node
// The hot-restart example under a real systemd, as an operator runs it: a
// Debian 12 root with systemd and the pinned Node.js as /usr/bin/node,
// booted with systemd-nspawn; in it the packed tarball installed into
// /srv/app with npm, and examples/hot-restart.service and
// hot-restart.socket installed as they ship. One cell, whose checks are:
//   start      the service is active and answers;
//   socket     one socket listens on the port, held by systemd and the server;
//   reload     systemctl reload exits 0, the MainPID is the same, the next generation answers;
//   refusal    a broken deploy: systemctl reload fails, the service stays
//              active, the old code answers, and `systemctl status` says why
//              (what both print is kept in the log, as the docs quote it);
//   HUPs       the scenarios of systemd-hups.js, with a client making a new
//              connection every 10 ms throughout: none refused, and the
//              service active at the end (their figures in the log and in
//              .matrix/logs/systemd-hups.json);
//   stop       systemctl stop of the socket and the service: Result=success.
// Needs root and systemd-nspawn (Debian's systemd-container); without them
// it skips with one line, except under CI=true.
//   node test/matrix/systemd.js
//   node test/matrix/systemd.js --prepare   # only the root, for CI to make early
//   node test/matrix/systemd.js --record    # and the HUP figures into test/matrix/systemd-hups.json
'use strict';
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { fetchTool, logs, newLog } = require('./cache.js');
const { cell: timed, finish, runMatrix } = require('./cells.js');
const { onInterrupt, run, say: sayFor } = require('./commands.js');
const { emptyProject, pack } = require('./tarball.js');
const { debianRoot, removeTree, unmountOnExit } = require('./debian-root.js');
const { hupScenarios } = require('./systemd-hups.js');
const { NODE } = require('./tools.js');

const MATRIX = 'systemd';
const NODE_MAJOR = '24';
const ROOT = {
  name: 'bookworm-amd64-systemd',
  suite: 'bookworm',
  arch: 'amd64',
  packages: ['systemd', 'systemd-sysv'],
};
const UNIT = 'hot-restart';
const APP = '/srv/app';
const EXAMPLE = `${APP}/node_modules/inplace-exec/examples/hot-restart.js`;
const COMMAND_TIMEOUT_MS = 90_000;
// The HUP scenarios' figures of the last run with --record, which the docs cite.
const RECORD = path.join(__dirname, 'systemd-hups.json');
const BOOT_TIMEOUT_MS = 120_000;
// A private network: the example's port 8080 is the container's own.
const NSPAWN = ['--quiet', '--register=no', '--keep-unit', '--private-network', '--boot'];
const say = (line) => sayFor(MATRIX, line);
const { setTimeout: sleep } = require('node:timers/promises');

// One GET of the example inside the container: its JSON, or { error }.
const GET = `require('node:http').get('http://127.0.0.1:8080/', (res) => { let body = ''; res.on('data', (c) => (body += c)); res.on('end', () => console.log(body)); })
  .on('error', (e) => console.log(JSON.stringify({ error: e.code })));`;

function skipped(why) {
  if (process.env.CI === 'true') {
    console.error(`${MATRIX}: ${why}, and under CI=true nothing may be skipped`);
    return 1;
  }
  console.log(`${MATRIX}: skipped: ${why}`);
  return 0;
}

// --- The container ---------------------------------------------------------

// Boots the root; resolves once its systemd is up, with a runner of
// commands inside it (nsenter into every namespace of its PID 1, with
// nothing of this machine's environment) and a stop.
async function boot(dir, log) {
  const out = fs.openSync(log, 'a');
  const nspawn = spawn('systemd-nspawn', [...NSPAWN, '-D', dir], { detached: true, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  const kill = () => {
    try {
      process.kill(-nspawn.pid, 'SIGKILL');
    } catch {}
  };
  onInterrupt(kill);
  const ended = new Promise((resolve) => nspawn.on('exit', (code, signal) => resolve(code ?? signal)));
  // SIGTERM to systemd-nspawn halts the container as a poweroff does.
  const stop = async () => {
    process.kill(nspawn.pid, 'SIGTERM');
    const timer = setTimeout(kill, 60_000);
    await ended;
    clearTimeout(timer);
  };
  try {
    // Its PID 1 is the child of systemd-nspawn once that child is systemd:
    // before the exec, it is not yet in the container's namespaces.
    let leader = null;
    for (const deadline = Date.now() + BOOT_TIMEOUT_MS; leader === null; await sleep(50)) {
      if (Date.now() > deadline || nspawn.exitCode !== null)
        throw new Error(`systemd-nspawn did not start the root's systemd; see ${log}`);
      const [child] = fs
        .readFileSync(`/proc/${nspawn.pid}/task/${nspawn.pid}/children`, 'utf8')
        .trim()
        .split(/\s+/)
        .filter(Boolean);
      if (child && fs.readFileSync(`/proc/${child}/comm`, 'utf8').trim() === 'systemd') leader = Number(child);
    }
    const env = { PATH: '/usr/sbin:/usr/bin:/sbin:/bin', HOME: '/root', LANG: 'C.UTF-8' };
    const inside = (args, options = {}) =>
      run(
        'nsenter',
        [
          '-t',
          String(leader),
          '-a',
          '/usr/bin/env',
          '-i',
          ...Object.entries(env).map(([k, v]) => `${k}=${v}`),
          ...args,
        ],
        { log, timeout: COMMAND_TIMEOUT_MS, ...options },
      );
    // Until its manager answers, systemctl finds no bus; then it waits for the boot.
    let state = '';
    for (
      const deadline = Date.now() + BOOT_TIMEOUT_MS;
      !['running', 'degraded'].includes(state) && Date.now() < deadline;
      await sleep(200)
    ) {
      state = (await inside(['systemctl', 'is-system-running', '--wait'], { timeout: BOOT_TIMEOUT_MS })).stdout.trim();
    }
    if (state !== 'running')
      throw new Error(`the container's systemd is ${state || 'not answering'} after its boot; see ${log}`);
    return { inside, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// --- The checks ---------------------------------------------------------------

async function checks(inside, { log, dir, refusal, hups, record, systemdVersion }) {
  const sh = (script) => inside(['sh', '-c', script]);
  const show = async () => {
    const { stdout } = await inside([
      'systemctl',
      'show',
      UNIT,
      '-p',
      'ActiveState',
      '-p',
      'SubState',
      '-p',
      'MainPID',
      '-p',
      'NRestarts',
      '-p',
      'Result',
      '-p',
      'ExecMainStatus',
    ]);
    return Object.fromEntries(
      stdout
        .trim()
        .split('\n')
        .map((line) => line.split(/=(.*)/s).slice(0, 2)),
    );
  };
  const get = async () => {
    const { stdout } = await inside(['/usr/bin/node', '-e', GET]);
    try {
      return JSON.parse(stdout);
    } catch {
      return { error: stdout.trim() || 'no answer' };
    }
  };
  // The first answer within `ms`, as a service just (re)started takes a moment to listen.
  const answer = async (ms = 30_000) => {
    let last;
    for (const deadline = Date.now() + ms; Date.now() < deadline; await sleep(200)) {
      last = await get();
      if (!last.error) return last;
    }
    return last;
  };
  const results = [];
  const check = (name, ok, detail) => {
    results.push({ name, ok, detail });
    say(`${ok ? 'ok' : 'FAILED'}: ${name}: ${detail}`);
    fs.appendFileSync(log, `\n### check ${name}: ${ok ? 'ok' : 'FAILED'}: ${detail}\n`);
    return ok;
  };

  const started = await sh(
    `cd ${APP}/node_modules/inplace-exec/examples && cp ${UNIT}.service ${UNIT}.socket /etc/systemd/system/ && systemctl daemon-reload && systemctl start ${UNIT}`,
  );
  const first = await answer();
  let state = await show();
  check(
    'start',
    started.ok && state.ActiveState === 'active' && first.generation === 1,
    `${state.ActiveState}, MainPID ${state.MainPID}, answers ${JSON.stringify(first)}`,
  );
  const pid = state.MainPID;
  // One socket listens on the port, the socket unit's: systemd (PID 1) holds it, and the server listens on it.
  const holders = await sh(
    `for inode in $(awk '$2 ~ /:1F90$/ && $4 == "0A" { print $10 }' /proc/net/tcp /proc/net/tcp6); do echo "socket $inode:"; for p in 1 ${pid}; do ls -l /proc/$p/fd | grep -q "socket:\\[$inode\\]" && echo $p; done; done`,
  );
  check(
    'socket unit',
    holders.stdout
      .trim()
      .split('\n')
      .join(' ')
      .replace(/socket \d+:/g, 'socket') === `socket 1 ${pid}`,
    `the listening sockets on 8080 and the pids holding them: ${holders.stdout.trim().split('\n').join(' ')}`,
  );

  const reloaded = await inside(['systemctl', 'reload', UNIT]);
  let now = await get();
  state = await show();
  check(
    'reload',
    reloaded.ok && state.MainPID === pid && now.generation === 2 && now.pid === Number(pid),
    `exit ${reloaded.status}, MainPID ${pid} then ${state.MainPID}, answers ${JSON.stringify(now)}`,
  );

  // A deploy whose start-up throws: a module that is not there.
  const source = fs.readFileSync(path.join(dir, EXAMPLE), 'utf8');
  fs.writeFileSync(
    path.join(dir, EXAMPLE),
    source.replace("'use strict';\n", "'use strict';\nrequire('./broken-deploy');\n"),
  );
  const refused = await inside(['systemctl', 'reload', UNIT]);
  const status = await inside(['systemctl', 'status', UNIT, '--no-pager', '--lines=4']);
  fs.writeFileSync(path.join(dir, EXAMPLE), source);
  now = await get();
  state = await show();
  check(
    'broken deploy',
    !refused.ok && state.ActiveState === 'active' && state.MainPID === pid && now.generation === 2,
    `exit ${refused.status}, ${state.ActiveState}, MainPID ${pid} then ${state.MainPID}, answers ${JSON.stringify(now)}`,
  );
  const shown = `$ systemctl reload ${UNIT}\n${refused.output}$ systemctl status ${UNIT}\n${status.stdout}`;
  fs.writeFileSync(refusal, shown);
  check(
    'refusal shown',
    /Job for hot-restart\.service failed/.test(refused.output) && /was refused: .*broken-deploy/.test(status.stdout),
    `systemctl reload: ${JSON.stringify(refused.output.trim().split('\n')[0])}; status: ${JSON.stringify(/^.*was refused.*$/m.exec(status.stdout)?.[0].trim() ?? 'no reason')} (${refusal})`,
  );

  // As operators send them (kill -HUP, systemctl kill, a logrotate
  // postrotate), too often, with a client counting throughout.
  const scenarios = await hupScenarios({ inside, show, log, dir, say });
  const figures = `${JSON.stringify({ systemd: systemdVersion, node: NODE[NODE_MAJOR], scenarios }, null, 2)}\n`;
  fs.writeFileSync(hups, figures);
  if (record) fs.writeFileSync(RECORD, figures);
  for (const f of scenarios) {
    check(
      f.name,
      f.refused === 0 && f.active,
      `${f.refused} refused, ${f.reset} reset, ${f.answered} answered of ${f.connections}; ${f.restarts} restarts, ${f.reloads} reloads, ${f.reloadsRefused} refused; ${f.state}`,
    );
  }

  // Both: the socket alone would start the service again on the next connection.
  const stopped = await inside(['systemctl', 'stop', `${UNIT}.socket`, UNIT]);
  state = await show();
  const socketState = (
    await inside(['systemctl', 'show', '-p', 'ActiveState', '--value', `${UNIT}.socket`])
  ).stdout.trim();
  check(
    'stop',
    stopped.ok && state.Result === 'success' && state.ActiveState === 'inactive' && socketState === 'inactive',
    `exit ${stopped.status}, Result=${state.Result}, ExecMainStatus=${state.ExecMainStatus}, ${state.ActiveState}, the socket ${socketState}`,
  );
  return results;
}

// --- One cell -------------------------------------------------------------------

// The root as the cell finds it each time: the pinned Node.js, npm beside
// it, the tarball, and no app or unit of an earlier run.
function prepare(dir) {
  removeTree(path.join(dir, 'srv'));
  for (const kind of ['service', 'socket'])
    fs.rmSync(path.join(dir, 'etc/systemd/system', `${UNIT}.${kind}`), { force: true });
  emptyProject(path.join(dir, APP.slice(1)), 'app');
  fs.copyFileSync(fetchTool(NODE_MAJOR), path.join(dir, 'usr/bin/node'));
  fs.chmodSync(path.join(dir, 'usr/bin/node'), 0o755);
  removeTree(path.join(dir, 'opt/npm'));
  fs.cpSync(path.dirname(path.dirname(fetchTool('npm10'))), path.join(dir, 'opt/npm'), { recursive: true });
  const tarball = pack();
  fs.copyFileSync(tarball, path.join(dir, 'srv', path.basename(tarball)));
  return `/srv/${path.basename(tarball)}`;
}

async function runCell(log) {
  fs.writeFileSync(log, '');
  const { dir, glibc } = await debianRoot(MATRIX, ROOT);
  const tarball = prepare(dir);
  const { inside, stop } = await boot(dir, log);
  try {
    const flags = ['--offline', '--no-audit', '--no-fund', '--no-update-notifier'];
    const installed = await inside([
      'sh',
      '-c',
      `cd ${APP} && /usr/bin/node /opt/npm/bin/npm-cli.js install ${flags.join(' ')} ${tarball}`,
    ]);
    if (!installed.ok) return { libc: `glibc ${glibc}`, ok: false, why: `npm install failed (${installed.why})` };
    const systemdVersion = (await inside(['systemctl', '--version'])).stdout.split('\n')[0];
    fs.appendFileSync(log, `\n### ${systemdVersion}\n`);
    const results = await checks(inside, {
      log,
      dir,
      refusal: path.join(logs, 'systemd-refusal.txt'),
      hups: path.join(logs, 'systemd-hups.json'),
      record: process.argv.includes('--record'),
      systemdVersion,
    });
    const failing = results.filter((r) => !r.ok);
    return {
      libc: `glibc ${glibc}`,
      ok: failing.length === 0,
      why: failing.length === 0 ? null : `${failing.map((r) => r.name).join(', ')} failed`,
      passed: results.length - failing.length,
      failed: failing.length,
      failing: failing.map((r) => `${r.name}: ${r.detail}`),
    };
  } finally {
    await stop();
  }
}

async function main() {
  if (process.getuid?.() !== 0) return skipped('needs root (systemd-nspawn boots a Debian root)');
  if (spawnSync('systemd-nspawn', ['--version'], { stdio: 'ignore' }).status !== 0)
    return skipped("systemd-nspawn is not installed (Debian's systemd-container runs this)");
  unmountOnExit(MATRIX);
  if (process.argv[2] === '--prepare') {
    await debianRoot(MATRIX, ROOT);
    say(`prepared ${ROOT.name}`);
    return 0;
  }
  const log = newLog('systemd-debian12');
  const base = { name: 'debian12 systemd', runtime: 'node', version: NODE[NODE_MAJOR], arch: 'x64', log };
  const cell = await timed(base, () => runCell(log));
  return finish(MATRIX, [cell]);
}

runMatrix(MATRIX, main);
