'use strict';
// The server the reload-latency figures reload: "ok" at / and a
// server-sent-events stream at /events, on inplace-exec/hot-restart
// ($BENCH_HOT_RESTART names it), served by node:http, Express or Fastify
// ($BENCH_FRAMEWORK, from the folder $BENCH_FRAMEWORKS). Its start-up takes
// $BENCH_STARTUP_MS more before start(), as a real application's module
// graph and configuration do: the thread is blocked, not sleeping, as it
// is while modules load. Each answer says which process and generation
// gave it; its events are lines of JSON on stdout, with the monotonic clock
// (ns) of the event, in whichever process logs them.
const { start } = require(process.env.BENCH_HOT_RESTART);
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const env = process.env;
const framework = env.BENCH_FRAMEWORK || 'http';
const fromFrameworks = (name) => require(path.join(env.BENCH_FRAMEWORKS, 'node_modules', name));

const streams = new Set();
const who = { generation: 0 };

function answer(res) {
  res.setHeader('x-pid', String(process.pid));
  res.setHeader('x-generation', String(who.generation));
  res.end('ok');
}

// An event every 100 ms until the client leaves, or the application ends it.
function stream(req, res) {
  res.writeHead(200, {
    'content-type': 'text/event-stream',
    'cache-control': 'no-store',
    'x-pid': String(process.pid),
  });
  let n = 0;
  const timer = setInterval(() => res.write(`data: ${(n += 1)}\n\n`), 100);
  const entry = { res, timer };
  streams.add(entry);
  res.on('close', () => {
    clearInterval(timer);
    streams.delete(entry);
  });
  res.write(': open\n\n');
}

const SERVERS = {
  http: () =>
    http.createServer((req, res) => {
      req.resume();
      if (req.url === '/events') stream(req, res);
      else answer(res);
    }),
  express: () => {
    const app = fromFrameworks('express')();
    app.get('/events', stream);
    app.get('/', (req, res) => answer(res));
    return http.createServer(app);
  },
  fastify: async () => {
    const app = fromFrameworks('fastify')({ logger: false });
    app.get('/events', (request, reply) => {
      reply.hijack();
      stream(request.raw, reply.raw);
    });
    app.get('/', (request, reply) => {
      reply.header('x-pid', String(process.pid)).header('x-generation', String(who.generation)).send('ok');
    });
    await app.ready();
    return app.server;
  },
};

function log(event, fields) {
  fs.writeSync(1, `${JSON.stringify({ event, ...fields, pid: process.pid, t: `${process.hrtime.bigint()}` })}\n`);
}

async function main() {
  const server = await SERVERS[framework]();
  const startupMs = Number(env.BENCH_STARTUP_MS || 0);
  if (startupMs > 0) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, startupMs);
  const options = {
    listeners: { http: { server, host: '127.0.0.1', port: Number(env.BENCH_PORT || 0) } },
    preflight: env.BENCH_PREFLIGHT !== '0',
    log,
  };
  // Only where the module has the hook, and the run asks for it.
  if (env.BENCH_END_STREAMS === '1') {
    options.onDrain = () => {
      for (const { res } of streams) res.end();
    };
  }
  const hot = start(options);
  who.generation = hot.generation;
}

main();
