'use strict';
// The interim process's IPC channel, across the old generation's exec
// (Node.js): its descriptor is kept open and named in NODE_CHANNEL_FD, so
// that the new generation's runtime sets it up as its own channel, as a
// forked child's is. Over it the new generation tells the interim process
// to step down and takes its keep-alive connections back (courier.js),
// none closed; once the interim process is gone the channel is put out of
// sight again (process.send and the rest), so that the application never
// sees one it did not have. Where this process has a channel already (a
// parent that forked it, or the last interim process's, still stepping
// down), or the runtime hands no sockets over one, the signal tells the
// interim process to step down, and it closes its connections as before.
const { closeOnExecAll } = require('./close-on-exec.js');
const { capabilities } = require('./runtime.js');

// The old generation's side, right before the exec: the descriptor to keep
// open and the variables that name it, or null.
function channelAcross(child) {
  const fd = /** @type {any} */ (child.channel)?.fd;
  if (!capabilities.handlesOverIpc || process.channel !== undefined || !Number.isInteger(fd) || fd < 0) return null;
  return { fd, env: { NODE_CHANNEL_FD: String(fd), NODE_CHANNEL_SERIALIZATION_MODE: 'json' } };
}

// The new generation's side: this process's channel, if it is the one the
// hand-over names (closed at any exec of its own from now on), or null.
function channelTaken(handedFd) {
  if (!Number.isInteger(handedFd) || process.channel === undefined) return null;
  closeOnExecAll([handedFd]);
  return process;
}

// Out of sight once the interim process is gone: as before the exec.
function dropChannel() {
  if (process.connected) process.disconnect();
  for (const name of ['send', 'disconnect', 'channel', 'connected', '_channel'])
    delete (/** @type {any} */ (process)[name]);
}

module.exports = { channelAcross, channelTaken, dropChannel };
