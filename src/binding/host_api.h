// The Node-API functions the addon calls, bound by name from the host process.
//
// The shared object imports no Node-API symbol: each module entry looks the
// functions up with dlsym, so one binary serves every Node.js version. Each
// slot's type is taken from the official declaration, so a wrong signature
// cannot compile. Calls go through host::napi_xxx, never the global name.
#pragma once

#include <node_api.h>

#include <atomic>

namespace inplace::host {

#define INPLACE_NAPI_FUNCTIONS(X)      \
  X(napi_create_function)              \
  X(napi_set_named_property)           \
  X(napi_get_cb_info)                  \
  X(napi_get_value_int32)              \
  X(napi_get_value_bool)               \
  X(napi_get_value_string_utf8)        \
  X(napi_typeof)                       \
  X(napi_coerce_to_string)             \
  X(napi_get_global)                   \
  X(napi_get_named_property)           \
  X(napi_get_undefined)                \
  X(napi_call_function)                \
  X(napi_run_script)                   \
  X(napi_get_array_length)             \
  X(napi_get_element)                  \
  X(napi_get_and_clear_last_exception) \
  X(napi_is_exception_pending)         \
  X(napi_throw)                        \
  X(napi_create_string_utf8)           \
  X(napi_create_int32)                 \
  X(napi_create_error)                 \
  X(napi_is_error)                     \
  X(napi_create_reference)             \
  X(napi_get_reference_value)          \
  X(napi_reference_unref)              \
  X(napi_delete_reference)             \
  X(napi_get_node_version)             \
  X(napi_create_object)                \
  X(napi_get_null)                     \
  X(napi_create_array_with_length)     \
  X(napi_set_element)

// Writes "Node-API symbol <name> has not been loaded" to standard error.
void report_unbound(const char* name) noexcept;

// Stands in for a function the host lacks: reports it and fails, writing no
// output argument, so that no step goes on with a value nobody wrote.
template <const char* Name, class Fn>
struct Fallback;

template <const char* Name, class... Args>
struct Fallback<Name, napi_status(NAPI_CDECL*)(Args...)> {
  static napi_status NAPI_CDECL call(Args...) noexcept {
    report_unbound(Name);
    return napi_generic_failure;
  }
};

#define INPLACE_NAPI_NAME(name) inline constexpr char name##_name[] = #name;
INPLACE_NAPI_FUNCTIONS(INPLACE_NAPI_NAME)
#undef INPLACE_NAPI_NAME

// One slot per function. Atomic because environments on other threads may
// bind while one is calling; every binding stores the same addresses.
struct Api {
#define INPLACE_NAPI_SLOT(name) std::atomic<decltype(&::name)> name{&Fallback<name##_name, decltype(&::name)>::call};
  INPLACE_NAPI_FUNCTIONS(INPLACE_NAPI_SLOT)
#undef INPLACE_NAPI_SLOT
};

extern constinit Api api;

// Looks every function up in the host process; a missing one gets its
// fallback. Aborts if the host's symbol scope cannot be opened.
void bind() noexcept;

// Asks the host, through env, whether it holds to Node-API where the addon
// relies on it, and puts a stand-in that does in the table where it does
// not. Once found, a difference stays found for every later bind().
void conform(napi_env env) noexcept;

#define INPLACE_NAPI_CALL(name)                               \
  template <class... Args>                                    \
  inline napi_status name(Args... args) noexcept {            \
    return api.name.load(std::memory_order_relaxed)(args...); \
  }
INPLACE_NAPI_FUNCTIONS(INPLACE_NAPI_CALL)
#undef INPLACE_NAPI_CALL

}  // namespace inplace::host
