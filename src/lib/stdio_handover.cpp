/*
 * Clears close-on-exec and non-blocking mode on descriptors 0 to 2 for as long as the object
 * lives: the constructor records the old flags of what it changed, and the destructor writes those
 * back.
 */
#include "lib/stdio_handover.h"

#include <fcntl.h>

#include <tuple>

#include "sys/libc.h"

namespace inplace {

StdioHandover::StdioHandover() noexcept {
  for (int fd = 0; fd < static_cast<int>(saved_.size()); ++fd) {
    auto fd_flags = sys::get_descriptor_flags(fd);
    if (!fd_flags) continue;  // not open
    if ((*fd_flags & FD_CLOEXEC) != 0 && sys::set_descriptor_flags(fd, *fd_flags & ~FD_CLOEXEC)) {
      // Recorded only once the write has succeeded, so a -1 still in place tells the destructor to
      // leave these flags alone.
      saved_[fd].descriptor_flags = *fd_flags;
    }
    auto status = sys::get_status_flags(fd);
    if (status && (*status & O_NONBLOCK) != 0 && sys::set_status_flags(fd, *status & ~O_NONBLOCK)) {
      saved_[fd].status_flags = *status;
    }
  }
}

StdioHandover::~StdioHandover() {
  for (int fd = 0; fd < static_cast<int>(saved_.size()); ++fd) {
    // Best effort: there is nothing better to do if a flag cannot be put back.
    if (saved_[fd].descriptor_flags != -1) std::ignore = sys::set_descriptor_flags(fd, saved_[fd].descriptor_flags);
    if (saved_[fd].status_flags != -1) std::ignore = sys::set_status_flags(fd, saved_[fd].status_flags);
  }
}

}  // namespace inplace
