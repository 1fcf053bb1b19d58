// socketPair(), sendDescriptors(socket, fds) and receiveDescriptors(socket):
// the hot-restart module's way to hand many connections to another process
// at once. Over a runtime's IPC channel each socket is a round trip of its
// own (Node.js waits for the receiver's acknowledgement before it sends the
// next handle): a thousand WebSockets took 100 to 200 ms, each silent
// meanwhile. Here up to 253 go in one message; the channel only says what
// they are.
#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "binding/call_frame.h"
#include "binding/convert.h"
#include "binding/export_table.h"
#include "sys/unix_socket.h"

namespace inplace {

namespace {

constexpr std::string_view kResultFailed = "Failed to create the result of a descriptor call";

// The descriptors as an array of numbers. Should the host fail to make it,
// they are closed: nobody else knows them.
Result<napi_value> fd_array(napi_env env, std::span<const int> fds) {
  napi_value array = nullptr;
  napi_status s = host::napi_create_array_with_length(env, fds.size(), &array);
  for (std::uint32_t i = 0; s == napi_ok && i < fds.size(); ++i) {
    napi_value number = nullptr;
    s = host::napi_create_int32(env, fds[i], &number);
    if (s == napi_ok) s = host::napi_set_element(env, array, i, number);
  }
  if (s != napi_ok) {
    sys::close_all(fds);
    return fail_napi(s, kResultFailed);
  }
  return array;
}

Result<napi_value> socket_pair(napi_env env, napi_callback_info) {
  auto pair = sys::socket_pair();
  if (!pair) return std::unexpected(system_call_failed("socketpair", pair.error()));
  return fd_array(env, *pair);
}

Result<napi_value> send_descriptors(napi_env env, napi_callback_info info) {
  auto args = read_arguments<2>(env, info);
  if (!args) return std::unexpected(std::move(args.error()));
  auto socket = to_int32(env, (*args)[0]);
  if (!socket) return std::unexpected(std::move(socket.error()));
  std::uint32_t length = 0;
  if (napi_status s = host::napi_get_array_length(env, (*args)[1], &length); s != napi_ok) {
    return fail_napi(s, "The descriptors must be an array");
  }
  if (length == 0 || length > sys::kMaxPassedDescriptors)
    return std::unexpected(system_call_failed("sendmsg", sys::to_errno(EINVAL)));
  std::array<int, sys::kMaxPassedDescriptors> fds{};
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    if (napi_status s = host::napi_get_element(env, (*args)[1], i, &element); s != napi_ok) {
      return fail_napi(s, "Failed to read a descriptor");
    }
    auto fd = to_int32(env, element);
    if (!fd) return std::unexpected(std::move(fd.error()));
    fds[i] = *fd;
  }
  if (auto sent = sys::send_descriptors(*socket, std::span(fds.data(), length)); !sent) {
    return std::unexpected(system_call_failed("sendmsg", sent.error()));
  }
  return make_undefined(env);
}

Result<napi_value> receive_descriptors(napi_env env, napi_callback_info info) {
  auto args = read_arguments<1>(env, info);
  if (!args) return std::unexpected(std::move(args.error()));
  auto socket = to_int32(env, (*args)[0]);
  if (!socket) return std::unexpected(std::move(socket.error()));
  auto received = sys::receive_descriptors(*socket);
  if (!received) return std::unexpected(system_call_failed("recvmsg", received.error()));
  return fd_array(env, std::span(received->fds.data(), received->count));
}

Result<napi_value> register_socket_pair(napi_env env) {
  return create_function(env, "socketPair", &native_callback<&socket_pair>,
                         "Failed to register function `socket_pair`");
}

Result<napi_value> register_send_descriptors(napi_env env) {
  return create_function(env, "sendDescriptors", &native_callback<&send_descriptors>,
                         "Failed to register function `send_descriptors`");
}

Result<napi_value> register_receive_descriptors(napi_env env) {
  return create_function(env, "receiveDescriptors", &native_callback<&receive_descriptors>,
                         "Failed to register function `receive_descriptors`");
}

__attribute__((constructor(INPLACE_EXPORT_ORDER_DESCRIPTOR_PASSING))) void add_descriptor_passing_exports() {
  add_export("socketPair", sizeof("socketPair"), &register_socket_pair);
  add_export("sendDescriptors", sizeof("sendDescriptors"), &register_send_descriptors);
  add_export("receiveDescriptors", sizeof("receiveDescriptors"), &register_receive_descriptors);
}

}  // namespace

}  // namespace inplace
