'use strict';
// 5. The peak memory of a failing execvp with 50,000 strings, less the
// same run with none; ours against the minimal addon.
const { childJson } = require('../children.js');
const { paired, rotated } = require('../stats.js');

const MEMORY_SIZE = 50000;

const FIGURES = {
  5: {
    label: '5. peak memory',
    unit: 'kB',
    text: 'VmHWM of the failing execvp with 50,000 strings minus the same run with []',
  },
};

// Repetitions: a quick run keeps the figure with few of them.
const PLAN = { quick: { reps: 4 }, full: { reps: 12 } };

async function run({ nodes, bins, plan: p, addRow, addRatio, progress }) {
  progress(`5. peak memory of the ${MEMORY_SIZE}-string conversion, ${p.reps} repetitions`);
  const variants = [];
  for (const node of nodes) {
    for (const name of ['ours', 'minimal']) variants.push({ key: `${name}@${node.id}`, node, name, addon: bins[name] });
  }
  const samples = Object.fromEntries(variants.map((v) => [v.key, []]));
  let reset = true;
  for (let rep = 0; rep < p.reps; ++rep) {
    for (const variant of rotated(variants, rep)) {
      const peak = {};
      for (const size of rep % 2 === 0 ? [MEMORY_SIZE, 0] : [0, MEMORY_SIZE]) {
        const out = childJson(variant.node.bin, 'memory', { addon: variant.addon, size, built: MEMORY_SIZE });
        reset &&= out.reset;
        peak[size] = out.value;
      }
      samples[variant.key].push(peak[MEMORY_SIZE] - peak[0]);
    }
  }
  if (!reset) progress('the kernel refused to reset the peak (clear_refs): whole-process peaks were compared');
  for (const variant of variants) addRow(5, variant.node.label, variant.name, MEMORY_SIZE, samples[variant.key]);
  for (const node of nodes) {
    addRatio(
      5,
      '5. peak memory, ours / minimal',
      node.label,
      MEMORY_SIZE,
      paired(samples[`ours@${node.id}`], samples[`minimal@${node.id}`]),
      1.2,
    );
  }
}

module.exports = { FIGURES, PLAN, run };
