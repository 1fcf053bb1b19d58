'use strict';
// The environment as this module reads it while it loads: Deno without
// --allow-env refuses any read of it, and a variable that cannot be read
// counts as unset, as it is in a process no reload started. (A hot restart
// itself takes `deno run -A`; requiring the module must not.)
function readEnv(name) {
  try {
    return process.env[name];
  } catch {
    return undefined;
  }
}

module.exports = { readEnv };
