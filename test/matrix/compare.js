#!/usr/bin/env node
// Runs the same probes against process.execve (Node.js 18 to 26, Bun; Deno
// has none) and against this addon (the machine's Node.js and the same
// majors, Bun and Deno), and prints
// what each does as a Markdown table: why the addon is still worth a native
// dependency where process.execve exists. Each probe runs in a child process
// of its own, since it execs or may abort. A runtime that cannot be fetched
// gets "not fetched" cells; that is no failure.
//   node test/matrix/compare.js [--json]
'use strict';
const { spawnSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');
const { root, fetchTool } = require('./cache.js');

const MAJORS = [18, 20, 22, 24, 26];
const TIMEOUT_MS = 15_000;
const O_NONBLOCK = 0o4000;

// The two ways to exec, behind the same names: exec(file, args) and keep(fd),
// which process.execve has no counterpart for. out() writes synchronously, so
// nothing waits in a stream when the process is replaced.
const COMMON = `const fs = require('node:fs');
const out = (line) => fs.writeSync(1, line + '\\n');
const attempt = (fn) => { try { fn(); out('returned'); } catch (e) { out('threw|' + e.code + '|' + e.message); } };
const fdFlags = (fd) => parseInt(/flags:\\s+([0-7]+)/.exec(fs.readFileSync('/proc/self/fdinfo/' + fd, 'utf8'))[1], 8);
// The descriptor of a listening server: Deno's sockets do not say, so the
// kernel's socket table is asked.
const listenFd = (server) => {
  if (Number.isInteger(server._handle?.fd)) return server._handle.fd;
  const port = ':' + server.address().port.toString(16).toUpperCase().padStart(4, '0');
  const row = fs.readFileSync('/proc/net/tcp', 'utf8').split('\\n').map((l) => l.trim().split(/\\s+/)).find((f) => f[1]?.endsWith(port) && f[3] === '0A');
  return Number(fs.readdirSync('/proc/self/fd').find((fd) => { try { return fs.readlinkSync('/proc/self/fd/' + fd) === 'socket:[' + row[9] + ']'; } catch { return false; } }));
};
`;
const PRELUDES = {
  execve: `${COMMON}const exec = (file, args) => process.execve(file, args);
const keep = () => {};
`,
  addon: `${COMMON}const { execvp: exec, doNotCloseOnExit: keep } = require(${JSON.stringify(root)});
`,
};

// The new program prints these, so a probe tells "it ran" from "it threw".
const runSh = (file, extra = "'x'") => `exec(${file}, ['sh', '-c', 'echo "ran:$1"', 'sh', ${extra}])`;
// Code that runs `body` in a worker thread with the same prelude.
const inWorker = (body) => `const { Worker } = require('node:worker_threads');
new Worker(PRELUDE + ${JSON.stringify(body)}, { eval: true })
  .on('error', (e) => out('worker-error|' + e.code + '|' + e.message));
`;

// What a child did, as its lines and how it ended.
function parse(result) {
  const lines = (result.stdout ?? '').split('\n');
  const threw = lines.find((l) => l.startsWith('threw|') || l.startsWith('worker-error|'));
  const [, code, message] = threw ? threw.split('|') : [];
  const ran = lines.find((l) => l.startsWith('ran:'));
  return {
    lines,
    code,
    message,
    ran: ran === undefined ? undefined : ran.slice(4),
    signal: result.signal,
    status: result.status,
  };
}

// The errno name in a message, when the code does not give it already.
function errorName({ code, message }) {
  const errno = /\bE[A-Z0-9]+\b/.exec(message ?? '')?.[0];
  return errno && errno !== code ? `${code} (${errno})` : code;
}

// "It did not run" in a few words: an abort, a throw, or something else.
function failed(p, verb = 'throws') {
  if (p.signal) return `aborts (${p.signal})`;
  if (p.code !== undefined) return `${verb} ${errorName(p)}`;
  return `exit ${p.status}, no output`;
}

// The signals a SigIgn mask of /proc names, as SIGPIPE, SIGXFSZ.
function signalNames(hex) {
  const mask = BigInt(`0x${hex}`);
  const byNumber = Object.fromEntries(Object.entries(os.constants.signals).map(([name, number]) => [number, name]));
  const names = [];
  for (let sig = 1; sig < 65; sig++) if ((mask >> BigInt(sig - 1)) & 1n) names.push(byNumber[sig] ?? `signal ${sig}`);
  return names.join(', ');
}

function firstWarning(stderr) {
  const line = stderr.split('\n').find((l) => l.trim() !== '');
  if (line === undefined) return 'none';
  const name = /\b(\w+Warning)\b/.exec(line)?.[1];
  return name ?? `"${line.trim().slice(0, 40)}"`;
}

const PROBES = [
  {
    name: '1. failed exec (`/nonexistent/x`)',
    source: "attempt(() => exec('/nonexistent/x', ['x']));",
    interpret: (p) => (p.code === undefined ? failed(p) : `throws ${p.code} ("${p.message}")`),
  },
  {
    name: '2. exit status after an uncaught failed exec',
    source: "exec('/nonexistent/x', ['x']);",
    interpret: (p) => (p.signal ? `killed by ${p.signal}` : `exit ${p.status}`),
  },
  {
    name: '3. PATH lookup of a bare name (`sh`)',
    source: `attempt(() => ${runSh("'sh'")});`,
    interpret: (p) => (p.ran !== undefined ? 'yes' : `no: ${failed(p)}`),
  },
  {
    name: '4. U+0000 in the file (`/bin/sh\\0`)',
    source: `attempt(() => ${runSh("'/bin/sh\\0'")});`,
    interpret: (p) => (p.ran !== undefined ? 'runs /bin/sh' : failed(p, 'rejected:')),
  },
  {
    name: '5. U+0000 in an argument (`a\\0b`)',
    source: `attempt(() => ${runSh("'/bin/sh'", "'a\\0b'")});`,
    interpret: (p) => (p.ran !== undefined ? `runs it with "${p.ran}"` : failed(p, 'rejected:')),
  },
  {
    name: '6. listening TCP socket open in the new program',
    source: `const server = require('node:net').createServer().listen(0, '127.0.0.1', () => {
  const fd = listenFd(server);
  keep(fd);
  exec('/bin/sh', ['sh', '-c', 'echo "ran:$(readlink /proc/$$/fd/' + fd + ')"']);
});`,
    interpret: (p) => {
      if (p.ran === undefined) return failed(p);
      return p.ran.startsWith('socket:') ? 'yes' : 'no';
    },
  },
  {
    name: '7. exec from a worker thread',
    source: inWorker(`attempt(() => ${runSh("'/bin/sh'")});`),
    interpret: (p) => (p.ran !== undefined ? 'works' : failed(p)),
  },
  {
    name: '8. warning on stderr, successful exec',
    source: `${runSh("'/bin/sh'")};`,
    interpret: (p, result) => (p.ran === undefined ? failed(p) : firstWarning(result.stderr)),
  },
  {
    name: '8b. warning on stderr, caught failed exec',
    source: "attempt(() => exec('/nonexistent/x', ['x']));",
    // An abort prints its own report, which is no warning.
    interpret: (p, result) => (p.signal ? `none (aborts first)` : firstWarning(result.stderr)),
  },
  {
    // Through `| cat`, so that fd 1 is a pipe and not the socket spawn makes.
    name: '9. fd 1 (a pipe) blocking in the new program',
    pipe: true,
    source: `process.stdout;
out('before:' + fdFlags(1).toString(8));
exec('/bin/sh', ['sh', '-c', 'echo "ran:$(sed -n "s/^flags:[[:space:]]*//p" /proc/$$/fdinfo/1)"']);`,
    interpret: (p) => {
      if (p.ran === undefined) return failed(p);
      const before = parseInt(p.lines.find((l) => l.startsWith('before:')).slice(7), 8);
      const after = parseInt(p.ran, 8);
      if ((before & O_NONBLOCK) === 0) return 'n/a (fd 1 was blocking)';
      return after & O_NONBLOCK ? 'no (O_NONBLOCK kept)' : 'yes';
    },
  },
  {
    name: '10. `process.env.X` set on the main thread reaches it',
    source: "process.env.INPLACE_PROBE = 'y'; exec('/bin/sh', ['sh', '-c', 'echo \"ran:${INPLACE_PROBE-unset}\"']);",
    interpret: (p) => (p.ran === undefined ? failed(p) : p.ran === 'y' ? 'yes' : 'no'),
  },
  {
    name: '10b. `process.env.X` set in a worker reaches it',
    source: inWorker(
      "process.env.INPLACE_PROBE = 'y'; attempt(() => exec('/bin/sh', ['sh', '-c', 'echo \"ran:${INPLACE_PROBE-unset}\"']));",
    ),
    interpret: (p) => (p.ran === undefined ? `n/a: ${failed(p)}` : p.ran === 'y' ? 'yes' : 'no'),
  },
  {
    name: '11. signals ignored in the new program (`SigIgn`)',
    source: `exec('/bin/sh', ['sh', '-c', 'echo "ran:$(sed -n "s/^SigIgn:[[:space:]]*//p" /proc/$$/status)"']);`,
    interpret: (p) => {
      if (p.ran === undefined) return failed(p);
      return /^0+$/.test(p.ran) ? 'none' : `${signalNames(p.ran)} (${p.ran})`;
    },
  },
];

// How a runtime runs a script given on its command line.
const EVAL = { node: ['-e'], bun: ['-e'], deno: ['eval', '--ext=cjs'] };

function runProbe(runtime, probe) {
  const prelude = PRELUDES[runtime.api];
  const script = `const PRELUDE = ${JSON.stringify(prelude)};\n${prelude}${probe.source}\n`;
  const evalArgs = [...EVAL[runtime.kind], script];
  const argv = probe.pipe
    ? ['/bin/sh', ['-c', '"$@" | cat', 'sh', runtime.binary, ...evalArgs]]
    : [runtime.binary, evalArgs];
  const result = spawnSync(...argv, { cwd: root, encoding: 'utf8', timeout: TIMEOUT_MS, killSignal: 'SIGKILL' });
  if (result.error?.code === 'ETIMEDOUT') return 'timed out';
  if (result.error) return `could not run (${result.error.code})`;
  return probe.interpret(parse(result), result);
}

function query(binary, args) {
  return spawnSync(binary, args, { encoding: 'utf8', timeout: TIMEOUT_MS }).stdout?.trim() ?? '';
}

// One entry per runtime and API, with the column it belongs to.
function runtimes() {
  const fetched = [
    ...MAJORS.map((major) => ({ label: String(major), kind: 'node', major, fetch: () => fetchTool(major) })),
    { label: 'bun', kind: 'bun', fetch: () => fetchTool('bun') },
    { label: 'deno', kind: 'deno', fetch: () => fetchTool('deno') },
  ].map((r) => {
    try {
      const binary = r.fetch();
      const version = query(binary, ['--version'])
        .split('\n')[0]
        .replace(/^deno /, '')
        .replace(/ \(.*$/, '');
      const hasExecve =
        query(binary, [...EVAL[r.kind], "console.log(typeof process.execve === 'function')"]) === 'true';
      return { ...r, binary, version, hasExecve };
    } catch (e) {
      return { ...r, missing: e.message.split('\n')[0] };
    }
  });
  const machine = {
    label: 'machine',
    kind: 'node',
    binary: process.execPath,
    version: process.version,
    hasExecve: typeof process.execve === 'function',
  };
  return [
    ...fetched.map((r) => ({ ...r, api: 'execve', column: execveColumn(r) })),
    ...[...fetched, machine].map((r) => ({ ...r, api: 'addon', column: ADDON_COLUMNS[r.kind] })),
  ];
}

const ADDON_COLUMNS = { node: 'inplace-exec on Node.js', bun: 'inplace-exec on Bun', deno: 'inplace-exec on Deno' };

function execveColumn(r) {
  if (r.kind === 'bun') return 'Bun';
  if (r.kind === 'deno') return 'Deno';
  if (r.major >= 26) return 'Node.js 26';
  // A fetched 22 older than 22.15 belongs with the versions that lack it.
  return (r.hasExecve ?? r.major >= 22) ? 'Node.js 22.15–24' : 'Node.js 18–22.14';
}

const COLUMNS = ['Node.js 18–22.14', 'Node.js 22.15–24', 'Node.js 26', 'Bun', 'Deno', ...Object.values(ADDON_COLUMNS)];

function cellFor(runtime, probe) {
  if (runtime.missing) return 'not fetched';
  if (runtime.api === 'execve' && !runtime.hasExecve) return 'no process.execve';
  return runProbe(runtime, probe);
}

// One cell from the runtimes of a column: their common answer, or each
// answer with the versions that gave it.
function merge(entries) {
  const groups = new Map();
  for (const { label, cell } of entries) groups.set(cell, [...(groups.get(cell) ?? []), label]);
  if (groups.size === 0) return 'not measured';
  if (groups.size === 1) return [...groups.keys()][0];
  return [...groups].map(([cell, labels]) => `${labels.join(', ')}: ${cell}`).join('; ');
}

const escape = (text) => text.replaceAll('|', '\\|');

const RUNTIME_NAMES = { bun: 'Bun', deno: 'Deno' };

function versionLine(r) {
  const name = RUNTIME_NAMES[r.kind] ?? (r.label === 'machine' ? 'Node.js on this machine' : `Node.js ${r.label}`);
  if (r.missing) return `- ${name}: not fetched (${r.missing})`;
  const execve = r.hasExecve ? 'has process.execve' : 'no process.execve';
  const note = r.major === 22 ? ` (${r.hasExecve ? '22.15+' : 'older than 22.15'})` : '';
  const where = r.binary.startsWith(root + path.sep) ? path.relative(root, r.binary) : r.binary;
  return `- ${name}: ${r.version}, ${execve}${note}; ${where}`;
}

function main() {
  const json = process.argv.includes('--json');
  const all = runtimes();
  const rows = PROBES.map((probe) => {
    const cells = Object.fromEntries(
      COLUMNS.map((column) => [
        column,
        merge(all.filter((r) => r.column === column).map((r) => ({ label: r.label, cell: cellFor(r, probe) }))),
      ]),
    );
    return { probe: probe.name, cells };
  });
  if (json) {
    const versions = all
      .filter((r) => r.api === 'execve' || r.label === 'machine')
      .map(({ label, version, hasExecve, missing }) => ({ label, version, hasExecve, missing }));
    console.log(JSON.stringify({ rows, versions }, null, 2));
    return;
  }
  // Each heading names the versions behind it.
  const headings = COLUMNS.map((column) => {
    const versions = [...new Set(all.filter((r) => r.column === column && !r.missing).map((r) => r.version))];
    return versions.length > 0 ? `${column} (${versions.join(', ')})` : column;
  });
  console.log(`| Probe | ${headings.join(' | ')} |`);
  console.log(`|---|${COLUMNS.map(() => '---').join('|')}|`);
  for (const { probe, cells } of rows)
    console.log(`| ${probe} | ${COLUMNS.map((c) => escape(cells[c])).join(' | ')} |`);
  console.log('');
  console.log("Measured (inplace-exec runs on the machine's Node.js and on each fetched Node.js):");
  for (const r of all.filter((r) => r.api === 'execve' || r.label === 'machine')) console.log(versionLine(r));
}

main();
