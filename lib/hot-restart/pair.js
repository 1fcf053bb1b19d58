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

const closeFd = (fd) => {
  try {
    fs.closeSync(fd);
  } catch {}
};

// One end. Once closed it sends and receives nothing: its number may be
// another file's by then.
class PairEnd {
  constructor(fd) {
    /** @type {number | null} */
    this.fd = fd;
  }

  // Whether `fds` went, as one message.
  send(fds) {
    if (this.fd === null) return false;
    try {
      sendDescriptors(this.fd, fds);
      return true;
    } catch {
      return false;
    }
  }

  // The next message's `count` descriptors, or null: none came, or not as
  // many as said (those that did are closed).
  receive(count) {
    if (this.fd === null) return null;
    let fds;
    try {
      fds = receiveDescriptors(this.fd);
    } catch {
      return null;
    }
    if (fds.length === count) return fds;
    for (const fd of fds) closeFd(fd);
    return null;
  }

  close() {
    if (this.fd !== null) closeFd(this.fd);
    this.fd = null;
  }
}

// [this end, the other's descriptor], both close-on-exec, or null.
function openPair() {
  if (!capabilities.handlesOverIpc) return null;
  try {
    const [mine, theirs] = socketPair();
    return [new PairEnd(mine), theirs];
  } catch {
    return null;
  }
}

module.exports = { MAX_IN_ONE, PairEnd, closeFd, openPair };
