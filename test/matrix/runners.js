'use strict';
// What each test runner (node --test's TAP, bun test, deno test) says in
// its summary, read into one cell's counts and the cases it names as failed.

const number = (output, pattern) => {
  const match = pattern.exec(output);
  return match ? Number(match[1]) : undefined;
};

// How each runner's summary reads, and which cases it names as failed.
const RUNNERS = {
  // node --test --test-reporter=tap
  tap: {
    counts: (output) => ({
      passed: number(output, /^# pass (\d+)$/m),
      failed: number(output, /^# fail (\d+)$/m),
      skipped: (number(output, /^# skipped (\d+)$/m) ?? 0) + (number(output, /^# todo (\d+)$/m) ?? 0),
    }),
    failing: (output) => output.split('\n').filter((l) => /^\s*not ok /.test(l) && !/# (TODO|SKIP)/.test(l)).map((l) => l.trim()),
  },
  bun: {
    counts: (output) => ({
      passed: number(output, /^ *(\d+) pass$/m),
      failed: number(output, /^ *(\d+) fail$/m),
      skipped: number(output, /^ *(\d+) skip$/m) ?? 0,
    }),
    failing: (output) => output.split('\n').filter((l) => l.startsWith('(fail) ')).map((l) => l.slice(7)),
  },
  deno: {
    counts: (output) => {
      const summary = /^(?:ok|FAILED) \| (\d+) passed(?: \([^)]*\))? \| (\d+) failed(?: \| (\d+) ignored)?/m.exec(output);
      return summary ? { passed: Number(summary[1]), failed: Number(summary[2]), skipped: Number(summary[3] ?? 0) } : {};
    },
    failing: (output) => [...output.matchAll(/^(.+) \.\.\. FAILED/gm)].map((m) => m[1]),
  },
};

// A test run's outcome: the runner's counts, the cases left out (by name
// where leftOutOn names the runtime: test/js/helpers.js writes "left out on
// <runtime>: ..."; else the skipped count), and whether it passed: no
// failure, something passed, and nothing skipped without a reason.
function readRun(runner, result, leftOutOn) {
  const { passed, failed, skipped } = RUNNERS[runner].counts(result.output);
  const named = leftOutOn
    ? [...result.output.matchAll(new RegExp(`^left out on ${leftOutOn}: (.*)$`, 'gm'))].map((m) => m[1])
    : [];
  const unexplained = leftOutOn ? (skipped ?? 0) - named.length : 0;
  const ok = result.ok && failed === 0 && passed > 0 && unexplained === 0;
  const why = !result.ok ? result.why : unexplained !== 0 ? `${skipped} skipped, ${named.length} of them left out with a reason` : null;
  const leftOut = leftOutOn ? named : skipped ?? 0;
  return { ok, why, passed, failed, skipped, leftOut, failing: ok ? [] : RUNNERS[runner].failing(result.output) };
}

module.exports = { RUNNERS, readRun };
