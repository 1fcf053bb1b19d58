/**
 * The `code` of every error the addon makes: a Node-API status name.
 *
 * - `GenericFailure`: a failed system call (`message` names it and the error,
 *   e.g. `execvp failed with code ENOENT: No such file or directory`), or
 *   `Invalid string` for a U+0000 in `file` or an argument.
 * - `StringExpected`: `file` or an element of `args` is not a string.
 * - `ArrayExpected`: `args` is not an array.
 * - `NumberExpected`: `fd` is not a number.
 * - the others come only from a failing Node.js host.
 */
export type InplaceExecErrorCode =
  | 'Ok'
  | 'InvalidArg'
  | 'ObjectExpected'
  | 'StringExpected'
  | 'NameExpected'
  | 'FunctionExpected'
  | 'NumberExpected'
  | 'BooleanExpected'
  | 'ArrayExpected'
  | 'GenericFailure'
  | 'PendingException'
  | 'Cancelled'
  | 'EscapeCalledTwice'
  | 'HandleScopeMismatch'
  | 'CallbackScopeMismatch'
  | 'QueueFull'
  | 'Closing'
  | 'BigintExpected'
  | 'DateExpected'
  | 'ArrayBufferExpected'
  | 'DetachableArraybufferExpected'
  | 'WouldDeadlock'
  | 'NoExternalBuffersAllowed'
  | 'Unknown';

/** What every error the addon makes has. */
interface InplaceExecErrorBase extends Error {
  code: InplaceExecErrorCode;
  cause?: unknown;
}

/**
 * A failed `execvp` system call, in the form of Node.js's own system errors:
 * `util.getSystemErrorName(e.errno)` gives `'ENOENT'`, `'EACCES'`,
 * `'E2BIG'`, `'ENAMETOOLONG'`, ...
 */
export interface ExecvpSystemError extends InplaceExecErrorBase {
  code: 'GenericFailure';
  syscall: 'execvp';
  /** The negated Linux error number: -2 for ENOENT. */
  errno: number;
  /** The file as given to `execvp`. */
  path: string;
}

/** A failed `fcntl`: the descriptor given to `doNotCloseOnExit` is not open. */
export interface FcntlSystemError extends InplaceExecErrorBase {
  code: 'GenericFailure';
  syscall: 'fcntl';
  /** The negated Linux error number: -9 for EBADF. */
  errno: number;
  path?: undefined;
}

/** A value of the wrong type, a U+0000 in a string, or a failing host. */
export interface InplaceExecUsageError extends InplaceExecErrorBase {
  syscall?: undefined;
  errno?: undefined;
  path?: undefined;
}

/**
 * An error thrown by the addon itself: a plain `Error` with a fixed English
 * `message` and a `code`; a failed system call adds `errno`, `syscall` and
 * `path`, so `syscall` narrows it. A value that JavaScript code throws
 * during the call (a getter of `args`, say) reaches the caller unchanged
 * instead.
 */
export type InplaceExecError = ExecvpSystemError | FcntlSystemError | InplaceExecUsageError;

/**
 * Replaces the running process with another program, in place: the same pid,
 * the current environment (`process.env` as the main thread left it; a
 * worker's changes do not reach it), the working directory, and every
 * descriptor without close-on-exec. Standard input, output and error are
 * handed over blocking and without close-on-exec. Nothing of Node.js runs
 * after it: no `exit` handler, no pending write.
 *
 * @param file - The program. Without a slash it is looked up along `PATH`,
 *   as a shell does.
 * @param args - The whole argument vector: `args[0]` is the program's own
 *   name, and `file` is not inserted.
 * @returns Never: on success the process is the new program.
 * @throws {@link ExecvpSystemError} when the program cannot be run, with
 *   `code` `GenericFailure`, `syscall` `'execvp'`, `errno`, `path` and a
 *   `message` such as
 *   `execvp failed with code ENOENT: No such file or directory` (also
 *   `EACCES`, `E2BIG`, `ENAMETOOLONG`, ...); `Invalid string` (`GenericFailure`)
 *   for a U+0000 in `file` or an argument; `StringExpected` for a value that
 *   is not a string; `ArrayExpected` when `args` is not an array. The
 *   process goes on after any of them.
 *
 * @example
 * ```js
 * execvp('ls', ['ls', '-l']); // this process becomes ls
 * ```
 */
export function execvp(file: string, args: readonly string[]): never;

/**
 * Keeps `fd` open in the program a later {@link execvp} starts, by clearing
 * its descriptor flags (close-on-exec among them). Node.js opens every
 * descriptor close-on-exec, sockets and inherited descriptors above 2
 * included.
 *
 * @param fd - An open descriptor, reduced to a signed 32-bit integer as
 *   Node-API does (`3.9` means 3).
 * @throws {@link FcntlSystemError} with `code` `GenericFailure`, `syscall`
 *   `'fcntl'`, `errno` -9 and `message`
 *   `fcntl failed with code EBADF: Bad file number` when `fd` is not open
 *   (or is -1); `NumberExpected` when `fd` is not a number.
 *
 * @example
 * ```js
 * doNotCloseOnExit(server._handle.fd); // the listening socket survives the exec
 * ```
 */
export function doNotCloseOnExit(fd: number): void;

declare const addon: {
  execvp: typeof execvp;
  doNotCloseOnExit: typeof doNotCloseOnExit;
};
export default addon;
