'use strict';
// The statistics of every figure: the median, min and max over the
// repetitions, the median of ratios paired repetition by repetition, and
// the order of the variants rotated each repetition.

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 === 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function summary(values) {
  return { median: median(values), min: Math.min(...values), max: Math.max(...values), n: values.length };
}

function paired(a, b) {
  const n = Math.min(a.length, b.length);
  const ratios = [];
  for (let i = 0; i < n; ++i) ratios.push(a[i] / b[i]);
  return summary(ratios);
}

// Rotates the order of the variants each repetition: A B C, B C A, C A B, ...
function rotated(list, rep) {
  const shift = rep % list.length;
  return [...list.slice(shift), ...list.slice(0, shift)];
}

module.exports = { median, summary, paired, rotated };
