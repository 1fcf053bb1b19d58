// doNotCloseOnExit(fd): clears a descriptor's flags, close-on-exec with them,
// so the descriptor stays open in the program a later execvp starts.
#include <cerrno>
#include <string>

#include "binding/call_frame.h"
#include "binding/convert.h"
#include "binding/export_table.h"
#include "sys/libc.h"

namespace inplace {

namespace {

AddonError fcntl_failed(sys::Errno code) { return system_call_failed("fcntl", code); }

Result<napi_value> do_not_close_on_exit(napi_env env, napi_callback_info info) {
  auto args = read_arguments<1>(env, info);
  if (!args) return std::unexpected(std::move(args.error()));
  auto fd = to_int32(env, (*args)[0]);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // -1 is what callers get from a failed open: never hand it to the system,
  // report it as the descriptor that is not open which it is.
  if (*fd == -1) return std::unexpected(fcntl_failed(EBADF));
  // The probe first: a descriptor that is not open is reported by F_GETFD.
  if (auto probe = sys::get_descriptor_flags(*fd); !probe) return std::unexpected(fcntl_failed(probe.error()));
  if (auto cleared = sys::set_descriptor_flags(*fd, 0); !cleared) {
    return std::unexpected(fcntl_failed(cleared.error()));
  }
  return make_undefined(env);
}

Result<napi_value> register_do_not_close_on_exit(napi_env env) {
  return create_function(env, "doNotCloseOnExit", &native_callback<&do_not_close_on_exit>,
                         "Failed to register function `do_not_close_on_exit`");
}

__attribute__((constructor(INPLACE_EXPORT_ORDER_DO_NOT_CLOSE_ON_EXIT))) void add_do_not_close_on_exit_export() {
  add_export("doNotCloseOnExit", sizeof("doNotCloseOnExit"), &register_do_not_close_on_exit);
}

}  // namespace

}  // namespace inplace
