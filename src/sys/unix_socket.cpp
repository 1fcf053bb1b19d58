#include "sys/unix_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace inplace::sys {

namespace {

// A message of one byte (a message must carry one for its descriptors to
// travel), with room for the most descriptors it can hold. It points into
// itself, so it stays where it is made.
struct Message {
  char byte = 0;
  iovec data{&byte, 1};
  msghdr header{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedDescriptors)]{};

  Message() noexcept {
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
  }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
};

}  // namespace

std::expected<std::array<int, 2>, Errno> socket_pair() noexcept {
  std::array<int, 2> pair{-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair.data()) == -1) {
    return std::unexpected(capture_errno());
  }
  return pair;
}

std::expected<void, Errno> send_descriptors(int socket, std::span<const int> fds) noexcept {
  if (fds.empty() || fds.size() > kMaxPassedDescriptors) return std::unexpected(to_errno(EINVAL));
  Message outgoing;
  msghdr& message = outgoing.header;
  message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  ssize_t sent = -1;
  do {
    sent = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent == -1 && errno == EINTR);
  if (sent == -1) return std::unexpected(capture_errno());
  return {};
}

std::expected<Received, Errno> receive_descriptors(int socket) noexcept {
  Message incoming;
  msghdr& message = incoming.header;
  ssize_t got = -1;
  do {
    got = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (got == -1 && errno == EINTR);
  if (got == -1) return std::unexpected(capture_errno());
  if (got == 0) return std::unexpected(to_errno(ECONNRESET));
  Received received{};
  // The descriptors are the one header of the message (this socket asks for
  // no credentials); CMSG_NXTHDR is not needed, and musl's warns in C++.
  if (cmsghdr* header = CMSG_FIRSTHDR(&message);
      header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
    received.count = std::min<std::size_t>((header->cmsg_len - CMSG_LEN(0)) / sizeof(int), kMaxPassedDescriptors);
    std::memcpy(received.fds.data(), CMSG_DATA(header), received.count * sizeof(int));
  }
  if ((message.msg_flags & MSG_CTRUNC) != 0) {
    close_all(std::span(received.fds.data(), received.count));
    return std::unexpected(to_errno(EMFILE));
  }
  return received;
}

void close_all(std::span<const int> fds) noexcept {
  for (int fd : fds) ::close(fd);
}

}  // namespace inplace::sys
