#include "binding/host_conformance.h"

#include <atomic>
#include <string_view>

#include "binding/host_api.h"

namespace inplace::host {

namespace {

// Each is set once a host is seen to differ, and never cleared: every
// environment of a process has the same host.
std::atomic<bool> int32_converts_anything{false};
std::atomic<bool> pending_termination_thrown_on{false};
std::atomic<GetValueInt32> host_get_value_int32{nullptr};

napi_status NAPI_CDECL checked_get_value_int32(napi_env env, napi_value value, int32_t* result) noexcept {
  napi_valuetype type = napi_undefined;
  if (napi_status s = host::napi_typeof(env, value, &type); s != napi_ok) return s;
  if (type != napi_number) return napi_number_expected;
  return host_get_value_int32.load(std::memory_order_relaxed)(env, value, result);
}

void find_int32_conversion(napi_env env) noexcept {
  if (int32_converts_anything.load(std::memory_order_relaxed)) return;
  // A string: converting it runs no code of the caller's.
  napi_value text = nullptr;
  int32_t number = 0;
  if (host::napi_create_string_utf8(env, "1", 1, &text) != napi_ok || text == nullptr) return;
  if (api.napi_get_value_int32.load(std::memory_order_relaxed)(env, text, &number) != napi_ok) return;
  int32_converts_anything.store(true, std::memory_order_relaxed);
  api.napi_get_value_int32.store(&checked_get_value_int32, std::memory_order_relaxed);
}

// Deno names itself, and its Node-API is its own.
void find_termination_handling(napi_env env) noexcept {
  const napi_node_version* version = nullptr;
  if (host::napi_get_node_version(env, &version) != napi_ok || version == nullptr || version->release == nullptr) {
    return;
  }
  if (std::string_view(version->release) == "Deno")
    pending_termination_thrown_on.store(true, std::memory_order_relaxed);
}

}  // namespace

GetValueInt32 conformed(GetValueInt32 found) noexcept {
  host_get_value_int32.store(found, std::memory_order_relaxed);
  return int32_converts_anything.load(std::memory_order_relaxed) ? &checked_get_value_int32 : found;
}

void conform(napi_env env) noexcept {
  find_int32_conversion(env);
  find_termination_handling(env);
}

bool terminations_taken_off() noexcept { return pending_termination_thrown_on.load(std::memory_order_relaxed); }

}  // namespace inplace::host
