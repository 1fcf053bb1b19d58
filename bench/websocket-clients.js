'use strict';
// The clients of figure 17, in a process of their own (pinned to a core of
// their own, with descriptors enough): $BENCH_CLIENTS WebSockets on ws (the
// recipe's pinned version, from $NODE_PATH) to ws://127.0.0.1:$BENCH_PORT/,
// each sending its next number every $BENCH_EVERY_MS ms and checking the
// echoes. Says `open` once all are open; on a line `stop` from its standard
// input it stops sending, waits for the last echoes, and prints what it
// found as one line of JSON: closed, lost, duplicated and out of order,
// each connection's longest silence (ms between two echoes, or from its
// last echo to the end), and the trace of the first connection, times on
// the monotonic clock the bench shares (ns).
const readline = require('node:readline');
const { WebSocket } = require('ws');

const env = process.env;
const count = Number(env.BENCH_CLIENTS);
const everyMs = Number(env.BENCH_EVERY_MS);
const url = `ws://127.0.0.1:${env.BENCH_PORT}/`;
const SETTLE_MS = 1500;
const now = () => process.hrtime.bigint();
const ms = (ns) => Number(ns) / 1e6;

function client(index) {
  const state = {
    ws: new WebSocket(url, { perMessageDeflate: false }),
    sent: 0,
    sentAt: [],
    seen: new Set(),
    highest: 0,
    duplicated: 0,
    outOfOrder: 0,
    lastEcho: null,
    silence: 0,
    closed: null,
    errors: 0,
    trace: index === 0 ? [] : null,
    timer: null,
  };
  state.ws.on('message', (data) => {
    const at = now();
    const n = Number(data.toString());
    if (state.seen.has(n)) state.duplicated += 1;
    else if (n < state.highest) state.outOfOrder += 1;
    state.seen.add(n);
    state.highest = Math.max(state.highest, n);
    if (state.lastEcho !== null) state.silence = Math.max(state.silence, ms(at - state.lastEcho));
    state.lastEcho = at;
    state.trace?.push([String(state.sentAt[n - 1]), String(at), n]);
  });
  state.ws.on('error', () => (state.errors += 1));
  state.ws.on('close', (code) => (state.closed ??= { code, at: String(now()) }));
  state.opened = new Promise((resolve, reject) => {
    state.ws.once('open', resolve);
    state.ws.once('error', reject);
  });
  return state;
}

function send(state) {
  if (state.ws.readyState !== WebSocket.OPEN) return;
  state.sent += 1;
  state.sentAt.push(now());
  state.ws.send(String(state.sent));
}

async function main() {
  const clients = [];
  // 50 at a time: the listen backlog holds them.
  for (let i = 0; i < count; i += 50) {
    const batch = Array.from({ length: Math.min(50, count - i) }, (_, j) => client(i + j));
    await Promise.all(batch.map((c) => c.opened));
    clients.push(...batch);
  }
  // Each on a phase of its own, so that the messages are spread over the period.
  clients.forEach((c, i) => {
    setTimeout(
      () => {
        send(c);
        c.timer = setInterval(() => send(c), everyMs);
      },
      (everyMs * i) / count,
    );
  });
  process.stdout.write('open\n');
  await new Promise((resolve) =>
    readline.createInterface({ input: process.stdin }).on('line', (line) => line === 'stop' && resolve()),
  );
  for (const c of clients) clearInterval(c.timer);
  await new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
  const end = now();
  const closedDuring = clients.filter((c) => c.closed !== null);
  const result = {
    clients: clients.length,
    sent: clients.reduce((n, c) => n + c.sent, 0),
    echoed: clients.reduce((n, c) => n + c.seen.size, 0),
    closed: closedDuring.length,
    closeCodes: [...new Set(closedDuring.map((c) => c.closed.code))],
    errors: clients.reduce((n, c) => n + c.errors, 0),
    lost: clients.reduce((n, c) => n + (c.sent - c.seen.size), 0),
    duplicated: clients.reduce((n, c) => n + c.duplicated, 0),
    outOfOrder: clients.reduce((n, c) => n + c.outOfOrder, 0),
    // A connection that went quiet for good: its silence runs to the end, less the settle time.
    silences: clients.map((c) => (c.lastEcho === null ? null : Math.max(c.silence, ms(end - c.lastEcho) - SETTLE_MS))),
    trace: clients[0].trace,
  };
  for (const c of clients) c.ws.terminate();
  process.stdout.write(`${JSON.stringify(result)}\n`);
}

main().catch((error) => {
  process.stderr.write(`bench: websocket clients: ${error.stack}\n`);
  process.exit(1);
});
