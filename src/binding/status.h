// Status codes of failed steps and their fixed names (the `code` of an error).
#pragma once

#include <node_api.h>

#include <cstdint>
#include <string_view>

namespace inplace {

using StatusCode = std::uint32_t;

inline constexpr StatusCode kGenericFailure = 9;
inline constexpr StatusCode kPendingException = 10;
// Every Node-API status beyond the ones named below is carried as this.
inline constexpr StatusCode kUnknownStatus = 1024;

StatusCode status_from_napi(napi_status s) noexcept;
std::string_view status_name(StatusCode code) noexcept;

}  // namespace inplace
