// reap(pid): whether the child pid has ended, reaping it if it has: null
// while it runs, else { code, signal } as a child process's exit event
// gives them. The hot-restart module's: after an exec the new program must
// reap the interim process the old image spawned, which no runtime of the
// new one knows. Only the pid given is waited for, never any child, so a
// child the runtime itself waits for is never taken from it.
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binding/call_frame.h"
#include "binding/convert.h"
#include "binding/export_table.h"
#include "hot_restart/signal_names.h"
#include "sys/libc.h"

namespace inplace {

namespace {

// waitid asks how the child ended, waitpid reaps it.
AddonError wait_failed(std::string_view call, sys::Errno code) { return system_call_failed(call, code); }

constexpr std::string_view kResultFailed = "Failed to create the result of `reap`";

Result<napi_value> null_value(napi_env env) {
  napi_value value = nullptr;
  if (napi_status s = host::napi_get_null(env, &value); s != napi_ok) return fail_napi(s, kResultFailed);
  return value;
}

Result<napi_value> int32_value(napi_env env, int number) {
  napi_value value = nullptr;
  if (napi_status s = host::napi_create_int32(env, number, &value); s != napi_ok) return fail_napi(s, kResultFailed);
  return value;
}

Result<napi_value> string_value(napi_env env, const std::string& text) {
  napi_value value = nullptr;
  if (napi_status s = host::napi_create_string_utf8(env, text.data(), text.size(), &value); s != napi_ok) {
    return fail_napi(s, kResultFailed);
  }
  return value;
}

// { code, signal }: the exit status and null, or null and the signal's name.
Result<napi_value> outcome(napi_env env, const sys::ChildEnd& end) {
  napi_value result = nullptr;
  if (napi_status s = host::napi_create_object(env, &result); s != napi_ok) return fail_napi(s, kResultFailed);
  auto code = end.signaled ? null_value(env) : int32_value(env, end.value);
  if (!code) return std::unexpected(std::move(code.error()));
  auto signal = end.signaled ? string_value(env, signal_name(end.value)) : null_value(env);
  if (!signal) return std::unexpected(std::move(signal.error()));
  for (const auto& [name, value] : {std::pair{"code", *code}, std::pair{"signal", *signal}}) {
    if (napi_status s = host::napi_set_named_property(env, result, name, value); s != napi_ok) {
      return fail_napi(s, kResultFailed);
    }
  }
  return result;
}

Result<napi_value> reap(napi_env env, napi_callback_info info) {
  auto args = read_arguments<1>(env, info);
  if (!args) return std::unexpected(std::move(args.error()));
  auto pid = to_int32(env, (*args)[0]);
  if (!pid) return std::unexpected(std::move(pid.error()));
  // 0 and below name groups of children or any child, never one pid: none
  // is a child this call may take.
  if (*pid <= 0) return std::unexpected(wait_failed("waitid", ECHILD));
  auto ended = sys::peek_child(*pid);
  if (!ended) return std::unexpected(wait_failed("waitid", ended.error()));
  const std::optional<sys::ChildEnd>& end = *ended;
  if (!end.has_value()) return null_value(env);
  // The result is made before the child is reaped: should the host fail to
  // make it, the child is still there for the next call, its status kept.
  auto result = outcome(env, *end);
  if (!result) return result;
  if (auto reaped = sys::reap_child(*pid); !reaped) return std::unexpected(wait_failed("waitpid", reaped.error()));
  return result;
}

Result<napi_value> register_reap(napi_env env) {
  return create_function(env, "reap", &native_callback<&reap>, "Failed to register function `reap`");
}

__attribute__((constructor(INPLACE_EXPORT_ORDER_REAP))) void add_reap_export() {
  add_export("reap", sizeof("reap"), &register_reap);
}

}  // namespace

}  // namespace inplace
