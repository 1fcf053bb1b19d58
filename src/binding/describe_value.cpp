/*
 * Turns a JavaScript value into the short text that conversion errors quote. The public entry
 * points start describe at a given depth, and it picks a helper by the value's type. Objects and
 * functions go back through detail::to_string, which on failure describes the offending value in
 * turn, so the recursion runs across two files. The depth passed along is what ends it. An error
 * from a helper is returned in place of a description.
 */
#include "binding/describe_value.h"

#include <array>

#include "binding/catching_step.h"
#include "binding/convert.h"
#include "binding/error_from_thrown.h"
#include "binding/host_api.h"
#include "binding/utf8.h"

namespace inplace {

namespace {

// Indexed by the numeric value of napi_valuetype, so the order must match that enum.
constexpr std::array<std::string_view, 9> kTypeNames = {
    "Undefined", "Null", "Boolean", "Number", "String", "Symbol", "Object", "Function", "External",
};

// A function's `name` may itself be a function with a `name`, and so on,
// even in a cycle; past this depth a value is named by its type alone.
constexpr int kMaxNesting = 8;

Result<std::string> describe(napi_env env, napi_value value, int depth);

// Boolean and number only: coercing these runs no user code, so no catching step is needed. The
// number 42 gives "Number 42 ", trailing space included.
Result<std::string> describe_primitive(napi_env env, napi_value value, std::string_view type_name) {
  napi_value text = nullptr;
  if (napi_status s = host::napi_coerce_to_string(env, value, &text); s != napi_ok) return fail_napi(s, "");
  auto bytes = read_utf8(env, text);
  if (!bytes) return fail_napi(bytes.error().status, "");
  std::string description(type_name);
  description += ' ';
  description += bytes->view();
  description += ' ';
  return description;
}

Result<std::string> describe_object(napi_env env, napi_value value, int depth) {
  napi_value global = nullptr;
  if (napi_status s = host::napi_get_global(env, &global); s != napi_ok) {
    return fail_napi(s, "Get global object from Env failed");
  }
  napi_value json = nullptr;
  if (napi_status s = host::napi_get_named_property(env, global, "JSON", &json); s != napi_ok) {
    return fail_napi(s, "Get named property failed");
  }
  napi_value stringify = nullptr;
  if (napi_status s = host::napi_get_named_property(env, json, "stringify", &stringify); s != napi_ok) {
    return fail_napi(s, "Get named property failed");
  }
  napi_value undefined = nullptr;
  if (napi_status s = host::napi_get_undefined(env, &undefined); s != napi_ok) {
    return fail_napi(s, "Get undefined value failed");
  }
  // User code can run here, through toJSON or a getter, so the call goes through the catching
  // step. A stop comes back as an error, while an ordinary throw comes back as a value and is
  // turned into a record below.
  auto text = run_step(env, JsStep::kCall, undefined, stringify, value);
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->threw) return std::unexpected(error_from_thrown(env, text->value));
  // JSON.stringify can return undefined, for example when toJSON does. The conversion then fails,
  // and its error, naming that undefined, becomes the result.
  auto converted = detail::to_string(env, text->value, depth + 1);
  if (!converted) return std::unexpected(std::move(converted.error()));
  std::string description = "Object ";
  description += converted->view();
  return description;
}

Result<std::string> describe_function(napi_env env, napi_value value, int depth) {
  napi_value name_value = nullptr;
  if (napi_status s = host::napi_get_named_property(env, value, "name", &name_value); s != napi_ok) {
    return fail_napi(s, "Get function name failed");
  }
  // The name can be any value, such as a static method called name on a class. A value that is not
  // a string fails here with an error that describes it one level deeper.
  auto name = detail::to_string(env, name_value, depth + 1);
  if (!name) return std::unexpected(std::move(name.error()));
  std::string description = "function ";
  description += name->size() == 0 ? std::string_view("anonymous") : name->view();
  description += "(..) ";
  return description;
}

Result<std::string> describe(napi_env env, napi_value value, int depth) {
  napi_valuetype type = napi_undefined;
  if (napi_status s = host::napi_typeof(env, value, &type); s != napi_ok) return fail_napi(s, "");
  // At depth 8 even an object or function gets its bare type name, which calls nothing further.
  if (depth < kMaxNesting) {
    switch (type) {
      case napi_boolean:
      case napi_number:
        return describe_primitive(env, value, js_type_name(type));
      case napi_object:
        return describe_object(env, value, depth);
      case napi_function:
        return describe_function(env, value, depth);
      // Strings, symbols, undefined and null are named by type alone, so a string's content is not
      // shown.
      default:
        break;
    }
  }
  return std::string(js_type_name(type));
}

}  // namespace

std::string_view js_type_name(napi_valuetype type) noexcept {
  const auto index = static_cast<std::size_t>(type);
  return index < kTypeNames.size() ? kTypeNames[index] : "Unknown";
}

Result<std::string> describe_value(napi_env env, napi_value value) { return describe(env, value, 0); }

namespace detail {

Result<std::string> describe_value(napi_env env, napi_value value, int depth) { return describe(env, value, depth); }

}  // namespace detail

}  // namespace inplace
