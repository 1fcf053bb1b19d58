'use strict';
// The picture of figure 17: one carried WebSocket's messages over a
// reload, each one's echo latency (log scale) against when it was sent,
// relative to the reload command, the command's span shaded; one panel per
// start-up, on the same axes. Plain SVG, written here, as figure 11's.

const WIDTH = 960;
const PANEL = 220;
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
const COLOURS = { echo: '#1f6fb4', target: '#d62728', line: '#555', grid: '#ddd', reload: '#f3e6c4' };

const escape = (text) =>
  String(text).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
const fixed = (n) => n.toFixed(1);
const shownMs = (value) =>
  value >= 1000 ? `${(value / 1000).toFixed(2)} s` : `${value.toFixed(value >= 100 ? 0 : 1)} ms`;

// panels: [{ name, messages: [{ at, ms, n }], endMs, silence }], `at` and
// `endMs` ms from the reload command's start, `ms` the echo's latency.
function messagesSvg({ title, panels }) {
  const all = panels.flatMap((p) => p.messages);
  const from = Math.floor(Math.min(0, ...all.map((m) => m.at)) / 500) * 500;
  const to = Math.ceil(Math.max(...panels.map((p) => p.endMs), ...all.map((m) => m.at)) / 500) * 500;
  const top = Math.max(3000, ...all.map((m) => m.ms * 1.5));
  const bottom = 0.1;
  const plotWidth = WIDTH - LEFT - RIGHT;
  const x = (at) => LEFT + ((at - from) / (to - from)) * plotWidth;
  const yIn = (y0) => (value) =>
    y0 + PANEL - (Math.log10(Math.max(value, bottom) / bottom) / Math.log10(top / bottom)) * PANEL;
  const height = TOP + panels.length * (PANEL + GAP) + 30;
  const out = [];
  out.push(
    `<svg xmlns="http://www.w3.org/2000/svg" width="${WIDTH}" height="${height}" viewBox="0 0 ${WIDTH} ${height}" font-family="sans-serif" font-size="12">`,
  );
  out.push(`<rect width="${WIDTH}" height="${height}" fill="#fff"/>`);
  out.push(`<text x="${LEFT}" y="20" font-size="15" font-weight="bold">${escape(title)}</text>`);
  out.push(
    `<text x="${LEFT}" y="38" fill="${COLOURS.line}">each dot one message of one connection: when it was sent (s after the reload command), and how long its echo took (log scale)</text>`,
  );
  out.push(
    `<rect x="${LEFT + 4}" y="46" width="14" height="10" fill="${COLOURS.reload}"/><text x="${LEFT + 24}" y="56">the reload command, until the new code serves in the server's own process</text>`,
  );
  panels.forEach((panel, i) => {
    const y0 = TOP + 20 + i * (PANEL + GAP);
    const y = yIn(y0);
    const last = panel.messages.at(-1);
    out.push(
      `<text x="${LEFT}" y="${y0 - 8}" font-weight="bold">${escape(panel.name)}: messages ${panel.messages[0]?.n ?? '-'} to ${last?.n ?? '-'}, ${panel.messages.length ? last.n - panel.messages[0].n + 1 - panel.messages.length : 0} missing; longest silence ${shownMs(panel.silence)}</text>`,
    );
    out.push(
      `<rect x="${fixed(x(0))}" y="${y0}" width="${fixed(x(panel.endMs) - x(0))}" height="${PANEL}" fill="${COLOURS.reload}"/>`,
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
    for (let s = Math.ceil(from / 500) * 500; s <= to; s += 500) {
      out.push(
        `<line x1="${fixed(x(s))}" x2="${fixed(x(s))}" y1="${y0 + PANEL}" y2="${y0 + PANEL + 4}" stroke="${COLOURS.line}"/>`,
      );
      out.push(
        `<text x="${fixed(x(s))}" y="${y0 + PANEL + 16}" text-anchor="middle">${s === 0 ? 'command' : `${s / 1000} s`}</text>`,
      );
    }
    out.push(
      `<line x1="${LEFT}" x2="${LEFT + plotWidth}" y1="${fixed(y(TARGET_MS))}" y2="${fixed(y(TARGET_MS))}" stroke="${COLOURS.target}" stroke-dasharray="4 4"/>`,
    );
    out.push(
      `<text x="${LEFT + plotWidth - 4}" y="${fixed(y(TARGET_MS) - 4)}" text-anchor="end" fill="${COLOURS.target}">target silence: ${TARGET_MS} ms</text>`,
    );
    const dots = panel.messages.map((m) => `M${Math.round(x(m.at) - 1.5)} ${Math.round(y(m.ms) - 1.5)}h3v3h-3z`);
    if (dots.length > 0) out.push(`<path fill="${COLOURS.echo}" d="${dots.join('')}"/>`);
  });
  out.push('</svg>');
  return `${out.join('\n')}\n`;
}

module.exports = { messagesSvg };
