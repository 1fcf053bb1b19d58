/*
 * Builds the records for failed argument and undefined lookups, mapping the host's status through
 * status_from_napi.
 */
#include "binding/call_frame.h"

namespace inplace {

AddonError arguments_failed(napi_status s) {
  return AddonError(status_from_napi(s), "Failed to initialize napi function call.");
}

AddonError undefined_failed(napi_status s) {
  return AddonError(status_from_napi(s), "Failed to create napi undefined value");
}

}  // namespace inplace
