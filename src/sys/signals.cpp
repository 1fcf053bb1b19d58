/*
 * Wraps sigaction and pthread_sigmask so that signal dispositions and the thread's mask can be
 * read, set and put back.
 */
#include "sys/signals.h"

#include <pthread.h>

#include "sys/glibc_floor.h"

namespace inplace::sys {

std::optional<struct sigaction> get_action(int sig) noexcept {
  struct sigaction action{};
  if (::sigaction(sig, nullptr, &action) != 0) return std::nullopt;
  return action;
}

bool set_action(int sig, const struct sigaction& action) noexcept { return ::sigaction(sig, &action, nullptr) == 0; }

sigset_t replace_mask(const sigset_t& mask) noexcept {
  sigset_t old;
  // Gives old a defined value, the empty set, should the call below fail.
  sigemptyset(&old);
  (void)::pthread_sigmask(SIG_SETMASK, &mask, &old);
  return old;
}

}  // namespace inplace::sys
