'use strict';
// A hot-restart server in a child process, for the tests: its
// `hot-restart: EVENT key=value ...` lines followed as events, a wait for
// one, GETs, the reload command, and a server script of a few lines
// written for a case (fixture()).
const { after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const readline = require('node:readline');
const { bound, root, runScript } = require('./helpers');

// A request waits this long for its answer: under qemu-user, a reload's new
// generation takes seconds to start.
const REQUEST_TIMEOUT_MS = bound(10_000);

const command = path.join(root, 'lib', 'hot-restart', 'reload-command.js');
// Whatever a failed test left running ends with the test file, whose
// process would otherwise wait for it.
const children = new Set();
after(() => {
  for (const child of children) child.kill('SIGKILL');
});

// `key=value`, a value with a blank in double quotes as JSON writes it; the
// example's own lines (`hot-restart-example: job ...`) are events too.
function parseEvent(text) {
  const match = /^hot-restart(?:-example)?: (\S+) (.*)$/.exec(text);
  if (!match) return null;
  const fields = [...match[2].matchAll(/(\S+?)=("(?:[^"\\]|\\.)*"|\S*)/g)].map(([, key, value]) => [
    key,
    value.startsWith('"') ? JSON.parse(value) : value,
  ]);
  return { event: match[1], ...Object.fromEntries(fields) };
}

// `runtime` runs it in place of this process's own executable; `wrapper`
// (a command and its arguments) runs the runtime, as `unshare ...` does.
function startServer(script, args = [], { env, runtime: executable, wrapper = [] } = {}) {
  const [own, ...runtimeArgs] = runScript(script);
  const [command, ...commandArgs] = [...wrapper, executable ?? own, ...runtimeArgs, ...args];
  const child = spawn(command, commandArgs, { stdio: ['ignore', 'pipe', 'pipe'], env: env ?? process.env });
  children.add(child);
  const events = [];
  const waiters = [];
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) =>
    child.on('exit', (code, signal) => {
      children.delete(child);
      resolve({ code, signal });
    }),
  );
  readline.createInterface({ input: child.stdout }).on('line', (text) => {
    const event = parseEvent(text);
    assert.ok(event, `unexpected output: ${text}`);
    events.push(event);
    for (const waiter of waiters.splice(0)) waiter();
  });
  // Resolves with the first event that passes `test`; rejects if the server
  // ends first or nothing comes within the time.
  const waitFor = (what, test, ms = bound(30_000)) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms; stderr: ${stderr}`)), ms);
      const look = () => {
        const found = events.find(test);
        if (found) {
          clearTimeout(timer);
          resolve(found);
        } else {
          waiters.push(look);
        }
      };
      exited.then(({ code, signal }) => {
        clearTimeout(timer);
        reject(new Error(`server ended (${code ?? signal}) while waiting for ${what}; stderr: ${stderr}`));
      });
      look();
    });
  const ready = (generation) =>
    waitFor(`generation ${generation}`, (e) => e.event === 'ready' && e.generation === String(generation));
  // Once generation `generation` alone answers new connections: ready, and
  // the interim process that stood in for it, if any, no longer accepting.
  const serving = async (generation) => {
    await ready(generation);
    const number = String(generation);
    if (!events.some((e) => e.event === 'interim-serving' && e.generation === number)) return;
    await waitFor(
      `the interim process of generation ${generation} to step down`,
      (e) => e.event === 'interim-stepping-down' && e.generation === number,
    );
  };
  const stop = async () => {
    process.kill(child.pid, 'SIGTERM'); // not child.kill, after which Deno reports a signal, however the child ended
    return exited;
  };
  return { child, pid: child.pid, events, waitFor, ready, serving, stop, exited, stderr: () => stderr };
}

// One GET (HTTPS with `tls`, trusting the fixture's certificate), on a
// connection of its own unless an agent is given, so that no idle
// connection is left for a drain to wait on; a failure is a result, never
// retried.
function get(port, { agent = false, path: where = '/', tls = false } = {}) {
  return new Promise((resolve) => {
    const options = { host: '127.0.0.1', port, path: where, agent, timeout: REQUEST_TIMEOUT_MS };
    const client = tls ? require('node:https') : http;
    if (tls) options.ca = fs.readFileSync(path.join(__dirname, 'fixtures', 'localhost-cert.pem'));
    const req = client.get(options, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (body += chunk));
      res.on('end', () => {
        if (res.statusCode !== 200) return resolve({ ok: false, error: `status ${res.statusCode}` });
        resolve({ ok: true, ...JSON.parse(body), connection: res.headers.connection });
      });
    });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', (error) => resolve({ ok: false, error: `${error.code || error.message}` }));
  });
}

// The inode of the socket that listens on `port` in the process `pid`:
// the same in every generation when the socket is handed over. Read off
// the event loop: with thousands of closed connections in the table, a
// synchronous read stalled a load's clients for seconds on a busy machine,
// and the server closed their idle keep-alive sockets meanwhile. The table
// is the network namespace's, read in pieces while it changes: a row can
// be missed, or be another process's on another address, so only a socket
// the process holds counts, and a miss is read again.
async function listeningInode(pid, port) {
  const hex = `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  for (let tries = 0; tries < 20; tries += 1) {
    const held = new Set();
    for (const fd of await fs.promises.readdir(`/proc/${pid}/fd`)) {
      const target = await fs.promises.readlink(`/proc/${pid}/fd/${fd}`).catch(() => '');
      const inode = /^socket:\[(\d+)\]$/.exec(target)?.[1];
      if (inode) held.add(inode);
    }
    for (const table of ['tcp', 'tcp6']) {
      for (const row of (await fs.promises.readFile(`/proc/${pid}/net/${table}`, 'utf8')).split('\n').slice(1)) {
        const fields = row.trim().split(/\s+/);
        if (fields[1]?.endsWith(hex) && fields[3] === '0A' && held.has(fields[9])) return fields[9];
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return null;
}

// `inplace-exec-reload ARGS...`, waited for; run by `wrapper` as above.
function runCommand(args, { wrapper = [] } = {}) {
  const [runtime, ...runtimeArgs] = [...wrapper, ...runScript(command), ...args];
  return new Promise((resolve) => {
    const child = spawn(runtime, runtimeArgs, { stdio: ['ignore', 'pipe', 'pipe'] });
    let [stdout, stderr] = ['', ''];
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.on('close', (status) => resolve({ status, stdout, stderr }));
  });
}

const reload = (pid, args = [], options = {}) => runCommand([String(pid), ...args], options);

// What a bare net server writes before it ends the connection.
function read(port) {
  return new Promise((resolve) => {
    let text = '';
    require('node:net')
      .connect(port, '127.0.0.1')
      .setEncoding('utf8')
      .on('data', (chunk) => (text += chunk))
      .on('end', () => resolve(JSON.parse(text)))
      .on('error', (error) => resolve({ error: error.code }));
  });
}

// A server script in `dir`: a server per listener name, each answering
// { pid, generation, listener } (after `?wait=MS` milliseconds, once it has
// said `arrived`; on
// /stream, an event stream that sends that once and stays open, kept in
// `streams`): HTTP, or for a name in `kinds`, HTTPS (with the certificate
// of fixtures/) or a bare net server that writes the JSON and ends; started
// with the options given (JSON, `hooks` the source of more, and `log`
// writing events on stdout, as `note(event, fields)` does for the hooks).
// `before` runs first: the start-up of the new code; `after` after start().
function fixture(dir, { listeners = ['app'], kinds = {}, options = {}, hooks = '', before = '', after = '' } = {}) {
  const file = path.join(dir, 'server.cjs');
  const fixtures = path.join(__dirname, 'fixtures');
  const source = `'use strict';
${before}
const { start } = require(${JSON.stringify(path.join(root, 'hot-restart'))});
const fs = require('node:fs');
const answer = (name) => JSON.stringify({ pid: process.pid, generation: hot.generation, listener: name });
const streams = new Set();
const respond = (name) => (req, res) => {
  if (req.url === '/stream') {
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    res.write('data: ' + answer(name) + '\\n\\n');
    streams.add(res);
    return res.on('close', () => streams.delete(res));
  }
  const wait = Number(new URL(req.url, 'http://x').searchParams.get('wait') ?? 0);
  // A slow request says it has arrived, so that a test knows it is in flight.
  if (wait > 0) note('arrived', { wait });
  setTimeout(() => res.end(answer(name)), wait);
};
const kinds = ${JSON.stringify(kinds)};
const tls = () => ({ key: fs.readFileSync(${JSON.stringify(path.join(fixtures, 'localhost-key.pem'))}), cert: fs.readFileSync(${JSON.stringify(path.join(fixtures, 'localhost-cert.pem'))}) });
const server = (name) =>
  kinds[name] === 'https' ? require('node:https').createServer(tls(), respond(name))
    : kinds[name] === 'net' ? require('node:net').createServer((socket) => socket.end(answer(name)))
    : require('node:http').createServer(respond(name));
const line = (event, fields) => Object.entries(fields).map(([k, v]) => k + '=' + (/[\\s"]/.test(String(v)) ? JSON.stringify(String(v)) : v)).join(' ');
const note = (event, fields) => fs.writeSync(1, 'hot-restart: ' + event + ' ' + line(event, { pid: process.pid, ...fields }) + '\\n');
const hot = start({
  listeners: { ${listeners.map((name) => `${JSON.stringify(name)}: { server: server(${JSON.stringify(name)}), host: '127.0.0.1', port: 0 }`).join(', ')} },
  log: (event, fields) => fs.writeSync(1, 'hot-restart: ' + event + ' ' + line(event, fields) + '\\n'),
  ...${JSON.stringify(options)},
  ${hooks}
});
${after}
`;
  fs.writeFileSync(file, source);
  return file;
}

module.exports = { startServer, get, read, reload, runCommand, fixture, parseEvent, listeningInode };
