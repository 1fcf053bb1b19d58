/*
 * Frees the element buffers, which the vector holds as raw pointers and would not free itself.
 */
#include "binding/string_list.h"

#include <cstdlib>

namespace inplace {

StringList& StringList::operator=(StringList&& other) noexcept {
  if (this != &other) {
    clear();
    items_ = std::move(other.items_);
    first_with_zero_byte_ = other.first_with_zero_byte_;
    bytes_ = other.bytes_;
  }
  return *this;
}

void StringList::clear() noexcept {
  // The closing null pointer is passed too; free ignores it.
  for (char* item : items_) std::free(item);
  items_.clear();
}

}  // namespace inplace
