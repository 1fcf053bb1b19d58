// The least a Node-API addon can do for the two operations, the yardstick
// for the real one: no messages, no checks beyond what keeps it from
// crashing, every failure one fixed short error.
#include <fcntl.h>
#include <node_api.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

static napi_value fail(napi_env env) {
  napi_throw_error(env, NULL, "failed");
  return NULL;
}

// Takes a descriptor number and returns undefined once the descriptor will survive an exec.
static napi_value do_not_close_on_exit(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value arg;
  int32_t fd;
  napi_value result;
  if (napi_get_cb_info(env, info, &argc, &arg, NULL, NULL) != napi_ok) return fail(env);
  if (napi_get_value_int32(env, arg, &fd) != napi_ok) return fail(env);
  // F_GETFD is only a probe for a valid descriptor, its flags discarded; writing 0 clears
  // FD_CLOEXEC.
  if (fcntl(fd, F_GETFD) == -1 || fcntl(fd, F_SETFD, 0) == -1) return fail(env);
  if (napi_get_undefined(env, &result) != napi_ok) return fail(env);
  return result;
}

// Length query, then the copy into a buffer of its own.
static char *read_string(napi_env env, napi_value value) {
  // The length excludes the terminator, hence the extra byte: "abc" gives 3 and a 4-byte buffer.
  // The caller frees the result; NULL means a failed read or allocation.
  size_t length;
  if (napi_get_value_string_utf8(env, value, NULL, 0, &length) != napi_ok) return NULL;
  char *bytes = malloc(length + 1);
  if (bytes == NULL) return NULL;
  if (napi_get_value_string_utf8(env, value, bytes, length + 1, &length) != napi_ok) {
    free(bytes);
    return NULL;
  }
  return bytes;
}

// Returns only on failure, since a successful execvp replaces the process image; every path out
// therefore throws.
static napi_value exec_vp(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value args[2];
  if (napi_get_cb_info(env, info, &argc, args, NULL, NULL) != napi_ok) return fail(env);
  char *file = read_string(env, args[0]);
  if (file == NULL) return fail(env);
  uint32_t count;
  if (napi_get_array_length(env, args[1], &count) != napi_ok) {
    free(file);
    return fail(env);
  }
  char **argv = malloc(((size_t)count + 1) * sizeof *argv);
  if (argv == NULL) {
    free(file);
    return fail(env);
  }
  // Counts the strings owned so far, so it marks both where the terminator goes and how many to
  // free. If the second of three elements is not a string, it stops at 1: argv[1] becomes NULL,
  // execvp is skipped and only argv[0] is freed.
  uint32_t filled = 0;
  for (; filled < count; ++filled) {
    napi_value element;
    if (napi_get_element(env, args[1], filled, &element) != napi_ok) break;
    argv[filled] = read_string(env, element);
    if (argv[filled] == NULL) break;
  }
  // The vector was allocated with count + 1 slots, so this stays in bounds even when all elements
  // were read.
  argv[filled] = NULL;
  if (filled == count) execvp(file, argv);
  for (uint32_t i = 0; i < filled; ++i) free(argv[i]);
  free(argv);
  free(file);
  return fail(env);
}

NAPI_MODULE_INIT() {
  napi_value function;
  if (napi_create_function(env, "doNotCloseOnExit", NAPI_AUTO_LENGTH, do_not_close_on_exit, NULL, &function) !=
          napi_ok ||
      napi_set_named_property(env, exports, "doNotCloseOnExit", function) != napi_ok)
    return NULL;
  if (napi_create_function(env, "execvp", NAPI_AUTO_LENGTH, exec_vp, NULL, &function) != napi_ok ||
      napi_set_named_property(env, exports, "execvp", function) != napi_ok)
    return NULL;
  return exports;
}
