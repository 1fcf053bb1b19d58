// One step of a failure path that runs JavaScript: JSON.stringify of a value
// being described, the string form of what it threw, that value's `cause`.
//
// The step runs inside a try/catch of JavaScript's own, so what the code
// throws comes back as a value and only what JavaScript cannot catch, a
// termination (a worker stopped, a vm timeout), stays pending and reaches
// the host. Taking a pending exception off the host instead would cancel a
// termination, and the value taken then (null) cannot be told from a thrown
// null.
#pragma once

#include <node_api.h>

#include <cstdint>

#include "binding/addon_error.h"

namespace inplace {

enum class JsStep : std::uint8_t {
  kCall,      // target(arg), with `this` undefined
  kToString,  // ToString(target), as a template literal applies it
  kCause,     // target.cause
};

struct StepOutcome {
  bool threw;
  napi_value value;  // the result, or what was thrown (null when a host gave nothing)
};

// Runs the step; `recv` is the host's undefined. A failure with status 10
// means the JavaScript was stopped and its exception is pending; any other
// failure is the host's, reported as "Call Function failed". A host that
// cannot compile the catching function gets the plain Node-API call.
Result<StepOutcome> run_step(napi_env env, JsStep step, napi_value recv, napi_value target, napi_value arg = nullptr);

}  // namespace inplace
