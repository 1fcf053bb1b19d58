'use strict';
// A generation's states, the steps allowed from each, what the status
// record says in each (the reload command reads only those: 'starting',
// 'ready', 'reloading', 'handover', 'stopping'), and which of them the
// reload command's --timeout may cancel.
//
//   starting --> ready --> checking --> settling --> draining --> handover --exec-->
//                  ^  \______________________________/  |  |          |
//                  |         (preflight: false)         |  |          |
//                  +--------------- refused ------------+--+-- exec failed
//   any but handover --> stopping
//
// checking: the new code's start-up runs in the interim process, up to
// start(); settling: it serves there for settleMs; draining: this
// generation finishes its open connections while new ones go to the
// interim process (or are parked, without one).
const { hotRestartError } = require('./errors.js');

const LIFECYCLE = {
  starting: { record: 'starting', to: ['ready', 'stopping'] },
  ready: { record: 'ready', to: ['checking', 'draining', 'stopping'] },
  checking: { record: 'reloading', to: ['settling', 'ready', 'stopping'], cancellable: true },
  settling: { record: 'reloading', to: ['draining', 'ready', 'stopping'], cancellable: true },
  draining: { record: 'reloading', to: ['handover', 'ready', 'stopping'] },
  handover: { record: 'handover', to: ['ready'] },
  stopping: { record: 'stopping', to: [] },
};

// The record's states, each once.
const RECORD_STATES = [...new Set(Object.values(LIFECYCLE).map(({ record }) => record))];
// The steps (the record's `step`) during which an attempt may be cancelled.
const CANCELLABLE = Object.keys(LIFECYCLE).filter((state) => LIFECYCLE[state].cancellable);

// Checks the step from `from` to `to`.
function step(from, to) {
  if (!LIFECYCLE[from]?.to.includes(to)) throw hotRestartError('ERR_HOT_RESTART_STATE', [from, to]);
}

// What the status record says in `state`.
const recordState = (state) => LIFECYCLE[state].record;

module.exports = { RECORD_STATES, CANCELLABLE, step, recordState };
