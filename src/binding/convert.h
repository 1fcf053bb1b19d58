// Converting JavaScript arguments to native values. Each accepts exactly the
// type it expects and never coerces; a failure names the offending value.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>

#include "binding/addon_error.h"
#include "binding/host_api.h"
#include "binding/string_list.h"
#include "binding/utf8.h"

namespace inplace {

namespace detail {
// The record of a value that is not a number (status s), naming its type.
[[gnu::cold]] AddonError int32_failure(napi_env env, napi_value value, napi_status s);
}  // namespace detail

// A number, reduced to 32 bits by the host's own rules. Inline: the
// success path is one host call.
inline Result<std::int32_t> to_int32(napi_env env, napi_value value) {
  std::int32_t result = 0;
  if (napi_status s = host::napi_get_value_int32(env, value, &result); s != napi_ok) {
    return std::unexpected(detail::int32_failure(env, value, s));
  }
  return result;
}

// A string's UTF-8 bytes as the host writes them; U+0000 stays a zero byte.
Result<Utf8String> to_string(napi_env env, napi_value value);

// A bound on the size of a converted list, and the error that ends a list
// which passes it.
struct ListLimit {
  std::size_t max_bytes;
  AddonError (*exceeded)();
};

// An array of strings, element by element; the first failure ends it, and so
// does passing the limit.
Result<StringList> to_string_array(napi_env env, napi_value value, ListLimit limit = {SIZE_MAX, nullptr});

namespace detail {
// to_string for a value met while describing another (depth levels down).
Result<Utf8String> to_string(napi_env env, napi_value value, int depth);
}  // namespace detail

}  // namespace inplace
