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

// How a child ended: its exit status, or the signal that ended it.
struct ChildEnd {
  bool signaled;
  int value;  // the exit status, or the signal's number
};

// waitid(P_PID, pid, WEXITED | WNOHANG | WNOWAIT): how the child pid ended,
// leaving it to be reaped, or nothing while it runs. Inline, so that the
// objects both binaries share stay as they were: only the hot-restart
// binary calls these two.
inline std::expected<std::optional<ChildEnd>, Errno> peek_child(pid_t pid) noexcept {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1) {
    return std::unexpected(capture_errno());
  }
  // WNOHANG with nothing to report leaves si_pid 0.
  if (info.si_pid == 0) return std::nullopt;
  return ChildEnd{info.si_code != CLD_EXITED, info.si_status};
}

// waitpid(pid, WNOHANG): reaps the child pid, which peek_child found ended.
inline std::expected<void, Errno> reap_child(pid_t pid) noexcept {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == -1) return std::unexpected(capture_errno());
  return {};
}

// execvp: returns only on failure, with its error.
Errno execvp(const char* file, char* const argv[]) noexcept;

}  // namespace inplace::sys
