/*
 * Turns a failed system call's code into a record with both readable text and structured details.
 */
#include "binding/addon_error.h"

#include <utility>

#include "sys/errno_text.h"

namespace inplace {

AddonError::AddonError(AddonError&&) noexcept = default;
AddonError& AddonError::operator=(AddonError&&) noexcept = default;
AddonError::~AddonError() = default;

AddonError system_call_failed(std::string_view call, std::int32_t code, std::optional<std::string> path) {
  // The message copies `call`, but SystemCall stores only a view, so its characters must outlive
  // the record.
  return AddonError(kGenericFailure, std::string(call) + " failed with code " + sys::errno_text(code),
                    SystemCall{code, call, std::move(path)});
}

}  // namespace inplace
