// The frame every native callback shares: its arguments, its `undefined`
// result, and the hand-over of a failure to JavaScript.
#pragma once

#include <node_api.h>

#include <array>
#include <cstddef>

#include "binding/addon_error.h"
#include "binding/diagnostics.h"
#include "binding/throw_error.h"

namespace inplace {

Result<void> read_arguments(napi_env env, napi_callback_info info, std::size_t count, napi_value* slots);

// The first N arguments; a missing one reads as undefined, the rest are
// not fetched.
template <std::size_t N>
Result<std::array<napi_value, N>> read_arguments(napi_env env, napi_callback_info info) {
  std::array<napi_value, N> slots{};
  if (auto ok = read_arguments(env, info, N, slots.data()); !ok) return std::unexpected(std::move(ok.error()));
  return slots;
}

Result<napi_value> make_undefined(napi_env env);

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
