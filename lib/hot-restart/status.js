'use strict';
// The status of a hot-restart server, which the reload command reads: one
// JSON record in a file that the first generation creates and unlinks at
// once, and that every generation keeps open and hands on. Nothing of it is
// ever left on disk, so no file can be stale, and the command finds it only
// among the descriptors the process with that pid holds now
// (/proc/<pid>/fd), so a pid reused by another process has none; reading
// another process's descriptors takes its user or root, as a signal does.
//
// The record, version 1: { version, pid, generation, state (lifecycle.js's
// RECORD_STATES), step (the lifecycle's finer state), attempt (reloads
// tried so far), outcome: null or { attempt, ok, reason, code } }, always of
// the generation that wrote it; in the state 'handover', written right
// before the exec, also what the next generation takes over (handover.js
// names those fields and checks them). writeStatus is its one writer,
// parseRecord its one reader, for the server and the command alike.
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { hotRestartError } = require('./errors.js');
const { RECORD_STATES } = require('./lifecycle.js');
const { innermostPid } = require('./namespace-pid.js');

const { PREFIX } = require('./status-name.js');
const VERSION = 1;

// A new status file, already unlinked: its descriptor.
function createStatus() {
  const file = path.join(os.tmpdir(), `${PREFIX}${process.pid}-${crypto.randomBytes(6).toString('hex')}`);
  const fd = fs.openSync(file, 'wx+', 0o600);
  fs.unlinkSync(file);
  return fd;
}

// Written whole at the start, then cut to its length: a reader that meets a
// record half written cannot parse it and reads again.
function writeStatus(fd, record) {
  const bytes = Buffer.from(`${JSON.stringify({ version: VERSION, ...record })}\n`);
  fs.writeSync(fd, bytes, 0, bytes.length, 0);
  fs.ftruncateSync(fd, bytes.length);
}

// The status files among the descriptors of the process `pid` (`self` for
// this one): { files: [{ file, fd }] }, `file` a path under /proc that opens
// it and `fd` its number there, or { missing: why, gone } with `gone` true
// when no process has that pid. A process can hold more than one: its own,
// and one a parent of it handed on by mistake (each record says whose it
// is). During an exec the kernel may refuse a look at its descriptors for a
// moment: a miss while the process is there is worth another look.
function findStatus(pid) {
  const dir = `/proc/${pid}/fd`;
  let names;
  try {
    names = fs.readdirSync(dir);
  } catch (e) {
    if (e.code === 'ENOENT') return { missing: `no process has pid ${pid}`, gone: true };
    if (e.code === 'EACCES' || e.code === 'EPERM') {
      return {
        missing: `cannot look at the descriptors of pid ${pid} (${dir}: permission denied): run this as its user or as root`,
        gone: false,
      };
    }
    return { missing: `cannot read ${dir}: ${e.message}`, gone: false };
  }
  const files = [];
  for (const name of names) {
    let target;
    try {
      target = fs.readlinkSync(`${dir}/${name}`);
    } catch {
      continue;
    }
    if (path.basename(target).startsWith(PREFIX) && target.endsWith(' (deleted)'))
      files.push({ file: `${dir}/${name}`, fd: Number(name) });
  }
  return files.length > 0 ? { files } : { missing: `pid ${pid} is no inplace-exec hot-restart server`, gone: false };
}

// The record in `text`: null for one half written (read again), and an
// error with a code for one of another version or shape. `fields` checks
// more of it: { name: (value) => whether it is well formed }.
function parseRecord(text, fields = {}) {
  let record;
  try {
    record = JSON.parse(text);
  } catch {
    return null;
  }
  const malformed = (why) => hotRestartError('ERR_HOT_RESTART_RECORD', [why, text]);
  if (record?.version !== VERSION) throw malformed(`is of version ${record?.version}, not ${VERSION}`);
  const shaped =
    Number.isInteger(record.pid) &&
    Number.isInteger(record.generation) &&
    Number.isInteger(record.attempt) &&
    RECORD_STATES.includes(record.state) &&
    Object.entries(fields).every(([name, valid]) => record[name] === undefined || valid(record[name]));
  if (!shaped) throw malformed('is malformed');
  return record;
}

// The record, or null when the process is gone or the file holds none.
function readStatus(file, fields) {
  for (let tries = 0; tries < 20; tries += 1) {
    let text;
    try {
      text = fs.readFileSync(file, 'utf8');
    } catch {
      return null;
    }
    const record = parseRecord(text, fields);
    if (record) return record;
  }
  return null;
}

// The record of the process `pid` itself: { record, file, fd } or { missing: why }.
// The record holds the pid the process knows itself by, which in a
// container is not the one the host knows it by.
function statusOf(pid, { own = innermostPid(pid), fields = {} } = {}) {
  const found = findStatus(pid);
  if (found.missing) return found;
  let other = null;
  for (const candidate of found.files) {
    let record;
    try {
      record = readStatus(candidate.file, fields);
    } catch (error) {
      return { missing: error.message, gone: false };
    }
    if (record?.pid === own) return { record, ...candidate };
    other ??= record?.pid;
  }
  return {
    missing: `pid ${pid} is no inplace-exec hot-restart server${other ? ` (it holds the status of pid ${other})` : ''}`,
    gone: false,
  };
}

module.exports = { createStatus, writeStatus, parseRecord, findStatus, statusOf };
