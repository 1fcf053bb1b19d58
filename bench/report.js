'use strict';
// What a run found: its rows and ratios, the Markdown table of them, and
// the "Latest full run" section of docs/performance.md that a full run
// replaces.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { summary } = require('./stats.js');

const root = path.resolve(__dirname, '..');

// The rows and ratios of one run, each row labelled from its figure in `figures`.
function results(figures) {
  const rows = [];
  const ratios = [];
  // measure: a figure's own label and unit, or one of its several (figure 6).
  const addRow = (figure, node, variant, size, samples, measure = figures[figure]) => {
    rows.push({ figure, label: measure.label, node, variant, size, unit: measure.unit, ...summary(samples), samples });
  };
  const addRatio = (figure, name, node, size, ratio, limit) => {
    ratios.push({ figure, name, node, size, ...ratio, limit, met: limit === null ? null : ratio.median <= limit });
  };
  return { rows, ratios, addRow, addRatio };
}

function format(value) {
  if (value === 0) return '0';
  if (Math.abs(value) >= 100) return value.toFixed(0);
  if (Math.abs(value) >= 10) return value.toFixed(1);
  return value.toFixed(2);
}

function sizeText(size) {
  return size === null ? '' : size.toLocaleString('en-US');
}

// A path inside the repository relative to it, any other as it is.
function shown(file) {
  const relative = path.relative(root, file);
  return relative.startsWith('..') ? file : relative;
}

function machine() {
  const cpuinfo = fs.readFileSync('/proc/cpuinfo', 'utf8');
  const model = cpuinfo.match(/^model name\s*:\s*(.*)$/m)?.[1] ?? os.cpus()[0]?.model ?? 'unknown';
  return {
    nproc: os.availableParallelism?.() ?? os.cpus().length,
    cpu: model,
    kernel: `${os.type()} ${os.release()}`,
    memoryGiB: Math.round(os.totalmem() / 2 ** 30),
  };
}

function gitState() {
  try {
    const commit = execFileSync('git', ['rev-parse', '--short', 'HEAD'], { cwd: root, encoding: 'utf8' }).trim();
    const dirty =
      execFileSync('git', ['status', '--porcelain', '--', 'src', 'CMakeLists.txt'], {
        cwd: root,
        encoding: 'utf8',
      }).trim() !== '';
    return { commit, sourcesModified: dirty };
  } catch {
    return null;
  }
}

// The machine's load average over one minute, at a run's start and end.
const loadText = (load) => `load average ${load.start[0]} to ${load.end[0]}`;

function report(info, { rows, ratios }, figures) {
  const lines = [];
  lines.push(
    `Machine: ${info.machine.nproc} cores, ${info.machine.cpu}, ${info.machine.kernel}. ` +
      `Node.js: ${info.nodes.map((n) => n.label).join(', ')}. ${info.quick ? 'Quick' : 'Full'} run` +
      (info.addon !== null
        ? `, addon ${info.binaries.ours}`
        : info.git
          ? ` at ${info.git.commit}${info.git.sourcesModified ? ' with modified sources' : ''}`
          : '') +
      `, ${info.generated.slice(0, 10)}${info.load ? `, ${loadText(info.load)}` : ''}.`,
  );
  lines.push('');
  lines.push('| Figure | Unit | Node.js | Variant | argv | Median | Min | Max | n |');
  lines.push('|---|---|---|---|--:|--:|--:|--:|--:|');
  for (const row of rows) {
    lines.push(
      `| ${row.label} | ${row.unit} | ${row.node} | ${row.variant} | ${sizeText(row.size)} | ` +
        `${format(row.median)} | ${format(row.min)} | ${format(row.max)} | ${row.n} |`,
    );
  }
  lines.push('');
  lines.push('| Ratio (median of paired ratios) | Node.js | argv | Median | Min | Max | Target | Met |');
  lines.push('|---|---|--:|--:|--:|--:|--:|---|');
  for (const r of ratios) {
    const met = r.met === null ? 'reported' : r.met ? 'yes' : '**no**';
    lines.push(
      `| ${r.name} | ${r.node} | ${sizeText(r.size)} | ${r.median.toFixed(3)} | ` +
        `${r.min.toFixed(3)} | ${r.max.toFixed(3)} | ${r.limit === null ? '' : `≤ ${r.limit}`} | ${met} |`,
    );
  }
  lines.push('');
  const shown = [...new Set(rows.map((row) => row.figure))];
  for (const id of shown) lines.push(`- ${figures[id].label}: ${figures[id].text}.`);
  lines.push(
    '- ours: the addon; minimal: bench/minimal, the least a Node-API addon can do; process.execve: ' +
      "Node.js 24's own; C execv: a C program calling execv, the floor for a process that is not Node.js.",
  );
  return lines.join('\n');
}

// A full run of everything into bench/results.json is the latest full run:
// its tables replace the last section of docs/performance.md.
const LATEST_HEADING = '## Latest full run';
const LATEST_FILE = path.join(root, 'docs', 'performance.md');

function updateLatest(table) {
  const file = LATEST_FILE;
  const text = fs.readFileSync(file, 'utf8');
  const at = text.indexOf(LATEST_HEADING);
  const head = at === -1 ? `${text.trimEnd()}\n\n` : text.slice(0, at);
  fs.writeFileSync(file, `${head}${LATEST_HEADING}\n\n${table}\n`);
}

module.exports = { results, report, machine, gitState, shown, loadText, updateLatest, LATEST_FILE };
