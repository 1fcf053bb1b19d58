#include "binding/error_from_thrown.h"

#include <optional>
#include <string>

#include "binding/catching_step.h"
#include "binding/host_api.h"
#include "binding/pending_exception.h"
#include "binding/utf8.h"

namespace inplace {

namespace {

// Hosts without a Node-API version declared refuse references to primitives;
// those are held as they are. Any other refusal is reported.
std::expected<HeldValue, napi_status> hold(napi_env env, napi_value value) {
  napi_ref ref = nullptr;
  const napi_status s = host::napi_create_reference(env, value, 1, &ref);
  if (s == napi_ok) return HeldValue::reference(env, ref);
  napi_valuetype type = napi_object;
  if (host::napi_typeof(env, value, &type) == napi_ok && type != napi_object && type != napi_function) {
    return HeldValue::value(env, value);
  }
  drop_pending_exception(env);
  return std::unexpected(s);
}

bool stopped(const AddonError& error) { return error.status() == kPendingException; }

// Runs one step; an error only when the JavaScript was stopped, otherwise
// nullopt for a step that threw or failed: what it threw does not surface.
Result<std::optional<napi_value>> step_value(napi_env env, JsStep step, napi_value value) {
  napi_value undefined = nullptr;
  if (host::napi_get_undefined(env, &undefined) != napi_ok) return std::nullopt;
  auto outcome = run_step(env, step, undefined, value);
  if (!outcome) {
    if (stopped(outcome.error())) return std::unexpected(std::move(outcome.error()));
    return std::nullopt;
  }
  if (outcome->threw) return std::nullopt;
  return outcome->value;
}

// The string form of the value; empty when it has none (a Symbol, a
// throwing toString).
Result<std::string> reason_of(napi_env env, napi_value value) {
  auto text = step_value(env, JsStep::kToString, value);
  if (!text) return std::unexpected(std::move(text.error()));
  const std::optional<napi_value>& string = *text;
  if (!string.has_value()) return std::string();
  auto bytes = read_utf8(env, *string);
  if (!bytes) {
    drop_pending_exception(env);
    return std::string();
  }
  return std::string(bytes->view());
}

// The value of `cause`, for an object whose `cause` is neither undefined nor
// null.
Result<std::optional<napi_value>> cause_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (host::napi_typeof(env, value, &type) != napi_ok) {
    drop_pending_exception(env);
    return std::nullopt;
  }
  if (type != napi_object) return std::nullopt;
  auto cause = step_value(env, JsStep::kCause, value);
  if (!cause) return cause;
  const std::optional<napi_value>& read = *cause;
  if (!read.has_value()) return std::nullopt;
  napi_valuetype cause_type = napi_undefined;
  if (host::napi_typeof(env, *read, &cause_type) != napi_ok) {
    drop_pending_exception(env);
    return std::nullopt;
  }
  if (cause_type == napi_undefined || cause_type == napi_null) return std::nullopt;
  return *read;
}

AddonError record_of(napi_env env, napi_value value, bool with_cause) {
  auto held = hold(env, value);
  if (!held) return AddonError(status_from_napi(held.error()), "Create Error reference failed");
  auto reason = reason_of(env, value);
  if (!reason) return std::move(reason.error());
  std::unique_ptr<AddonError> cause;
  if (with_cause) {
    // Only the first cause reaches JavaScript, so its own cause is not read:
    // a cause that refers to itself, or a long chain, ends here.
    auto cause_value = cause_of(env, value);
    if (!cause_value) return std::move(cause_value.error());
    if (const std::optional<napi_value>& present = *cause_value; present.has_value()) {
      AddonError record = record_of(env, *present, false);
      if (stopped(record)) return record;
      cause = std::make_unique<AddonError>(std::move(record));
    }
  }
  return AddonError(kGenericFailure, std::move(*reason), std::move(cause), std::move(*held));
}

}  // namespace

AddonError error_from_thrown(napi_env env, napi_value value) { return record_of(env, value, true); }

}  // namespace inplace
