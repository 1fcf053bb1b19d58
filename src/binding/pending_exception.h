// Taking a pending JavaScript exception off the host.
#pragma once

#include <node_api.h>

namespace inplace {

// Whether an exception is pending; the host failing to say is fatal.
bool exception_pending(napi_env env) noexcept;

// Takes the pending exception off; the host failing to give it is fatal.
napi_value take_exception(napi_env env) noexcept;

// Takes off and drops whatever exception a failed step left pending.
void drop_pending_exception(napi_env env) noexcept;

}  // namespace inplace
