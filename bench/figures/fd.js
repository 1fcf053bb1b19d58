'use strict';
// 1. doNotCloseOnExit(fd) per call, ours against the minimal addon, in
// workload.js's loop of calls.
const { childJson } = require('../children.js');
const { paired } = require('../stats.js');

const FIGURES = {
  1: { label: '1. doNotCloseOnExit', unit: 'ns/call', text: 'doNotCloseOnExit(fd) on an open descriptor' },
};

// Repetitions: a quick run keeps the figure with few of them.
const PLAN = {
  quick: { processes: 1, rounds: 3, calls: 200_000, warmup: 20_000 },
  full: { processes: 2, rounds: 5, calls: 1_000_000, warmup: 100_000 },
};

async function run({ nodes, bins, plan: p, addRow, addRatio, progress }) {
  for (const node of nodes) {
    progress(`1. doNotCloseOnExit on ${node.label}`);
    const samples = { ours: [], minimal: [] };
    for (let proc = 0; proc < p.processes; ++proc) {
      const out = childJson(node.bin, 'fd', {
        addons: { ours: bins.ours, minimal: bins.minimal },
        rounds: p.rounds,
        calls: p.calls,
        warmup: p.warmup,
        first: proc % 2,
      });
      for (const name of Object.keys(samples)) samples[name].push(...out.samples[name]);
    }
    addRow(1, node.label, 'ours', null, samples.ours);
    addRow(1, node.label, 'minimal', null, samples.minimal);
    addRatio(1, '1. doNotCloseOnExit, ours / minimal', node.label, null, paired(samples.ours, samples.minimal), 1.05);
  }
}

module.exports = { FIGURES, PLAN, run };
