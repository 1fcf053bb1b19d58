'use strict';
// Node.js's compile cache (22.1+), warmed by the interim process: it loads
// the new code first, and writes V8's code cache of every module to a
// directory; the new generation, which loads the same code after the exec,
// reads it instead of compiling again. Both get NODE_COMPILE_CACHE in
// their environment at start (the interim process at its spawn, the new
// generation at the exec), so that every module is covered, those loaded
// before this one too; the new generation then takes it out of its
// environment again, so that what it spawns is not affected. Not where the
// user set NODE_COMPILE_CACHE or NODE_DISABLE_COMPILE_CACHE, nor on Bun
// and Deno, nor with `compileCache: false`.
const os = require('node:os');
const path = require('node:path');
const { readEnv } = require('./environment.js');
const { capabilities } = require('./runtime.js');

const VARIABLE = 'NODE_COMPILE_CACHE';
// Says that this module, not the user, put VARIABLE in the environment.
const OURS = 'INPLACE_HOT_RESTART_COMPILE_CACHE';

// The directory to use, or null: the option's, systemd's CacheDirectory=
// ($CACHE_DIRECTORY, which a reload run outside the service's private /tmp
// finds too), or one per user under the temporary directory.
function cacheDirectory(option) {
  if (option === false || !capabilities.compileCache) return null;
  if (
    process.env[OURS] === undefined &&
    (process.env[VARIABLE] !== undefined || process.env.NODE_DISABLE_COMPILE_CACHE !== undefined)
  )
    return null;
  if (typeof option === 'string') return option;
  const systemd = process.env.CACHE_DIRECTORY?.split(':')[0];
  return systemd || path.join(os.tmpdir(), `inplace-exec-compile-cache-${process.getuid?.() ?? 'user'}`);
}

// The environment entries that turn it on in a process started from here.
const cacheEnv = (dir) => (dir ? { [VARIABLE]: dir, [OURS]: '1' } : {});

// In a generation the exec started with it: out of the environment again.
function forgetCacheEnv() {
  if (readEnv(OURS) === undefined) return;
  delete process.env[OURS];
  delete process.env[VARIABLE];
}

module.exports = { cacheDirectory, cacheEnv, forgetCacheEnv };
