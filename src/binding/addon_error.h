// The error record of every failing step.
//
// Move-only with one owner; the destructor releases whatever the record
// still holds, so no path can forget a reference. A record is consumed by
// error_to_js or throw_error, or released by going out of scope.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "binding/held_value.h"
#include "binding/status.h"

namespace inplace {

// What a failed system call adds to its error, in the form of Node.js's own
// system errors: `errno` (negated), `syscall` and, where there is one, `path`.
struct SystemCall {
  std::int32_t error_number;
  std::string_view syscall;  // a literal: "execvp", "fcntl"
  std::optional<std::string> path;
};

class AddonError {
 public:
  AddonError(StatusCode status, std::string_view reason) : status_(status), reason_(reason) {}
  AddonError(StatusCode status, std::string reason, std::unique_ptr<AddonError> cause, HeldValue held) noexcept
      : status_(status), reason_(std::move(reason)), cause_(std::move(cause)), held_(std::move(held)) {}
  AddonError(StatusCode status, std::string reason, SystemCall call)
      : status_(status), reason_(std::move(reason)), system_call_(std::make_unique<SystemCall>(std::move(call))) {}

  // Out of line: a record is moved and destroyed on many paths, and each
  // would otherwise carry a copy of this code.
  AddonError(AddonError&&) noexcept;
  AddonError& operator=(AddonError&&) noexcept;
  AddonError(const AddonError&) = delete;
  AddonError& operator=(const AddonError&) = delete;
  ~AddonError();

  StatusCode status() const noexcept { return status_; }
  const std::string& reason() const noexcept { return reason_; }

  // Set for the failure of a system call only.
  SystemCall* system_call() noexcept { return system_call_.get(); }

  HeldValue& held() noexcept { return held_; }
  std::unique_ptr<AddonError> take_cause() noexcept { return std::move(cause_); }

 private:
  StatusCode status_;
  std::string reason_;
  std::unique_ptr<AddonError> cause_;
  HeldValue held_;
  std::unique_ptr<SystemCall> system_call_;  // rare: a pointer keeps every record small
};

// Disposes of a record that is not thrown.
inline void release_error(AddonError record) noexcept { (void)record; }

// The result of every step that can fail.
template <class T>
using Result = std::expected<T, AddonError>;

inline std::unexpected<AddonError> fail(StatusCode status, std::string_view reason) {
  return std::unexpected<AddonError>(std::in_place, status, reason);
}

inline std::unexpected<AddonError> fail_napi(napi_status status, std::string_view reason) {
  return fail(status_from_napi(status), reason);
}

// A failed system call's record: "fcntl failed with code EBADF: Bad file
// number", with its errno, `call` (a literal) and the path, if any.
[[gnu::cold]] AddonError system_call_failed(std::string_view call, std::int32_t code,
                                            std::optional<std::string> path = std::nullopt);

}  // namespace inplace
