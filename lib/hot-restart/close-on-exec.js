'use strict';
// A descriptor the generation before kept open across its exec has
// close-on-exec cleared, and nothing in the runtime sets it again: a
// program the server spawns would inherit the listening socket and hold
// the port after the server ends, or the status file. The module's own
// binding sets the flag again, on every runtime, before the descriptor is
// used; it is cleared once more right before the next exec.
const { closeOnExec } = require('./binding.js');

// Sets close-on-exec on each of `fds`: whether it could on all of them.
function closeOnExecAll(fds) {
  let all = true;
  for (const fd of fds) {
    try {
      closeOnExec(fd);
    } catch {
      all = false;
    }
  }
  return all;
}

module.exports = { closeOnExecAll };
