#include "binding/catching_step.h"

#include <array>
#include <string_view>

#include "binding/host_api.h"
#include "binding/host_conformance.h"
#include "binding/pending_exception.h"

namespace inplace {

namespace {

// Indexed by JsStep. Strict mode: a called function gets `this` undefined.
constexpr std::array<std::string_view, 3> kSources = {
    "(function (f, v) { 'use strict'; try { return [false, f(v)]; } catch (e) { return [true, e]; } })",
    "(function (v) { 'use strict'; try { return [false, `${v}`]; } catch (e) { return [true, e]; } })",
    "(function (v) { 'use strict'; try { return [false, v.cause]; } catch (e) { return [true, e]; } })",
};

constexpr std::string_view kCallFailed = "Call Function failed";

// What escaped a catching function, or the script that makes one: a
// termination, or an error raised before the try (a stack overflow). Both
// stay pending, but where the host would throw a pending termination on as
// an ordinary exception (Deno): there a termination, which leaves null, is
// taken off, and only an error, an object, is thrown on. Status 10.
AddonError escaped(napi_env env) {
  if (!host::terminations_taken_off()) return AddonError(kPendingException, "");
  napi_value value = take_exception(env);
  napi_valuetype type = napi_undefined;
  if (value != nullptr && host::napi_typeof(env, value, &type) == napi_ok &&
      (type == napi_object || type == napi_function)) {
    host::napi_throw(env, value);
  }
  return AddonError(kPendingException, "");
}

// The step's catching function, compiled afresh (nothing is kept between
// calls), or null when the host cannot compile one.
Result<napi_value> catching_function(napi_env env, JsStep step) {
  const std::string_view source = kSources[static_cast<std::size_t>(step)];
  napi_value script = nullptr;
  if (host::napi_create_string_utf8(env, source.data(), source.size(), &script) != napi_ok) return nullptr;
  napi_value function = nullptr;
  const napi_status s = host::napi_run_script(env, script, &function);
  if (s == napi_ok && function != nullptr) return function;
  // A termination may come as the code is compiled.
  if (exception_pending(env)) return std::unexpected(escaped(env));
  if (s == napi_pending_exception) return fail(kPendingException, "");
  return nullptr;
}

// The plain Node-API call, which cannot tell a termination from a throw.
Result<StepOutcome> run_uncaught(napi_env env, JsStep step, napi_value recv, napi_value target, napi_value arg) {
  napi_value result = nullptr;
  napi_status s = napi_ok;
  switch (step) {
    case JsStep::kCall:
      s = host::napi_call_function(env, recv, target, 1, &arg, &result);
      break;
    case JsStep::kToString:
      s = host::napi_coerce_to_string(env, target, &result);
      break;
    case JsStep::kCause:
      s = host::napi_get_named_property(env, target, "cause", &result);
      break;
  }
  if (s == napi_ok) return StepOutcome{false, result};
  if (step == JsStep::kCall && s != napi_pending_exception) return fail_napi(s, kCallFailed);
  // Node.js 20 reports some throws as other statuses, with the exception pending.
  return StepOutcome{true, exception_pending(env) ? take_exception(env) : nullptr};
}

}  // namespace

Result<StepOutcome> run_step(napi_env env, JsStep step, napi_value recv, napi_value target, napi_value arg) {
  auto function = catching_function(env, step);
  if (!function) return std::unexpected(std::move(function.error()));
  if (*function == nullptr) return run_uncaught(env, step, recv, target, arg);

  const std::array<napi_value, 2> args = {target, arg};
  const std::size_t argc = step == JsStep::kCall ? 2 : 1;
  napi_value pair = nullptr;
  if (napi_status s = host::napi_call_function(env, recv, *function, argc, args.data(), &pair); s != napi_ok) {
    if (exception_pending(env)) return std::unexpected(escaped(env));
    return fail_napi(s, kCallFailed);
  }
  napi_value threw = nullptr;
  napi_value value = nullptr;
  bool did_throw = false;
  for (auto [index, slot] : {std::pair{0U, &threw}, std::pair{1U, &value}}) {
    if (napi_status s = host::napi_get_element(env, pair, index, slot); s != napi_ok) return fail_napi(s, kCallFailed);
  }
  if (napi_status s = host::napi_get_value_bool(env, threw, &did_throw); s != napi_ok) return fail_napi(s, kCallFailed);
  return StepOutcome{did_throw, value};
}

}  // namespace inplace
