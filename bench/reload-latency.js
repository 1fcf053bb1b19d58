'use strict';
// The reload-latency figures of `npm run bench`: what a client waits for
// while the server of bench/reload-latency-server.js reloads, on
// inplace-exec/hot-restart as installed in the bench's project, on
// 127.0.0.1. "parking" is `preflight: false`, which parks new connections
// until the next generation has started; "overlap" is the default, where the
// new code serves from the pre-flight on.
//  11. a new connection every 10 ms over a reload: the slowest answer and
//      the p99, with a 0 s and a 1 s start-up, with and without one
//      server-sent-events response open, against steady state and a cold
//      restart; a picture of one reload each way (docs/reload-latency.svg);
//  12. wrk with 64 connections and a reload every 0.5 s: failures, p99 and
//      throughput against no reloads, on node:http, Express and Fastify;
//  13. the process beside the server during a reload (the pre-flight, or
//      the interim process of the overlap): its lifetime and peak VmRSS.
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const readline = require('node:readline');
const { latencySvg } = require('./reload-latency-svg.js');
const { runWrk } = require('./wrk.js');

const FIXTURE = path.join(__dirname, 'reload-latency-server.js');
const FRAMEWORKS_DIR = path.join(__dirname, '.build', 'frameworks');
// Pinned: the figures of a run name what they ran on.
const FRAMEWORKS = { express: '5.3.0', fastify: '5.12.10' };
const PICTURE = path.join(__dirname, '..', 'docs', 'reload-latency.svg');

const EVERY_MS = 10;
const LEAD_MS = 500;
const TAIL_MS = 500;
const STEADY_MS = 2000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const now = () => process.hrtime.bigint();
const ms = (ns) => Number(ns) / 1e6;

// ---------------------------------------------------------------- the server

// The fixture in a child, its events (from whichever process logs them) followed.
function startServer(project, { preflight, startupMs = 0, port = 0, framework = 'http', endStreams = false }) {
  const child = spawn(process.execPath, [FIXTURE], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: {
      PATH: process.env.PATH,
      BENCH_HOT_RESTART: path.join(project, 'node_modules', 'inplace-exec', 'hot-restart'),
      BENCH_PREFLIGHT: preflight ? '1' : '0',
      BENCH_STARTUP_MS: String(startupMs),
      BENCH_PORT: String(port),
      BENCH_FRAMEWORK: framework,
      BENCH_FRAMEWORKS: FRAMEWORKS_DIR,
      BENCH_END_STREAMS: endStreams ? '1' : '0',
    },
  });
  const events = [];
  const waiters = new Set();
  let ended = false;
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    events.push(JSON.parse(line));
    for (const waiter of waiters) waiter();
  });
  const exited = new Promise((resolve) =>
    child.on('exit', () => {
      ended = true;
      for (const waiter of waiters) waiter();
      resolve();
    }),
  );
  // The first event from `from` on that passes `test`.
  const waitFor = (test, from = 0) =>
    new Promise((resolve, reject) => {
      const look = () => {
        const found = events.slice(from).find(test);
        if (found) {
          waiters.delete(look);
          resolve(found);
        } else if (ended) {
          waiters.delete(look);
          reject(new Error('bench: the reload-latency server ended'));
        }
      };
      waiters.add(look);
      look();
    });
  const command = path.join(project, 'node_modules', 'inplace-exec', 'lib', 'hot-restart', 'reload-command.js');
  const reload = () =>
    new Promise((resolve, reject) => {
      const run = spawn(process.execPath, [command, String(child.pid)], { stdio: ['ignore', 'ignore', 'pipe'] });
      let stderr = '';
      run.stderr.on('data', (chunk) => (stderr += chunk));
      run.on('close', (status) =>
        status === 0 ? resolve() : reject(new Error(`bench: the reload failed (${status}): ${stderr}`)),
      );
    });
  const ready = (from = 0) => waitFor((e) => e.event === 'ready' && e.pid === child.pid, from);
  const stop = () => {
    if (!ended) process.kill(child.pid, 'SIGTERM');
    return exited;
  };
  return { child, events, waitFor, ready, reload, stop, exited };
}

// Every other process of the fixture (the pre-flight, the interim process,
// and whatever they leave), found by its command line and its runtime (not
// a shell that starts it), every 20 ms: when it was first and last seen,
// and its peak VmRSS.
const RUNTIME = fs.realpathSync(process.execPath);
const isFixture = (pid) =>
  fs.readlinkSync(`/proc/${pid}/exe`) === RUNTIME && fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(FIXTURE);

function watchProcesses(serverPid) {
  const seen = new Map();
  const scan = () => {
    for (const name of fs.readdirSync('/proc')) {
      const pid = Number(name);
      if (!Number.isInteger(pid) || pid === serverPid) continue;
      let rssKiB;
      try {
        if (!isFixture(pid)) continue;
        rssKiB = Number(/^VmRSS:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
      } catch {
        continue;
      }
      const t = now();
      const entry = seen.get(pid) ?? { pid, first: t, last: t, peakKiB: 0 };
      entry.last = t;
      entry.peakKiB = Math.max(entry.peakKiB, rssKiB);
      seen.set(pid, entry);
    }
  };
  const timer = setInterval(scan, 20);
  scan();
  return {
    // Those seen since `since`, and how many are still there.
    seen: (since = 0n) => [...seen.values()].filter((p) => p.last >= since),
    alive: () =>
      [...seen.values()].filter((p) => {
        try {
          return isFixture(p.pid);
        } catch {
          return false;
        }
      }).length,
    stop: () => clearInterval(timer),
  };
}

// ---------------------------------------------------------------- the client

// One GET of / on a new connection: when it was sent and answered, and by
// which process. A cold restart's client tries again every 10 ms while the
// port refuses it, as a client with retries would: its wait includes them.
function ask(port, { retry = false } = {}) {
  const sent = now();
  const record = { sent, answered: null, pid: null, refused: 0 };
  const attempt = (resolve) => {
    const req = http.get({ host: '127.0.0.1', port, agent: false, timeout: 30_000 }, (res) => {
      res.resume();
      res.on('end', () => {
        if (res.statusCode === 200) {
          record.answered = now();
          record.pid = Number(res.headers['x-pid']);
        }
        resolve(record);
      });
    });
    req.on('timeout', () => req.destroy());
    req.on('error', (error) => {
      if (retry && error.code === 'ECONNREFUSED') {
        record.refused += 1;
        setTimeout(attempt, EVERY_MS, resolve);
      } else {
        resolve(record);
      }
    });
  };
  return new Promise(attempt);
}

// A new connection every 10 ms until stopped: every request's record.
function openLoop(port, options) {
  const pending = [];
  const timer = setInterval(() => pending.push(ask(port, options)), EVERY_MS);
  return {
    stop: async () => {
      clearInterval(timer);
      return Promise.all(pending);
    },
  };
}

// A server-sent-events response held open: resolves once it has begun.
function openStream(port) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/events', agent: false }, (res) => {
      res.once('data', () => resolve(req));
      res.on('error', () => {});
    });
    req.on('error', reject);
  });
}

// ---------------------------------------------------------------- figure 11

// Each way of going from one generation of the code to the next, as one
// server sees it: `begin` returns when the new code serves everywhere and
// nothing else is left.
const WAYS = {
  steady: { preflight: true, begin: async () => sleep(STEADY_MS) },
  parking: { preflight: false, begin: (server, watch) => reloaded(server, watch) },
  overlap: { preflight: true, begin: (server, watch) => reloaded(server, watch) },
  cold: { preflight: false, retry: true, begin: null },
};

async function reloaded(server, watch) {
  const from = server.events.length;
  await server.reload();
  await server.ready(from);
  while (watch.alive() > 0) await sleep(20);
}

const CASES = [
  { name: '0 s start-up', startupMs: 0, stream: false },
  { name: '0 s start-up, stream open', startupMs: 0, stream: true },
  { name: '1 s start-up', startupMs: 1000, stream: false },
  { name: '1 s start-up, stream open', startupMs: 1000, stream: true },
  // The application ends its stream when told that the drain begins.
  { name: '1 s start-up, stream ended in onDrain', startupMs: 1000, stream: true, endStreams: true },
];

// Whether start() of the project's module takes the option `name`.
function takesOption(project, name) {
  const { readOptions } = require(
    path.join(project, 'node_modules', 'inplace-exec', 'lib', 'hot-restart', 'options.js'),
  );
  try {
    readOptions({ listeners: { http: { server: http.createServer() } }, [name]: () => {} });
    return true;
  } catch {
    return false;
  }
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)];
}

// One reload (or steady stretch, or cold restart) under the client: every
// request, times relative to the command's start (ms), and the window over
// which the figures are taken, from the command to the end of the reload.
async function oneReload(project, way, theCase, state) {
  const { startupMs, stream } = theCase;
  const how = WAYS[way];
  let server = state.server;
  const port = state.port;
  if (stream) state.streamReq = await openStream(port);
  const watch = watchProcesses(server.child.pid);
  const client = openLoop(port, { retry: how.retry });
  await sleep(LEAD_MS);
  const t0 = now();
  if (how.begin) {
    await how.begin(server, watch);
  } else {
    await server.stop();
    server = startServer(project, { preflight: false, startupMs, port, endStreams: theCase.endStreams });
    await server.ready();
    state.server = server;
  }
  const t1 = now();
  await sleep(TAIL_MS);
  const requests = await client.stop();
  watch.stop();
  state.streamReq?.destroy();
  const processes = watch.seen(t0).map((p) => ({ lifetimeMs: ms(p.last - p.first), peakKiB: p.peakKiB }));
  const rel = (ns) => ms(ns - t0);
  const samples = requests.map((r) => ({
    at: rel(r.sent),
    ms: r.answered === null ? null : ms(r.answered - r.sent),
    interim: r.pid !== null && r.pid !== server.child.pid,
    refused: r.refused,
  }));
  const during = samples.filter((s) => s.at >= 0 && s.at <= rel(t1));
  const answered = during.filter((s) => s.ms !== null).map((s) => s.ms);
  return {
    samples,
    endMs: rel(t1),
    slowest: Math.max(...answered),
    p99: percentile(answered, 0.99),
    failed: during.length - answered.length,
    refused: during.reduce((n, s) => n + s.refused, 0),
    processes,
  };
}

// `reloads` of one case one way, on one server (a cold restart replaces it).
async function runCase(project, way, theCase, reloads) {
  const server = startServer(project, {
    preflight: WAYS[way].preflight,
    startupMs: theCase.startupMs,
    endStreams: theCase.endStreams,
  });
  const port = (await server.ready()).http;
  const state = { server, port, streamReq: null };
  const runs = [];
  for (let i = 0; i < reloads; i += 1) runs.push(await oneReload(project, way, theCase, state));
  await state.server.stop();
  return runs;
}

// ---------------------------------------------------------------- figure 12

// wrk over `seconds`, and a reload every 0.5 s meanwhile (none for 'none').
async function underWrk(project, { framework, close, way, seconds }) {
  const server = startServer(project, { preflight: way !== 'parking', framework });
  const port = (await server.ready()).http;
  let loading = true;
  let reloads = 0;
  // `close`: each request on a new connection, as wrk does with that header.
  const args = ['-t4', '-c64', `-d${seconds}s`, '--timeout', '10s', ...(close ? ['-H', 'Connection: close'] : [])];
  const load = runWrk({ port, args }).finally(() => (loading = false));
  if (way !== 'none') {
    while (loading) {
      const next = Date.now() + 500;
      await server.reload();
      reloads += 1;
      await sleep(Math.max(0, next - Date.now()));
    }
  }
  const result = await load;
  await server.stop();
  return { ...result, reloads };
}

function installFrameworks(progress) {
  const wanted = Object.entries(FRAMEWORKS).map(([name, version]) => `${name}@${version}`);
  const installed = (name) => {
    try {
      return JSON.parse(fs.readFileSync(path.join(FRAMEWORKS_DIR, 'node_modules', name, 'package.json'), 'utf8'))
        .version;
    } catch {
      return null;
    }
  };
  if (Object.entries(FRAMEWORKS).every(([name, version]) => installed(name) === version)) return;
  progress(`installing ${wanted.join(', ')} into ${path.relative(path.join(__dirname, '..'), FRAMEWORKS_DIR)}`);
  fs.mkdirSync(FRAMEWORKS_DIR, { recursive: true });
  fs.writeFileSync(path.join(FRAMEWORKS_DIR, 'package.json'), '{ "name": "bench-frameworks", "private": true }\n');
  const npm = spawnSync('npm', ['install', '--no-audit', '--no-fund', '--no-save', ...wanted], {
    cwd: FRAMEWORKS_DIR,
    encoding: 'utf8',
  });
  if (npm.status !== 0) throw new Error(`bench: npm install ${wanted.join(' ')} failed: ${npm.stderr}`);
}

function hasWrk() {
  try {
    execFileSync('wrk', ['--version'], { stdio: 'ignore' });
    return true;
  } catch (error) {
    // wrk prints its usage and exits 1 for --version: it is there.
    return error.code !== 'ENOENT';
  }
}

// ---------------------------------------------------------------- figures

const FIGURES = {
  11: {
    label: '11. reload latency',
    unit: 'ms',
    text: "a GET on a new connection every 10 ms, from the reload command to the new code serving in the server's own process and nothing else left: the slowest answer and the p99 (a cold restart: SIGTERM, then the same server started again on the port, each refused connection tried again 10 ms later; steady: 2 s of no reload); parking: preflight: false; overlap: the default",
  },
  12: {
    label: '12. wrk and reloads',
    unit: '',
    text: 'wrk, 4 threads and 64 connections on keep-alive (Connection: close: a new connection per request), with a reload every 0.5 s (none: no reload): failed requests (socket errors and non-2xx answers), p99 and requests per second',
  },
  13: {
    label: '13. the process beside',
    unit: '',
    text: 'per reload, the other process of the server (the pre-flight when parking, the interim process of the overlap), seen every 20 ms: its lifetime and peak VmRSS',
  },
};

// Adds the rows and ratios of figures 11 to 13 that `wanted` asks for.
async function reloadLatencyFigures({
  project,
  plan,
  wanted,
  addRow,
  addRatio,
  progress,
  node,
  summary,
  picture = PICTURE,
}) {
  const label = node.label;
  const { reloads, wrkSeconds } = plan;
  if (wanted(11) || wanted(13)) {
    const results = {};
    const cases = CASES.filter((theCase) => !theCase.endStreams || takesOption(project, 'onDrain'));
    if (cases.length < CASES.length)
      progress('11. the module has no onDrain: the case of a stream ended in it is left out');
    for (const theCase of cases) {
      for (const way of Object.keys(WAYS)) {
        progress(`11. reload latency, ${way}, ${theCase.name}, ${reloads} time(s)`);
        results[`${way}|${theCase.name}`] = await runCase(project, way, theCase, reloads);
      }
    }
    const of = (way, theCase) => results[`${way}|${theCase.name}`];
    if (wanted(11)) {
      for (const theCase of cases) {
        for (const way of Object.keys(WAYS)) {
          const runs = of(way, theCase);
          addRow(
            11,
            label,
            `${way}, ${theCase.name}: slowest`,
            null,
            runs.map((r) => r.slowest),
            FIGURES[11],
          );
          addRow(
            11,
            label,
            `${way}, ${theCase.name}: p99`,
            null,
            runs.map((r) => r.p99),
            FIGURES[11],
          );
          addRow(
            11,
            label,
            `${way}, ${theCase.name}: failed`,
            null,
            runs.map((r) => r.failed),
            { ...FIGURES[11], unit: 'requests' },
          );
          if (way === 'cold')
            addRow(
              11,
              label,
              `${way}, ${theCase.name}: refused and tried again`,
              null,
              runs.map((r) => r.refused),
              { ...FIGURES[11], unit: 'connections' },
            );
        }
        addRatio(
          11,
          `11. p99 during a reload, overlap / steady, ${theCase.name}`,
          label,
          null,
          summary(of('overlap', theCase).map((r, i) => r.p99 / of('steady', theCase)[i].p99)),
          null,
        );
      }
      const hardest = CASES.find((theCase) => theCase.name === '1 s start-up, stream open');
      addRatio(
        11,
        `11. slowest answer (ms), overlap, ${hardest.name}`,
        label,
        null,
        summary(of('overlap', hardest).map((r) => r.slowest)),
        300,
      );
      fs.writeFileSync(
        picture,
        latencySvg({
          title: `Each request's wait over a reload: a new connection every 10 ms, ${hardest.name}`,
          panels: [
            { name: 'parking (preflight: false)', ...of('parking', hardest)[0] },
            { name: 'overlap (the default)', ...of('overlap', hardest)[0] },
          ],
        }),
      );
      progress(`the picture is in ${path.relative(path.join(__dirname, '..'), picture)}`);
    }
    if (wanted(13)) {
      for (const way of ['parking', 'overlap']) {
        const processes = cases.flatMap((theCase) => of(way, theCase).flatMap((r) => r.processes));
        if (processes.length === 0) {
          progress(`13. no process beside the server was seen (${way})`);
          continue;
        }
        for (const theCase of cases) {
          const lifetimes = of(way, theCase).flatMap((r) => r.processes.map((p) => p.lifetimeMs));
          if (lifetimes.length > 0)
            addRow(13, label, `${way}, ${theCase.name}: lifetime`, null, lifetimes, { ...FIGURES[13], unit: 'ms' });
        }
        addRow(
          13,
          label,
          `${way}: peak VmRSS`,
          null,
          processes.map((p) => p.peakKiB),
          { ...FIGURES[13], unit: 'kB' },
        );
        addRow(
          13,
          label,
          `${way}: processes per reload`,
          null,
          cases.flatMap((theCase) => of(way, theCase).map((r) => r.processes.length)),
          { ...FIGURES[13], unit: 'processes' },
        );
      }
    }
  }
  if (wanted(12)) {
    if (!hasWrk()) {
      progress('12. wrk is not installed (Debian package wrk): figure 12 is left out');
      return;
    }
    installFrameworks(progress);
    // node:http also with a new connection per request: what keep-alive connections add to a reload.
    const servers = [
      { framework: 'http', name: 'node:http' },
      { framework: 'http', close: true, name: 'node:http, Connection: close' },
      ...Object.entries(FRAMEWORKS).map(([framework, version]) => ({ framework, name: `${framework} ${version}` })),
    ];
    for (const { framework, close, name } of servers) {
      const by = {};
      for (const way of ['none', 'parking', 'overlap']) {
        progress(
          `12. wrk for ${wrkSeconds} s on ${name}, ${way === 'none' ? 'no reload' : `a reload every 0.5 s, ${way}`}`,
        );
        const result = (by[way] = await underWrk(project, { framework, close, way, seconds: wrkSeconds }));
        const variant = `${name}, ${way === 'none' ? 'no reload' : way}`;
        addRow(12, label, `${variant}: failed`, null, [result.failed], { ...FIGURES[12], unit: 'requests' });
        addRow(12, label, `${variant}: p99`, null, [result.p99], { ...FIGURES[12], unit: 'ms' });
        addRow(12, label, `${variant}: throughput`, null, [result.perSecond], { ...FIGURES[12], unit: 'requests/s' });
        if (way !== 'none')
          addRow(12, label, `${variant}: reloads`, null, [result.reloads], { ...FIGURES[12], unit: 'reloads' });
      }
      for (const way of ['parking', 'overlap']) {
        addRatio(
          12,
          `12. wrk p99, reloads (${way}) / none, ${name}`,
          label,
          null,
          summary([by[way].p99 / by.none.p99]),
          way === 'overlap' ? 2 : null,
        );
        addRatio(
          12,
          `12. wrk throughput, reloads (${way}) / none, ${name}`,
          label,
          null,
          summary([by[way].perSecond / by.none.perSecond]),
          null,
        );
        addRatio(12, `12. wrk failed, reloads (${way}), ${name}`, label, null, summary([by[way].failed]), 0);
      }
    }
  }
}

module.exports = { reloadLatencyFigures, FIGURES, PICTURE };
