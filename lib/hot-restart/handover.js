'use strict';
// What one generation hands the next across the exec: the descriptors of
// its listening sockets and of the connections it parked unread, by
// listener name, the interim process that serves meanwhile, and its
// counts, in the status file (status.js), whose descriptor the next
// generation inherits and finds among its own. (Not in the environment:
// Bun's process.env is a copy of its own, which never reaches the program
// an exec starts.)
//
// Each generation writes through its own opening of the file, made
// close-on-exec, and closes the inherited descriptor, so that a program it
// spawns inherits no status file; its own opening is kept open only
// across its exec. Deno can neither write nor close a descriptor it did not
// open: there the inherited one is carried on as it is.
const fs = require('node:fs');
const { createStatus, statusOf } = require('./status.js');

// The status this process inherited, looked up once: null when it holds
// none (a first generation, or a process that only requires the module).
function inheritedStatus() {
  const found = statusOf('self', process.pid);
  if (found.missing) return null;
  return found;
}

// This process's status file (`status` to write through, `carrier` to
// keep open across the exec), and what the generation before it handed
// over (null for a first generation).
function takeHandover(found) {
  if (!found) {
    const fd = createStatus();
    return { status: fd, carrier: fd, handover: null, attempt: 0 };
  }
  const { record } = found;
  const status = fs.openSync(found.file, 'r+');
  let carrier = status;
  try {
    fs.closeSync(found.fd);
  } catch {
    carrier = found.fd;
  }
  const attempt = record.attempt ?? 0;
  if (record.state !== 'handover') return { status, carrier, handover: null, attempt };
  return { status, carrier, handover: { listeners: {}, parked: {}, interim: null, ...record }, attempt };
}

module.exports = { inheritedStatus, takeHandover };
