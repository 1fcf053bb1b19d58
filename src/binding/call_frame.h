// The frame every native callback shares: its arguments, its `undefined`
// result, and the hand-over of a failure to JavaScript.
#pragma once

#include <node_api.h>

#include <array>
#include <cstddef>

#include "binding/addon_error.h"
#include "binding/diagnostics.h"
#include "binding/host_api.h"
#include "binding/throw_error.h"

namespace inplace {

// The records of the two host calls below failing, kept out of line.
[[gnu::cold]] AddonError arguments_failed(napi_status s);
[[gnu::cold]] AddonError undefined_failed(napi_status s);

// Inline, as make_undefined: every call of an operation passes here, and
// the wrapper would cost about as much as the host call.
inline Result<void> read_arguments(napi_env env, napi_callback_info info, std::size_t count, napi_value* slots) {
  std::size_t argc = count;
  napi_value self = nullptr;
  // The count written back is not consulted: the host fills missing slots
  // with undefined.
  if (napi_status s = host::napi_get_cb_info(env, info, &argc, slots, &self, nullptr); s != napi_ok) {
    return std::unexpected(arguments_failed(s));
  }
  return {};
}

// The first N arguments; a missing one reads as undefined, the rest are
// not fetched.
template <std::size_t N>
Result<std::array<napi_value, N>> read_arguments(napi_env env, napi_callback_info info) {
  std::array<napi_value, N> slots{};
  if (auto ok = read_arguments(env, info, N, slots.data()); !ok) return std::unexpected(std::move(ok.error()));
  return slots;
}

inline Result<napi_value> make_undefined(napi_env env) {
  napi_value result = nullptr;
  if (napi_status s = host::napi_get_undefined(env, &result); s != napi_ok) return std::unexpected(undefined_failed(s));
  return result;
}

// The native callback around an operation: a failure is thrown and the
// callback returns null; no C++ exception reaches the host.
template <Result<napi_value> (*Operation)(napi_env, napi_callback_info)>
napi_value native_callback(napi_env env, napi_callback_info info) noexcept {
  return guard_boundary([&]() -> napi_value {
    Result<napi_value> result = Operation(env, info);
    if (result) return *result;
    throw_error(env, std::move(result.error()));
    return nullptr;
  });
}

}  // namespace inplace
