'use strict';
// Every conversion failure, with its exact message and code. Each call must
// throw before anything reaches the system, so none of these can exec.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execvp, doNotCloseOnExit } = require('../..');

const INT32 = ' into a signed 32-bit integer';
const STRING = ' into a string';
const notString = (description) => ({
  message: `Failed to convert JavaScript value \`${description}\`${STRING}`,
  code: 'StringExpected',
});

function thrown(fn) {
  try {
    fn();
  } catch (error) {
    return error;
  }
  assert.fail('expected a throw');
}

// The shape of every error the addon makes itself.
function assertAddonError(error, expected) {
  assert.ok(error instanceof Error);
  assert.equal(Object.getPrototypeOf(error), Error.prototype, 'a plain Error');
  assert.equal(error.message, expected.message);
  assert.equal(error.code, expected.code);
  assert.equal('cause' in error, false);
}

const sym = Symbol('s');
const named = function run() {};
const anonymous = (() => () => {})();
const selfNamed = function f() {};
Object.defineProperty(selfNamed, 'name', { value: selfNamed });

test('doNotCloseOnExit rejects every value that is not a number, naming its type', () => {
  const cases = [
    [[], 'Undefined'],
    [[undefined], 'Undefined'],
    [[null], 'Null'],
    [['3'], 'String'],
    [[true], 'Boolean'],
    [[sym], 'Symbol'],
    [[{}], 'Object'],
    [[[3]], 'Object'],
    [[named], 'Function'],
    [[10n], 'Unknown'],
  ];
  for (const [args, type] of cases) {
    assertAddonError(
      thrown(() => doNotCloseOnExit(...args)),
      {
        message: `Failed to convert napi value ${type}${INT32}`,
        code: 'NumberExpected',
      },
    );
  }
});

test('execvp describes a file argument that is not a string', () => {
  const cases = [
    [42, 'Number 42 '],
    [-0.5, 'Number -0.5 '],
    [NaN, 'Number NaN '],
    [true, 'Boolean true '],
    [null, 'Null'],
    [undefined, 'Undefined'],
    [sym, 'Symbol'],
    [10n, 'Unknown'],
    [[1, 2], 'Object [1,2]'],
    [{ a: 1, b: 'x' }, 'Object {"a":1,"b":"x"}'],
    [{ toJSON: () => undefined }, 'Undefined'],
    [{ toJSON: () => 'custom' }, 'Object "custom"'],
    [named, 'function run(..) '],
    [anonymous, 'function anonymous(..) '],
    [class Launcher {}, 'function Launcher(..) '],
    // A name that names itself cannot recurse without end.
    [selfNamed, 'Function'],
  ];
  for (const [file, description] of cases) {
    assertAddonError(
      thrown(() => execvp(file, [])),
      notString(description),
    );
  }
  assertAddonError(
    thrown(() => execvp()),
    notString('Undefined'),
  );
});

test('a value that JSON.stringify or a getter throws reaches the caller unchanged', () => {
  const cyclic = {};
  cyclic.self = cyclic;
  const cycleError = thrown(() => JSON.stringify(cyclic));
  const caught = thrown(() => execvp(cyclic, []));
  assert.ok(caught instanceof TypeError);
  assert.equal(caught.message, cycleError.message);

  const mine = new RangeError('from toJSON');
  assert.equal(
    thrown(() =>
      execvp(
        {
          toJSON() {
            throw mine;
          },
        },
        [],
      ),
    ),
    mine,
  );

  const fromGetter = new Error('from getter');
  const array = ['ok'];
  Object.defineProperty(array, 1, {
    get() {
      throw fromGetter;
    },
  });
  assert.equal(
    thrown(() => execvp('/nonexistent/x', array)),
    fromGetter,
  );

  const nameGetter = function f() {};
  Object.defineProperty(nameGetter, 'name', {
    get() {
      throw fromGetter;
    },
  });
  assert.equal(
    thrown(() => execvp(nameGetter, [])),
    fromGetter,
  );
});

test('a thrown non-Error becomes an Error with its string form and its cause', () => {
  const cases = [
    [42, '42', undefined],
    ['text', 'text', undefined],
    [{ cause: 5 }, '[object Object]', 5],
    [{ cause: null }, '[object Object]', undefined],
    [{ toString: () => 'custom', cause: 'why' }, 'custom', 'why'],
    [Symbol('thrown'), '', undefined],
    [
      {
        toString() {
          throw new Error('no string');
        },
      },
      '',
      undefined,
    ],
    [
      {
        get cause() {
          throw new Error('hidden');
        },
      },
      '[object Object]',
      undefined,
    ],
  ];
  for (const [value, message, cause] of cases) {
    const error = thrown(() =>
      execvp(
        {
          toJSON() {
            throw value;
          },
        },
        [],
      ),
    );
    assert.equal(Object.getPrototypeOf(error), Error.prototype);
    assert.equal(error.message, message);
    assert.equal(error.code, 'GenericFailure');
    assert.equal('cause' in error, cause !== undefined);
    if (cause !== undefined) assert.equal(error.cause, cause);
  }
});

test('a cause is passed on as it is, and its own cause is not followed', () => {
  const inner = new Error('inner');
  const self = { message: 'self' };
  self.cause = self;
  let chain = { depth: 0 };
  for (let i = 1; i <= 100_000; i++) chain = { cause: chain };

  for (const value of [{ cause: inner }, self, chain]) {
    const error = thrown(() =>
      execvp(
        {
          toJSON() {
            throw value;
          },
        },
        [],
      ),
    );
    assert.equal(error.code, 'GenericFailure');
    assert.equal(error.cause, value.cause);
  }
});

test('execvp rejects an args argument that is not an array of strings', () => {
  const arrayLength = { message: 'Failed to get Array length', code: 'ArrayExpected' };
  for (const args of [['/bin/true'], ['/bin/true', 'x'], ['/bin/true', {}], ['/bin/true', { length: 1 }]]) {
    assertAddonError(
      thrown(() => execvp(...args)),
      arrayLength,
    );
  }
  // The first argument is reported first.
  assertAddonError(
    thrown(() => execvp(5, 6)),
    notString('Number 5 '),
  );

  const elementCases = [
    [['a', 5], 'Number 5 '],
    [['a', null], 'Null'],
    // biome-ignore lint/suspicious/noSparseArray: the hole is the case
    [[, 'a'], 'Undefined'],
    [['a', ['b']], 'Object ["b"]'],
    [new Array(2 ** 32 - 1), 'Undefined'],
    [['a', '\0', 5], 'Number 5 '],
  ];
  for (const [args, description] of elementCases) {
    assertAddonError(
      thrown(() => execvp('/nonexistent/x', args)),
      notString(description),
    );
  }
});

test('U+0000 is rejected after every element converted, file first', () => {
  const invalid = { message: 'Invalid string', code: 'GenericFailure' };
  assertAddonError(
    thrown(() => execvp('/bin/true\0', ['true'])),
    invalid,
  );
  assertAddonError(
    thrown(() => execvp('\0', [])),
    invalid,
  );
  assertAddonError(
    thrown(() => execvp('/bin/true', ['true', 'a\0b'])),
    invalid,
  );
  assertAddonError(
    thrown(() => execvp('/bin/true', ['\0'])),
    invalid,
  );
  // args is converted before file is examined.
  assertAddonError(
    thrown(() => execvp('a\0b', 5)),
    { message: 'Failed to get Array length', code: 'ArrayExpected' },
  );
  assertAddonError(
    thrown(() => execvp('a\0b', ['x', 7])),
    notString('Number 7 '),
  );
});
