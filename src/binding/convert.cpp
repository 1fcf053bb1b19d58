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

Result<std::int32_t> to_int32(napi_env env, napi_value value) {
  std::int32_t result = 0;
  const napi_status s = host::napi_get_value_int32(env, value, &result);
  if (s == napi_ok) return result;
  napi_valuetype type = napi_undefined;
  if (napi_status t = host::napi_typeof(env, value, &type); t != napi_ok) return fail_napi(t, "");
  std::string reason = "Failed to convert napi value ";
  reason += js_type_name(type);
  reason += kInt32Target;
  return fail_napi(s, reason);
}

Result<Utf8String> detail::to_string(napi_env env, napi_value value, int depth) {
  auto bytes = read_utf8(env, value);
  if (bytes) return std::move(*bytes);
  auto description = detail::describe_value(env, value, depth);
  if (!description) return std::unexpected(std::move(description.error()));
  std::string reason = bytes.error().in_copy ? "Failed to convert napi `" : "Failed to convert JavaScript value `";
  reason += *description;
  reason += '`';
  reason += kStringTarget;
  return fail_napi(bytes.error().status, reason);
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
    auto text = to_string(env, element);
    if (!text) return std::unexpected(std::move(text.error()));
    list.push_back(std::move(*text));
    if (list.bytes() > limit.max_bytes) return std::unexpected(limit.exceeded());
  }
  return list;
}

}  // namespace inplace
