// Making an error record from a value that JavaScript code threw.
#pragma once

#include <node_api.h>

#include "binding/addon_error.h"

namespace inplace {

// The value must already be off the host (napi_get_and_clear_last_exception).
// The record holds the value, takes its string form as the reason and, for
// an object, its `cause` as the cause (one level deep). Status 9.
AddonError error_from_thrown(napi_env env, napi_value value);

}  // namespace inplace
