'use strict';
// The pid a process knows itself by. A server in a container (a pid
// namespace of its own, as PID 1 or any other) writes its own process.pid
// into its status record, while the host, or a parent namespace, knows it
// by another number. /proc/PID/status lists them all on its NSpid line,
// from the namespace of the /proc that is read down to the process's own:
// the last is the one the record holds.
const fs = require('node:fs');

// The innermost pid of `pid`, or `pid` itself where the kernel has no NSpid
// line (before Linux 4.1) or the process cannot be read (it is gone: the
// look at its descriptors says so).
function innermostPid(pid) {
  let text;
  try {
    text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  } catch {
    return pid;
  }
  const line = /^NSpid:\s*(.+)$/m.exec(text);
  const own = line ? Number(line[1].trim().split(/\s+/).at(-1)) : NaN;
  return Number.isSafeInteger(own) && own > 0 ? own : pid;
}

module.exports = { innermostPid };
