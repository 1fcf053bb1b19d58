// Copying this into a project: change '../hot-restart' below to
// 'inplace-exec/hot-restart', and put your clean-up in Fastify's onClose
// hooks; the routes and plugins are yours.
//
// Fastify, reloaded in place by inplace-exec/hot-restart (`npm install
// fastify`; the same in CommonJS: hot-restart-fastify.cjs):
//
//   PORT=3000 node hot-restart-fastify.mjs
//   npx inplace-exec-reload <pid>    # 0: the new code serves; 1: refused, the old code serves
//
// start() takes the place of app.listen(): once `await app.ready()` has
// loaded every plugin, it listens on app.server. Its onClose runs
// app.close(), and with it Fastify's preClose and onClose hooks, before
// each exec and before the exit.

// First of all, as imports run in order: from here on a SIGHUP reloads
// instead of ending the process.
import { start } from '../hot-restart';
import http from 'node:http';
import { PassThrough } from 'node:stream';
import Fastify from 'fastify';

// A server of our own making: app.close() then closes only a server that
// Fastify listened on itself. Made by Fastify, it would be closed by
// app.close() although start() listens on it, and the reload would hand
// over a closed socket.
const app = Fastify({ serverFactory: (handler) => http.createServer(handler) });
// Open event streams: a drain waits for them, so onDrain ends them.
const streams = new Set();
let hot;

app.get('/', async () => ({ framework: 'fastify', pid: process.pid, generation: hot.generation }));

app.get('/events', (request, reply) => {
  const stream = new PassThrough();
  streams.add(stream);
  stream.on('close', () => streams.delete(stream));
  reply.header('Cache-Control', 'no-cache').type('text/event-stream').send(stream);
  stream.write(`data: ${JSON.stringify({ pid: process.pid, generation: hot.generation })}\n\n`);
});

// Your clean-up: close database pools, flush what you buffer.
app.addHook('onClose', async () => {
  console.log(`app: closed pid=${process.pid} generation=${hot.generation}`);
});

await app.ready();
hot = start({
  listeners: {
    app: { server: app.server, host: process.env.HOST ?? '127.0.0.1', port: Number(process.env.PORT ?? 3000) },
  },
  // A reload or a stop begins: each stream ends with a last event, and the
  // client's EventSource connects again, to whichever code serves by then.
  onDrain: ({ reason }) => {
    for (const stream of streams) stream.end(`event: ${reason}\ndata: {}\n\n`);
  },
  onClose: () => app.close(),
});
