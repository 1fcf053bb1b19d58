'use strict';
// The addon with one deliberate fault, chosen by INPLACE_FUZZ_MUTANT, so a
// test can check that the fuzzer notices faults of each kind:
//   run.js --addon test/fuzz/mutant.js
const path = require('node:path');

const addon = require(path.resolve(__dirname, '..', '..'));

function rethrowing(fn, change) {
  return function (...args) {
    try {
      return fn.apply(this, args);
    } catch (e) {
      throw change(e, args);
    }
  };
}

const mutants = {
  // Loses the cause of an error made from a thrown non-Error.
  'drop-cause': () => ({
    ...addon,
    execvp: rethrowing(addon.execvp, (e) => {
      if (e instanceof Error && Object.hasOwn(e, 'cause') && e.code === 'GenericFailure') delete e.cause;
      return e;
    }),
  }),
  // Wraps a value thrown by JavaScript instead of passing it on.
  'wrap-thrown': () => ({
    ...addon,
    execvp: rethrowing(addon.execvp, (e) => (e instanceof Error ? e : new Error(String(e)))),
  }),
  // Reports the wrong code for a value that is not a string.
  'wrong-code': () => ({
    ...addon,
    execvp: rethrowing(addon.execvp, (e) => {
      if (e instanceof Error && e.code === 'StringExpected') e.code = 'InvalidArg';
      return e;
    }),
  }),
  // Describes a function without its name.
  'wrong-message': () => ({
    ...addon,
    execvp: rethrowing(addon.execvp, (e) => {
      if (e instanceof Error && typeof e.message === 'string')
        e.message = e.message.replace(/`function .*\(\.\.\) `/s, '`Function`');
      return e;
    }),
  }),
  // Reports success for a descriptor that is not open.
  'ignore-ebadf': () => ({
    ...addon,
    doNotCloseOnExit: function (...args) {
      try {
        return addon.doNotCloseOnExit.apply(this, args);
      } catch (e) {
        if (e instanceof Error && /EBADF/.test(e.message)) return undefined;
        throw e;
      }
    },
  }),
  // Keeps 256 KiB alive for every call.
  leak: () => {
    const kept = [];
    const keep = (fn) =>
      function (...args) {
        kept.push(Buffer.alloc(256 * 1024, 1));
        return fn.apply(this, args);
      };
    return { execvp: keep(addon.execvp), doNotCloseOnExit: keep(addon.doNotCloseOnExit) };
  },
};

const make = mutants[process.env.INPLACE_FUZZ_MUTANT];
if (!make) throw new Error(`INPLACE_FUZZ_MUTANT must be one of ${Object.keys(mutants).join(', ')}`);
module.exports = make();
