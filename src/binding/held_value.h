// A JavaScript value that a failed step keeps until the error is thrown.
#pragma once

#include <node_api.h>

namespace inplace {

// Holds either a reference with one count, or, for a primitive the host will
// not reference, the value itself: a record never outlives the callback that
// made it, so the value stays valid for as long as the record lives.
class HeldValue {
 public:
  HeldValue() noexcept = default;
  static HeldValue reference(napi_env env, napi_ref ref) noexcept { return {env, ref, nullptr}; }
  static HeldValue value(napi_env env, napi_value value) noexcept { return {env, nullptr, value}; }

  HeldValue(HeldValue&& other) noexcept;
  HeldValue& operator=(HeldValue&& other) noexcept;
  HeldValue(const HeldValue&) = delete;
  HeldValue& operator=(const HeldValue&) = delete;
  ~HeldValue() { release(); }

  explicit operator bool() const noexcept { return env_ != nullptr; }

  // Hands the value over and lets the reference go. Statuses are not
  // examined: a value that cannot be fetched comes back null.
  napi_value take() noexcept;
  // The same for the cause of an error, where the host must not fail: a
  // failure is fatal.
  napi_value take_or_die() noexcept;

 private:
  HeldValue(napi_env env, napi_ref ref, napi_value value) noexcept : env_(env), ref_(ref), value_(value) {}
  napi_value take(bool strict) noexcept;
  // Drops the count; a failure is written to standard error and the release
  // goes on.
  void release() noexcept;

  napi_env env_ = nullptr;
  napi_ref ref_ = nullptr;
  napi_value value_ = nullptr;
};

}  // namespace inplace
