// The process-wide table of exported functions, filled at load time.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <string_view>

#include "binding/addon_error.h"

namespace inplace {

using RegisterFn = Result<napi_value> (*)(napi_env env);

struct ExportEntry {
  const char* name;    // NUL-terminated, in static storage
  std::size_t length;  // counts the terminator
  RegisterFn register_fn;
};

// Load-time constructors that append entries run in this order.
#define INPLACE_EXPORT_ORDER_EXECVP 101
#define INPLACE_EXPORT_ORDER_DO_NOT_CLOSE_ON_EXIT 102
// inplace_hot_restart.node's, which has only these.
#define INPLACE_EXPORT_ORDER_CLOSE_ON_EXEC 101
#define INPLACE_EXPORT_ORDER_REAP 102
#define INPLACE_EXPORT_ORDER_DESCRIPTOR_PASSING 103

// Appends one entry; only load-time constructors call it.
void add_export(const char* name, std::size_t length, RegisterFn register_fn) noexcept;

// Runs visit(entry) for each entry in order, holding the table's lock.
void for_each_export(void (*visit)(const ExportEntry& entry, void* context), void* context);

// Creates the JavaScript function `name` for a registration routine; the
// failure's reason names the native operation.
Result<napi_value> create_function(napi_env env, std::string_view name, napi_callback callback,
                                   std::string_view failure_reason);

}  // namespace inplace
