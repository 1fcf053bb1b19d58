#!/usr/bin/env node
'use strict';
// Copying this into a project: change require('../hot-restart') below to
// require('inplace-exec/hot-restart'); the server is yours.
//
// Hot restart: an HTTP server that reloads its own code in place (same pid,
// same listening socket) and loses no request, with inplace-exec/hot-restart:
//
//   node examples/hot-restart.js [--port 8080] [--restart-every N] [--reuse-port] [--job-ms N]
//   npx inplace-exec-reload <pid>    # reload now, and wait: exit 0, 1 refused, 2 no such server
//   kill -HUP <pid>                  # the same, without waiting
//   node examples/hot-restart.js --demo   # the whole thing, end to end
//
// Every response is JSON with the pid, the generation and what this
// generation has served; every event is a line on stdout,
// `hot-restart: EVENT key=value ...`, for humans and the tests alike.

// First of all: in a reloaded generation, from here on a SIGHUP reloads
// instead of ending the process (the first one takes it from start() on).
const { start } = require('../hot-restart');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { parseArgs } = require('node:util');

const optionSpec = {
  host: { type: 'string', default: '127.0.0.1' },
  port: { type: 'string', default: '8080' },
  // One of several instances on the same port, one per core (Node.js 22.12+, Bun, Deno).
  'reuse-port': { type: 'boolean', default: false },
  'restart-every': { type: 'string', default: '0' },
  // Work that must run in one process at a time, as a scheduler's: every N ms.
  'job-ms': { type: 'string', default: '0' },
  'work-ms': { type: 'string', default: '2' },
  'keep-alive-ms': { type: 'string', default: '2000' },
  'drain-timeout-ms': { type: 'string', default: '10000' },
  // Unset: the module's default (the server's keep-alive timeout with the
  // overlap, 1 s parking).
  'idle-timeout-ms': { type: 'string' },
  // off: no pre-flight, so no overlap: new connections are parked during a reload.
  preflight: { type: 'string', default: 'on' },
  demo: { type: 'boolean', default: false },
  // For the demo: requests between two reloads.
  requests: { type: 'string', default: '100' },
};

function readOptions(argv) {
  const { values } = parseArgs({ args: argv, options: optionSpec, strict: true });
  const number = (name) => {
    if (values[name] === undefined) return undefined;
    const value = Number(values[name]);
    if (!Number.isInteger(value) || value < 0)
      throw new Error(`--${name} wants a whole number, not ${JSON.stringify(values[name])}`);
    return value;
  };
  return {
    host: values.host,
    port: number('port'),
    reusePort: values['reuse-port'],
    restartEvery: number('restart-every'),
    jobMs: number('job-ms'),
    workMs: number('work-ms'),
    keepAliveMs: number('keep-alive-ms'),
    drainTimeoutMs: number('drain-timeout-ms'),
    idleTimeoutMs: number('idle-timeout-ms'),
    preflight: values.preflight !== 'off',
    demo: values.demo,
    requests: number('requests'),
  };
}

// `hot-restart: EVENT key=value ...`, a value with a blank in quotes.
function line(event, fields) {
  const text = Object.entries(fields).map(
    ([key, value]) => `${key}=${/[\s"]/.test(String(value)) ? JSON.stringify(String(value)) : value}`,
  );
  return `hot-restart: ${event} ${text.join(' ')}\n`;
}

// ---------------------------------------------------------------- server --

function runServer(options) {
  let served = 0;
  const server = http.createServer({ keepAliveTimeout: options.keepAliveMs }, (req, res) => {
    req.resume();
    // Stands for real work, so that requests are in flight when a reload begins.
    setTimeout(() => {
      served += 1;
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ pid: process.pid, generation: hot.generation, served }));
      if (served === options.restartEvery) hot.reload();
    }, options.workMs);
  });
  const hot = start({
    listeners: { http: { server, host: options.host, port: options.port, reusePort: options.reusePort } },
    drainTimeoutMs: options.drainTimeoutMs,
    idleTimeoutMs: options.idleTimeoutMs,
    preflight: options.preflight,
    // Written at once: an exec drops what is still queued.
    log: (event, fields) => fs.writeSync(1, line(event, { ...fields, served })),
    // Only in the server's own generation, never in a reload's interim
    // process: `hot-restart-example: job pid=PID tick=K` every --job-ms.
    exclusive: options.jobMs
      ? ({ signal }) => {
          let tick = 0;
          const timer = setInterval(() => {
            tick += 1;
            fs.writeSync(1, `hot-restart-example: job pid=${process.pid} tick=${tick}\n`);
          }, options.jobMs);
          signal.addEventListener('abort', () => clearInterval(timer));
        }
      : undefined,
  });
}

// ------------------------------------------------------------------ demo --

// One GET. A failure is reported, never retried.
function get(port, agent) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/', agent, timeout: 10_000 }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (body += chunk));
      res.on('end', () => {
        try {
          if (res.statusCode !== 200) throw new Error(`status ${res.statusCode}`);
          resolve({ ok: true, ...JSON.parse(body) });
        } catch (error) {
          resolve({ ok: false, error: error.message });
        }
      });
      res.on('error', (error) => resolve({ ok: false, error: error.code || error.message }));
    });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', (error) => resolve({ ok: false, error: error.code || error.message }));
  });
}

const runScript = (script, args) => (process.versions.deno ? ['run', '-A', script, ...args] : [script, ...args]);

async function runDemo(options) {
  const { spawn } = require('node:child_process');
  const readline = require('node:readline');
  const started = Date.now();
  const reloads = 4;
  const child = spawn(process.execPath, runScript(__filename, ['--port', '0', '--work-ms', String(options.workMs)]), {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const hardStop = setTimeout(() => {
    console.error('demo: no end after 60 s, giving up');
    child.kill('SIGKILL');
    process.exit(1);
  }, 60_000);
  const events = [];
  let onEvent = () => {};
  readline.createInterface({ input: child.stdout }).on('line', (text) => {
    const match = /^hot-restart: (\S+) (.*)$/.exec(text);
    if (!match) return;
    const fields = Object.fromEntries(
      [...match[2].matchAll(/(\S+?)=("(?:[^"\\]|\\.)*"|\S*)/g)].map(([, key, value]) => [
        key,
        value.startsWith('"') ? JSON.parse(value) : value,
      ]),
    );
    const event = { event: match[1], ...fields };
    events.push(event);
    onEvent(event);
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const waitFor = (test) =>
    new Promise((resolve, reject) => {
      const found = events.find(test);
      if (found) return resolve(found);
      onEvent = (event) => test(event) && resolve(event);
      exited.then(() => reject(new Error('the server ended early')));
    });

  const first = await waitFor((event) => event.event === 'ready');
  const port = Number(first.http);
  console.log(
    `demo: server pid ${child.pid} on 127.0.0.1:${port}; ${reloads} reloads with inplace-exec-reload under load`,
  );

  // Four clients at once: two share a keep-alive agent, two open a new
  // connection for every request. With a `timeout` of its own the agent
  // honours the server's `Keep-Alive: timeout=N` and drops an idle socket a
  // second before the server would.
  const keepAlive = new http.Agent({ keepAlive: true, maxSockets: 2, timeout: 30_000 });
  const results = [];
  let loading = true;
  const client = async (agent) => {
    while (loading) results.push(await get(port, agent));
  };
  const load = Promise.all([client(keepAlive), client(keepAlive), client(false), client(false)]);
  const served = async (count) => {
    const seen = results.length;
    while (results.length < seen + count) await new Promise((resolve) => setTimeout(resolve, 5));
  };
  const command = path.join(__dirname, '..', 'lib', 'hot-restart', 'reload-command.js');
  const answers = [];
  for (let i = 0; i < reloads; i += 1) {
    await served(options.requests);
    // The command waits for the outcome, which a spawnSync would keep the clients from seeing.
    answers.push(
      await new Promise((resolve) => {
        const reload = spawn(process.execPath, runScript(command, [String(child.pid)]), {
          stdio: ['ignore', 'pipe', 'pipe'],
        });
        let said = '';
        reload.stdout.on('data', (chunk) => (said += chunk));
        reload.stderr.on('data', (chunk) => (said += chunk));
        reload.on('close', (status) => resolve({ status, said: said.trim() }));
      }),
    );
    console.log(`demo: ${answers.at(-1).said} (exit ${answers.at(-1).status})`);
  }
  await served(options.requests);
  loading = false;
  await load;
  keepAlive.destroy();
  process.kill(child.pid, 'SIGTERM');
  await exited;
  clearTimeout(hardStop);

  const failed = results.filter((result) => !result.ok);
  // During each reload the new code answers from the interim process, whose pid is its own.
  const interims = new Set(
    events.filter((event) => event.event === 'interim-serving').map((event) => Number(event.pid)),
  );
  const fromInterims = results.filter((result) => result.ok && interims.has(result.pid)).length;
  const pids = new Set(results.filter((result) => result.ok && !interims.has(result.pid)).map((result) => result.pid));
  const generations = events.filter((event) => event.event === 'ready');
  for (const ready of generations) {
    const end = events.find(
      (event) => (event.event === 'restart' || event.event === 'exit') && event.generation === ready.generation,
    );
    console.log(
      `generation ${ready.generation}: pid ${ready.pid}, served ${end ? end.served : '?'} requests, adopted ${ready.adopted} parked connection(s)`,
    );
  }
  for (const failure of failed) console.log(`failed: ${failure.error}`);
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  console.log(
    `demo: ${results.length} requests, ${failed.length} failed, ${generations.length} generations, ${pids.size} pid(s), ${fromInterims} answered by ${interims.size} interim process(es), ${seconds} s`,
  );
  const ok =
    failed.length === 0 &&
    pids.size === 1 &&
    generations.length === reloads + 1 &&
    answers.every((a) => a.status === 0);
  process.exitCode = ok ? 0 : 1;
}

// ------------------------------------------------------------------ main --

let options;
try {
  options = readOptions(process.argv.slice(2));
} catch (error) {
  console.error(`hot-restart: ${error.message}`);
  console.error(
    `usage: node ${path.relative(process.cwd(), __filename)} [--port N] [--restart-every N] [--reuse-port] [--job-ms N] | --demo`,
  );
  process.exit(2);
}
if (options.demo) {
  runDemo(options).catch((error) => {
    console.error(`demo: ${error.stack}`);
    process.exit(1);
  });
} else {
  runServer(options);
}
