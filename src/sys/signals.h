// The C library calls on signal dispositions and the calling thread's mask.
#pragma once

#include <csignal>
#include <optional>

namespace inplace::sys {

// The disposition of sig, or nothing for a number that has none to give
// (SIGKILL and SIGSTOP can be asked, the C library's own signals cannot).
std::optional<struct sigaction> get_action(int sig) noexcept;

bool set_action(int sig, const struct sigaction& action) noexcept;

// Sets the calling thread's signal mask and returns the one it had.
sigset_t replace_mask(const sigset_t& mask) noexcept;

}  // namespace inplace::sys
