// closeOnExec(fd): sets close-on-exec on a descriptor, so that a program the
// process starts later does not inherit it. The hot-restart module's: a
// descriptor a reloaded generation inherited has the flag cleared.
#include <fcntl.h>

#include <cerrno>
#include <string>

#include "binding/call_frame.h"
#include "binding/convert.h"
#include "binding/export_table.h"
#include "sys/libc.h"

namespace inplace {

namespace {

AddonError fcntl_failed(sys::Errno code) { return system_call_failed("fcntl", code); }

Result<napi_value> close_on_exec(napi_env env, napi_callback_info info) {
  auto args = read_arguments<1>(env, info);
  if (!args) return std::unexpected(std::move(args.error()));
  auto fd = to_int32(env, (*args)[0]);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // -1, a failed open's result, is the descriptor that is not open.
  if (*fd == -1) return std::unexpected(fcntl_failed(EBADF));
  auto flags = sys::get_descriptor_flags(*fd);
  if (!flags) return std::unexpected(fcntl_failed(flags.error()));
  if ((*flags & FD_CLOEXEC) == 0) {
    if (auto set = sys::set_descriptor_flags(*fd, *flags | FD_CLOEXEC); !set) {
      return std::unexpected(fcntl_failed(set.error()));
    }
  }
  return make_undefined(env);
}

Result<napi_value> register_close_on_exec(napi_env env) {
  return create_function(env, "closeOnExec", &native_callback<&close_on_exec>,
                         "Failed to register function `close_on_exec`");
}

__attribute__((constructor(INPLACE_EXPORT_ORDER_CLOSE_ON_EXEC))) void add_close_on_exec_export() {
  add_export("closeOnExec", sizeof("closeOnExec"), &register_close_on_exec);
}

}  // namespace

}  // namespace inplace
