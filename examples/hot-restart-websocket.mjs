// Copying this into a project: change '../hot-restart' below to
// 'inplace-exec/hot-restart'; the messages are yours.
//
// WebSockets that live through every reload, on the ws package (`npm
// install ws`; the same in CommonJS: hot-restart-websocket.cjs):
//
//   node hot-restart-websocket.mjs [--port 8080]   # answers each text message with the same text
//   npx inplace-exec-reload <pid>                 # every open WebSocket goes on with the new code
//
// In a reload's drain each WebSocket's socket is carried on with what ws
// had read and not yet parsed (hot.carry): from the old generation to the
// interim process, which runs the new code already, and from there, as it
// steps down, to the new generation (across the exec where no interim
// process takes it); each makes a WebSocket on it again (onCarried). No
// close frame, no reconnection: the client sees a pause of milliseconds
// (of a start-up, across the exec). Compression (permessage-deflate) is
// off, since its context lives in the process and cannot go with the
// socket. A stop closes them with 1012 ("service restart").

// First of all: imports run in order, and from here on a SIGHUP reloads
// instead of ending the process.
import { start } from '../hot-restart';
import fs from 'node:fs';
import http from 'node:http';
import { parseArgs } from 'node:util';
import { WebSocket, WebSocketServer } from 'ws';

const { values } = parseArgs({
  options: {
    port: { type: 'string', default: process.env.PORT ?? '8080' },
    host: { type: 'string', default: process.env.HOST ?? '127.0.0.1' },
  },
});

const server = http.createServer((req, res) => res.end('WebSockets at /\n'));
const wss = new WebSocketServer({ server, perMessageDeflate: false });
const echo = (ws) => ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
wss.on('connection', echo);

// `hot-restart: EVENT key=value ...`, written at once: an exec drops what is queued.
const line = (event, fields) =>
  `hot-restart: ${event} ${Object.entries(fields)
    .map(([k, v]) => `${k}=${/[\s"]/.test(String(v)) ? JSON.stringify(String(v)) : v}`)
    .join(' ')}\n`;

const hot = start({
  listeners: { app: { server, host: values.host, port: Number(values.port) } },
  log: (event, fields) => fs.writeSync(1, line(event, fields)),
  onDrain: ({ reason }) => {
    for (const ws of wss.clients) {
      if (reason !== 'reload') {
        ws.close(1012, 'service restart');
        continue;
      }
      // What ws has read and not parsed yet (a frame cut in two) goes first.
      const head = Buffer.concat(ws._receiver?._buffers ?? []);
      const socket = ws._socket;
      // From now on the socket is the next process's: this one neither reads nor writes on it.
      const readers = socket.listeners('data');
      socket.removeAllListeners('data');
      try {
        hot.carry(socket, { kind: 'websocket' }, head);
      } catch {
        // Where it cannot be carried (an interim process on Bun): closed as a restart.
        for (const reader of readers) socket.on('data', reader);
        ws.close(1012, 'service restart');
      }
    }
  },
  onCarried: (socket, state) => {
    if (state.kind !== 'websocket') return socket.destroy();
    const ws = new WebSocket(null, undefined, {});
    ws.setSocket(socket, Buffer.alloc(0), { maxPayload: 100 * 1024 * 1024 });
    wss.clients.add(ws);
    ws.on('close', () => wss.clients.delete(ws));
    echo(ws);
  },
});
