'use strict';
// Copying this into a project: change require('../hot-restart') below to
// require('inplace-exec/hot-restart'), and put your clean-up in onClose;
// the routes are yours.
//
// Express, reloaded in place by inplace-exec/hot-restart (`npm install
// express`; the same in ESM: hot-restart-express.mjs):
//
//   PORT=3000 node hot-restart-express.cjs
//   npx inplace-exec-reload <pid>    # 0: the new code serves; 1: refused, the old code serves
//
// start() takes the place of app.listen(), on the server that
// http.createServer(app) makes: app.listen() would make one of its own.

// First of all: from here on a SIGHUP reloads instead of ending the process.
const { start } = require('../hot-restart');
const http = require('node:http');
const express = require('express');

const app = express();
// Open event streams: a drain waits for them, so onDrain ends them.
const streams = new Set();

app.get('/', (req, res) => {
  res.json({ framework: 'express', pid: process.pid, generation: hot.generation });
});

app.get('/events', (req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
  res.write(`data: ${JSON.stringify({ pid: process.pid, generation: hot.generation })}\n\n`);
  streams.add(res);
  res.on('close', () => streams.delete(res));
});

const hot = start({
  listeners: {
    app: {
      server: http.createServer(app),
      host: process.env.HOST ?? '127.0.0.1',
      port: Number(process.env.PORT ?? 3000),
    },
  },
  // A reload or a stop begins: each stream ends with a last event, and the
  // client's EventSource connects again, to whichever code serves by then.
  onDrain: ({ reason }) => {
    for (const res of streams) res.end(`event: ${reason}\ndata: {}\n\n`);
  },
  // Once the drain is done, before the exec (a reload) or the exit (a
  // stop): close your database pools, flush what you buffer.
  onClose: ({ reason }) => {
    console.log(`app: closed reason=${reason} pid=${process.pid} generation=${hot.generation}`);
  },
});
