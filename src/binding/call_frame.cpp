#include "binding/call_frame.h"

#include "binding/host_api.h"

namespace inplace {

Result<void> read_arguments(napi_env env, napi_callback_info info, std::size_t count, napi_value* slots) {
  std::size_t argc = count;
  napi_value self = nullptr;
  // The count written back is not consulted: the host fills missing slots
  // with undefined.
  if (napi_status s = host::napi_get_cb_info(env, info, &argc, slots, &self, nullptr); s != napi_ok) {
    return fail_napi(s, "Failed to initialize napi function call.");
  }
  return {};
}

Result<napi_value> make_undefined(napi_env env) {
  napi_value result = nullptr;
  if (napi_status s = host::napi_get_undefined(env, &result); s != napi_ok) {
    return fail_napi(s, "Failed to create napi undefined value");
  }
  return result;
}

}  // namespace inplace
