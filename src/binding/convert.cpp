#include "binding/convert.h"

#include <algorithm>
#include <string>

#include "binding/describe_value.h"
#include "binding/host_api.h"

namespace inplace {

namespace {

constexpr std::string_view kInt32Target = " into a signed 32-bit integer";
constexpr std::string_view kStringTarget = " into a string";

// An array's length is not proof of its size (new Array(2 ** 32 - 1) is
// one hole): reserve at most this much before any element is read, and
// grow beyond it. It covers every argument vector the kernel accepts.
constexpr std::uint32_t kMaxUpfrontElements = 1U << 18;

}  // namespace

AddonError detail::int32_failure(napi_env env, napi_value value, napi_status s) {
  napi_valuetype type = napi_undefined;
  if (napi_status t = host::napi_typeof(env, value, &type); t != napi_ok) return AddonError(status_from_napi(t), "");
  std::string reason = "Failed to convert napi value ";
  reason += js_type_name(type);
  reason += kInt32Target;
  return AddonError(status_from_napi(s), reason);
}

namespace {

// The error of a string that could not be read, naming the value.
AddonError string_failure(napi_env env, napi_value value, Utf8ReadFailure failure, int depth) {
  auto description = detail::describe_value(env, value, depth);
  if (!description) return std::move(description.error());
  std::string reason = failure.in_copy ? "Failed to convert napi `" : "Failed to convert JavaScript value `";
  reason += *description;
  reason += '`';
  reason += kStringTarget;
  return AddonError(status_from_napi(failure.status), reason);
}

}  // namespace

Result<Utf8String> detail::to_string(napi_env env, napi_value value, int depth) {
  auto bytes = read_utf8(env, value);
  if (bytes) return std::move(*bytes);
  return std::unexpected(string_failure(env, value, bytes.error(), depth));
}

Result<Utf8String> to_string(napi_env env, napi_value value) { return detail::to_string(env, value, 0); }

Result<StringList> to_string_array(napi_env env, napi_value value, ListLimit limit) {
  std::uint32_t length = 0;
  if (napi_status s = host::napi_get_array_length(env, value, &length); s != napi_ok) {
    return fail_napi(s, "Failed to get Array length");
  }
  StringList list;
  list.reserve(std::min(length, kMaxUpfrontElements));
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    if (napi_status s = host::napi_get_element(env, value, i, &element); s != napi_ok) {
      return fail_napi(s, "Failed to get element with index `" + std::to_string(i) + "`");
    }
    // read_utf8 straight into the list: every element passes here, so it
    // skips the Result layers of to_string and their moves.
    auto text = read_utf8(env, element);
    if (!text) return std::unexpected(string_failure(env, element, text.error(), 0));
    list.push_back(std::move(*text));
    if (list.bytes() > limit.max_bytes) return std::unexpected(limit.exceeded());
  }
  return list;
}

}  // namespace inplace
