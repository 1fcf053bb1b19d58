'use strict';
// What each call must end in, worked out in JavaScript by the same steps
// the addon takes. Because every generated value behaves the same each time
// it is read, running these steps again gives the same result the addon saw.
//
// An outcome is one of:
//   { kind: 'return' }                         returned undefined
//   { kind: 'raw', value }                     that very value was thrown
//   { kind: 'like', ctor, message }            an engine error of that class and message was thrown
//   { kind: 'error', messages, code, cause? }  an Error made by the addon
const { types } = require('node:util');

// A function's name may itself be a function, and so on: past this depth a
// value is named by its type alone.
const MAX_NESTING = 8;
const PATH_MAX = 4096;
// Below these sizes the kernel never answers E2BIG, so ENOENT is the only
// answer for a file under a missing directory.
const MAX_ARG_STRLEN = 131072;
const SMALL_ARGV_TOTAL = 100 * 1024;

const ENOENT = 'execvp failed with code ENOENT: No such file or directory';
const E2BIG = 'execvp failed with code E2BIG: Argument list too long';
const ENAMETOOLONG = 'execvp failed with code ENAMETOOLONG: File name too long';
const EBADF = 'fcntl failed with code EBADF: Bad file number';

function addonError(message, code, cause) {
  const outcome = { kind: 'error', messages: Array.isArray(message) ? message : [message], code };
  if (cause !== undefined) outcome.cause = cause;
  return outcome;
}

// The type names the addon reports; BigInt has no entry of its own.
function typeName(value) {
  if (value === null) return 'Null';
  switch (typeof value) {
    case 'undefined':
      return 'Undefined';
    case 'boolean':
      return 'Boolean';
    case 'number':
      return 'Number';
    case 'string':
      return 'String';
    case 'symbol':
      return 'Symbol';
    case 'function':
      return 'Function';
    case 'object':
      return 'Object';
    default:
      return 'Unknown';
  }
}

// Text goes through UTF-8 on its way into a message: lone surrogates become U+FFFD.
function wellFormed(text) {
  return text.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, '\ufffd');
}

class Oracle {
  constructor(thrownByFuzzer, openStdio) {
    this.thrownByFuzzer = thrownByFuzzer;
    this.openStdio = openStdio;
  }

  // A value JavaScript threw and the addon passes on as it is.
  passedOn(value) {
    const ours =
      (typeof value !== 'object' && typeof value !== 'function') || value === null || this.thrownByFuzzer.has(value);
    if (ours) return { kind: 'raw', value };
    return { kind: 'like', ctor: value.constructor, message: value.message };
  }

  // A value thrown inside JSON.stringify: an Error is passed on, anything
  // else becomes an Error whose message is its string form and whose cause
  // is its own cause.
  fromStringify(value) {
    if (types.isNativeError(value)) return this.passedOn(value);
    let message = '';
    try {
      message = wellFormed(`${value}`);
    } catch {}
    let cause;
    if (typeof value === 'object' && value !== null) {
      try {
        const c = value.cause;
        if (c !== undefined && c !== null) cause = { value: c };
      } catch {}
    }
    return addonError(message, 'GenericFailure', cause);
  }

  // { ok: true, text } or { ok: false, outcome }
  describe(value, depth) {
    const type = typeName(value);
    if (depth < MAX_NESTING) {
      if (type === 'Boolean' || type === 'Number') return { ok: true, text: `${type} ${String(value)} ` };
      if (type === 'Object') {
        let json;
        try {
          json = JSON.stringify(value);
        } catch (e) {
          return { ok: false, outcome: this.fromStringify(e) };
        }
        const inner = this.toString(json, depth + 1);
        if (!inner.ok) return inner;
        return { ok: true, text: `Object ${inner.text}` };
      }
      if (type === 'Function') {
        let name;
        try {
          name = value.name;
        } catch (e) {
          return { ok: false, outcome: this.passedOn(e) };
        }
        const inner = this.toString(name, depth + 1);
        if (!inner.ok) return inner;
        return { ok: true, text: `function ${inner.text === '' ? 'anonymous' : inner.text}(..) ` };
      }
    }
    return { ok: true, text: type };
  }

  toString(value, depth = 0) {
    if (typeof value === 'string') return { ok: true, text: wellFormed(value), raw: value };
    const description = this.describe(value, depth);
    if (!description.ok) return description;
    return {
      ok: false,
      outcome: addonError(`Failed to convert JavaScript value \`${description.text}\` into a string`, 'StringExpected'),
    };
  }

  toStringArray(value) {
    // Only a real array (not a Proxy of one) has a length the addon reads.
    if (types.isProxy(value) || !Array.isArray(value)) {
      return { ok: false, outcome: addonError('Failed to get Array length', 'ArrayExpected') };
    }
    const items = [];
    for (let i = 0; i < value.length; i++) {
      let element;
      try {
        element = value[i];
      } catch (e) {
        return { ok: false, outcome: this.passedOn(e) };
      }
      const text = this.toString(element);
      if (!text.ok) return text;
      items.push(text.raw);
    }
    return { ok: true, items };
  }

  execvp(args) {
    const file = this.toString(args[0]);
    if (!file.ok) return file.outcome;
    const argv = this.toStringArray(args[1]);
    if (!argv.ok) return argv.outcome;
    if (file.raw.includes('\0') || argv.items.some((item) => item.includes('\0'))) {
      return addonError('Invalid string', 'GenericFailure');
    }
    // The exec is only ever tried on a file under the missing directory.
    if (Buffer.byteLength(file.raw) >= PATH_MAX) return addonError(ENAMETOOLONG, 'GenericFailure');
    let total = 8;
    let longest = 0;
    for (const item of argv.items) {
      const size = Buffer.byteLength(item) + 1;
      total += size + 8;
      if (size > longest) longest = size;
    }
    const big = longest > MAX_ARG_STRLEN - 1 || total > SMALL_ARGV_TOTAL;
    return addonError(big ? [ENOENT, E2BIG] : ENOENT, 'GenericFailure');
  }

  doNotCloseOnExit(args) {
    const value = args[0];
    if (typeof value !== 'number') {
      return addonError(
        `Failed to convert napi value ${typeName(value)} into a signed 32-bit integer`,
        'NumberExpected',
      );
    }
    const fd = value | 0;
    if (fd >= 0 && fd <= 2 && this.openStdio[fd]) return { kind: 'return' };
    return addonError(EBADF, 'GenericFailure');
  }
}

// Why `actual` ({ returned, value } or { threw, value }) is not `expected`, or null.
function mismatch(expected, actual, constructed) {
  if (expected.kind === 'return') {
    if (!actual.returned) return 'expected a return, but it threw';
    // A call with `new` returns the object it made.
    if (constructed ? typeof actual.value !== 'object' : actual.value !== undefined) return 'returned the wrong value';
    return null;
  }
  if (actual.returned) return 'expected a throw, but it returned';
  const thrown = actual.value;
  switch (expected.kind) {
    case 'raw':
      return Object.is(thrown, expected.value) ? null : 'a different value was thrown than the one JavaScript threw';
    case 'like':
      if (!types.isNativeError(thrown)) return 'expected an engine error to be passed on';
      if (thrown.constructor !== expected.ctor || thrown.message !== expected.message)
        return 'a different engine error';
      return null;
    case 'error': {
      if (!(thrown instanceof Error) || !types.isNativeError(thrown)) return 'expected an Error made by the addon';
      if (!expected.messages.includes(thrown.message)) return 'wrong message';
      if (thrown.code !== expected.code) return 'wrong code';
      const hasCause = Object.hasOwn(thrown, 'cause');
      if (hasCause !== (expected.cause !== undefined)) return hasCause ? 'unexpected cause' : 'missing cause';
      if (hasCause && !Object.is(thrown.cause, expected.cause.value)) return 'wrong cause';
      return null;
    }
    default:
      return `unknown outcome kind ${expected.kind}`;
  }
}

module.exports = { Oracle, mismatch, typeName, wellFormed };
