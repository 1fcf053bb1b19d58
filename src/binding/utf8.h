// The UTF-8 bytes of a JavaScript string, read with two host calls.
#pragma once

#include <node_api.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <new>
#include <string_view>

#include "binding/host_api.h"

namespace inplace {

// Whether any of the size bytes is zero, eight at a time: it runs on every
// element of an argument vector, where a call to memchr for a few bytes
// costs more than the scan.
inline bool contains_zero_byte(const char* bytes, std::size_t size) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101U;
  constexpr std::uint64_t kHighs = 0x8080808080808080U;
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes + at, 8);
    if (((word - kOnes) & ~word & kHighs) != 0) return true;
  }
  for (; at < size; ++at) {
    if (bytes[at] == 0) return true;
  }
  return false;
}

struct FreeBytes {
  void operator()(char* bytes) const noexcept { std::free(bytes); }
};

// Owned bytes exactly as the host wrote them, in a zero-filled buffer one
// byte longer than the text, so data() is also a NUL-terminated C string
// (cut short by any zero byte the text carries).
class Utf8String {
 public:
  Utf8String() noexcept = default;
  // Takes over bytes, from std::calloc.
  Utf8String(char* bytes, std::size_t size) noexcept : bytes_(bytes), size_(size) {}

  const char* data() const noexcept { return bytes_ ? bytes_.get() : ""; }
  std::size_t size() const noexcept { return size_; }
  std::string_view view() const noexcept { return {data(), size_}; }
  bool has_zero_byte() const noexcept { return contains_zero_byte(bytes_.get(), size_); }
  // Gives up the buffer (NUL-terminated, from std::calloc).
  char* release() noexcept { return bytes_.release(); }

 private:
  std::unique_ptr<char, FreeBytes> bytes_;
  std::size_t size_ = 0;
};

// Which of the two calls failed, and how.
struct Utf8ReadFailure {
  napi_status status;
  bool in_copy;  // false: the length query failed
};

// Length query, zero-filled buffer of length + 1, copy. Inline: it runs for
// every element of an argument vector.
inline std::expected<Utf8String, Utf8ReadFailure> read_utf8(napi_env env, napi_value value) {
  std::size_t length = 0;
  if (napi_status s = host::napi_get_value_string_utf8(env, value, nullptr, 0, &length); s != napi_ok) {
    return std::unexpected(Utf8ReadFailure{s, false});
  }
  // std::calloc rather than new[]: one call less for every element.
  std::unique_ptr<char, FreeBytes> bytes(static_cast<char*>(std::calloc(length + 1, 1)));
  if (!bytes) throw std::bad_alloc();
  std::size_t count = 0;
  if (napi_status s = host::napi_get_value_string_utf8(env, value, bytes.get(), length + 1, &count); s != napi_ok) {
    return std::unexpected(Utf8ReadFailure{s, true});
  }
  // Never trust a count past the text: the byte after it stays the terminator.
  return Utf8String(bytes.release(), std::min(count, length));
}

}  // namespace inplace
