'use strict';
// inplace-exec-reload against real servers: its three outcomes, requests
// that come together, and each broken deploy refused while the old
// generation goes on serving.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const { once } = require('node:events');
const path = require('node:path');
const { root, tempDir, runtime, runScript, until } = require('./helpers');
const { startServer, get, reload, runCommand, fixture } = require('./hot-restart-server.js');

const { setTimeout: sleep } = require('node:timers/promises');

test('exits 0 once the new generation serves; 2, sending nothing, for a pid that is no server or is gone; 2 for a usage error', async (t) => {
  const server = startServer(fixture(tempDir(t)));
  const port = Number((await server.ready(1)).app);
  const done = await reload(server.pid);
  assert.equal(done.status, 0, done.stderr);
  assert.match(
    done.stdout,
    new RegExp(`^inplace-exec-reload: ${server.pid} serves generation 2 \\(\\d+\\.\\d s\\)\\n$`),
  );
  assert.equal((await get(port)).generation, 2);

  // A process that says every signal it gets, and a pid that is gone.
  const bystander = spawn(
    process.execPath,
    [
      '-e',
      `for (const s of ['SIGURG', 'SIGHUP']) process.on(s, () => console.log(s)); console.log('up'); setTimeout(() => {}, 20000);`,
    ],
    { stdio: ['ignore', 'pipe', 'ignore'] },
  );
  let heard = '';
  bystander.stdout.on('data', (chunk) => (heard += chunk));
  while (!heard.includes('up')) await sleep(10);
  const gone = spawnSync('true').pid;
  // A server of another version of the module, whose record this command cannot read.
  const statusModule = JSON.stringify(path.join(root, 'lib', 'hot-restart', 'status.js'));
  const newer = spawn(
    process.execPath,
    [
      '-e',
      `const { createStatus, writeStatus } = require(${statusModule});
    writeStatus(createStatus(), { version: 2, pid: process.pid, generation: 1, state: 'ready', attempt: 0 }); console.log('up'); setTimeout(() => {}, 20000);`,
    ],
    { stdio: ['ignore', 'pipe', 'ignore'] },
  );
  await once(newer.stdout, 'data');
  t.after(() => newer.kill('SIGKILL'));
  const usage =
    /\nusage: inplace-exec-reload \[PID\] \[--timeout SECONDS\] {3}\(0: reloaded, 1: refused or failed, 2: no such server\)\n$/;
  const cases = [
    [
      [String(bystander.pid)],
      new RegExp(
        `^inplace-exec-reload: pid ${bystander.pid} is no inplace-exec hot-restart server; nothing was sent\\n$`,
      ),
    ],
    [[String(gone)], new RegExp(`^inplace-exec-reload: no process has pid ${gone}; nothing was sent\\n$`)],
    [
      [String(newer.pid)],
      /^inplace-exec-reload: inplace-exec\/hot-restart: the status record is of version 2, not 1: \{"version":2,.*\}; nothing was sent\n$/,
    ],
    [['1', '2'], /^inplace-exec-reload: one PID or none, not 2 arguments\n/, usage],
    [['12x'], /^inplace-exec-reload: PID "12x" is not a process id\n/, usage],
    [
      [String(server.pid), '--timeout', 'soon'],
      /^inplace-exec-reload: --timeout "soon" is not a number of seconds above 0\n/,
      usage,
    ],
  ];
  for (const [args, ...stderr] of cases) {
    const result = await runCommand(args);
    assert.deepEqual([result.status, result.stdout], [2, ''], args.join(' '));
    for (const pattern of stderr) assert.match(result.stderr, pattern, args.join(' '));
  }
  await sleep(100);
  assert.equal(heard, 'up\n', 'the bystander got no signal');
  bystander.kill('SIGKILL');
  assert.equal((await server.stop()).code, 0, server.stderr());
});

// With no pid, the command reloads the one server it sees: in a pid
// namespace of its own (unshare, as a container has), where this machine's
// other servers are out of sight. PID 1 is a shell that starts `servers`
// servers and a bystander; the command runs in the namespace (nsenter).
const q = (word) => `'${word.replace(/'/g, "'\\''")}'`;
// In a chroot whose / is no mount point (a root of the portable matrix), no
// line of the mount table is /.
const chrooted = !fs
  .readFileSync('/proc/self/mountinfo', 'utf8')
  .split('\n')
  .some((line) => line.split(' ')[4] === '/');
const unshared =
  (process.env.CI !== 'true' && process.getuid?.() !== 0 && 'a pid namespace needs root (run this file as root)') ||
  (chrooted &&
    "unshare --mount-proc makes the mounts below / private, and a chroot's / is no mount point (the portable matrix's roots)");
const NO_PID = [
  {
    servers: 0,
    status: 2,
    stdout: /^$/,
    stderr: /^inplace-exec-reload: no inplace-exec hot-restart server here; nothing was sent\n$/,
  },
  { servers: 1, status: 0, stdout: /^inplace-exec-reload: (\d+) serves generation 2 \(\d+\.\d s\)\n$/, stderr: /^$/ },
  {
    servers: 2,
    status: 2,
    stdout: /^$/,
    stderr:
      /^inplace-exec-reload: 2 inplace-exec hot-restart servers here: give the PID of one; nothing was sent\n {2}(\d+) {2}\S.*server\.cjs\n {2}(\d+) {2}\S.*server\.cjs\n$/,
  },
];
for (const { servers, status, stdout, stderr } of NO_PID) {
  test(`with no pid, in a pid namespace with ${servers} server${servers === 1 ? '' : 's'}: exit ${status}${servers === 1 ? ', that one reloaded' : ', nothing sent'}`, {
    skip: unshared,
  }, async (t) => {
    const script = fixture(tempDir(t));
    const start = Array.from({ length: servers }, () => `${runScript(script).map(q).join(' ')} &`).join(' ');
    const shell = `${start} sleep 60 & wait`;
    const namespace = spawn('unshare', ['--pid', '--fork', '--mount-proc', '--kill-child', 'sh', '-c', shell], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    t.after(() => namespace.kill('SIGKILL'));
    let out = '';
    namespace.stdout.setEncoding('utf8').on('data', (chunk) => (out += chunk));
    const readyCount = (generation) =>
      out
        .split('\n')
        .filter((line) => line.startsWith('hot-restart: ready ') && line.includes(` generation=${generation} `)).length;
    await until(`${servers} servers ready`, () => readyCount(1) >= servers);
    let shellPid;
    await until("the namespace's shell", () =>
      Boolean((shellPid = fs.readFileSync(`/proc/${namespace.pid}/task/${namespace.pid}/children`, 'utf8').trim())),
    );
    const result = await runCommand([], { wrapper: ['nsenter', '-t', shellPid, '--pid', '--mount'] });
    assert.equal(result.status, status, result.stderr);
    assert.match(result.stdout, stdout);
    assert.match(result.stderr, stderr);
    await sleep(300);
    assert.equal(readyCount(2), servers === 1 ? 1 : 0, out);
  });
}

test('-h and --help print the usage on standard output and exit 0, sending nothing', async () => {
  for (const flag of ['-h', '--help']) {
    const result = await runCommand([flag]);
    assert.deepEqual([result.status, result.stderr], [0, ''], flag);
    assert.match(
      result.stdout,
      /^usage: inplace-exec-reload \[PID\] \[--timeout SECONDS\] {3}\(0: reloaded, 1: refused or failed, 2: no such server\)\n$/,
      flag,
    );
  }
});

test('requests that come together are coalesced: commands 0 to 100 ms apart, and SIGHUP twice within 50 ms; the server never dies', async (t) => {
  const server = startServer(fixture(tempDir(t)));
  const port = Number((await server.ready(1)).app);
  let generation = 1;
  for (const gap of [0, 20, 50, 100]) {
    const first = reload(server.pid);
    await sleep(gap);
    const second = reload(server.pid);
    const results = await Promise.all([first, second]);
    for (const result of results) assert.equal(result.status, 0, `${gap} ms: ${result.stderr}`);
    const now = (await get(port)).generation;
    // The second joins the first, or asks once the new generation is ready.
    assert.ok(now === generation + 1 || now === generation + 2, `${gap} ms: generation ${now} after ${generation}`);
    generation = now;
  }
  for (const gap of [0, 20, 50]) {
    process.kill(server.pid, 'SIGHUP');
    await sleep(gap);
    process.kill(server.pid, 'SIGHUP');
    await server.ready(generation + 1);
    // A second reload may follow (a SIGHUP that came after the first one's start-up): let it settle.
    const settled = await reload(server.pid);
    assert.equal(settled.status, 0, settled.stderr);
    generation = (await get(port)).generation;
  }
  assert.ok(
    server.events.some((e) => e.event === 'coalesced'),
    'a request joined a reload under way',
  );
  assert.equal((await server.stop()).code, 0, server.stderr());
});

// What the pre-flight waits for a start-up that hangs: long enough for one
// that works. (This file does not run under qemu-user.)
const HANG_MS = 1500;

// The new code of each case, and the cause the refusal names. The causes
// are Node.js's own words; another runtime words them its own way.
const BROKEN = [
  {
    name: 'a syntax error',
    source: 'const x = ;\n',
    cause: /SyntaxError: Unexpected token ';'/,
    code: 'ERR_HOT_RESTART_REFUSED',
  },
  {
    name: 'a missing module',
    source: "require('./no-such-module');\n",
    cause: /Error: Cannot find module '\.\/no-such-module'/,
    code: 'ERR_HOT_RESTART_REFUSED',
  },
  {
    name: 'a throw before start()',
    source: "throw new Error('DATABASE_URL is not set');\n",
    cause: /Error: DATABASE_URL is not set/,
    code: 'ERR_HOT_RESTART_REFUSED',
  },
  {
    name: 'an entry file that cannot be read',
    source: null,
    cause: /^the entry file \S+server\.cjs cannot be read \(ENOENT\)$/,
    code: 'ERR_HOT_RESTART_REFUSED',
  },
];

test('a broken deploy is refused with its cause (exit 1, and a log line) while the old generation serves: a syntax error, a missing module, a throw, no entry file', async (t) => {
  const dir = tempDir(t);
  const file = fixture(dir);
  const good = fs.readFileSync(file);
  const server = startServer(file);
  const port = Number((await server.ready(1)).app);
  for (const { name, source, cause, code } of BROKEN) {
    if (source === null) fs.rmSync(file);
    else fs.writeFileSync(file, source);
    const result = await reload(server.pid);
    assert.equal(result.status, 1, `${name}: ${result.stdout}${result.stderr}`);
    const said = /^inplace-exec-reload: the reload of \d+ was refused: (.*); generation 1 goes on serving\n$/.exec(
      result.stderr,
    );
    assert.ok(said, `${name}: ${result.stderr}`);
    const reason = said[1].replace(/^the new code's start-up (ended with status 1 before it got to start\(\): )?/, '');
    if (runtime === 'node' || !cause.source.includes('Error')) assert.match(reason, cause, name);
    const refused = server.events.filter((e) => e.event === 'refused').at(-1);
    assert.deepEqual([refused.reason, refused.code], [said[1], code], name);
    assert.equal((await get(port)).generation, 1, name);
  }
  fs.writeFileSync(file, good);
  assert.equal((await reload(server.pid)).status, 0);
  assert.equal((await get(port)).generation, 2);
  assert.equal((await server.stop()).code, 0, server.stderr());
});

test("a start-up that never gets to start() is refused once the pre-flight's time is up, and the old generation serves", async (t) => {
  const dir = tempDir(t);
  const file = fixture(dir, { options: { preflight: { timeoutMs: HANG_MS } } });
  const server = startServer(file);
  const port = Number((await server.ready(1)).app);
  fs.writeFileSync(file, 'setInterval(() => {}, 1000);\n');
  const result = await reload(server.pid);
  assert.equal(result.status, 1, result.stdout + result.stderr);
  assert.match(
    result.stderr,
    new RegExp(
      `was refused: the new code's start-up did not get to start\\(\\) within ${HANG_MS} ms; generation 1 goes on serving\\n$`,
    ),
  );
  assert.equal((await get(port)).generation, 1);
  assert.equal((await server.stop()).code, 0, server.stderr());
});

test('a command that gives up (--timeout) while the new code is checked cancels that attempt: the next command tries the code anew', async (t) => {
  // A start-up slower than the command will wait: the pre-flight outlasts
  // it. It leaves a file as it starts and another once its start-up is
  // through, so that the command's exit falls between the two.
  const dir = tempDir(t);
  const [begun, through] = ['preflight-begun', 'preflight-through'].map((name) => JSON.stringify(path.join(dir, name)));
  const file = fixture(dir, {
    before: `if (process.env.INPLACE_HOT_RESTART_PREFLIGHT) { require('node:fs').writeFileSync(${begun}, ''); const until = Date.now() + 3000; while (Date.now() < until); require('node:fs').writeFileSync(${through}, ''); }`,
  });
  const server = startServer(file);
  const port = Number((await server.ready(1)).app);
  const result = await reload(server.pid, ['--timeout', '1']);
  assert.equal(result.status, 1, result.stderr);
  assert.match(
    result.stderr,
    new RegExp(
      `^inplace-exec-reload: no new generation of ${server.pid} within 1 s \\(it is reloading, generation 1\\): the attempt was cancelled, and generation 1 goes on serving\\n$`,
    ),
  );
  assert.deepEqual(
    [begun, through].map((name) => fs.existsSync(JSON.parse(name))),
    [true, false],
    'the command waited for the start-up it gave up on',
  );
  const refused = server.events.filter((e) => e.event === 'refused').at(-1);
  assert.deepEqual(
    [refused.reason, refused.code],
    ['the reload was cancelled: its command gave up waiting (--timeout)', 'ERR_HOT_RESTART_CANCELLED'],
  );
  assert.equal((await get(port)).generation, 1);
  // The next command starts an attempt of its own, which is given the time it takes.
  const next = await reload(server.pid);
  assert.equal(next.status, 0, next.stderr);
  assert.doesNotMatch(next.stdout, /under way/);
  assert.equal((await get(port)).generation, 2);
  assert.equal((await server.stop()).code, 0, server.stderr());
});

test('a command that finds the server in the middle of its exec joins that reload', async () => {
  // A stand-in that holds a status file as a server does right before its
  // exec, and, once told (SIGUSR2), as the next generation, ready.
  const statusModule = JSON.stringify(path.join(root, 'lib', 'hot-restart', 'status.js'));
  const standIn = spawn(
    process.execPath,
    [
      '-e',
      `
    const { createStatus, writeStatus } = require(${statusModule});
    const fd = createStatus();
    const record = { pid: process.pid, attempt: 2, outcome: { attempt: 2, ok: true } };
    writeStatus(fd, { ...record, state: 'handover', generation: 3, listeners: {}, parked: {} });
    process.on('SIGUSR2', () => writeStatus(fd, { ...record, state: 'ready', generation: 4 }));
    console.log('handover');
    setTimeout(() => {}, 60000);`,
    ],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  );
  await once(standIn.stdout, 'data');
  const [runtime, ...args] = runScript(path.join(root, 'lib', 'hot-restart', 'reload-command.js'));
  const command = spawn(runtime, [...args, String(standIn.pid), '--timeout', '60'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let said = '';
  command.stdout.setEncoding('utf8').on('data', (chunk) => {
    said += chunk;
    if (said.includes('under way')) process.kill(standIn.pid, 'SIGUSR2');
  });
  const [status] = await once(command, 'close');
  standIn.kill('SIGKILL');
  assert.equal(status, 0, said);
  assert.match(
    said,
    new RegExp(
      `^inplace-exec-reload: a reload of ${standIn.pid} is under way: waiting for it\\ninplace-exec-reload: ${standIn.pid} serves generation 4 `,
    ),
  );
});
