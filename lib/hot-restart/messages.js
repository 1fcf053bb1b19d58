'use strict';
// What the server and its interim process say to each other, in one table
// both sides read: the IPC channel's messages ({ type, ...fields }, one
// handle at most), the environment variable that tells the interim process
// what it is, and the signals: the server's own, and the one with which a
// new generation that has no channel to it tells the interim process to
// step down. The channel crosses the old generation's exec where the
// runtime lets it (interim-channel.js): the new generation is then the
// server end, and takes the interim process's connections back over it.
const MESSAGES = {
  // The interim process's start-up got to start().
  started: { from: 'interim', fields: [] },
  // It listens (or takes only what it is sent): `pid` and when it started (process-start.js).
  serving: { from: 'interim', fields: ['pid', 'started'] },
  // What the new code's healthy() said once it served (`ok`, or why not).
  health: { from: 'interim', fields: ['ok', 'reason'] },
  // The receiver holds its own copy of each connection of `ids`, and the
  // sender's may go; or, `back`, it got none of them, and the sender keeps them.
  got: { from: 'either', fields: ['ids', 'back'] },
  // A connection of listener `listener`, as the handle: accepted paused and
  // unread, or a keep-alive one between two requests (courier.js).
  connection: { from: 'either', fields: ['listener', 'id'], handle: true },
  // A connection the application carried (carry.js), with its state (JSON)
  // and what was read and not consumed (base64), as the handle.
  carried: { from: 'either', fields: ['listener', 'id', 'state', 'head'], handle: true },
  // The next message over the descriptor pair (pair.js), one descriptor for
  // each of `connections`, in order: { id, listener }, and `state` and
  // `head` for one the application carried.
  bundle: { from: 'either', fields: ['connections'] },
  // Finish the connections and exit; `reason` ('reload' or 'stop') goes to
  // the hooks. From a new generation over the channel that crossed the exec,
  // `handBack`: keep-alive connections come back to it, not closed.
  'step-down': { from: 'server', fields: ['reason', 'handBack'] },
};

// JSON of { server, generation, listeners: { name: fd } }: the server's pid,
// the generation it stands in for, and its copies of the listening sockets.
const INTERIM_VARIABLE = 'INPLACE_HOT_RESTART_PREFLIGHT';
const STEP_DOWN_SIGNAL = 'SIGUSR2';
// A reload request (SIGHUP from an operator, SIGURG from the reload
// command: its default is to ignore it), and the command's cancel
// (SIGWINCH, ignored by default too). Sent to a whole service or matched
// by a pattern, they reach the interim process as well, which takes them
// for no request of its own.
const REQUEST_SIGNALS = ['SIGHUP', 'SIGURG'];
const CANCEL_SIGNAL = 'SIGWINCH';

// The message `type` with `fields`, which must be those the table names.
function message(type, fields = {}) {
  const entry = MESSAGES[type];
  if (!entry || entry.fields.some((name) => !(name in fields)))
    throw new Error(`no message ${type} with ${Object.keys(fields)}`);
  return { type, ...fields };
}

// Calls handlers[type](message, handle) for a message that `from` may
// send; anything else (a message of the application's own) is left alone.
function receive(from, received, handle, handlers) {
  const entry = MESSAGES[received?.type];
  if (!entry || (entry.from !== from && entry.from !== 'either') || !handlers[received.type]) return;
  if (entry.handle && !handle) return;
  handlers[received.type](received, handle);
}

module.exports = { message, receive, INTERIM_VARIABLE, STEP_DOWN_SIGNAL, REQUEST_SIGNALS, CANCEL_SIGNAL };
