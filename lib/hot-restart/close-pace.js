'use strict';
// Keep-alive connections sent on to another process a few at a time, in a
// reload: carried (held between two requests and handed over), or, where
// they cannot be (TLS, Bun, Deno, carryKeepAlive: false), asked to close.
// The process that takes them has served little or nothing yet, and its
// code is not optimised: given every client at once, or as fast as it
// says it has them, it kept all of them waiting for a second or two (wrk
// on Express, a reload every 5 s: p99 154 ms, against 14 ms spread out),
// while the process they come from, warm, could have served them. So the
// move is spread over SPREAD_MS (less where the drain is shorter), the
// same share every EVERY_MS, whatever the number of connections.
const EVERY_MS = 20;
const SPREAD_MS = 2000;

class ClosePace {
  // `count` connections to move over `spreadMs`; `onToken()` is told each
  // time the next share may go.
  constructor(count, spreadMs, onToken = () => {}) {
    this.share = Math.max(1, Math.ceil((count * EVERY_MS) / Math.max(spreadMs, EVERY_MS)));
    this.tokens = this.share;
    this.timer = setInterval(() => {
      this.tokens = this.share;
      onToken();
    }, EVERY_MS);
    this.timer.unref?.();
  }

  // Whether one more may go now.
  take() {
    if (this.tokens === 0) return false;
    this.tokens -= 1;
    return true;
  }

  stop() {
    clearInterval(this.timer);
  }
}

module.exports = { ClosePace, EVERY_MS, SPREAD_MS };
