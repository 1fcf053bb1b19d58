'use strict';
// The picture of figure 11: each request's wait (log scale) against when it
// was sent, relative to the reload command, one panel per way of reloading,
// on the same axes, so the two read at a glance. Plain SVG, written here.

const WIDTH = 960;
const PANEL = 250;
const TOP = 66;
const LEFT = 70;
const RIGHT = 20;
const GAP = 56;
const Y_TICKS = [
  [1, '1 ms'],
  [10, '10 ms'],
  [100, '100 ms'],
  [1000, '1 s'],
  [10_000, '10 s'],
];
const TARGET_MS = 300;
const COLOURS = { server: '#1f6fb4', interim: '#2a9d4b', failed: '#d62728', line: '#555', grid: '#ddd' };

const escape = (text) =>
  String(text).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
const fixed = (n) => n.toFixed(1);
const shownMs = (value) =>
  value >= 1000 ? `${(value / 1000).toFixed(2)} s` : `${value.toFixed(value >= 100 ? 0 : 1)} ms`;

// panels: [{ name, samples: [{ at, ms, interim }], endMs, slowest, p99 }],
// `at` and `endMs` ms from the command's start, `ms` null for a failure.
function latencySvg({ title, panels }) {
  const from = -500;
  const to =
    Math.ceil((Math.max(...panels.flatMap((p) => [p.endMs, ...p.samples.map((s) => s.at)])) + 1) / 1000) * 1000;
  const top = Math.max(10_000, ...panels.flatMap((p) => p.samples.map((s) => (s.ms ?? 0) * 1.5)));
  const plotWidth = WIDTH - LEFT - RIGHT;
  const x = (at) => LEFT + ((at - from) / (to - from)) * plotWidth;
  const yIn = (y0) => (value) => y0 + PANEL - (Math.log10(Math.max(value, 0.5) / 0.5) / Math.log10(top / 0.5)) * PANEL;
  const height = TOP + panels.length * (PANEL + GAP) + 30;
  const out = [];
  out.push(
    `<svg xmlns="http://www.w3.org/2000/svg" width="${WIDTH}" height="${height}" viewBox="0 0 ${WIDTH} ${height}" font-family="sans-serif" font-size="12">`,
  );
  out.push(`<rect width="${WIDTH}" height="${height}" fill="#fff"/>`);
  out.push(`<text x="${LEFT}" y="20" font-size="15" font-weight="bold">${escape(title)}</text>`);
  out.push(
    `<text x="${LEFT}" y="38" fill="${COLOURS.line}">each dot one request: when it was sent (s after the reload command), and its wait for the answer (log scale)</text>`,
  );
  const legend = [
    ['server', "the server's own process"],
    ['interim', 'the interim process'],
    ['failed', 'failed'],
  ];
  legend.forEach(([key, text], i) => {
    const at = LEFT + 4 + 190 * i;
    out.push(`<circle cx="${at}" cy="52" r="4" fill="${COLOURS[key]}"/><text x="${at + 8}" y="56">${text}</text>`);
  });
  panels.forEach((panel, i) => {
    const y0 = TOP + 20 + i * (PANEL + GAP);
    const y = yIn(y0);
    out.push(
      `<text x="${LEFT}" y="${y0 - 8}" font-weight="bold">${escape(panel.name)}: slowest ${shownMs(panel.slowest)}, p99 ${shownMs(panel.p99)}</text>`,
    );
    out.push(
      `<rect x="${LEFT}" y="${y0}" width="${plotWidth}" height="${PANEL}" fill="none" stroke="${COLOURS.line}"/>`,
    );
    for (const [value, text] of Y_TICKS.filter(([value]) => value <= top)) {
      out.push(
        `<line x1="${LEFT}" x2="${LEFT + plotWidth}" y1="${fixed(y(value))}" y2="${fixed(y(value))}" stroke="${COLOURS.grid}"/>`,
      );
      out.push(`<text x="${LEFT - 6}" y="${fixed(y(value) + 4)}" text-anchor="end">${text}</text>`);
    }
    for (let s = Math.ceil(from / 1000) * 1000; s <= to; s += 1000) {
      out.push(
        `<line x1="${fixed(x(s))}" x2="${fixed(x(s))}" y1="${y0 + PANEL}" y2="${y0 + PANEL + 4}" stroke="${COLOURS.line}"/>`,
      );
      out.push(
        `<text x="${fixed(x(s))}" y="${y0 + PANEL + 16}" text-anchor="middle">${s === 0 ? 'command' : `${s / 1000} s`}</text>`,
      );
    }
    out.push(
      `<line x1="${LEFT}" x2="${LEFT + plotWidth}" y1="${fixed(y(TARGET_MS))}" y2="${fixed(y(TARGET_MS))}" stroke="${COLOURS.failed}" stroke-dasharray="4 4"/>`,
    );
    out.push(
      `<text x="${LEFT + plotWidth - 4}" y="${fixed(y(TARGET_MS) - 4)}" text-anchor="end" fill="${COLOURS.failed}">target: ${TARGET_MS} ms</text>`,
    );
    // The command is where the time starts; the end of the reload is named above the panel, clear of the dots.
    out.push(
      `<line x1="${fixed(x(0))}" x2="${fixed(x(0))}" y1="${y0}" y2="${y0 + PANEL}" stroke="${COLOURS.line}" stroke-dasharray="2 3"/>`,
    );
    out.push(
      `<line x1="${fixed(x(panel.endMs))}" x2="${fixed(x(panel.endMs))}" y1="${y0 - 4}" y2="${y0 + PANEL}" stroke="${COLOURS.line}" stroke-dasharray="2 3"/>`,
    );
    out.push(
      `<text x="${fixed(x(panel.endMs))}" y="${y0 - 8}" text-anchor="end" fill="${COLOURS.line}">the new code in place, nothing else left: ${shownMs(panel.endMs)} ▸</text>`,
    );
    // One path of small squares per colour, on whole pixels: 17 bytes a request, where a circle each takes 50.
    const dots = { server: [], interim: [], failed: [] };
    for (const sample of panel.samples) {
      const key = sample.ms === null ? 'failed' : sample.interim ? 'interim' : 'server';
      dots[key].push(
        `M${Math.round(x(sample.at) - 1)} ${Math.round(sample.ms === null ? y0 + 2 : y(sample.ms) - 1)}h2v2h-2z`,
      );
    }
    for (const [key, parts] of Object.entries(dots))
      if (parts.length > 0) out.push(`<path fill="${COLOURS[key]}" d="${parts.join('')}"/>`);
  });
  out.push('</svg>');
  return `${out.join('\n')}\n`;
}

module.exports = { latencySvg };
