'use strict';
// node:cluster and a reload in place do not mix. A primary's exec closes
// its workers' IPC channels, and a worker exits at once on that, with what
// it had in flight; a worker's listening socket is the primary's, which it
// cannot hand over. So start() refuses in either, and a primary that forked
// its workers after start() has its reloads refused, saying what to use.
const { hotRestartError } = require('./errors.js');

const INSTEAD =
  'run one process per core on the same port instead, each a server of its own ' +
  '(reusePort: true in its listener; docs/hot-restart.md, "One process per core")';

// Why this process cannot reload in place, or null.
function clusterProblem() {
  // The module is the cluster object itself, whatever the types' default export says.
  const cluster = /** @type {import('node:cluster').Cluster} */ (/** @type {unknown} */ (require('node:cluster')));
  if (cluster.isWorker)
    return `this process is a node:cluster worker, whose listening sockets are its primary's; ${INSTEAD}`;
  const workers = Object.keys(cluster.workers ?? {}).length;
  if (workers > 0)
    return `this process is a node:cluster primary with ${workers} worker(s), which its exec would end with what they have in flight; ${INSTEAD}`;
  return null;
}

function refuseCluster() {
  const problem = clusterProblem();
  if (problem) throw hotRestartError('ERR_HOT_RESTART_CLUSTER', [problem]);
}

module.exports = { clusterProblem, refuseCluster };
