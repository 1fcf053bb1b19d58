// Making an error record from a value that JavaScript code threw.
#pragma once

#include <node_api.h>

#include "binding/addon_error.h"

namespace inplace {

// The value must be off the host: caught by a catching step, or taken with
// napi_get_and_clear_last_exception. The record holds the value, takes its
// string form as the reason and, for an object, its `cause` as the cause (one
// level deep), with status 9. Status 10 instead when the JavaScript that
// this runs (toString, a `cause` getter) was stopped: its exception is
// pending.
AddonError error_from_thrown(napi_env env, napi_value value);

}  // namespace inplace
