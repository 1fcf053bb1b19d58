'use strict';
// The tables of the docs that give some figures in short, made from the
// records of bench/results.json, so that they cannot go stale unnoticed:
// `npm run lint` checks them (scripts/check-figures.js), and a merge or a
// full run writes them anew. Each sits in its doc between two markers:
//   <!-- from bench/results.json: figure 11 -->
//   ...
//   <!-- end: figure 11 -->
const fs = require('node:fs');
const path = require('node:path');
const { runOfVariant } = require('./figures/sighup-window-steps.js');

const root = path.resolve(__dirname, '..');
const RESULTS = path.join(__dirname, 'results.json');
const DOCS = ['docs/performance.md', 'docs/hot-restart.md'];
const BLOCK = /<!-- from bench\/results\.json: (.+?) -->\n([\s\S]*?)<!-- end: \1 -->/g;

// As the docs write them: ms up to a second, then s; three digits.
const digits = (v) => (v >= 100 ? v.toFixed(0) : v >= 10 ? v.toFixed(1) : v.toFixed(2));
const time = (ms) => (ms >= 1000 ? `${(ms / 1000).toFixed(2)} s` : `${digits(ms)} ms`);
const count = (v) => Math.round(v).toLocaleString('en-US');
const code = (text) => text.replace(/onDrain|Connection: close|compileCache: false/g, (name) => `\`${name}\``);

// The medians of one figure's rows on the run's first Node.js, by variant;
// a variant the record lacks throws, naming it.
function medians(results, figure) {
  const rows = results.rows.filter((row) => row.figure === figure);
  const node = rows[0]?.node;
  const by = new Map(rows.filter((row) => row.node === node).map((row) => [row.variant, row.median]));
  const get = (variant) => {
    if (!by.has(variant)) throw new Error(`figure ${figure} has no row "${variant}" in the record`);
    return by.get(variant);
  };
  return { node, variants: [...by.keys()], get };
}

// Each in its order of first appearance among `variants`, as `pattern` captures it.
const found = (variants, pattern, group = 1) => [
  ...new Set(variants.map((v) => pattern.exec(v)?.[group]).filter(Boolean)),
];

const table = (head, rows) =>
  [
    `| ${head.join(' | ')} |`,
    `|---|${head
      .slice(1)
      .map(() => '--:')
      .join('|')}|`,
    ...rows.map((cells) => `| ${cells.join(' | ')} |`),
  ].join('\n');

const TABLES = {
  // The slowest answer and the p99 of new connections, each case each way.
  'figure 11': (results) => {
    const { variants, get } = medians(results, 11);
    const ways = ['steady', 'parking', 'overlap', 'cold'];
    const cases = found(variants, /^steady, (.+): slowest$/);
    const name = (theCase) => code(theCase.replace(' start-up', ''));
    return table(
      ['start-up, stream', 'steady', 'parking', 'overlap', 'cold restart'],
      cases.map((theCase) => [
        name(theCase),
        ...ways.map((way) => `${time(get(`${way}, ${theCase}: slowest`))} / ${time(get(`${way}, ${theCase}: p99`))}`),
      ]),
    );
  },
  // wrk: failed / p99 / requests per second, each server each way.
  'figure 12': (results) => {
    const { variants, get } = medians(results, 12);
    const servers = found(variants, /^(.+), no reload: p99$/);
    const name = (server) =>
      code(server.replace(/^(express|fastify) /, (_, f) => `${f[0].toUpperCase()}${f.slice(1)} `));
    const cell = (server, way) =>
      `${count(get(`${server}, ${way}: failed`))} / ${time(get(`${server}, ${way}: p99`))} / ` +
      count(get(`${server}, ${way}: throughput`));
    return table(
      ['server', 'no reload', 'parking', 'overlap'],
      servers.map((server) => [name(server), ...['no reload', 'parking', 'overlap'].map((way) => cell(server, way))]),
    );
  },
  // One process per core under wrk, alone and with rolling reloads.
  'figure 14': (results) => {
    const { node, variants, get } = medians(results, 14);
    const rounds = found(variants, /^rolling reloads: rounds of (\d+)$/)[0];
    const row = (variant, label) => [
      label,
      count(get(`${variant}: requests`)),
      count(get(`${variant}: failed`)),
      time(get(`${variant}: p99`)),
    ];
    return table(
      [`Figure 14, ${node}`, 'Requests', 'Failed', 'p99'],
      [
        row('alone', 'alone'),
        row(
          'rolling reloads',
          `rolling reloads, ${count(get(`rolling reloads: rounds of ${rounds}`))} rounds of ${rounds}`,
        ),
      ],
    );
  },
  // The SIGHUP window of each runtime: where a SIGHUP killed, and what the window is made of.
  'figure 15': (results) => {
    const rows = results.rows.filter((row) => row.figure === 15);
    const runtimes = [...new Set(rows.map((row) => row.node))];
    if (runtimes.length === 0) throw new Error('figure 15 has no rows in the record');
    const spread = (row) => `${time(row.median)} (${digits(row.min)} to ${digits(row.max)})`;
    return table(
      [
        'Runtime',
        'window',
        'a SIGHUP killed it',
        'handler in place',
        "at the script's first line",
        "the module's require",
      ],
      runtimes.map((runtime) => {
        const of = rows.filter((row) => row.node === runtime);
        const get = (variant) => {
          const row = of.find((r) => r.variant === variant);
          if (!row) throw new Error(`figure 15 has no row "${variant}" for ${runtime} in the record`);
          return row;
        };
        const killed = of
          .map((row) => ({ run: runOfVariant(row.variant), deaths: row.median }))
          .filter(({ run, deaths }) => run && deaths > 0)
          .map(
            ({ run, deaths }) =>
              `${run.fromMs === run.toMs ? run.fromMs : `${run.fromMs} to ${run.toMs}`} ms: ${count(deaths)} of ${run.trials}`,
          );
        return [
          runtime,
          // In the sweep's 10 ms steps.
          `${count(get('window').median)} ms`,
          killed.join('; ') || 'never',
          spread(get('handler in place')),
          spread(get("handler at the script's first line")),
          spread(get("the module's require")),
        ];
      }),
    );
  },
  // The hot restart's own figures: each row's median, and its range where it has more than one sample.
  'figures 7 to 10': (results) => {
    const rows = results.rows.filter((row) => row.figure >= 7 && row.figure <= 10);
    const node = rows[0]?.node;
    if (!node) throw new Error('figures 7 to 10 have no rows in the record');
    const value = (row) => (row.unit === 'ms' ? time : count)(row.median);
    const range = (row) =>
      row.n > 1 ? `${value({ ...row, median: row.min })} to ${value({ ...row, median: row.max })}` : '';
    return table(
      ['Figure', 'median', 'min to max', 'n'],
      rows
        .filter((row) => row.node === node)
        .map((row) =>
          // Figure 8 counts its reloads in its unit, requests: the name says it.
          [
            `${row.label}, ${row.variant}${row.unit === 'ms' || row.variant === 'reloads' ? '' : ` (${row.unit})`}`,
            value(row),
            range(row),
            String(row.n),
          ],
        ),
    );
  },
  // Keep-alive under wrk: failed / p99 / requests per second, each server each way, and the target's ratio.
  'figure 16': (results) => {
    const { variants, get } = medians(results, 16);
    const servers = found(variants, /^(.+), no reload: p99$/);
    const ways = ['no reload', 'a reload every 5 s', 'a reload every 0.5 s'];
    const name = (server) => server.replace(/^(express|fastify) /, (_, f) => `${f[0].toUpperCase()}${f.slice(1)} `);
    const failed = (server, way) => get(`${server}, ${way}: non-2xx`) + get(`${server}, ${way}: socket errors`);
    const cell = (server, way) =>
      `${count(failed(server, way))} / ${time(get(`${server}, ${way}: p99`))} / ${count(get(`${server}, ${way}: throughput`))}`;
    const ratio = (server) => (get(`${server}, a reload every 5 s: p99`) / get(`${server}, no reload: p99`)).toFixed(2);
    return table(
      ['server', ...ways, 'p99, every 5 s / none'],
      servers.map((server) => [name(server), ...ways.map((way) => cell(server, way)), ratio(server)]),
    );
  },
  // WebSockets over reloads: what was lost, and the longest silences.
  'figure 17': (results) => {
    const { node, variants, get } = medians(results, 17);
    const cases = found(variants, /^(.+): closed$/);
    const silence = (theCase) =>
      results.rows.find(
        (row) =>
          row.figure === 17 && row.node === node && row.variant === `${theCase}: each connection's longest silence`,
      );
    return table(
      [
        'start-up',
        'connections',
        'messages',
        'closed',
        'lost',
        'duplicated',
        'out of order',
        'longest silence: median, max',
      ],
      cases.map((theCase) => [
        theCase.replace(' start-up', ''),
        count(get(`${theCase}: connections`)),
        count(get(`${theCase}: messages sent`)),
        ...['closed', 'lost', 'duplicated', 'out of order'].map((what) => count(get(`${theCase}: ${what}`))),
        `${time(silence(theCase).median)}, ${time(silence(theCase).max)}`,
      ]),
    );
  },
  // A reload's start-up with the compile cache and without: median, min to max.
  'figure 18': (results) => {
    const rows = results.rows.filter((row) => row.figure === 18);
    if (rows.length === 0) throw new Error('figure 18 has no rows in the record');
    return table(
      [`exec to ready, ${rows[0].node}`, 'median', 'min to max', 'n'],
      rows.map((row) => [code(row.variant), time(row.median), `${time(row.min)} to ${time(row.max)}`, String(row.n)]),
    );
  },
  // docs/hot-restart.md's "Measured": figure 11 with a 1 s start-up, and figure 13.
  'figures 11 and 13, 1 s start-up': (results) => {
    const eleven = medians(results, 11);
    const thirteen = medians(results, 13);
    const ways = { parking: '`preflight: false`', overlap: 'the overlap' };
    const cases = { '1 s start-up': 'no long response open', '1 s start-up, stream open': 'an event stream open' };
    const rows = Object.entries(cases).flatMap(([theCase, open]) =>
      Object.entries(ways).map(([way, name]) => [
        `${name}, ${open}`,
        time(eleven.get(`${way}, ${theCase}: slowest`)),
        time(eleven.get(`${way}, ${theCase}: p99`)),
        way === 'parking' ? 'none' : time(thirteen.get(`${way}, ${theCase}: lifetime`)),
      ]),
    );
    return table(['1 s start-up', 'slowest answer', 'p99', 'the interim process lives'], rows);
  },
};

// The blocks of `text`: each one's name, the table it holds, and the one
// its record makes (or why none can be made).
function blocks(text, results) {
  return [...text.matchAll(BLOCK)].map((m) => {
    const make = TABLES[m[1]];
    let made = null;
    let error = make ? null : `no such table "${m[1]}"`;
    if (make) {
      try {
        made = make(results);
      } catch (e) {
        error = e.message;
      }
    }
    return { name: m[1], held: m[2].trim(), made, error, at: m.index, length: m[0].length };
  });
}

// The cells of a Markdown table by row label and column heading.
function cells(markdown) {
  const lines = markdown
    .split('\n')
    .filter((line) => line.startsWith('|'))
    .map((line) =>
      line
        .slice(1, -1)
        .split('|')
        .map((c) => c.trim()),
    );
  const [head, , ...rows] = lines;
  return new Map(rows.flatMap((row) => row.slice(1).map((cell, i) => [`${row[0]}, ${head?.[i + 1]}`, cell])));
}

// One line per figure of `doc` that is not what its record says.
function mismatches(doc, text, results) {
  const lines = [];
  for (const block of blocks(text, results)) {
    if (block.error) {
      lines.push(`${doc}: ${block.name}: ${block.error}`);
      continue;
    }
    if (block.held === block.made) continue;
    const before = lines.length;
    const held = cells(block.held);
    const made = cells(block.made);
    for (const [where, value] of made) {
      if (!held.has(where)) lines.push(`${doc}: ${block.name}, ${where}: missing; the record says ${value}`);
      else if (held.get(where) !== value)
        lines.push(`${doc}: ${block.name}, ${where}: ${held.get(where)}; the record says ${value}`);
    }
    for (const where of held.keys())
      if (!made.has(where)) lines.push(`${doc}: ${block.name}, ${where}: not in the record`);
    if (lines.length === before)
      lines.push(
        `${doc}: ${block.name}: the table is not as the record makes it (node scripts/check-figures.js --write)`,
      );
  }
  return lines;
}

// `text` with every block's table made anew from `results`.
function rewritten(text, results) {
  let out = text;
  for (const block of blocks(text, results).reverse()) {
    if (block.error) throw new Error(`${block.name}: ${block.error}`);
    const whole = `<!-- from bench/results.json: ${block.name} -->\n${block.made}\n<!-- end: ${block.name} -->`;
    out = out.slice(0, block.at) + whole + out.slice(block.at + block.length);
  }
  return out;
}

// Writes the tables of every doc anew from bench/results.json.
function writeTables({ results = RESULTS, docs = DOCS } = {}) {
  const record = JSON.parse(fs.readFileSync(results, 'utf8'));
  for (const doc of docs) {
    const file = path.resolve(root, doc);
    const text = fs.readFileSync(file, 'utf8');
    const out = rewritten(text, record);
    if (out !== text) fs.writeFileSync(file, out);
  }
}

module.exports = { TABLES, DOCS, RESULTS, mismatches, rewritten, writeTables };
