'use strict';
// 3. The time from right before the exec call to the start of main in the
// new image: ours, the minimal addon, Node.js 24's process.execve and a C
// program, with 1, 1,000 and 50,000 arguments.
const { child, latencyUs, run: command, SIZES } = require('../children.js');
const { paired, rotated } = require('../stats.js');

const FIGURES = {
  3: {
    label: '3. exec latency',
    unit: 'µs',
    text: 'time taken right before the exec call to the start of main in the new image',
  },
};

// Repetitions: a quick run keeps the figure with few of them.
const PLAN = { quick: { reps: 6 }, full: { reps: 100 } };

async function run({ nodes, bins, plan: p, addRow, addRatio, progress }) {
  const newest = nodes.find((node) => node.id === 'node24');
  const variants = [];
  for (const node of nodes) {
    variants.push({ key: `ours@${node.id}`, node, name: 'ours', params: { addon: bins.ours } });
    variants.push({
      key: `minimal@${node.id}`,
      node,
      name: 'minimal',
      params: { addon: bins.minimal, keepStdout: true },
    });
  }
  if (newest !== undefined) {
    variants.push({ key: 'execve@node24', node: newest, name: 'process.execve', params: { via: 'process.execve' } });
  }
  variants.push({ key: 'c', node: null, name: 'C execv', params: null });
  const samples = Object.fromEntries(SIZES.map((size) => [size, Object.fromEntries(variants.map((v) => [v.key, []]))]));
  progress(`3. call-to-new-image latency, ${p.reps} repetitions of ${variants.length * SIZES.length} processes`);
  for (let rep = 0; rep < p.reps; ++rep) {
    for (const size of SIZES) {
      for (const variant of rotated(variants, rep)) {
        const output =
          variant.node === null
            ? command(bins.execStamp, [bins.stamp, String(size)])
            : child(variant.node.bin, 'exec', { ...variant.params, size, stamp: bins.stamp });
        samples[size][variant.key].push(latencyUs(output, size));
      }
    }
  }
  for (const size of SIZES) {
    const s = samples[size];
    for (const variant of variants) {
      addRow(3, variant.node === null ? '— (C)' : variant.node.label, variant.name, size, s[variant.key]);
    }
    for (const node of nodes) {
      addRatio(
        3,
        '3. exec latency, ours / minimal',
        node.label,
        size,
        paired(s[`ours@${node.id}`], s[`minimal@${node.id}`]),
        1.05,
      );
    }
    if (newest !== undefined) {
      addRatio(
        3,
        '3. exec latency, ours / process.execve',
        newest.label,
        size,
        paired(s['ours@node24'], s['execve@node24']),
        size === 1 ? 0.6 : null,
      );
    }
  }
}

module.exports = { FIGURES, PLAN, run };
