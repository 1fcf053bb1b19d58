'use strict';
// Copying this into a project: change require('../hot-restart') below to
// require('inplace-exec/hot-restart').
//
// Long connections that live through every reload, on node:http and
// node:net alone:
//
//   node hot-restart-streams.cjs [--port 8080] [--raw-port 8081]
//   curl -N http://127.0.0.1:8080/events   # an event every 20 ms, numbered on across reloads
//   nc 127.0.0.1 8081                      # each line answered as GENERATION:LINE
//   npx inplace-exec-reload <pid>          # neither ends
//
// In a reload's drain each stream is carried on (hot.carry) with what it
// needs to go on: an event stream with the number of its last event, a raw
// stream with nothing (what was read and not consumed goes with it). The
// process that takes it (the interim process, then the new generation)
// writes on from there. The response object of an event stream stays in
// the process that made it, so a carried one is written on as HTTP/1.1
// chunks by hand, its chunked encoding intact. A stop ends them.

// First of all: from here on a SIGHUP reloads instead of ending the process.
const { start } = require('../hot-restart');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const { parseArgs } = require('node:util');

const { values } = parseArgs({
  options: {
    port: { type: 'string', default: process.env.PORT ?? '8080' },
    'raw-port': { type: 'string', default: '8081' },
    host: { type: 'string', default: process.env.HOST ?? '127.0.0.1' },
  },
});

// Every open stream of this process: its socket, and how to stop writing on it.
const streams = new Map();

// A raw stream: each line answered with this process's generation.
function answerLines(socket) {
  let text = '';
  socket.setEncoding('utf8');
  socket.on('data', (chunk) => {
    text += chunk;
    for (let i; (i = text.indexOf('\n')) >= 0; text = text.slice(i + 1)) {
      socket.write(`${hot.generation}:${text.slice(0, i)}\n`);
    }
  });
  socket.on('error', () => {});
  socket.on('close', () => streams.delete(socket));
  streams.set(socket, { kind: 'raw', stop: () => socket.removeAllListeners('data') });
}

// An event stream from event `from` on, written by `write`.
function sendEvents(socket, write, from) {
  let last = from;
  const timer = setInterval(() => write(`id: ${(last += 1)}\ndata: ${hot.generation}\n\n`), 20);
  socket.on('close', () => {
    clearInterval(timer);
    streams.delete(socket);
  });
  streams.set(socket, { kind: 'events', last: () => last, stop: () => clearInterval(timer) });
}
const chunk = (socket) => (text) => socket.write(`${Buffer.byteLength(text).toString(16)}\r\n${text}\r\n`);

const app = http.createServer((req, res) => {
  if (req.url !== '/events') return res.end('event stream at /events\n');
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
  sendEvents(res.socket, (text) => res.write(text), 0);
});
const raw = net.createServer(answerLines);

// `hot-restart: EVENT key=value ...`, written at once: an exec drops what is queued.
const line = (event, fields) =>
  `hot-restart: ${event} ${Object.entries(fields)
    .map(([k, v]) => `${k}=${/[\s"]/.test(String(v)) ? JSON.stringify(String(v)) : v}`)
    .join(' ')}\n`;

const hot = start({
  listeners: {
    app: { server: app, host: values.host, port: Number(values.port) },
    raw: { server: raw, host: values.host, port: Number(values['raw-port']) },
  },
  log: (event, fields) => fs.writeSync(1, line(event, fields)),
  onDrain: ({ reason }) => {
    for (const [socket, stream] of streams) {
      if (reason !== 'reload') {
        if (stream.kind === 'events') socket.end('0\r\n\r\n');
        else socket.end();
        continue;
      }
      stream.stop();
      try {
        hot.carry(socket, { kind: stream.kind, last: stream.last?.() ?? 0 });
      } catch {
        // Where it cannot be carried (an interim process on Bun): ended, as by a stop.
        socket.end(stream.kind === 'events' ? '0\r\n\r\n' : undefined);
      }
    }
    if (reason === 'reload') streams.clear();
  },
  onCarried: (socket, state) => {
    if (state.kind === 'raw') return answerLines(socket);
    socket.on('error', () => {});
    sendEvents(socket, chunk(socket), state.last);
  },
});
