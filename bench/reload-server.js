'use strict';
// The server the hot-restart figures reload: an HTTP server answering "ok"
// on inplace-exec/hot-restart ($BENCH_HOT_RESTART names it), whose events
// are lines of JSON on stdout with the monotonic clock (ns) of the event,
// of this script's first line and of the module's load, when its signal
// handlers are in place: the exec's window ends there. For figure 15,
// $BENCH_SETTLE_MS sets settleMs, and $BENCH_HUP_FIRST=1 takes SIGHUP at
// this script's first line, before anything is required: the runtime's own
// floor of the window.
if (process.env.BENCH_HUP_FIRST === '1') process.on('SIGHUP', () => {});
const loaded = process.hrtime.bigint();
const { start } = require(process.env.BENCH_HOT_RESTART);
const handled = process.hrtime.bigint();
const fs = require('node:fs');
const http = require('node:http');

const server = http.createServer((req, res) => {
  req.resume();
  res.end('ok');
});
start({
  listeners: { http: { server, host: '127.0.0.1', port: 0 } },
  preflight: process.env.BENCH_PREFLIGHT !== '0',
  ...(process.env.BENCH_SETTLE_MS && { settleMs: Number(process.env.BENCH_SETTLE_MS) }),
  log: (event, fields) =>
    fs.writeSync(
      1,
      `${JSON.stringify({ event, ...fields, t: `${process.hrtime.bigint()}`, loaded: `${loaded}`, handled: `${handled}` })}\n`,
    ),
});
