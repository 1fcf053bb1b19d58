// Copying this into a project: change '../hot-restart' below to
// 'inplace-exec/hot-restart', and put your clean-up in onClose; the
// middleware is yours.
//
// Koa, reloaded in place by inplace-exec/hot-restart (`npm install koa`;
// the same in CommonJS: hot-restart-koa.cjs):
//
//   PORT=3000 node hot-restart-koa.mjs
//   npx inplace-exec-reload <pid>    # 0: the new code serves; 1: refused, the old code serves
//
// start() takes the place of app.listen(), on the server that
// http.createServer(app.callback()) makes: app.listen() would make one of
// its own.

// First of all, as imports run in order: from here on a SIGHUP reloads
// instead of ending the process.
import { start } from '../hot-restart';
import http from 'node:http';
import { PassThrough } from 'node:stream';
import Koa from 'koa';

const app = new Koa();
// Open event streams: a drain waits for them, so onDrain ends them.
const streams = new Set();

app.use((ctx) => {
  if (ctx.path === '/events') {
    const stream = new PassThrough();
    streams.add(stream);
    stream.on('close', () => streams.delete(stream));
    ctx.type = 'text/event-stream';
    ctx.set('Cache-Control', 'no-cache');
    ctx.body = stream;
    stream.write(`data: ${JSON.stringify({ pid: process.pid, generation: hot.generation })}\n\n`);
  } else if (ctx.path === '/') {
    ctx.body = { framework: 'koa', pid: process.pid, generation: hot.generation };
  }
});

const hot = start({
  listeners: {
    app: {
      server: http.createServer(app.callback()),
      host: process.env.HOST ?? '127.0.0.1',
      port: Number(process.env.PORT ?? 3000),
    },
  },
  // A reload or a stop begins: each stream ends with a last event, and the
  // client's EventSource connects again, to whichever code serves by then.
  onDrain: ({ reason }) => {
    for (const stream of streams) stream.end(`event: ${reason}\ndata: {}\n\n`);
  },
  // Once the drain is done, before the exec (a reload) or the exit (a
  // stop): close your database pools, flush what you buffer.
  onClose: ({ reason }) => {
    console.log(`app: closed reason=${reason} pid=${process.pid} generation=${hot.generation}`);
  },
});
