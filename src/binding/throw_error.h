// Turning an error record into a JavaScript value, and throwing it.
#pragma once

#include <node_api.h>

#include "binding/addon_error.h"

namespace inplace {

// Consumes the record. A held Error object comes back as it is; otherwise a
// new Error with `message` = reason, `code` = status name, and `cause` when
// the record has one.
napi_value error_to_js(napi_env env, AddonError record);

// Consumes the record and leaves an exception pending in env. An exception
// already pending wins and stays as it is, and status 10 means one is: the
// JavaScript caller then receives that exception unchanged.
void throw_error(napi_env env, AddonError record);

}  // namespace inplace
