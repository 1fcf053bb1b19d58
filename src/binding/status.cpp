/*
 * Maps host statuses to the codes that error records carry, and codes to names; both directions
 * use the table's size as their limit.
 */
#include "binding/status.h"

#include <array>

namespace inplace {

namespace {

// Indexed by napi_status.
constexpr std::array<std::string_view, 23> kNames = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

}  // namespace

StatusCode status_from_napi(napi_status s) noexcept {
  const auto code = static_cast<StatusCode>(s);
  // The last index is 22, so status 23 becomes 1024, which status_name in turn answers with
  // "Unknown".
  return code < kNames.size() ? code : kUnknownStatus;
}

std::string_view status_name(StatusCode code) noexcept { return code < kNames.size() ? kNames[code] : "Unknown"; }

}  // namespace inplace
