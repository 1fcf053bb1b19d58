'use strict';
// The first thing the module does, before it loads the rest of itself: a
// generation that an exec started, and a reload's interim process, take
// SIGHUP at once. The runtime resets every signal's disposition as it
// starts, so until a handler is in place a SIGHUP ends the process, and
// the module's own require was about two fifths of that window. They are
// told apart with nothing but fs and the environment: the status file the
// generation before handed on, among this process's descriptors, or the
// interim process's variable. index.js puts its own handler in place and
// then takes this one away, before any signal can be delivered.
const fs = require('node:fs');
const { readEnv } = require('./environment.js');
const { INTERIM_VARIABLE } = require('./messages.js');
const { PREFIX } = require('./status-name.js');

function handedStatus() {
  try {
    return fs.readdirSync('/proc/self/fd').some((name) => {
      try {
        const target = fs.readlinkSync(`/proc/self/fd/${name}`);
        return target.includes(`/${PREFIX}`) && target.endsWith(' (deleted)');
      } catch {
        return false;
      }
    });
  } catch {
    return false;
  }
}

const hold = () => {};
const taken = readEnv(INTERIM_VARIABLE) !== undefined || handedStatus();
if (taken) process.on('SIGHUP', hold);

// Once the module's own handlers are in place.
function releaseHangup() {
  if (taken) process.off('SIGHUP', hold);
}

module.exports = { releaseHangup };
