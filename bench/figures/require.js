'use strict';
// 4. require() of the package in a fresh process, against its binary
// behind a one-line wrapper and against the minimal addon.
const { childJson } = require('../children.js');
const { paired, rotated } = require('../stats.js');

// The packages, not the bare binaries: require('inplace-exec') from a
// CommonJS module of the project pays for resolving the package (its
// package.json, its index.js) as well as for loading the binary. All three
// sit side by side in one node_modules, since require() stats every
// component of the path: one-line / minimal compares the binaries alone,
// ours / one-line the package around the same binary.
const REQUIRED = { ours: 'inplace-exec', 'one-line': 'oneline', minimal: 'minimal' };

// Bun's musl build loads the musl binary; minimal is built for glibc only.
const REQUIRED_MUSL = { ours: 'inplace-exec', 'one-line': 'oneline-musl' };

const FIGURES = {
  4: {
    label: '4. require()',
    unit: 'µs',
    text:
      'require() of the package from a CommonJS module in a fresh process; ' +
      'ours: the package as installed; one-line: its binary behind `module.exports = require(...)`; minimal: bench/minimal behind the same',
  },
};

// Repetitions: a quick run keeps the figure with few of them.
const PLAN = { quick: { reps: 8 }, full: { reps: 400 } };

async function run({ nodes: glibcNodes, bins, plan: p, addRow, addRatio, progress }) {
  progress(`4. require() in a fresh process, ${p.reps} repetitions`);
  const variants = [];
  const nodes = bins.musl ? [...glibcNodes, bins.musl.runtime] : glibcNodes;
  for (const node of nodes) {
    const required = node.id === 'bun-musl' ? REQUIRED_MUSL : REQUIRED;
    for (const [name, request] of Object.entries(required))
      variants.push({ key: `${name}@${node.id}`, node, name, request });
  }
  const samples = Object.fromEntries(variants.map((v) => [v.key, []]));
  for (let rep = 0; rep < p.reps; ++rep) {
    for (const variant of rotated(variants, rep)) {
      const out = childJson(variant.node.bin, 'require', { folder: bins.project, request: variant.request });
      samples[variant.key].push(out.value);
    }
  }
  for (const variant of variants) addRow(4, variant.node.label, variant.name, null, samples[variant.key]);
  const pairs = [
    ['ours', 'one-line', 1.1],
    ['one-line', 'minimal', 1.2],
    ['ours', 'minimal', null],
  ];
  for (const node of nodes) {
    // Bun's own first use of node:fs costs about 2 ms: no target holds there.
    for (const [a, b, limit] of node.id === 'bun-musl' ? [['ours', 'one-line', null]] : pairs) {
      addRatio(
        4,
        `4. require(), ${a} / ${b}`,
        node.label,
        null,
        paired(samples[`${a}@${node.id}`], samples[`${b}@${node.id}`]),
        limit,
      );
    }
  }
}

module.exports = { FIGURES, PLAN, run };
