'use strict';
// examples/hot-restart-websocket.cjs as figure 17 runs it, unchanged: its
// start-up made $BENCH_STARTUP_MS longer first, in every process that runs
// it (each generation after its exec, and the interim process), as a real
// application's module graph and configuration make it: the thread is
// blocked, not sleeping, as it is while modules load. Its arguments are
// the recipe's.
const path = require('node:path');

const startupMs = Number(process.env.BENCH_STARTUP_MS || 0);
for (const until = Date.now() + startupMs; Date.now() < until; );
require(path.join(__dirname, '..', 'examples', 'hot-restart-websocket.cjs'));
