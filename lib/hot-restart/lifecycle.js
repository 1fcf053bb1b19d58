'use strict';
// A generation's states, the steps allowed from each, and what the status
// record says in each (the reload command reads only those: 'starting',
// 'ready', 'reloading', 'handover', 'stopping').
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

const STATES = {
  starting: { record: 'starting', to: ['ready', 'stopping'] },
  ready: { record: 'ready', to: ['checking', 'draining', 'stopping'] },
  checking: { record: 'reloading', to: ['settling', 'ready', 'stopping'] },
  settling: { record: 'reloading', to: ['draining', 'ready', 'stopping'] },
  draining: { record: 'reloading', to: ['handover', 'ready', 'stopping'] },
  handover: { record: 'handover', to: ['ready'] },
  stopping: { record: 'stopping', to: [] },
};

// Checks the step from `from` to `to`; the record state to publish.
function step(from, to) {
  if (!STATES[from]?.to.includes(to)) {
    throw hotRestartError('ERR_HOT_RESTART_STATE', `a generation cannot go from ${from} to ${to}`);
  }
  return STATES[to].record;
}

// The states during which a reload is under way.
const reloading = (state) => ['checking', 'settling', 'draining', 'handover'].includes(state);

module.exports = { STATES, step, reloading };
