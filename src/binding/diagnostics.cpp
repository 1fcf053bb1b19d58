/*
 * Writes one-line messages to standard error and ends the process when it cannot go on.
 */
#include "binding/diagnostics.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace inplace {

// Explicit lengths are passed because a string_view need not end in a zero byte.
void diagnostic(std::string_view text, std::string_view more) noexcept {
  (void)std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(text.size()), text.data(), static_cast<int>(more.size()),
                     more.data());
}

void fatal(std::string_view message) noexcept {
  diagnostic(message);
  std::abort();
}

void fatal_exception() noexcept {
  try {
    // Rethrows the exception being handled to sort it by type, so this must be called from within
    // a catch block.
    throw;
  } catch (const std::bad_alloc&) {
    fatal("inplace-exec: out of memory");
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "inplace-exec: unexpected C++ exception: %s\n", e.what());
  } catch (...) {
    diagnostic("inplace-exec: unexpected C++ exception");
  }
  std::abort();
}

}  // namespace inplace
