'use strict';
// 6. A CLI launcher that execs a short program against one that spawns it
// and waits: the time from the launcher's start to the program's main, and
// the memory each holds meanwhile.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { childEnv } = require('../children.js');
const { paired, rotated } = require('../stats.js');

const FIGURES = {
  6: {
    label: '6. launcher',
    unit: 'µs',
    text:
      'a Node.js CLI launcher that execs a short program (exec) against one ' +
      "that spawns it with inherited stdio and waits (spawn): µs from the launcher's start to the program's main; kB " +
      "the launcher still holds (VmRSS) while the program runs, 0 when the program took its place; the program's own VmRSS",
  },
};

// Repetitions: a quick run keeps the figure with few of them.
const PLAN = { quick: { reps: 4, settleMs: 100 }, full: { reps: 40, settleMs: 100 } };

function vmRss(pid) {
  const match = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m);
  if (match === null) throw new Error(`bench: no VmRSS for pid ${pid}`);
  return Number(match[1]);
}

// One launch. The clock is read right before the launcher is spawned; the
// program prints its stamp and pid first thing, then waits for its standard
// input to close, which the harness does once it has read the memory of
// both processes (the launcher given settleMs to finish its spawn() call).
function launch(node, how, bins, settleMs) {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    const launcher = spawn(node.bin, [path.join(bins.project, 'launcher.js'), how, bins.launchStamp], {
      env: childEnv,
    });
    let out = '';
    let err = '';
    let sample = null;
    const measure = (pid) => {
      try {
        sample.program = vmRss(pid);
        sample.launcher = pid === launcher.pid ? 0 : vmRss(launcher.pid);
      } catch (error) {
        sample.error = error;
      }
      launcher.stdin.end();
    };
    launcher.stdout.setEncoding('utf8').on('data', (chunk) => {
      out += chunk;
      if (sample !== null || !out.includes('\n')) return;
      const [stamp, pid] = out.split('\n')[0].split(' ');
      sample = { us: Number(BigInt(stamp) - start) / 1000, pid: Number(pid) };
      setTimeout(measure, settleMs, sample.pid);
    });
    launcher.stderr.setEncoding('utf8').on('data', (chunk) => {
      err += chunk;
    });
    launcher.on('error', reject);
    launcher.on('close', (status, signal) => {
      const inPlace = sample?.pid === launcher.pid;
      const failure =
        status !== 0 || sample?.program === undefined
          ? `status ${status}, signal ${signal}: ${err}`
          : inPlace !== (how === 'exec')
            ? `the program ran as pid ${sample.pid}, the launcher was ${launcher.pid}`
            : null;
      if (failure === null) resolve(sample);
      else reject(sample?.error ?? new Error(`bench: ${how} launcher on ${node.label} failed (${failure})`));
    });
  });
}

const LAUNCHER_MEASURES = {
  us: { label: '6. launcher, start to main', unit: 'µs' },
  launcher: { label: '6. launcher, memory held', unit: 'kB' },
  program: { label: '6. launcher, program RSS', unit: 'kB' },
};

async function run({ nodes, bins, plan: p, addRow, addRatio, progress }) {
  const variants = [];
  for (const node of nodes) {
    for (const how of ['exec', 'spawn']) variants.push({ key: `${how}@${node.id}`, node, how });
  }
  progress(`6. launcher, exec against spawn, ${p.reps} repetitions of ${variants.length} launches`);
  const samples = Object.fromEntries(variants.map((v) => [v.key, []]));
  for (let rep = 0; rep < p.reps; ++rep) {
    for (const variant of rotated(variants, rep)) {
      samples[variant.key].push(await launch(variant.node, variant.how, bins, p.settleMs));
    }
  }
  const series = (key, field) => samples[key].map((sample) => sample[field]);
  const held = (key) => samples[key].map((sample) => sample.launcher + sample.program);
  for (const [field, measure] of Object.entries(LAUNCHER_MEASURES)) {
    for (const variant of variants)
      addRow(6, variant.node.label, variant.how, null, series(variant.key, field), measure);
  }
  for (const node of nodes) {
    const [exec, spawned] = [`exec@${node.id}`, `spawn@${node.id}`];
    addRatio(
      6,
      '6. launcher, exec / spawn, start to main',
      node.label,
      null,
      paired(series(exec, 'us'), series(spawned, 'us')),
      null,
    );
    addRatio(
      6,
      '6. launcher, exec / spawn, memory (launcher + program)',
      node.label,
      null,
      paired(held(exec), held(spawned)),
      null,
    );
  }
}

module.exports = { FIGURES, PLAN, run };
