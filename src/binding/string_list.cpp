#include "binding/string_list.h"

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

void StringList::push_back(Utf8String text) {
  // Make room first, so a failed allocation cannot lose the buffer.
  items_.push_back(nullptr);
  if (!first_with_zero_byte_ && text.has_zero_byte()) first_with_zero_byte_ = items_.size() - 2;
  bytes_ += text.size() + 1 + sizeof(char*);
  items_[items_.size() - 2] = text.release();
}

void StringList::clear() noexcept {
  for (char* item : items_) delete[] item;
  items_.clear();
}

}  // namespace inplace
