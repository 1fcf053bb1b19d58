// Descriptors passed between processes over a Unix socket (SCM_RIGHTS):
// many in one message, where a runtime's IPC channel takes one handle per
// round trip.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <span>

#include "sys/errno_text.h"

namespace inplace::sys {

// The kernel's most descriptors in one message (SCM_MAX_FD).
inline constexpr std::size_t kMaxPassedDescriptors = 253;

// A connected pair of SOCK_SEQPACKET sockets, both close-on-exec: each
// message arrives whole, and alone.
std::expected<std::array<int, 2>, Errno> socket_pair() noexcept;

// Sends `fds` (1 to kMaxPassedDescriptors) as one message, without
// blocking: EAGAIN when the socket's buffer is full, ETOOMANYREFS past the
// kernel's bound on descriptors in flight.
std::expected<void, Errno> send_descriptors(int socket, std::span<const int> fds) noexcept;

struct Received {
  std::array<int, kMaxPassedDescriptors> fds;
  std::size_t count;
};

// The descriptors of the next message, each close-on-exec, without
// blocking: EAGAIN when none is waiting, ECONNRESET when the peer has
// closed. A message that came only in part (this process could not take
// every descriptor) is EMFILE, and the part that came is closed.
std::expected<Received, Errno> receive_descriptors(int socket) noexcept;

// Closes each; for descriptors nobody will hear of.
void close_all(std::span<const int> fds) noexcept;

}  // namespace inplace::sys
