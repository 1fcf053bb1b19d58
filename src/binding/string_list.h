// The converted elements of a string array, kept as the argument vector that
// execvp takes: one NUL-terminated buffer per element (from std::calloc),
// then a null pointer.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "binding/utf8.h"

namespace inplace {

class StringList {
 public:
  StringList() : items_(1, nullptr) {}
  StringList(StringList&&) noexcept = default;
  StringList& operator=(StringList&&) noexcept;
  StringList(const StringList&) = delete;
  StringList& operator=(const StringList&) = delete;
  ~StringList() { clear(); }

  void reserve(std::size_t count) { items_.reserve(count + 1); }
  // Inline: it runs for every element of an argument vector.
  void push_back(Utf8String text) {
    // Make room first, so a failed allocation cannot lose the buffer.
    items_.push_back(nullptr);
    if (!first_with_zero_byte_ && text.has_zero_byte()) first_with_zero_byte_ = items_.size() - 2;
    bytes_ += text.size() + 1 + sizeof(char*);
    items_[items_.size() - 2] = text.release();
  }

  // What the kernel counts for an argument vector: each string with its
  // terminator, and its pointer.
  std::size_t bytes() const noexcept { return bytes_; }
  // The first element whose bytes hold a zero byte, if any.
  std::optional<std::size_t> first_with_zero_byte() const noexcept { return first_with_zero_byte_; }
  char* const* argv() const noexcept { return items_.data(); }

 private:
  void clear() noexcept;

  std::vector<char*> items_;
  std::optional<std::size_t> first_with_zero_byte_;
  std::size_t bytes_ = 0;
};

}  // namespace inplace
