/*
 * Ends the process through std::abort after one line on standard error, for failures that cannot
 * be returned.
 */
#include "binding/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace inplace {

void fatal(std::string_view message) noexcept {
  // A string_view need not end in NUL, so the precision bounds the read.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

void fatal_exception() noexcept {
  try {
    // Rethrows the exception being handled to learn its type, so this must run inside a catch
    // handler; with none active, std::terminate is called.
    throw;
  } catch (const std::bad_alloc&) {
    fatal("inplace-exec: out of memory");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "inplace-exec: unexpected C++ exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "inplace-exec: unexpected C++ exception\n");
  }
  std::abort();
}

}  // namespace inplace
