// One step of a failure path that runs JavaScript: JSON.stringify of a value
// being described, the string form of what it threw, that value's `cause`.
//
// The step runs inside a try/catch of JavaScript's own, so what the code
// throws comes back as a value and only what JavaScript cannot catch, a
// termination (a worker stopped, a vm timeout), escapes it. Without it the
// two could not be told apart: the value a termination leaves (null) is
// also what `throw null` leaves, and an exception taken off the host and
// thrown again, or JavaScript run after it was taken, ends a termination
// on Node.js 22 and later.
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
// means the JavaScript was stopped: a termination runs on by itself, and
// anything else to pass on is pending. Any other failure is the host's,
// reported as "Call Function failed". A host that
// cannot compile the catching function gets the plain Node-API call.
Result<StepOutcome> run_step(napi_env env, JsStep step, napi_value recv, napi_value target, napi_value arg = nullptr);

}  // namespace inplace
