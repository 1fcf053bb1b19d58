'use strict';
// When a process started, which tells it from a later one with the same pid.
const fs = require('node:fs');

// When the process `pid` (`self` for this one) started, in clock ticks
// since boot, or null when there is none, or it has ended and waits to be
// reaped.
function startTime(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return fields[0] === 'Z' || fields[0] === 'X' ? null : Number(fields[19]);
  } catch {
    return null;
  }
}

module.exports = { startTime };
