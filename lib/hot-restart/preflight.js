'use strict';
// Before a generation execs the next, the next one's start-up runs in a
// separate process (the same runtime, flags, script and arguments) up to
// where it would take over the sockets, its call of start(), which there
// reports and ends that process instead. If the process fails first (a
// syntax error, a missing module, a throw), does not get there in time, or
// cannot be started, the reload is refused with the cause, and the old
// generation, which has changed nothing yet, goes on serving.
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { sameArgv } = require('./runtime-args.js');

// Names the file the pre-flight process writes when it gets to start().
const VARIABLE = 'INPLACE_HOT_RESTART_PREFLIGHT';
const READY = 'ready';
const KEPT_STDERR = 64 * 1024;

// In the pre-flight process: start() was reached, so the start-up works.
function reachedStart() {
  const file = process.env[VARIABLE];
  if (file === undefined) return false;
  fs.writeFileSync(file, READY);
  process.exit(0);
}

// The line of a runtime's report that names the error, and where it is:
//   /srv/app/server.js:3            (a syntax error says where first)
//   SyntaxError: Unexpected token '}'
function causeIn(stderr) {
  const lines = stderr.split('\n').map((line) => line.trimEnd()).filter(Boolean);
  const error = lines.find((line) => /^(\w*Error|Error \[\w+\])\b/.test(line) || /^error: /.test(line)) ?? lines.at(-1);
  const where = /^(\/.*:\d+)$/.exec(lines[0] ?? '')?.[1];
  return error === undefined ? '' : `${error}${where && where !== error ? ` (${where})` : ''}`;
}

// { ok: true, ms } or { ok: false, reason }.
function preflight({ timeoutMs }) {
  const started = Date.now();
  const token = path.join(os.tmpdir(), `inplace-exec-preflight-${process.pid}-${crypto.randomBytes(6).toString('hex')}`);
  return new Promise((resolve) => {
    const [, ...args] = sameArgv();
    const child = spawn(process.execPath, args, {
      argv0: process.argv0,
      env: { ...process.env, [VARIABLE]: token },
      stdio: ['ignore', 'ignore', 'pipe'],
      // Its own process group, which ends with it: whatever its start-up started goes too.
      detached: true,
    });
    let stderr = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      stderr = (stderr + chunk).slice(-KEPT_STDERR);
    });
    let timedOut = false;
    const kill = () => {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
    };
    const timer = setTimeout(() => {
      timedOut = true;
      kill();
    }, timeoutMs);
    let spawnError = null;
    let settled = false;
    // A spawn that fails may say only `error`.
    child.on('error', (error) => {
      spawnError = error;
      if (child.pid === undefined) finish(null, null);
    });
    child.on('close', (status, signal) => finish(status, signal));
    function finish(status, signal) {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      kill();
      let reached = false;
      try {
        reached = fs.readFileSync(token, 'utf8') === READY;
        fs.rmSync(token, { force: true });
      } catch {}
      if (reached && status === 0) return resolve({ ok: true, ms: Date.now() - started });
      const cause = causeIn(stderr);
      const how = spawnError
        ? `could not be started: ${spawnError.message}`
        : timedOut
          ? `did not get to start() within ${timeoutMs} ms`
          : `ended with ${signal ? `signal ${signal}` : `status ${status}`} before it got to start()`;
      resolve({ ok: false, reason: `the new code's start-up ${how}${cause ? `: ${cause}` : ''}` });
    }
  });
}

module.exports = { preflight, reachedStart, causeIn, VARIABLE };
