'use strict';
// Resolves once what was written to standard output and error before it
// is out of this process, which an exec or an exit would throw away.
const flushed = () =>
  Promise.all(
    [process.stdout, process.stderr].map(
      (stream) =>
        /** @type {Promise<void>} */ (
          new Promise((resolve) => (stream.writableLength ? stream.write('', () => resolve()) : resolve()))
        ),
    ),
  );

module.exports = { flushed };
