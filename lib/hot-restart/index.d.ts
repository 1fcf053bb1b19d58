/**
 * What `start()` needs of a server: Node.js's `http.Server`, `https.Server`
 * and `net.Server` have it, and so do Bun's and Deno's.
 */
export interface ServerLike {
  listen(...args: any[]): unknown;
  address(): unknown;
  close(...args: any[]): unknown;
  on(event: string, listener: (...args: any[]) => void): unknown;
  emit(event: string, ...args: any[]): boolean;
}

/**
 * One listening socket of the server: the server and, for the first
 * generation, what to listen on, as `server.listen(options)` takes it.
 * Later generations adopt the socket the first one opened.
 */
export interface Listener {
  server: ServerLike;
  port?: number;
  host?: string;
  path?: string;
  backlog?: number;
  exclusive?: boolean;
  ipv6Only?: boolean;
  /**
   * SO_REUSEPORT, for one process per core on one port: Node.js 22.12+ and
   * 23.1+, Bun and Deno; refused (a RangeError) where `listen()` ignores it.
   */
  reusePort?: boolean;
}

/** A signal's name, as `process.on()` takes it on Linux. */
export type SignalName =
  | 'SIGHUP' | 'SIGINT' | 'SIGQUIT' | 'SIGILL' | 'SIGTRAP' | 'SIGABRT' | 'SIGBUS' | 'SIGFPE' | 'SIGUSR1' | 'SIGSEGV'
  | 'SIGUSR2' | 'SIGPIPE' | 'SIGALRM' | 'SIGTERM' | 'SIGSTKFLT' | 'SIGCHLD' | 'SIGCONT' | 'SIGTSTP' | 'SIGTTIN'
  | 'SIGTTOU' | 'SIGURG' | 'SIGXCPU' | 'SIGXFSZ' | 'SIGVTALRM' | 'SIGPROF' | 'SIGWINCH' | 'SIGIO' | 'SIGPWR' | 'SIGSYS';

/** What a reload came to, when it did not replace the process. */
export interface ReloadOutcome {
  ok: false;
  /** Why: the pre-flight's or the settle period's cause, an unreadable entry file, a failed exec. */
  reason: string;
  /**
   * `ERR_HOT_RESTART_REFUSED`, `ERR_HOT_RESTART_CANCELLED`, `ERR_HOT_RESTART_CLUSTER`,
   * `ERR_HOT_RESTART_HANDOVER` (a step before the exec failed) or `ERR_HOT_RESTART_EXEC`.
   */
  code: string;
}

/** What a hook is told: why the process drains or ends. */
export interface HookInfo {
  reason: 'reload' | 'stop';
}

export interface HotRestartOptions {
  /** The listeners by name, as the next generation finds them again: `{ app: { server, port: 8080 } }`. */
  listeners: Record<string, Listener>;
  /**
   * The longest a drain waits for open connections before it closes them,
   * in milliseconds. Default 10000.
   */
  drainTimeoutMs?: number;
  /**
   * When an HTTP server's connections still idle are closed in a drain, in
   * milliseconds. By default none is closed early where the interim process
   * serves new connections meanwhile (they end by the server's
   * `keepAliveTimeout`, within `drainTimeoutMs`), and 1000 with `preflight:
   * false`, where new connections wait for the drain.
   */
  idleTimeoutMs?: number;
  /**
   * How long the new code must have served in the interim process before
   * the old generation gives way, in milliseconds (default 1000): if it
   * ends within that time, the reload is refused with its cause and the old
   * generation serves on.
   */
  settleMs?: number;
  /**
   * Called once when a generation, or the interim process, starts draining:
   * end long responses here (an event stream: `res.end()`; a WebSocket:
   * close with 1012, "service restart"). A throw is logged and ignored.
   */
  onDrain?: (info: HookInfo) => void | Promise<void>;
  /**
   * The application's clean-up (close pools, flush), awaited after the
   * drain and before the exec (`reason: 'reload'`) or the exit (`'stop'`),
   * in whichever process is ending. A throw or a time-out is logged
   * (`hook-failed`) and the exec or exit goes on.
   */
  onClose?: (info: HookInfo) => void | Promise<void>;
  /** The longest a hook is awaited, in milliseconds. Default 5000. */
  hookTimeoutMs?: number;
  /**
   * Run the new code's start-up in a separate process, up to its call of
   * `start()`, before each reload, and refuse the reload if it fails
   * (default true, with `timeoutMs` 10000). `false` for a start-up whose side
   * effects cannot be repeated.
   */
  preflight?: boolean | { timeoutMs?: number };
  /**
   * Node.js 22.1+: the interim process fills Node.js's compile cache with
   * the new code, which the new generation then reads instead of compiling
   * it again (default true, in `$CACHE_DIRECTORY` under systemd, otherwise
   * `inplace-exec-compile-cache-<uid>` in the temporary directory); a
   * directory of your own, or `false`. Left alone where NODE_COMPILE_CACHE
   * or NODE_DISABLE_COMPILE_CACHE is set.
   */
  compileCache?: boolean | string;
  /**
   * Work that must run in one process at a time (a scheduler, a queue
   * consumer): called in the server's own generation once it serves, never
   * in a reload's interim process. `signal` aborts as that generation starts
   * to drain, for a reload or a stop; the next generation calls it anew. A
   * throw is logged (`hook-failed hook=exclusive`).
   */
  exclusive?: (info: { signal: AbortSignal; generation: number }) => void | Promise<void>;
  /**
   * The new code's own word that it is healthy (its database answered, its
   * cache is warm), asked in the interim process once it serves: the settle
   * period waits for it, and anything but `true` (false, a throw, no answer
   * within `healthyTimeoutMs`, a value that is no boolean) refuses the
   * reload, naming what it said.
   */
  healthy?: () => boolean | Promise<boolean>;
  /** The longest `healthy()` is awaited, in milliseconds. Default 10000. */
  healthyTimeoutMs?: number;
  /**
   * Variables the next generation (and its interim process) gets over this
   * environment: an object of strings, or a function that gives one, asked
   * anew at each reload (re-read an env file there). A throw or a value
   * that is no object of strings refuses that reload. Node.js and Deno;
   * refused on Bun, whose process.env never reaches an exec.
   */
  env?: Record<string, string> | (() => Record<string, string>);
  /**
   * Takes, in the next generation, each connection the one before carried
   * (`hot.carry()`): its socket, again a live connection, with what was read
   * and not consumed put back in front, the state given to `carry()`, and the
   * listener's name. Called once it listens, before it says it is ready;
   * without this option carried connections are closed (`carried-closed`).
   */
  onCarried?: (socket: import('node:net').Socket, state: unknown, listener: string) => void;
  /**
   * Whether a reload hands an HTTP/1.1 server's keep-alive connections to the
   * next generation, each between two requests, instead of ending them with
   * `Connection: close`. Node.js; not TLS, whose session cannot cross the
   * exec. Default true.
   */
  carryKeepAlive?: boolean;
  /** Signals that drain the server and end the process. Default `['SIGTERM', 'SIGINT']`. */
  stopSignals?: SignalName[];
  /**
   * Where the events go (`ready`, `reload`, `coalesced`, `cancelled`, `preflight`,
   * `draining`, `parked`, `drain-timeout`, `restart`, `refused`, `exec-failed`,
   * `hook-failed`, `stopping`, `exit`, `interim-step-down`, `interim-ended`,
   * and the interim process's own, `interim-serving`, `interim-stepping-down`,
   * `interim-draining`, `interim-exit`), each with `generation`, `pid` and its own fields;
   * by default one line each on standard error, `false` for none. Write
   * synchronously: an exec drops what is still queued.
   */
  log?: boolean | ((event: string, fields: Record<string, string | number>) => void);
}

export interface HotRestart {
  /**
   * `'server'` in the server's own generation (the pid an operator knows),
   * `'interim'` in a reload's interim process, where the new code serves for
   * a few seconds beside it: work that must run once belongs to the server
   * (`exclusive`).
   */
  readonly role: 'server' | 'interim';
  /**
   * This generation's number: 1 for the first, one more after each reload;
   * in the interim process, the number of the generation it stands in for.
   */
  readonly generation: number;
  /** Settles once every listener listens and the parked connections are adopted. */
  readonly ready: Promise<void>;
  /**
   * Reloads now, as SIGHUP does. On success the process is the next
   * generation and this never settles; otherwise it resolves with why.
   */
  reload(): Promise<ReloadOutcome>;
  /** Stops taking connections and lets the open ones finish (what SIGTERM does, without exiting). */
  close(): Promise<void>;
  /**
   * Carries a long connection (a WebSocket's socket, an event stream's, a raw
   * TCP stream) to the next generation, in a reload's drain (`onDrain` with
   * reason `'reload'`): it is paused at once, the drain no longer waits for
   * it, and its descriptor crosses the exec with `state` (JSON) and `head`,
   * the bytes the application read and did not consume. Not TLS. Throws
   * (`ERR_HOT_RESTART_CARRY`, nothing changed) for what cannot be carried.
   */
  carry(socket: import('node:net').Socket, state?: unknown, head?: Buffer): void;
}

/**
 * Starts this generation: listens (or adopts the sockets of the one before)
 * and takes reload requests from then on: SIGHUP, `inplace-exec-reload PID`,
 * or `reload()`. Call it once, where the server would call `listen()`.
 *
 * @example
 * ```js
 * const { start } = require('inplace-exec/hot-restart');
 * start({ listeners: { app: { server: http.createServer(handler), port: 8080 } } });
 * ```
 * @throws TypeError (`code` `ERR_HOT_RESTART_OPTION_TYPE`, `_UNKNOWN_OPTION` or `_NO_LISTENER`) for
 *   options of the wrong type; RangeError for a negative time (`ERR_HOT_RESTART_OPTION_RANGE`), and
 *   (`ERR_HOT_RESTART_REUSE_PORT`) for `reusePort: true` where `listen()` ignores it.
 * @throws Error with `code` `ERR_HOT_RESTART_CLUSTER` in a `node:cluster` worker, or in
 *   a primary that has workers: one process per core takes their place.
 */
export function start(options: HotRestartOptions): HotRestart;
