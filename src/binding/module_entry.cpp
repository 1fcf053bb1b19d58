// napi_register_module_v1: the shared object's only exported symbol.
#include <node_api.h>

#include <string>

#include "binding/diagnostics.h"
#include "binding/export_table.h"
#include "binding/host_api.h"
#include "binding/throw_error.h"

namespace inplace {

namespace {

// Carries both handles through the untyped context pointer of for_each_export, which lasts for one
// pass.
struct ExportPass {
  napi_env env;
  napi_value exports;
};

// A failure is thrown (the first one stays pending) and the pass goes on.
void export_one(const ExportEntry& entry, void* context) {
  auto& pass = *static_cast<ExportPass*>(context);
  Result<napi_value> function = entry.register_fn(pass.env);
  if (!function) {
    throw_error(pass.env, std::move(function.error()));
    return;
  }
  if (napi_status s = host::napi_set_named_property(pass.env, pass.exports, entry.name, *function); s != napi_ok) {
    std::string reason = "Failed to register export `";
    // The length counts the terminator, which must stay out of the message: "doNotCloseOnExit" has
    // length 17, and 16 characters are appended.
    reason.append(entry.name, entry.length - 1);
    reason += '`';
    throw_error(pass.env, AddonError(status_from_napi(s), reason));
  }
}

}  // namespace

}  // namespace inplace

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  // Must come first: until a slot is bound it holds a fallback that only reports and fails, and
  // conform itself calls through the table.
  inplace::host::bind();
  inplace::host::conform(env);
  inplace::guard_boundary([&] {
    inplace::ExportPass pass{env, exports};
    inplace::for_each_export(&inplace::export_one, &pass);
  });
  // Returned even when an export failed; the failure reaches JavaScript as the pending exception.
  return exports;
}
