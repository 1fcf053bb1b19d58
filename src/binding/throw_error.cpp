#include "binding/throw_error.h"

#include "binding/host_api.h"
#include "binding/pending_exception.h"

namespace inplace {

namespace {

napi_value make_string(napi_env env, std::string_view text) {
  napi_value result = nullptr;
  host::napi_create_string_utf8(env, text.data(), text.size(), &result);
  return result;
}

void set_system_call(napi_env env, napi_value error, const SystemCall& call) {
  napi_value number = nullptr;
  host::napi_create_int32(env, -call.error_number, &number);
  host::napi_set_named_property(env, error, "errno", number);
  host::napi_set_named_property(env, error, "syscall", make_string(env, call.syscall));
  if (call.path) host::napi_set_named_property(env, error, "path", make_string(env, *call.path));
}

}  // namespace

napi_value error_to_js(napi_env env, AddonError record) {
  if (record.held()) {
    napi_value value = record.held().take();
    bool is_error = false;
    host::napi_is_error(env, value, &is_error);
    if (is_error) return value;
  }
  napi_value code = make_string(env, status_name(record.status()));
  napi_value message = make_string(env, record.reason());
  napi_value error = nullptr;
  host::napi_create_error(env, code, message, &error);
  if (const SystemCall* call = record.system_call()) set_system_call(env, error, *call);
  if (auto cause = record.take_cause()) {
    // A cause made from a thrown value is that value, whatever it is.
    napi_value value = cause->held() ? cause->held().take_or_die() : error_to_js(env, std::move(*cause));
    host::napi_set_named_property(env, error, "cause", value);
  }
  return error;
}

void throw_error(napi_env env, AddonError record) {
  // A pending exception is left where it is: taken off and thrown again, a
  // termination would become an ordinary exception that JavaScript catches.
  if (record.status() == kPendingException || exception_pending(env)) return;
  host::napi_throw(env, error_to_js(env, std::move(record)));
}

}  // namespace inplace
