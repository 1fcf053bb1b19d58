#!/usr/bin/env node
'use strict';
// Copying this into a project: change require('../') below to
// require('inplace-exec'); nothing else.
//
// Map of this file:
//   options and helpers  readOptions, descriptorOf (the fd of a socket on
//                        Node.js, Bun and Deno), runtimeArgs, line
//   server               runServer: serve, drain, hand over, execvp itself;
//                        passOn: the arguments of the next generation
//   demo                 runDemo: start it, load it, restart it, check that
//                        no request failed and the pid stayed the same
//   main                 parse the options, then the server or the demo
//
// Hot restart: an HTTP server that replaces itself with a fresh copy of
// itself, in place (same pid), on SIGHUP or after a number of requests, and
// hands its listening socket to the new generation, so no request fails.
//
//   node examples/hot-restart.js [--port 8080] [--restart-every 50]
//   kill -HUP <pid>                  # re-execute now
//   node examples/hot-restart.js --demo   # the whole thing, end to end
//
// One restart, in order:
//   1. Stop taking connections: from now on a connection that libuv accepts
//      is created paused (pauseOnConnect), so not one byte of it is read; it
//      is parked, to be handed over with the listening socket.
//   2. Let the open connections finish: a request in flight is answered with
//      `Connection: close`, and so is a request that comes on a keep-alive
//      connection. An idle keep-alive connection is left to keepAliveTimeout,
//      which every response announces (`Keep-Alive: timeout=N`), so a careful
//      client drops it before the server does and never sends on a socket
//      that is being closed.
//   3. Write the last log line and wait for its write callback: the exec
//      throws away whatever is still queued in this process.
//   4. doNotCloseOnExit on the listening socket and the parked connections,
//      then execvp(process.execPath, [this script, --generation N+1, ...]).
// Connections that arrive during the exec wait in the kernel's accept
// backlog; the new generation adopts the socket with server.listen({ fd }).
//
// Every line on stdout is `hot-restart: EVENT key=value ...`, for humans and
// for the demo and the tests alike.

// First of all: until this handler is installed, a SIGHUP has its default
// action and ends the process.
let onHangup = () => {};
process.on('SIGHUP', () => onHangup());

const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { execvp, doNotCloseOnExit } = require('../');

const optionSpec = {
  host: { type: 'string', default: '127.0.0.1' },
  port: { type: 'string', default: '8080' },
  'restart-every': { type: 'string', default: '0' },
  'work-ms': { type: 'string', default: '2' },
  'keep-alive-ms': { type: 'string', default: '2000' },
  'drain-timeout-ms': { type: 'string', default: '10000' },
  demo: { type: 'boolean', default: false },
  requests: { type: 'string', default: '200' },
  // Set by the previous generation only.
  generation: { type: 'string', default: '1' },
  'listen-fd': { type: 'string' },
  'adopt-fds': { type: 'string', default: '' },
};

function readOptions(argv) {
  const { values } = parseArgs({ args: argv, options: optionSpec, strict: true });
  const number = (name) => {
    const value = Number(values[name]);
    if (!Number.isInteger(value) || value < 0) {
      throw new Error(`--${name} wants a whole number, not ${JSON.stringify(values[name])}`);
    }
    return value;
  };
  return {
    host: values.host,
    port: number('port'),
    restartEvery: number('restart-every'),
    workMs: number('work-ms'),
    keepAliveMs: number('keep-alive-ms'),
    drainTimeoutMs: number('drain-timeout-ms'),
    demo: values.demo,
    requests: number('requests'),
    generation: number('generation'),
    listenFd: values['listen-fd'] === undefined ? undefined : number('listen-fd'),
    adoptFds: values['adopt-fds'] === '' ? [] : values['adopt-fds'].split(',').map(Number),
  };
}

// The descriptor of a listening server or of a connection. Node.js's own
// sockets say (`_handle.fd`); Bun's HTTP server and Deno's sockets do not, so
// the kernel's socket table is asked: the inode of the TCP socket with these
// ports, then the descriptor of this process that is that socket.
function descriptorOf(endpoint) {
  const fd = endpoint._handle?.fd;
  if (Number.isInteger(fd) && fd >= 0) return fd;
  const local = endpoint instanceof net.Socket ? endpoint.localPort : endpoint.address().port;
  const remote = endpoint instanceof net.Socket ? endpoint.remotePort : undefined;
  const hex = (port) => `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  const LISTEN = '0A';
  const ESTABLISHED = '01';
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const row of fs.readFileSync(table, 'utf8').split('\n').slice(1)) {
      const [, localAddress, remoteAddress, state, , , , , , inode] = row.trim().split(/\s+/);
      if (!localAddress?.endsWith(hex(local))) continue;
      if (remote === undefined ? state !== LISTEN : state !== ESTABLISHED || !remoteAddress.endsWith(hex(remote))) continue;
      const link = `socket:[${inode}]`;
      for (const name of fs.readdirSync('/proc/self/fd')) {
        try {
          if (fs.readlinkSync(`/proc/self/fd/${name}`) === link) return Number(name);
        } catch {}
      }
    }
  }
  throw new Error(`no descriptor found for the socket on port ${local}`);
}

// What comes between the runtime and the script in the next generation's
// argv: Node.js's flags, or for Deno `run` and the permissions this process
// has, which nothing else would pass on. (On Deno only -A may read
// /proc/net/tcp, which descriptorOf needs.)
function runtimeArgs() {
  if (!process.versions.deno) return process.execArgv;
  const names = ['read', 'write', 'net', 'env', 'run', 'ffi', 'sys'];
  const granted = names.filter((name) => globalThis.Deno.permissions.querySync({ name }).state === 'granted');
  return ['run', ...(granted.length === names.length ? ['-A'] : granted.map((name) => `--allow-${name}`))];
}

function line(event, fields) {
  const text = Object.entries(fields)
    .map(([key, value]) => `${key}=${value}`)
    .join(' ');
  return `hot-restart: ${event} ${text}\n`;
}

// ---------------------------------------------------------------- server --

function runServer(options) {
  const generation = options.generation;
  let state = 'serving'; // then 'draining', then 'exec'
  let restartReason = '';
  let served = 0;
  let restartAt = options.restartEvery; // requests served, 0 for never
  let drainTimer;
  const open = new Set(); // connections this generation serves
  const parked = []; // accepted while draining, never read: for the next one

  const log = (event, fields = {}, done) =>
    process.stdout.write(line(event, { generation, pid: process.pid, ...fields }), done);

  const server = http.createServer({ keepAliveTimeout: options.keepAliveMs }, (req, res) => {
    req.resume();
    // Stands for real work, so that requests are in flight when a restart begins.
    setTimeout(() => {
      served += 1;
      const body = JSON.stringify({ pid: process.pid, generation, served });
      if (state !== 'serving') res.setHeader('Connection', 'close');
      res.setHeader('Content-Type', 'application/json');
      res.end(body);
      if (state === 'serving' && restartAt > 0 && served >= restartAt) {
        beginRestart(`served-${options.restartEvery}`);
      }
    }, options.workMs);
  });

  // The HTTP server's own connection listener is called here, not by net, so
  // that a connection accepted while draining can be kept away from it.
  const [httpConnectionListener] = server.listeners('connection');
  server.removeAllListeners('connection');
  const serve = (socket) => {
    open.add(socket);
    socket.on('close', () => {
      open.delete(socket);
      if (state === 'draining') drainedYet();
    });
    httpConnectionListener.call(server, socket);
  };
  server.on('connection', (socket) => {
    if (state === 'serving') {
      serve(socket);
    } else {
      parked.push(socket);
      log('parked', { connections: parked.length });
    }
  });

  function beginRestart(reason) {
    if (state !== 'serving') return;
    state = 'draining';
    restartReason = reason;
    server.pauseOnConnect = true;
    log('draining', { reason, open: open.size });
    drainTimer = setTimeout(() => {
      log('drain-timeout', { closing: open.size });
      for (const socket of open) socket.destroy();
      reexecute();
    }, options.drainTimeoutMs);
    drainedYet();
  }

  function drainedYet() {
    if (open.size === 0) reexecute();
  }

  function reexecute() {
    if (state !== 'draining') return;
    state = 'exec';
    clearTimeout(drainTimer);
    const listenFd = descriptorOf(server);
    log('restart', { reason: restartReason, served, parked: parked.length }, () => {
      // Synchronous from here to the exec: nothing can be accepted, read or
      // queued in between.
      const handOver = parked.filter((socket) => !socket.destroyed).map(descriptorOf);
      const argv = [
        process.argv0,
        ...runtimeArgs(),
        __filename,
        ...passOn(options),
        '--generation', String(generation + 1),
        '--listen-fd', String(listenFd),
        '--adopt-fds', handOver.join(','),
      ];
      try {
        for (const fd of [listenFd, ...handOver]) doNotCloseOnExit(fd);
        execvp(process.execPath, argv);
      } catch (error) {
        // Still here: go on serving as this generation, parked connections too.
        process.stderr.write(`hot-restart: exec failed, still generation ${generation}: ${error.message}\n`);
        state = 'serving';
        server.pauseOnConnect = false;
        if (restartAt > 0) restartAt = served + options.restartEvery;
        for (const socket of parked.splice(0)) {
          serve(socket);
          socket.resume();
        }
      }
    });
  }

  onHangup = () => beginRestart('SIGHUP');
  const stop = (signal) => {
    log('exit', { reason: signal, served }, () => process.exit(0));
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);

  const ready = () => {
    const { port } = server.address();
    log('ready', { port, fd: descriptorOf(server), adopted: options.adoptFds.length });
  };
  if (options.listenFd === undefined) {
    server.listen({ host: options.host, port: options.port }, ready);
  } else {
    server.listen({ fd: options.listenFd }, ready);
    // The previous generation's parked connections: nothing of them has been
    // read yet, so they start here as if just accepted.
    for (const fd of options.adoptFds) {
      server.emit('connection', new net.Socket({ fd, readable: true, writable: true }));
    }
  }
}

// The options a user gave, for the next generation.
function passOn(options) {
  return [
    '--host', options.host,
    '--restart-every', String(options.restartEvery),
    '--work-ms', String(options.workMs),
    '--keep-alive-ms', String(options.keepAliveMs),
    '--drain-timeout-ms', String(options.drainTimeoutMs),
  ];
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

async function runDemo(options) {
  const { spawn } = require('node:child_process');
  const readline = require('node:readline');
  const started = Date.now();
  const restartEvery = options.restartEvery || 50;
  const total = options.requests;

  const child = spawn(
    process.execPath,
    [...runtimeArgs(), __filename, '--port', '0', '--restart-every', String(restartEvery), '--work-ms', String(options.workMs)],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  );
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
    const event = { event: match[1], ...Object.fromEntries(match[2].split(' ').map((kv) => kv.split('='))) };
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
  const port = Number(first.port);
  console.log(`demo: server pid ${child.pid} on 127.0.0.1:${port}, re-executing itself every ${restartEvery} requests`);

  // Four clients at once: two share a keep-alive agent, two open a new
  // connection for every request. With a `timeout` of its own the agent
  // honours the server's `Keep-Alive: timeout=N` and drops an idle socket a
  // second before the server would; without one it keeps idle sockets.
  const keepAlive = new http.Agent({ keepAlive: true, maxSockets: 2, timeout: 30_000 });
  const results = [];
  let next = 0;
  const worker = async (agent) => {
    while (next < total) {
      next += 1;
      results.push(await get(port, agent));
    }
  };
  await Promise.all([worker(keepAlive), worker(keepAlive), worker(false), worker(false)]);
  keepAlive.destroy();

  child.kill('SIGTERM');
  await exited;
  clearTimeout(hardStop);

  const failed = results.filter((result) => !result.ok);
  const pids = new Set(results.filter((result) => result.ok).map((result) => result.pid));
  const generations = events.filter((event) => event.event === 'ready');
  for (const ready of generations) {
    const end = events.find(
      (event) => (event.event === 'restart' || event.event === 'exit') && event.generation === ready.generation,
    );
    const seen = results.filter((result) => result.ok && String(result.generation) === ready.generation).length;
    console.log(
      `generation ${ready.generation}: pid ${ready.pid}, served ${end ? end.served : '?'} requests ` +
        `(the client got ${seen}), ${ready.adopted} connection(s) adopted, then ${end ? end.reason : '?'}`,
    );
  }
  for (const failure of failed) console.log(`failed: ${failure.error}`);
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  console.log(
    `demo: ${results.length} requests, ${failed.length} failed, ${generations.length} generations ` +
      `(${generations.length - 1} restarts), ${pids.size} pid(s), ${seconds} s`,
  );
  process.exitCode = failed.length === 0 && pids.size === 1 && generations.length >= 4 ? 0 : 1;
}

// ------------------------------------------------------------------ main --

let options;
try {
  options = readOptions(process.argv.slice(2));
} catch (error) {
  console.error(`hot-restart: ${error.message}`);
  console.error(`usage: node ${path.relative(process.cwd(), __filename)} [--port N] [--restart-every N] | --demo`);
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
