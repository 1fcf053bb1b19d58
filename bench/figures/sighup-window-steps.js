'use strict';
// Figure 15's trials turned into its figures, apart from the runs that make
// them, so that bench/in-short.js reads the record without loading those:
// the window, the rows that keep every D, and how far a sweep goes.
const STEP_MS = 10;
// However many deaths come late, a sweep stops here.
const LAST_MS = 400;

// The window of a sweep, `steps` being [{ delayMs, trials, deaths }]: the
// smallest D from which no trial died, D counted in steps of STEP_MS.
function windowOf(steps) {
  const died = steps.filter((step) => step.deaths > 0).map((step) => step.delayMs);
  return died.length === 0 ? 0 : Math.max(...died) + STEP_MS;
}

// `steps` in runs of consecutive D with the same trials and deaths, each
// { fromMs, toMs, trials, deaths }: the record keeps every D in a few rows.
function runsOf(steps) {
  const runs = [];
  for (const { delayMs, trials, deaths } of [...steps].sort((a, b) => a.delayMs - b.delayMs)) {
    const last = runs.at(-1);
    if (last && last.trials === trials && last.deaths === deaths && last.toMs + STEP_MS === delayMs)
      last.toMs = delayMs;
    else runs.push({ fromMs: delayMs, toMs: delayMs, trials, deaths });
  }
  return runs;
}

// A run's row, and back: "HUP 0 to 30 ms after the exec, 6 trials each".
const runVariant = ({ fromMs, toMs, trials }) =>
  `HUP ${fromMs === toMs ? fromMs : `${fromMs} to ${toMs}`} ms after the exec, ${trials} trial${trials === 1 ? '' : 's'}${fromMs === toMs ? '' : ' each'}`;
const RUN_VARIANT = /^HUP (\d+)(?: to (\d+))? ms after the exec, (\d+) trials?(?: each)?$/;
function runOfVariant(variant) {
  const m = RUN_VARIANT.exec(variant);
  return m && { fromMs: Number(m[1]), toMs: Number(m[2] ?? m[1]), trials: Number(m[3]) };
}

// The last D a sweep tries, given what it found so far.
const lastDelay = (steps, { marginMs, leastMs }) => Math.min(LAST_MS, Math.max(leastMs, windowOf(steps) + marginMs));

module.exports = { STEP_MS, windowOf, runsOf, runVariant, runOfVariant, lastDelay };
