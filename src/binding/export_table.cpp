#include "binding/export_table.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "binding/diagnostics.h"
#include "binding/host_api.h"
#include "sys/glibc_floor.h"

namespace inplace {

namespace {

struct ExportTable {
  std::shared_mutex lock;
  std::vector<ExportEntry> entries;
};

// Created on first use and never destroyed: it lives as long as the shared
// object, and a late module entry must never meet a destroyed table.
ExportTable& export_table() {
  static ExportTable* const table = new ExportTable();
  return *table;
}

}  // namespace

void add_export(const char* name, std::size_t length, RegisterFn register_fn) noexcept {
  guard_boundary([&] {
    ExportTable& table = export_table();
    std::unique_lock guard(table.lock);
    table.entries.push_back(ExportEntry{name, length, register_fn});
  });
}

void for_each_export(void (*visit)(const ExportEntry& entry, void* context), void* context) {
  ExportTable& table = export_table();
  std::unique_lock guard(table.lock);
  for (const ExportEntry& entry : table.entries) visit(entry, context);
}

Result<napi_value> create_function(napi_env env, std::string_view name, napi_callback callback,
                                   std::string_view failure_reason) {
  napi_value function = nullptr;
  if (napi_status s = host::napi_create_function(env, name.data(), name.size(), callback, nullptr, &function);
      s != napi_ok) {
    return fail_napi(s, failure_reason);
  }
  return function;
}

}  // namespace inplace
