// execvp(file, args): replaces the Node.js process with another program, in
// place. Returns only by throwing.
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "binding/call_frame.h"
#include "binding/convert.h"
#include "binding/export_table.h"
#include "lib/path_search.h"
#include "lib/signal_handover.h"
#include "lib/stdio_handover.h"
#include "sys/libc.h"

namespace inplace {

namespace {

AddonError exec_failed(sys::Errno code, std::optional<std::string> path = std::nullopt) {
  return system_call_failed("execvp", code, std::move(path));
}

// The kernel takes at most 6 MiB of arguments and environment together (3/4
// of its 8 MiB stack limit): a longer vector can only fail with E2BIG, so an
// array of billions of elements ends at 16 MiB, well past anything the
// kernel could take, instead of exhausting memory.
constexpr std::size_t kMaxArgvBytes = std::size_t{16} << 20;

AddonError argv_too_long() { return exec_failed(E2BIG); }

// One exec at a time in the process: the hand-overs change what all threads
// share, and one thread putting back what another is about to exec with
// would undo it. A successful exec never releases it; nothing is left to.
constinit std::mutex exec_lock;

Result<napi_value> execvp(napi_env env, napi_callback_info info) {
  auto args = read_arguments<2>(env, info);
  if (!args) return std::unexpected(std::move(args.error()));
  auto file = to_string(env, (*args)[0]);
  if (!file) return std::unexpected(std::move(file.error()));
  // args is converted whole before file is examined.
  auto argv = to_string_array(env, (*args)[1], {kMaxArgvBytes, &argv_too_long});
  if (!argv) {
    // The limit's record knows no file; an element's own failure has no call.
    if (SystemCall* call = argv.error().system_call()) call->path = std::string(file->view());
    return std::unexpected(std::move(argv.error()));
  }
  if (file->has_zero_byte() || argv->first_with_zero_byte()) return fail(kGenericFailure, "Invalid string");
  sys::Errno code = 0;
  {
    std::lock_guard exclusive(exec_lock);
    StdioHandover stdio;
    // The signals only for a file that exists: a failure that the missing
    // file makes certain stays as cheap as the exec. Should the file appear
    // in between, the program starts with Node.js's SIGPIPE and SIGXFSZ
    // ignored, which is all that is lost.
    std::optional<SignalHandover> signals;
    if (could_run(file->data())) signals.emplace();
    code = sys::execvp(file->data(), argv->argv());
  }
  return std::unexpected(exec_failed(code, std::string(file->view())));
}

Result<napi_value> register_execvp(napi_env env) {
  return create_function(env, "execvp", &native_callback<&execvp>, "Failed to register function `execvp`");
}

__attribute__((constructor(INPLACE_EXPORT_ORDER_EXECVP))) void add_execvp_export() {
  add_export("execvp", sizeof("execvp"), &register_execvp);
}

}  // namespace

}  // namespace inplace
