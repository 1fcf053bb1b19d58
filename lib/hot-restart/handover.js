'use strict';
// What one generation hands the next across the exec: the descriptors of
// its listening sockets and of the connections it parked unread, by
// listener name, and its counts, in the status file (status.js), whose
// descriptor the next generation inherits and finds among its own. (Not in
// the environment: Bun's process.env is a copy of its own, which never
// reaches the program an exec starts.)
//
// The inherited descriptor is only ever carried on, never written or
// closed: Deno can do neither with a descriptor it did not open. Each
// generation writes through its own opening of the file, close-on-exec, so
// that it holds two descriptors of it whatever the number of reloads, and
// the programs it spawns inherit only the carrier.
const fs = require('node:fs');
const { createStatus, statusOf } = require('./status.js');

const isFd = (value) => Number.isInteger(value) && value >= 0;
const valid = (record) =>
  Number.isInteger(record.generation) &&
  Number.isInteger(record.attempt) &&
  Object.values(record.listeners ?? {}).every(isFd) &&
  Object.values(record.parked ?? {}).every((fds) => Array.isArray(fds) && fds.every(isFd));

// This process's status file (`status` to write through, `carrier` to
// hand on), and what the generation before it handed over (null for a
// first generation).
function takeHandover() {
  const found = statusOf('self', process.pid);
  if (found.missing) {
    const fd = createStatus();
    return { status: fd, carrier: fd, handover: null, attempt: 0 };
  }
  const { record } = found;
  const status = fs.openSync(found.file, 'r+');
  const attempt = record.attempt ?? 0;
  if (record.state !== 'handover') return { status, carrier: found.fd, handover: null, attempt };
  if (!valid(record)) throw new Error(`inplace-exec/hot-restart: the hand-over record is malformed: ${JSON.stringify(record).slice(0, 200)}`);
  return { status, carrier: found.fd, handover: { listeners: {}, parked: {}, ...record }, attempt };
}

module.exports = { takeHandover };
