'use strict';
// What each test runner (node --test's TAP, bun test, deno test) says in
// its summary, read into one cell's counts, the cases it left out and the
// cases it names as failed.

const number = (output, pattern) => {
  const match = pattern.exec(output);
  return match ? Number(match[1]) : undefined;
};

// node --test's TAP escapes a backslash, "#" and line breaks in a name.
const unescapeTap = (text) => text.replace(/\\(.)/g, (_, c) => ({ n: '\n', r: '\r', t: '\t' })[c] ?? c);

// How each runner's summary reads, which cases it names as failed, and
// (where it says) each skipped case with its reason, as "name: reason".
const RUNNERS = {
  // node --test --test-reporter=tap
  tap: {
    counts: (output) => ({
      passed: number(output, /^# pass (\d+)$/m),
      failed: number(output, /^# fail (\d+)$/m),
      skipped: (number(output, /^# skipped (\d+)$/m) ?? 0) + (number(output, /^# todo (\d+)$/m) ?? 0),
    }),
    failing: (output) =>
      output
        .split('\n')
        .filter((l) => /^\s*not ok /.test(l) && !/# (TODO|SKIP)/.test(l))
        .map((l) => l.trim()),
    skips: (output) =>
      [...output.matchAll(/^\s*(?:not )?ok \d+ - (.*?) # (?:SKIP|TODO)(?: (.*))?$/gm)].map(
        (m) => `${unescapeTap(m[1])}: ${m[2] ? unescapeTap(m[2]) : '(no reason given)'}`,
      ),
  },
  bun: {
    counts: (output) => ({
      passed: number(output, /^ *(\d+) pass$/m),
      failed: number(output, /^ *(\d+) fail$/m),
      skipped: number(output, /^ *(\d+) skip$/m) ?? 0,
    }),
    failing: (output) =>
      output
        .split('\n')
        .filter((l) => l.startsWith('(fail) '))
        .map((l) => l.slice(7)),
  },
  deno: {
    counts: (output) => {
      const summary = /^(?:ok|FAILED) \| (\d+) passed(?: \([^)]*\))? \| (\d+) failed(?: \| (\d+) ignored)?/m.exec(
        output,
      );
      return summary
        ? { passed: Number(summary[1]), failed: Number(summary[2]), skipped: Number(summary[3] ?? 0) }
        : {};
    },
    failing: (output) => [...output.matchAll(/^(.+) \.\.\. FAILED/gm)].map((m) => m[1]),
  },
};

// The cases a runtime cannot run, each as "name: reason": testExcept in
// test/js/helpers.js writes "left out on <runtime>: name: reason" for each
// on standard error (which node --test's TAP carries as a "# " line).
const namedLeftOut = (output, runtime) => [
  ...new Set([...output.matchAll(new RegExp(`^\\s*(?:# )?left out on ${runtime}: (.*)$`, 'gm'))].map((m) => m[1])),
];

// A test run's outcome: the runner's counts, the cases left out (each with
// its reason where the runner says it), and whether it passed: no failure,
// something passed, no case named left out that ran, and, under CI=true,
// no skip but those named left out and those the cell expects (patterns of
// "name: reason", where the runner gives reasons). A skip for a missing
// tool or file (unlessTool, unlessFile) never happens there, so any other is
// one that no rule explains: a forgotten `{ skip }`.
function readRun(runner, result, runtime, expected = []) {
  const { passed, failed, skipped = 0 } = RUNNERS[runner].counts(result.output);
  const named = namedLeftOut(result.output, runtime);
  const skips = RUNNERS[runner].skips?.(result.output);
  // Where the runner gives no reasons, only the count can be held to the names.
  const unnamed = skips
    ? skips.filter((s) => !named.includes(s) && !expected.some((pattern) => pattern.test(s)))
    : Array(Math.max(skipped - named.length, 0)).fill('a case skipped, not named left out');
  const ran = skips
    ? named.filter((n) => !skips.includes(n))
    : skipped < named.length
      ? [`${named.length - skipped} of the cases named left out`]
      : [];
  const strict = process.env.CI === 'true';
  const why = !result.ok
    ? result.why
    : ran.length > 0
      ? `named left out and yet not skipped: ${ran.join('; ')}`
      : strict && unnamed.length > 0
        ? `under CI=true nothing skips but a case named left out; skipped: ${unnamed.join('; ')}`
        : null;
  const ok = result.ok && failed === 0 && passed > 0 && why === null;
  const leftOut = skips ?? [...named, ...unnamed];
  return { ok, why, passed, failed, skipped, leftOut, failing: ok ? [] : RUNNERS[runner].failing(result.output) };
}

module.exports = { RUNNERS, readRun };
