/*
 * Defines the move operations and destructor of AddonError once, all defaulted.
 */
#include "binding/addon_error.h"

namespace inplace {

AddonError::AddonError(AddonError&&) noexcept = default;
AddonError& AddonError::operator=(AddonError&&) noexcept = default;
AddonError::~AddonError() = default;

}  // namespace inplace
