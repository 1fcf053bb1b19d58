'use strict';
// What one generation hands the next across the exec: the descriptors of
// its listening sockets and of the connections it parked unread, by
// listener name, and its counts, in the status file (status.js), which the
// next generation inherits and finds among its own descriptors. (Not in
// the environment: Bun's process.env is a copy of its own, which never
// reaches the program an exec starts.)
const fs = require('node:fs');
const { createStatus, findStatus, readStatus, writeStatus } = require('./status.js');

const isFd = (value) => Number.isInteger(value) && value >= 0;
const valid = (record) =>
  Number.isInteger(record.generation) &&
  Number.isInteger(record.attempt) &&
  Object.values(record.listeners ?? {}).every(isFd) &&
  Object.values(record.parked ?? {}).every((fds) => Array.isArray(fds) && fds.every(isFd));

// This process's status file, and what the generation before it handed
// over (null for a first generation). A status file inherited from another
// process (a parent that had exec'd before) is not ours: closed, and a new
// one made.
function takeHandover() {
  const found = findStatus('self');
  if (found.fd === undefined) return { status: createStatus(), handover: null, attempt: 0 };
  const record = readStatus(found.file);
  if (record?.pid !== process.pid) {
    fs.closeSync(found.fd);
    return { status: createStatus(), handover: null, attempt: 0 };
  }
  // Opened again the way Node.js opens files, close-on-exec, so that the
  // programs this generation spawns do not inherit it.
  const status = fs.openSync(found.file, 'r+');
  fs.closeSync(found.fd);
  if (record.state !== 'handover') return { status, handover: null, attempt: record.attempt ?? 0 };
  if (!valid(record)) throw new Error(`inplace-exec/hot-restart: the hand-over record is malformed: ${JSON.stringify(record).slice(0, 200)}`);
  return { status, handover: { listeners: {}, parked: {}, ...record }, attempt: record.attempt };
}

// Written right before the exec; a failed exec writes the status again.
function giveHandover(status, record) {
  writeStatus(status, { pid: process.pid, state: 'handover', ...record });
}

module.exports = { takeHandover, giveHandover };
