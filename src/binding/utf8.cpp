/*
 * Copies a JavaScript string into owned memory; on failure, the flag beside the status tells the
 * length query (false) from the copy (true).
 */
#include "binding/utf8.h"

#include <algorithm>
#include <cstring>

#include "binding/host_api.h"

namespace inplace {

// The size test keeps memchr from a default-constructed string's null buffer.
bool Utf8String::has_zero_byte() const noexcept { return size_ != 0 && std::memchr(bytes_.get(), 0, size_) != nullptr; }

std::expected<Utf8String, Utf8ReadFailure> read_utf8(napi_env env, napi_value value) {
  std::size_t length = 0;
  if (napi_status s = host::napi_get_value_string_utf8(env, value, nullptr, 0, &length); s != napi_ok) {
    return std::unexpected(Utf8ReadFailure{s, false});
  }
  // make_unique zero-fills: "abc" gives length 3 and four bytes, the last for the terminator.
  auto bytes = std::make_unique<char[]>(length + 1);
  std::size_t count = 0;
  if (napi_status s = host::napi_get_value_string_utf8(env, value, bytes.get(), length + 1, &count); s != napi_ok) {
    return std::unexpected(Utf8ReadFailure{s, true});
  }
  // Never trust a count past the text: the byte after it stays the terminator.
  return Utf8String(std::move(bytes), std::min(count, length));
}

}  // namespace inplace
