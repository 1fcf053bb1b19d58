// The C library calls the operations rest on. Each failure comes back with
// errno captured right after the call.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <expected>
#include <optional>

#include "sys/errno_text.h"

namespace inplace::sys {

// fcntl F_GETFD / F_SETFD: the descriptor flags (FD_CLOEXEC). Inline: each
// is one system call that doNotCloseOnExit makes on every call.
inline std::expected<int, Errno> get_descriptor_flags(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags == -1) return std::unexpected(capture_errno());
  return flags;
}

inline std::expected<void, Errno> set_descriptor_flags(int fd, int flags) noexcept {
  if (::fcntl(fd, F_SETFD, flags) == -1) return std::unexpected(capture_errno());
  return {};
}

// fcntl F_GETFL / F_SETFL: the file status flags (O_NONBLOCK).
std::expected<int, Errno> get_status_flags(int fd) noexcept;
std::expected<void, Errno> set_status_flags(int fd, int flags) noexcept;

// access F_OK: whether something exists at the path.
bool path_exists(const char* path) noexcept;

// waitpid(pid, WNOHANG): the wait status of the child pid once it has
// ended, which reaps it, or nothing while it runs. Inline, as the
// descriptor flags: only the hot-restart module's binary calls it.
inline std::expected<std::optional<int>, Errno> reap_child(pid_t pid) noexcept {
  int status = 0;
  pid_t reaped = 0;
  // WNOHANG never sleeps, but a signal handler may still come in between.
  do {
    reaped = ::waitpid(pid, &status, WNOHANG);
  } while (reaped == -1 && errno == EINTR);
  if (reaped == -1) return std::unexpected(capture_errno());
  if (reaped == 0) return std::nullopt;
  return status;
}

// execvp: returns only on failure, with its error.
Errno execvp(const char* file, char* const argv[]) noexcept;

}  // namespace inplace::sys
