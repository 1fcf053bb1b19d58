'use strict';
// The descriptor pair between a server and its interim process: a Unix
// socket pair of the module's binding, over which the sockets one sends
// the other in one turn go in one message (courier.js). The old generation
// makes it as it spawns the interim process, which gets the other end
// among its descriptors; the old generation's end crosses the exec, so
// that the new generation takes the interim process's connections back the
// same way. Only where the runtime's channel takes sockets at all
// (Node.js): a pair no one can make leaves them to the channel.
const fs = require('node:fs');
const { receiveDescriptors, sendDescriptors, socketPair } = require('./binding.js');
const { capabilities } = require('./runtime.js');

// The kernel's most descriptors in one message.
const MAX_IN_ONE = 253;

// [this end, the other's], both close-on-exec, or null.
function openPair() {
  if (!capabilities.handlesOverIpc) return null;
  try {
    return socketPair();
  } catch {
    return null;
  }
}

// Whether `fds` went, as one message.
function sendOver(pair, fds) {
  try {
    sendDescriptors(pair, fds);
    return true;
  } catch {
    return false;
  }
}

// The next message's `count` descriptors, or null: none came, or not as
// many as said (those that did are closed).
function receiveFrom(pair, count) {
  let fds;
  try {
    fds = receiveDescriptors(pair);
  } catch {
    return null;
  }
  if (fds.length === count) return fds;
  for (const fd of fds) closeFd(fd);
  return null;
}

function closeFd(fd) {
  try {
    fs.closeSync(fd);
  } catch {}
}

module.exports = { MAX_IN_ONE, closeFd, openPair, receiveFrom, sendOver };
