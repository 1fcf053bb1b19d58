'use strict';
// Keep-alive connections sent on to another process a few at a time, in a
// reload: carried (held between two requests and handed over), or, where
// they cannot be (TLS, Bun, Deno, carryKeepAlive: false), asked to close.
// All at once, every client would land in the same few milliseconds on a
// process that has served nothing yet (or reconnect into one that accepts
// one connection per turn of its event loop), and all would wait for it.
// A few go at once; each that has arrived (handed over, or a client that
// came back: a new connection here) lets the next one go, and one more
// goes every EVERY_MS whatever happens, so that the drain ends.
const AT_ONCE = 4;
const EVERY_MS = 20;

class ClosePace {
  // `onToken()` is told each time one more may go.
  constructor(onToken = () => {}) {
    this.tokens = AT_ONCE;
    this.onToken = onToken;
    this.timer = setInterval(() => this.arrived(), EVERY_MS);
    this.timer.unref?.();
  }

  // Whether one more may go now.
  take() {
    if (this.tokens === 0) return false;
    this.tokens -= 1;
    return true;
  }

  arrived() {
    this.tokens = Math.min(this.tokens + 1, AT_ONCE);
    this.onToken();
  }

  stop() {
    clearInterval(this.timer);
  }
}

module.exports = { ClosePace, AT_ONCE, EVERY_MS };
