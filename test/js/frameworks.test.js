'use strict';
// The framework recipes of examples/ on the real Express, Fastify and Koa,
// installed from the npm registry at pinned versions: each copied into a
// project as its first lines say, served, reloaded in place with the reload
// command while an event stream is open, and stopped with SIGTERM. The
// close hooks (Fastify's own, through app.close()) run in each process that
// ends: the old generation before its exec, the interim process before it
// exits, the last generation at the stop.
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { bound, emulated, root, runtime, runScript, testExcept, until } = require('./helpers');
const { get, reload } = require('./hot-restart-server.js');
const { cache } = require('../matrix/cache.js');
const { cleanEnv } = require('../matrix/commands.js');
const { NOT_UNDER_EMULATION } = require('../matrix/test-files.js');

// The frameworks at the versions of fixtures/frameworks/package.json, and
// what they take at those of the lock beside it.
const pinned = path.join(__dirname, 'fixtures', 'frameworks');
const FRAMEWORKS = Object.keys(JSON.parse(fs.readFileSync(path.join(pinned, 'package.json'), 'utf8')).dependencies);

// Each recipe in both module systems. `closeSays` is what its close line
// says of the reason: Fastify's own onClose hooks are not told it.
const CASES = [
  { file: 'hot-restart-express.cjs', framework: 'express', closeSays: true },
  { file: 'hot-restart-express.mjs', framework: 'express', closeSays: true },
  { file: 'hot-restart-fastify.cjs', framework: 'fastify', closeSays: false },
  { file: 'hot-restart-fastify.mjs', framework: 'fastify', closeSays: false },
  { file: 'hot-restart-koa.cjs', framework: 'koa', closeSays: true },
  { file: 'hot-restart-koa.mjs', framework: 'koa', closeSays: true },
];

// The frameworks in a folder of the cache of their own per lock, installed
// once: into a folder beside it, renamed into place, so that runs side by
// side (the Node.js versions' matrix) never share a half-made one. Null
// when done; otherwise why not, which skips the cases unless CI=true.
const lock = fs.readFileSync(path.join(pinned, 'package-lock.json'));
const project = path.join(
  cache,
  'frameworks',
  require('node:crypto').createHash('sha256').update(lock).digest('hex').slice(0, 16),
);
function install() {
  if (fs.existsSync(path.join(project, 'node_modules', '.package-lock.json'))) return null;
  const making = `${project}.${process.pid}`;
  fs.rmSync(making, { recursive: true, force: true });
  fs.mkdirSync(making, { recursive: true });
  for (const file of ['package.json', 'package-lock.json'])
    fs.copyFileSync(path.join(pinned, file), path.join(making, file));
  // From npm's cache where it has them, else from the registry; few and
  // short retries, so that a machine without it says so in seconds.
  const npm = (...mode) =>
    spawnSync('npm', ['ci', '--no-audit', '--no-fund', '--ignore-scripts', ...mode], {
      cwd: making,
      env: cleanEnv(),
      encoding: 'utf8',
      timeout: 5 * 60_000,
    });
  let result = npm('--offline');
  if (result.status !== 0)
    result = npm(
      '--prefer-offline',
      '--fetch-retries=1',
      '--fetch-retry-mintimeout=1000',
      '--fetch-retry-maxtimeout=3000',
    );
  if (result.status !== 0) {
    fs.rmSync(making, { recursive: true, force: true });
    const said = `${result.stdout}${result.stderr}${result.error?.message ?? ''}`;
    const why = /^npm error code (\S+)/m.exec(said)?.[1] ?? said.trim().split('\n')[0];
    const offline = /^E(NOTFOUND|AI_AGAIN|CONNREFUSED|CONNRESET|TIMEDOUT|NETUNREACH|HOSTUNREACH)$/.test(why);
    if (offline && process.env.CI !== 'true')
      return `${FRAMEWORKS.join(', ')} could not be installed from the npm registry (npm: ${why}); a machine that reaches it runs this`;
    throw new Error(`npm ci of ${FRAMEWORKS.join(', ')} failed:\n${said}`);
  }
  try {
    fs.renameSync(making, project);
  } catch (error) {
    // Another run was first: its folder is as good.
    fs.rmSync(making, { recursive: true, force: true });
    if (!fs.existsSync(project)) throw error;
  }
  return null;
}
// Under qemu-user the matrices leave this file out (test/matrix/test-files.js
// says why); run there by hand, it installs nothing and says so.
const unavailable = emulated ? null : install();
const LEFT_OUT = {
  emulated: NOT_UNDER_EMULATION[path.basename(__filename)],
  ...(unavailable ? { [runtime]: unavailable } : {}),
};

// The recipe copied into a folder of the project as a user copies it, with
// the one line its top says to change: the module from the package, which
// node_modules/inplace-exec there is. A line that is no longer there fails.
function copied(t, file) {
  const dir = fs.mkdtempSync(path.join(project, 'app-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'inplace-exec'), 'dir');
  const source = fs.readFileSync(path.join(root, 'examples', file), 'utf8');
  const changed = source.replace(
    /^((?:import .* from |const .* = require\()')\.\.\/hot-restart'/m,
    "$1inplace-exec/hot-restart'",
  );
  assert.notEqual(changed, source, `${file} has no line that takes '../hot-restart'`);
  const copy = path.join(dir, file);
  fs.writeFileSync(copy, changed);
  return copy;
}

// `hot-restart: EVENT key=value ...` (the module's log) and `app: EVENT
// key=value ...` (the recipe's), a value with a blank in double quotes.
function parse(text) {
  const match = /^(hot-restart|app): (\S+)(.*)$/.exec(text);
  if (!match) return { text };
  const fields = [...match[3].matchAll(/(\S+?)=("(?:[^"\\]|\\.)*"|\S*)/g)].map(([, key, value]) => [
    key,
    value.startsWith('"') ? JSON.parse(value) : value,
  ]);
  return { from: match[1], event: match[2], ...Object.fromEntries(fields), text };
}

// The recipe running, its standard output and error in one file, so that
// its lines and the module's keep the order they were written in.
function run(t, copy) {
  const output = path.join(path.dirname(copy), 'output.log');
  const fd = fs.openSync(output, 'a');
  const [executable, ...args] = runScript(copy);
  const child = spawn(executable, args, {
    cwd: path.dirname(copy),
    stdio: ['ignore', fd, fd],
    env: { ...process.env, HOST: '127.0.0.1', PORT: '0' },
  });
  fs.closeSync(fd);
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let ended = null;
  exited.then((how) => (ended = how));
  t.after(() => ended ?? child.kill('SIGKILL'));
  const lines = () => fs.readFileSync(output, 'utf8').split('\n').filter(Boolean).map(parse);
  const said = () => fs.readFileSync(output, 'utf8');
  // The index of the first line that passes `test`, waited for.
  const waitFor = async (what, test, ms = bound(30_000)) => {
    for (const deadline = Date.now() + ms; Date.now() < deadline; ) {
      const found = lines().findIndex(test);
      if (found !== -1) return found;
      if (ended) break;
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    throw new Error(
      `no ${what}${ended ? ` before the recipe ended (${ended.code ?? ended.signal})` : ` within ${ms} ms`}; it said:\n${said()}`,
    );
  };
  return { pid: child.pid, lines, said, waitFor, exited };
}

// An event stream opened: `opened` resolves with its first event's data,
// `done` once it ends, with all it said and whether it ended as a whole
// response (its last chunk came) rather than cut off.
function stream(port) {
  let first;
  const opened = new Promise((resolve) => (first = resolve));
  const done = new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/events', agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        body += chunk;
        const data = /^data: (.*)$/m.exec(body);
        if (data) first(JSON.parse(data[1]));
      });
      // Cut off, it may say only `close`.
      res.on('close', () => resolve({ complete: res.complete, type: res.headers['content-type'], body }));
    });
    req.on('error', (error) => resolve({ complete: false, error: error.code }));
  });
  // One that ends before its first event (or never opens) says so there too.
  done.then(({ error }) => first({ error: error ?? 'ended before its first event' }));
  return { opened, done };
}

// During a reload the new code may answer from the interim process; the
// next generation answers from the server's pid once it is ready.
async function answerFrom(port, pid, generation) {
  const seen = [];
  for (let tries = 0; tries < 100; tries += 1) {
    const answer = await get(port);
    seen.push(answer);
    if (answer.ok && answer.pid === pid && answer.generation === generation) return answer;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.fail(`generation ${generation} of pid ${pid} never answered: ${JSON.stringify(seen.slice(-3))}`);
}

// A stream on the server's pid itself, for the stop.
async function streamFrom(port, pid) {
  for (let tries = 0; tries < 100; tries += 1) {
    const opened = stream(port);
    const data = await opened.opened;
    if (data.pid === pid) return { data, done: opened.done };
    await opened.done;
  }
  assert.fail(`no event stream from pid ${pid}`);
}

for (const { file, framework, closeSays } of CASES) {
  testExcept(
    LEFT_OUT,
    `${file}: reloaded with an event stream open, the stream ends whole, the close hooks run before the exec and in the interim process, and the same pid serves generation 2; SIGTERM ends a stream and runs them again`,
    async (t) => {
      const recipe = run(t, copied(t, file));
      const { pid } = recipe;
      const lines = recipe.lines;
      const ready = await recipe.waitFor('ready', (l) => l.event === 'ready' && l.generation === '1');
      const port = Number(lines()[ready].app);

      const first = await get(port);
      assert.deepEqual(
        { ...first, connection: undefined },
        { ok: true, framework, pid, generation: 1, connection: undefined },
      );

      const open = stream(port);
      assert.deepEqual(await open.opened, { pid, generation: 1 });
      const reloaded = await reload(pid);
      assert.equal(
        reloaded.status,
        0,
        `the reload command said: ${reloaded.stdout}${reloaded.stderr}\nthe recipe said:\n${recipe.said()}`,
      );

      // The stream in flight was ended by onDrain as a whole response.
      const ended = await open.done;
      assert.equal(ended.complete, true, `the stream was cut off: ${JSON.stringify(ended)}`);
      assert.match(ended.type, /^text\/event-stream/);
      assert.match(ended.body, /^event: reload$/m);

      // The close hooks of generation 1 ran in the server's process, before
      // the exec, which only generation 2's start-up follows.
      const isClose = (generation) => (l) =>
        l.from === 'app' && l.event === 'closed' && l.pid === String(pid) && l.generation === generation;
      const next = await recipe.waitFor(
        'generation 2',
        (l) => l.from === 'hot-restart' && l.event === 'ready' && l.generation === '2' && l.pid === String(pid),
      );
      const closed = lines().findIndex(isClose('1'));
      assert.ok(
        closed !== -1 && closed < next,
        `generation 1 did not close before generation 2 got ready:\n${recipe.said()}`,
      );
      if (closeSays) assert.equal(lines()[closed].reason, 'reload');
      assert.equal(lines()[next].app, String(port));

      await answerFrom(port, pid, 2);

      // The interim process, which served the new code meanwhile, ran them too
      // as it stepped down. (On Bun what it writes after the exec does not
      // reach the server's standard error, docs/hot-restart.md: not seen here.)
      const interim = lines().find((l) => l.event === 'interim-serving');
      assert.ok(interim, `no interim process:\n${recipe.said()}`);
      if (runtime !== 'bun') {
        const isInterim = (event) => (l) => l.event === event && l.pid === interim.pid;
        const interimExit = await recipe.waitFor('the interim process to end', isInterim('interim-exit'));
        const interimClosed = lines().findIndex(
          (l) => l.from === 'app' && l.event === 'closed' && l.pid === interim.pid,
        );
        assert.ok(
          interimClosed !== -1 && interimClosed < interimExit,
          `the interim process did not close before it ended:\n${recipe.said()}`,
        );
      }

      const last = await streamFrom(port, pid);
      assert.equal(last.data.generation, 2);
      process.kill(pid, 'SIGTERM');
      assert.deepEqual(await recipe.exited, { code: 0, signal: null }, recipe.said());
      const stopped = await last.done;
      assert.equal(stopped.complete, true, `the stream was cut off at the stop: ${JSON.stringify(stopped)}`);
      assert.match(stopped.body, /^event: stop$/m);
      const closedAgain = lines().find(isClose('2'));
      assert.ok(closedAgain, `no close hooks at the stop:\n${recipe.said()}`);
      if (closeSays) assert.equal(closedAgain.reason, 'stop');
    },
  );
}

// Why the Fastify recipe makes its server with serverFactory: app.close()
// closes a server Fastify made although start(), not Fastify, listened on
// it, which would leave the reload a closed socket to hand over.
testExcept(
  LEFT_OUT,
  "Fastify's app.close() closes a server it made, though it never listened on it, and leaves one of a serverFactory listening",
  async () => {
    const Fastify = require(path.join(project, 'node_modules', 'fastify'));
    for (const [factory, listening] of [
      [false, false],
      [true, true],
    ]) {
      const app = Fastify(factory ? { serverFactory: (handler) => http.createServer(handler) } : {});
      let hooked = false;
      app.addHook('onClose', async () => (hooked = true));
      await app.ready();
      await new Promise((resolve) => app.server.listen(0, '127.0.0.1', resolve));
      await app.close();
      assert.deepEqual({ factory, listening: app.server.listening, hooked }, { factory, listening, hooked: true });
      app.server.close();
    }
  },
);

// The WebSocket recipe with the real ws, both module systems: WebSockets
// open through two reloads, each sending a message every 30 ms.
const WEBSOCKET_LEFT_OUT = {
  ...LEFT_OUT,
  bun:
    LEFT_OUT.bun ?? "the recipe re-attaches ws to a carried socket through ws's own setSocket, shown on Node.js only",
  deno:
    LEFT_OUT.deno ?? "the recipe re-attaches ws to a carried socket through ws's own setSocket, shown on Node.js only",
};
for (const file of ['hot-restart-websocket.cjs', 'hot-restart-websocket.mjs']) {
  testExcept(
    WEBSOCKET_LEFT_OUT,
    `${file}: 20 WebSockets live through two reloads, not a message lost, repeated or out of order, none closed, the same pid; SIGTERM closes them with 1012`,
    async (t) => {
      const { WebSocket } = require(path.join(project, 'node_modules', 'ws'));
      const recipe = run(t, copied(t, file));
      const ready = await recipe.waitFor('ready', (l) => l.event === 'ready' && l.generation === '1');
      const port = Number(recipe.lines()[ready].app);
      const clients = await Promise.all(
        Array.from(
          { length: 20 },
          () =>
            new Promise((resolve, reject) => {
              const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
              const client = { ws, sent: 0, got: [], closes: [] };
              ws.on('message', (data) => client.got.push(Number(String(data))));
              ws.on('close', (code) => client.closes.push(code));
              ws.on('error', reject);
              ws.on('open', () => {
                client.timer = setInterval(() => ws.send(String((client.sent += 1))), 30);
                resolve(client);
              });
            }),
        ),
      );
      const answered = () => clients.every((c) => c.got.length >= c.sent - 1);
      for (const generation of [2, 3]) {
        const seen = clients.map((c) => c.got.length);
        const reloaded = await reload(recipe.pid);
        assert.equal(reloaded.status, 0, `${reloaded.stderr}\n${recipe.said()}`);
        // All 20 by way of the interim process, which hands them on to the new generation as it steps down.
        await recipe.waitFor(
          `generation ${generation}`,
          (l) => l.event === 'interim-exit' && l.generation === String(generation) && l.carried === '20',
        );
        // Each goes on being answered after the reload.
        await until(`answers after reload ${generation - 1}`, () =>
          clients.every((c, i) => c.got.length > seen[i] + 3),
        );
      }
      for (const client of clients) clearInterval(client.timer);
      await until('the last answers', () => clients.every((c) => c.got.length === c.sent));
      for (const client of clients) {
        assert.deepEqual(client.closes, [], 'closed during the reloads');
        assert.deepEqual(
          client.got,
          client.got.map((_, i) => i + 1),
          'every message answered once, in order',
        );
      }
      assert.ok(answered());
      process.kill(recipe.pid, 'SIGTERM');
      assert.deepEqual(await recipe.exited, { code: 0, signal: null }, recipe.said());
      await until('every WebSocket closed', () => clients.every((c) => c.closes.length === 1));
      assert.deepEqual([...new Set(clients.map((c) => c.closes[0]))], [1012]);
    },
  );
}
