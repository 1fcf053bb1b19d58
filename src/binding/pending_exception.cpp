/*
 * Wraps the host's exception calls so that callers get a plain answer: a failed status ends the
 * process here.
 */
#include "binding/pending_exception.h"

#include "binding/diagnostics.h"
#include "binding/host_api.h"

namespace inplace {

bool exception_pending(napi_env env) noexcept {
  bool pending = false;
  if (host::napi_is_exception_pending(env, &pending) != napi_ok) fatal("Check exception status failed");
  return pending;
}

napi_value take_exception(napi_env env) noexcept {
  napi_value exception = nullptr;
  if (host::napi_get_and_clear_last_exception(env, &exception) != napi_ok) {
    fatal("Get and clear last exception failed");
  }
  return exception;
}

void drop_pending_exception(napi_env env) noexcept {
  // The exception is taken only when one is pending, and its handle is discarded, which leaves the
  // host clear for further calls.
  if (exception_pending(env)) take_exception(env);
}

}  // namespace inplace
