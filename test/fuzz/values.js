'use strict';
// Random JavaScript values for the fuzzer.
//
// Every value made here behaves the same each time it is looked at: a
// getter, trap, toJSON or toString returns one fixed value or throws one
// fixed value. The oracle can therefore repeat any conversion the addon
// makes and get the same result, down to the identity of what is thrown.
const vm = require('node:vm');

// No file the fuzzer makes may exist: every path string starts here, and
// the first component is checked to be absent before the run starts.
const FILE_PREFIX = '/nonexistent-inplace-fuzz/';

// Descriptors doNotCloseOnExit may touch: 0-2 (clearing their flags is
// harmless here) and numbers far above any open descriptor.
const SAFE_FD_ABOVE = 100000;

class Rng {
  constructor(seed) {
    this.state = seed >>> 0;
  }

  // mulberry32: small, fast and good enough to pick cases.
  next() {
    this.state = (this.state + 0x6d2b79f5) | 0;
    let t = Math.imul(this.state ^ (this.state >>> 15), 1 | this.state);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  }

  int(n) {
    return Math.floor(this.next() * n);
  }

  range(lo, hi) {
    return lo + this.int(hi - lo + 1);
  }

  chance(p) {
    return this.next() < p;
  }

  pick(list) {
    return list[this.int(list.length)];
  }

  // Picks among [weight, fn] pairs and calls the one picked.
  weighted(table) {
    let total = 0;
    for (const [w] of table) total += w;
    let x = this.next() * total;
    for (const [w, fn] of table) {
      x -= w;
      if (x < 0) return fn();
    }
    return table[table.length - 1][1]();
  }
}

// Each call gets its own stream, so a single call can be replayed by index.
function caseSeed(seed, index) {
  let h = Math.imul((seed >>> 0) ^ 0x9e3779b9, 0x85ebca6b) ^ Math.imul(index, 0xc2b2ae35);
  h = Math.imul(h ^ (h >>> 16), 0x85ebca6b);
  h = Math.imul(h ^ (h >>> 13), 0xc2b2ae35);
  return (h ^ (h >>> 16)) >>> 0;
}

// Values costly to build, made once and shared by every call.
function makeShared(addon) {
  const realm = vm.createContext({});
  const foreign = vm.runInContext(
    `({
      array: (...items) => items,
      object: (key, value) => ({ [key]: value }),
      error: (message) => new Error(message),
      typeError: (message) => new TypeError(message),
    })`,
    realm,
  );

  // A chain of 10^5 causes, as plain objects and as Errors.
  let objectChain = { message: 'end of chain' };
  let errorChain = new Error('end of chain');
  for (let i = 0; i < 100000; i++) {
    objectChain = { cause: objectChain, depth: i };
    errorChain = new Error(`link ${i}`, { cause: errorChain });
  }

  // Nested far past any stack: JSON.stringify overflows wherever it is called.
  let deep = [];
  for (let i = 0; i < 200000; i++) deep = [deep];

  const longAscii = 'abcdefghijklmnopqrstuvwxyz0123456789'.repeat(30000); // ~1 MiB
  const longSurrogates = 'x\ud800y\udc00z\ud83d\ude00'.repeat(20000);
  const longNuls = '\0a'.repeat(40000);

  return { addon, foreign, objectChain, errorChain, deep, longAscii, longSurrogates, longNuls };
}

const SPECIAL_NUMBERS = [
  0,
  -0,
  1,
  -1,
  2,
  3,
  0.5,
  -0.5,
  1.5,
  2.9999999,
  NaN,
  Infinity,
  -Infinity,
  2 ** 31 - 1,
  2 ** 31,
  -(2 ** 31),
  -(2 ** 31) - 1,
  2 ** 32 - 1,
  2 ** 32,
  2 ** 32 + 1,
  2 ** 32 + 2,
  2 ** 53,
  2 ** 53 + 2,
  -(2 ** 53),
  Number.MAX_SAFE_INTEGER,
  Number.MIN_SAFE_INTEGER,
  Number.MAX_VALUE,
  -Number.MAX_VALUE,
  Number.MIN_VALUE,
  -Number.MIN_VALUE,
  Number.EPSILON,
  1e21,
  -1e21,
  1e300,
  4294967296 * 3 + 2,
  SAFE_FD_ABOVE,
  SAFE_FD_ABOVE + 1,
  1e-7,
  123.456,
];

class Generator {
  constructor(rng, shared) {
    this.rng = rng;
    this.shared = shared;
    // Objects the fuzzer throws; anything else thrown came from the engine.
    this.thrown = new WeakSet();
  }

  // ---- strings ----

  codeUnit() {
    const r = this.rng;
    return r.weighted([
      [40, () => String.fromCharCode(r.range(0x20, 0x7e))],
      [1, () => '\0'],
      [4, () => String.fromCharCode(r.range(1, 0x1f))],
      [6, () => String.fromCharCode(r.range(0x80, 0xd7ff))],
      [4, () => String.fromCharCode(r.range(0xd800, 0xdbff))], // lone high surrogate
      [4, () => String.fromCharCode(r.range(0xdc00, 0xdfff))], // lone low surrogate
      [4, () => String.fromCodePoint(r.range(0x10000, 0x10ffff))],
      [3, () => String.fromCharCode(r.range(0xe000, 0xffff))],
      [3, () => '/'],
      [2, () => '..'],
      [2, () => '"\\`'],
    ]);
  }

  shortString(maxLength = 24) {
    const n = this.rng.int(maxLength + 1);
    let s = '';
    for (let i = 0; i < n; i++) s += this.codeUnit();
    return s;
  }

  string() {
    const r = this.rng;
    const { longAscii, longSurrogates, longNuls } = this.shared;
    return r.weighted([
      [70, () => this.shortString()],
      [4, () => ''],
      // U+0000 at the start, the end, somewhere inside, or everywhere.
      [4, () => `\0${this.shortString(8)}`],
      [4, () => `${this.shortString(8)}\0`],
      [4, () => `${this.shortString(8)}\0${this.shortString(8)}`],
      [2, () => '\0'.repeat(r.range(1, 64))],
      // Around PATH_MAX, which a file name must stay under.
      [4, () => 'p'.repeat(r.range(4000, 4100))],
      [3, () => this.shortString(4).repeat(r.range(100, 3000))],
      // Long strings, taken from shared ones so each call stays cheap.
      [1, () => longAscii.slice(0, r.range(100000, longAscii.length))],
      [1, () => longSurrogates.slice(r.int(3), r.range(1000, longSurrogates.length))],
      [1, () => longNuls.slice(0, r.range(1, longNuls.length))],
    ]);
  }

  path() {
    return FILE_PREFIX + this.string();
  }

  number() {
    const r = this.rng;
    return r.weighted([
      [5, () => r.pick(SPECIAL_NUMBERS)],
      [2, () => r.int(100000) - 50000],
      [2, () => (r.next() - 0.5) * 10 ** r.range(0, 308)],
      [1, () => randomDouble(r)],
    ]);
  }

  // ---- thrown values ----

  remember(value) {
    if ((typeof value === 'object' && value !== null) || typeof value === 'function') this.thrown.add(value);
    return value;
  }

  throwable(depth = 0) {
    const r = this.rng;
    const { foreign, objectChain, errorChain } = this.shared;
    const ErrorTypes = [Error, TypeError, RangeError, SyntaxError, EvalError, URIError, ReferenceError];
    const value = r.weighted([
      [8, () => new (r.pick(ErrorTypes))(this.shortString())],
      [2, () => new AggregateError([new Error('inner')], this.shortString())],
      [3, () => new Error(this.shortString(), { cause: depth < 2 ? this.throwable(depth + 1) : 1 })],
      [2, () => foreign.error(this.shortString())],
      [
        1,
        () => {
          class CustomError extends Error {}
          return new CustomError(this.shortString());
        },
      ],
      [5, () => this.number()],
      [5, () => this.string()],
      [4, () => Symbol(this.shortString())],
      [1, () => undefined],
      [1, () => null],
      [1, () => r.chance(0.5)],
      [1, () => BigInt(r.int(1000)) ** 9n],
      [3, () => ({ message: this.shortString(), code: 'ERR_FUZZ' })],
      // Plain objects with a cause: a value, an Error, null, undefined.
      [4, () => ({ cause: depth < 2 ? this.value(depth + 1) : 'leaf' })],
      [2, () => ({ cause: new Error('the cause') })],
      [1, () => ({ cause: null })],
      [1, () => ({ cause: undefined })],
      [
        2,
        () => {
          const self = { name: 'self' };
          self.cause = self;
          return self;
        },
      ],
      [2, () => objectChain],
      [1, () => errorChain],
      [
        2,
        () => {
          const problem = depth < 2 ? this.throwable(depth + 1) : 7;
          return {
            get cause() {
              throw problem;
            },
          };
        },
      ],
      [
        2,
        () => {
          const problem = depth < 2 ? this.throwable(depth + 1) : 7;
          return {
            toString() {
              throw problem;
            },
            cause: 'has a cause',
          };
        },
      ],
      [
        1,
        () => ({
          toString() {
            return {};
          },
          valueOf() {
            return {};
          },
        }),
      ],
      [
        1,
        () => ({
          [Symbol.toPrimitive]() {
            return 'from toPrimitive \ud800';
          },
        }),
      ],
      [1, () => Object.assign(Object.create(Error.prototype), { message: 'not a native error' })],
      [1, () => new Proxy(new Error('in a proxy'), {})],
      [
        1,
        () => {
          const p = Proxy.revocable({}, {});
          p.revoke();
          return p.proxy;
        },
      ],
      [1, () => Object.assign(function thrownFunction() {}, { cause: 'functions have no cause read' })],
      [1, () => Object.assign([1, '\0', 2], { cause: 'array cause' })],
      // Collects garbage while the addon holds what was thrown.
      [
        0.2,
        () => ({
          toString() {
            collectGarbage();
            return 'after gc';
          },
          get cause() {
            collectGarbage();
            return 'gc cause';
          },
        }),
      ],
    ]);
    return this.remember(value);
  }

  // ---- values of every kind ----

  // A value for any position; `huge` allows values too big to stringify,
  // for positions where the addon only looks at the type or length.
  value(depth = 0, huge = false) {
    const r = this.rng;
    const leaf = depth >= 4;
    const table = [
      [3, () => undefined],
      [3, () => null],
      [3, () => r.chance(0.5)],
      [8, () => this.number()],
      [8, () => this.string()],
      [3, () => Symbol(this.shortString())],
      [3, () => r.pick([0n, -1n, 2n ** 64n, -(2n ** 200n), BigInt(r.int(1e9))])],
      [3, () => this.func(depth)],
      [
        2,
        () =>
          r.pick([
            new String(this.shortString()),
            new Number(this.number()),
            new Boolean(false),
            Object(Symbol('boxed')),
            Object(5n),
          ]),
      ],
      [1, () => new Date(r.chance(0.8) ? r.int(2 ** 40) : NaN)],
      [
        1,
        () =>
          r.pick([
            new Map([[1, 2]]),
            new Set([1]),
            /re\0g/u,
            new WeakMap(),
            Promise.resolve(1),
            new ArrayBuffer(8),
            new Uint8Array([1, 2, 3]),
            new Float64Array([NaN, -0]),
            Buffer.from('hi'),
            new DataView(new ArrayBuffer(2)),
            new WeakSet(),
            Math,
            new Error('as a value'),
          ]),
      ],
    ];
    if (!leaf) {
      table.push(
        [6, () => this.object(depth + 1)],
        [5, () => this.array(depth + 1)],
        [3, () => this.withGetter(depth + 1)],
        [3, () => this.withToJSON(depth + 1)],
        [2, () => this.cyclic(depth + 1)],
        [2, () => ({ big: 1n, before: this.value(depth + 1) })],
        [3, () => this.proxy(depth + 1)],
        [1, () => Object.assign(Object.create(null), { a: this.value(depth + 1) })],
        [1, () => this.shared.foreign.object(this.shortString(), this.value(depth + 1))],
        [1, () => this.shared.foreign.array(this.value(depth + 1), this.string())],
        [0.3, () => this.shared.deep],
        [0.5, () => nest(r.range(10, 40), this.value(depth + 1))],
        [1, () => this.reentrant(depth + 1)],
      );
    }
    if (huge) table.push([2, () => this.hugeArray()]);
    return r.weighted(table);
  }

  object(depth) {
    const o = {};
    const n = this.rng.int(5);
    for (let i = 0; i < n; i++) {
      const key = this.rng.chance(0.8) ? this.shortString(8) : String(this.rng.int(10));
      Object.defineProperty(o, key, {
        value: this.value(depth),
        enumerable: this.rng.chance(0.9),
        configurable: true,
        writable: true,
      });
    }
    if (this.rng.chance(0.1)) o[Symbol('key')] = this.value(depth);
    return o;
  }

  array(depth) {
    const n = this.rng.int(6);
    const a = [];
    for (let i = 0; i < n; i++) {
      if (this.rng.chance(0.1))
        a.length = i + 1; // a hole
      else a[i] = this.value(depth);
    }
    return a;
  }

  // The value a getter returns, or what it throws, fixed at creation.
  behaviour(depth) {
    if (this.rng.chance(0.4)) {
      const problem = this.throwable();
      return () => {
        throw problem;
      };
    }
    const value = this.value(depth);
    return () => value;
  }

  withGetter(depth) {
    const o = { before: this.value(depth) };
    Object.defineProperty(o, this.shortString(6), { get: this.behaviour(depth), enumerable: true });
    return o;
  }

  withToJSON(depth) {
    const r = this.rng;
    const act = this.behaviour(depth);
    const holder = r.pick([{}, [], function holder() {}]);
    holder.toJSON = r.chance(0.9) ? act : this.value(depth);
    if (r.chance(0.5)) return holder;
    return { nested: holder };
  }

  cyclic(depth) {
    const o = { value: this.value(depth) };
    const inner = this.rng.chance(0.5) ? [o] : { back: o };
    o.inner = inner;
    return this.rng.chance(0.5) ? o : [inner];
  }

  proxy(depth) {
    const r = this.rng;
    const target = r.chance(0.5) ? this.object(depth) : this.array(depth);
    return r.weighted([
      [3, () => new Proxy(target, {})],
      [
        3,
        () => {
          const problem = this.throwable();
          const trap = r.pick(['get', 'ownKeys', 'getOwnPropertyDescriptor', 'has']);
          return new Proxy(target, {
            [trap]() {
              throw problem;
            },
          });
        },
      ],
      [
        1,
        () => {
          const fixed = this.value(depth);
          return new Proxy(target, { get: () => fixed });
        },
      ],
      [
        2,
        () => {
          const p = Proxy.revocable(target, {});
          p.revoke();
          return p.proxy;
        },
      ],
    ]);
  }

  // A toJSON that calls the addon itself (and fails) before it returns.
  reentrant(depth) {
    const { addon } = this.shared;
    const value = this.value(depth);
    return {
      toJSON() {
        try {
          addon.doNotCloseOnExit('not a number');
        } catch {}
        try {
          addon.execvp(`${FILE_PREFIX}nested`, ['nested']);
        } catch {}
        return value;
      },
    };
  }

  func(depth) {
    const r = this.rng;
    const f = r.pick([
      function named() {},
      () => {},
      async function asyncNamed() {},
      function* generator() {},
      class Klass {},
      Math.max,
      function () {}.bind(null),
    ]);
    const target = r.weighted([
      [3, () => f],
      [2, () => function plain() {}],
      [2, () => self(function () {})],
      [
        1,
        () => {
          // Two functions, each the other's name.
          const a = function () {};
          const b = function () {};
          Object.defineProperty(a, 'name', { value: b });
          Object.defineProperty(b, 'name', { value: a });
          return a;
        },
      ],
      [
        3,
        () =>
          Object.defineProperty(function () {}, 'name', { value: depth < 4 ? this.value(depth + 1) : this.string() }),
      ],
      [2, () => Object.defineProperty(function () {}, 'name', { get: this.behaviour(depth + 1) })],
      [1, () => Object.defineProperty(function () {}, 'name', { value: this.string() })],
      [1, () => new Proxy(function proxied() {}, {})],
      [
        1,
        () => {
          const problem = this.throwable();
          return new Proxy(function trapped() {}, {
            get() {
              throw problem;
            },
          });
        },
      ],
      [
        1,
        () => {
          const p = Proxy.revocable(function revoked() {}, {});
          p.revoke();
          return p.proxy;
        },
      ],
      [0.5, () => Object.defineProperty(function () {}, 'name', { value: this.shared.deep })],
    ]);
    return target;
  }

  hugeArray() {
    const r = this.rng;
    const a = new Array(r.pick([2 ** 32 - 1, 2 ** 31, 2 ** 32 - 2, 100000001]));
    const filled = r.int(4);
    for (let i = 0; i < filled; i++) a[i] = this.path();
    if (r.chance(0.3)) a[a.length - 1] = 'last';
    return a;
  }

  // ---- arguments of the two functions ----

  file() {
    const r = this.rng;
    return r.weighted([
      [55, () => this.path()],
      [30, () => this.notString(() => this.value(0))],
      [8, () => this.func(0)],
      [4, () => this.withToJSON(1)],
      [3, () => this.cyclic(1)],
    ]);
  }

  // Only strings made by path() may reach the exec.
  notString(make) {
    for (;;) {
      const value = make();
      if (typeof value !== 'string') return value;
    }
  }

  // Only numbers made by fd() may reach fcntl.
  notNumber(make) {
    for (;;) {
      const value = make();
      if (typeof value !== 'number') return value;
    }
  }

  element(depth = 1) {
    const r = this.rng;
    return r.weighted([
      [80, () => this.string()],
      [20, () => this.value(depth)],
    ]);
  }

  args() {
    const r = this.rng;
    return r.weighted([
      [
        40,
        () => {
          const n = r.int(7);
          const a = [];
          for (let i = 0; i < n; i++) a.push(r.chance(0.9) ? this.string() : this.element());
          return a;
        },
      ],
      [10, () => Array.from({ length: r.int(7) }, () => this.string())],
      [
        8,
        () => {
          const a = Array.from({ length: r.range(1, 5) }, () => this.string());
          Object.defineProperty(a, r.int(a.length), { get: this.behaviour(1), enumerable: true });
          return a;
        },
      ],
      [
        4,
        () => {
          const a = [this.string()];
          a.length = r.range(2, 5); // holes after a string
          return a;
        },
      ],
      [
        4,
        () => {
          // Holes read through the prototype.
          const a = new Array(r.range(1, 4));
          const proto = Object.create(Array.prototype);
          Object.defineProperty(proto, r.int(a.length), { get: this.behaviour(1) });
          for (let i = 0; i < a.length; i++)
            if (!(i in proto)) Object.defineProperty(proto, i, { value: this.string() });
          return Object.setPrototypeOf(a, proto);
        },
      ],
      [2, () => Array.from({ length: r.range(1000, 20000) }, (_, i) => `arg${i}`)],
      [5, () => this.hugeArray()],
      [
        2,
        () => {
          class Args extends Array {}
          return Args.from([this.string(), this.string()]);
        },
      ],
      [2, () => this.shared.foreign.array(this.string(), this.string())],
      [1, () => this.shared.foreign.array(this.string(), this.value(1))],
      [3, () => new Proxy([this.string()], {})],
      [2, () => ({ length: 1, 0: this.string() })],
      [
        1,
        () =>
          (function () {
            // biome-ignore lint/complexity/noArguments: an arguments object is one of the values
            return arguments;
          })('a', 'b'),
      ],
      [1, () => new Uint8Array(3)],
      [14, () => this.value(0, true)],
    ]);
  }

  fd() {
    const r = this.rng;
    if (r.chance(0.3)) return this.notNumber(() => this.value(0, true));
    // Any double whose int32 value is a descriptor that may matter is drawn again.
    for (;;) {
      const n = this.number();
      const fd = n | 0;
      if (fd < 3 || fd > SAFE_FD_ABOVE) return n;
    }
  }
}

function self(f) {
  return Object.defineProperty(f, 'name', { value: f });
}

function nest(depth, value) {
  let v = value;
  for (let i = 0; i < depth; i++) v = i % 2 ? [v] : { v };
  return v;
}

function randomDouble(r) {
  const view = new DataView(new ArrayBuffer(8));
  view.setUint32(0, r.int(2 ** 32));
  view.setUint32(4, r.int(2 ** 32));
  return view.getFloat64(0);
}

let gcFunction = null;
function collectGarbage() {
  if (gcFunction) gcFunction();
}
function setGarbageCollector(fn) {
  gcFunction = fn;
}

module.exports = { Rng, Generator, caseSeed, makeShared, setGarbageCollector, FILE_PREFIX, SAFE_FD_ABOVE };
