'use strict';
// The status of a hot-restart server, which the reload command reads: one
// JSON record in a file that the first generation creates and unlinks at
// once, and that every generation keeps open and hands on. Nothing of it is
// ever left on disk, so no file can be stale, and the command finds it only
// among the descriptors the process with that pid holds now
// (/proc/<pid>/fd), so a pid reused by another process has none; reading
// another process's descriptors takes its user or root, as a signal does.
//
// The record: { pid, generation, state: 'starting' | 'ready' | 'reloading' |
// 'handover', attempt (reloads tried so far), outcome: null or { attempt,
// ok, reason } }, always of the generation that wrote it; in the state
// 'handover', written right before the exec, also what the next generation
// (one more) takes over (handover.js).
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { innermostPid } = require('./namespace-pid.js');

const PREFIX = 'inplace-exec-hot-restart-';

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
  const bytes = Buffer.from(`${JSON.stringify(record)}\n`);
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
      return { missing: `cannot look at the descriptors of pid ${pid} (${dir}: permission denied): run this as its user or as root`, gone: false };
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
    if (path.basename(target).startsWith(PREFIX) && target.endsWith(' (deleted)')) files.push({ file: `${dir}/${name}`, fd: Number(name) });
  }
  return files.length > 0 ? { files } : { missing: `pid ${pid} is no inplace-exec hot-restart server`, gone: false };
}

// The record, or null when the process is gone or the file holds none.
function readStatus(file) {
  for (let tries = 0; tries < 20; tries += 1) {
    let text;
    try {
      text = fs.readFileSync(file, 'utf8');
    } catch {
      return null;
    }
    try {
      return JSON.parse(text);
    } catch {
      // Half written: read again.
    }
  }
  return null;
}

// The record of the process `pid` itself: { record, file, fd } or { missing: why }.
// The record holds the pid the process knows itself by, which in a
// container is not the one the host knows it by.
function statusOf(pid, own = innermostPid(pid)) {
  const found = findStatus(pid);
  if (found.missing) return found;
  let other = null;
  for (const candidate of found.files) {
    const record = readStatus(candidate.file);
    if (record?.pid === own) return { record, ...candidate };
    other ??= record?.pid;
  }
  return { missing: `pid ${pid} is no inplace-exec hot-restart server${other ? ` (it holds the status of pid ${other})` : ''}`, gone: false };
}

module.exports = { createStatus, writeStatus, findStatus, readStatus, statusOf, PREFIX };
