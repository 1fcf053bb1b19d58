/** The `code` of every error the addon makes: a Node-API status name. */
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

/** An error thrown by the addon itself (a value thrown by JavaScript code during the call is passed on as it is). */
export interface InplaceExecError extends Error {
  code: InplaceExecErrorCode;
  cause?: unknown;
}

/**
 * Replaces the running process with `file` (looked up along PATH when it has
 * no slash); `args` is the whole argument vector, `args[0]` included.
 * Never returns: on failure it throws an InplaceExecError.
 */
export function execvp(file: string, args: readonly string[]): never;

/** Clears the descriptor flags of `fd` (close-on-exec among them), so it stays open across execvp. */
export function doNotCloseOnExit(fd: number): void;

declare const addon: {
  execvp: typeof execvp;
  doNotCloseOnExit: typeof doNotCloseOnExit;
};
export default addon;
