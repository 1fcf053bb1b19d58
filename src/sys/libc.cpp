/*
 * Thin wrappers that turn C library failures into values, reading errno before another call can
 * overwrite it.
 */
#include "sys/libc.h"

#include <fcntl.h>
#include <unistd.h>

namespace inplace::sys {

namespace {

// Only -1 means failure; any other result, 0 included, is passed on as the flags read.
std::expected<int, Errno> checked(int result) noexcept {
  if (result == -1) return std::unexpected(capture_errno());
  return result;
}

std::expected<void, Errno> checked_void(int result) noexcept {
  if (result == -1) return std::unexpected(capture_errno());
  return {};
}

}  // namespace

std::expected<int, Errno> get_status_flags(int fd) noexcept { return checked(::fcntl(fd, F_GETFL)); }

std::expected<void, Errno> set_status_flags(int fd, int flags) noexcept {
  return checked_void(::fcntl(fd, F_SETFL, flags));
}

// A dangling symbolic link counts as missing, since access follows links.
bool path_exists(const char* path) noexcept { return ::access(path, F_OK) == 0; }

Errno execvp(const char* file, char* const argv[]) noexcept {
  ::execvp(file, argv);
  return capture_errno();
}

}  // namespace inplace::sys
