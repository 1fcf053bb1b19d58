// Naming a JavaScript value in the message of a failed conversion.
#pragma once

#include <node_api.h>

#include <string>
#include <string_view>

#include "binding/addon_error.h"

namespace inplace {

// napi_typeof's type numbers; any number above 8 (bigint, say) is Unknown.
std::string_view js_type_name(napi_valuetype type) noexcept;

// "Undefined", "Number 42 ", "Object [1,2]", "function run(..) " and so on.
// Can fail itself; its error then replaces the conversion's.
Result<std::string> describe_value(napi_env env, napi_value value);

namespace detail {
// The same, for a value met while describing another (depth levels down).
Result<std::string> describe_value(napi_env env, napi_value value, int depth);
}  // namespace detail

}  // namespace inplace
