// Lines on standard error, and the conditions that only a misbehaving host
// or exhausted memory can produce.
#pragma once

#include <string_view>

namespace inplace {

// Writes the text (in two pieces, so a caller need not allocate to join
// them) and a newline to standard error.
void diagnostic(std::string_view text, std::string_view more = {}) noexcept;

// Writes the message and a newline to standard error, then aborts.
[[noreturn]] void fatal(std::string_view message) noexcept;

// Runs body; a C++ exception (in practice std::bad_alloc) never reaches the
// host: it ends the process with a message instead.
[[noreturn]] void fatal_exception() noexcept;

template <class Body>
auto guard_boundary(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    fatal_exception();
  }
}

}  // namespace inplace
