/*
 * Moves and ends ownership of one reference count. A holder has either a reference or a bare
 * value, and a null env_ marks it empty. Taking the value and releasing it both leave all fields
 * null, so the destructor, which calls release, then finds nothing to drop.
 */
#include "binding/held_value.h"

#include <string>

#include "binding/diagnostics.h"
#include "binding/host_api.h"
#include "binding/status.h"

namespace inplace {

HeldValue::HeldValue(HeldValue&& other) noexcept : env_(other.env_), ref_(other.ref_), value_(other.value_) {
  // The source is emptied, or its destructor would drop the same count a second time.
  other.env_ = nullptr;
  other.ref_ = nullptr;
  other.value_ = nullptr;
}

HeldValue& HeldValue::operator=(HeldValue&& other) noexcept {
  if (this != &other) {
    // The count held so far must go before its fields are overwritten.
    release();
    env_ = other.env_;
    ref_ = other.ref_;
    value_ = other.value_;
    other.env_ = nullptr;
    other.ref_ = nullptr;
    other.value_ = nullptr;
  }
  return *this;
}

namespace {

[[noreturn]] void cause_failed(napi_status status, const char* step) noexcept {
  std::string message = "Convert cause Error to napi_value should never error: ";
  message += status_name(status_from_napi(status));
  message += " (";
  message += step;
  message += ")";
  fatal(message);
}

}  // namespace

napi_value HeldValue::take() noexcept { return take(false); }

napi_value HeldValue::take_or_die() noexcept { return take(true); }

napi_value HeldValue::take(bool strict) noexcept {
  napi_value result = value_;
  if (ref_ != nullptr) {
    // With a reference, value_ is null, so the result stays null unless the fetch fills it.
    result = nullptr;
    if (napi_status s = host::napi_get_reference_value(env_, ref_, &result); s != napi_ok && strict) {
      cause_failed(s, "get reference value");
    }
    // Starts at 1, so an unref that fails without writing it skips the deletion below.
    uint32_t count = 1;
    if (napi_status s = host::napi_reference_unref(env_, ref_, &count); s != napi_ok && strict) {
      cause_failed(s, "unref reference");
    }
    if (count == 0) {
      if (napi_status s = host::napi_delete_reference(env_, ref_); s != napi_ok && strict) {
        cause_failed(s, "delete reference");
      }
    }
  }
  env_ = nullptr;
  ref_ = nullptr;
  value_ = nullptr;
  return result;
}

void HeldValue::release() noexcept {
  if (ref_ != nullptr) {
    uint32_t count = 1;
    if (napi_status s = host::napi_reference_unref(env_, ref_, &count); s != napi_ok) {
      diagnostic("unref error reference failed: ", status_name(status_from_napi(s)));
      // Unlike in take, a failed unref still leads to an attempt at deletion.
      count = 0;
    }
    if (count == 0) {
      if (napi_status s = host::napi_delete_reference(env_, ref_); s != napi_ok) {
        diagnostic("delete error reference failed: ", status_name(status_from_napi(s)));
      }
    }
  }
  env_ = nullptr;
  ref_ = nullptr;
  value_ = nullptr;
}

}  // namespace inplace
