// The UTF-8 bytes of a JavaScript string, read with two host calls.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>

namespace inplace {

// Owned bytes exactly as the host wrote them, in a zero-filled buffer one
// byte longer than the text, so data() is also a NUL-terminated C string
// (cut short by any zero byte the text carries).
class Utf8String {
 public:
  Utf8String() noexcept = default;
  Utf8String(std::unique_ptr<char[]> bytes, std::size_t size) noexcept : bytes_(std::move(bytes)), size_(size) {}

  const char* data() const noexcept { return bytes_ ? bytes_.get() : ""; }
  std::size_t size() const noexcept { return size_; }
  std::string_view view() const noexcept { return {data(), size_}; }
  bool has_zero_byte() const noexcept;
  // Gives up the buffer (NUL-terminated, allocated with new[]).
  char* release() noexcept { return bytes_.release(); }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

// Which of the two calls failed, and how.
struct Utf8ReadFailure {
  napi_status status;
  bool in_copy;  // false: the length query failed
};

// Length query, zero-filled buffer of length + 1, copy.
std::expected<Utf8String, Utf8ReadFailure> read_utf8(napi_env env, napi_value value);

}  // namespace inplace
