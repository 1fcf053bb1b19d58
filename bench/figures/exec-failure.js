'use strict';
// 2. A failing execvp per call, with 1, 1,000 and 50,000 arguments: every
// string converted and ENOENT thrown; ours against the minimal addon.
const { childJson, SIZES } = require('../children.js');
const { paired } = require('../stats.js');

const FIGURES = {
  2: {
    label: '2. execvp failure',
    unit: 'µs/call',
    text: "execvp('/nonexistent/x', argv): everything converted, ENOENT thrown",
  },
};

// Repetitions: a quick run keeps the figure with few of them.
const PLAN = { quick: { processes: 1, rounds: 3, roundMs: 15 }, full: { processes: 2, rounds: 8, roundMs: 50 } };

async function run({ nodes, bins, plan: p, addRow, addRatio, progress }) {
  for (const node of nodes) {
    progress(`2. execvp failure path on ${node.label}`);
    const samples = Object.fromEntries(SIZES.map((size) => [size, { ours: [], minimal: [] }]));
    for (let proc = 0; proc < p.processes; ++proc) {
      const out = childJson(node.bin, 'fail', {
        addons: { ours: bins.ours, minimal: bins.minimal },
        sizes: SIZES,
        rounds: p.rounds,
        roundMs: p.roundMs,
        first: proc % 2,
      });
      for (const size of SIZES) {
        for (const name of ['ours', 'minimal']) samples[size][name].push(...out.sizes[size].samples[name]);
      }
    }
    for (const size of SIZES) {
      addRow(2, node.label, 'ours', size, samples[size].ours);
      addRow(2, node.label, 'minimal', size, samples[size].minimal);
      addRatio(
        2,
        '2. execvp failure, ours / minimal',
        node.label,
        size,
        paired(samples[size].ours, samples[size].minimal),
        size === 1 ? null : 1.1,
      );
    }
  }
}

module.exports = { FIGURES, PLAN, run };
