// A scripted stand-in for the Node.js host: the test executable defines the
// Node-API functions, so the addon's binding step finds these. Every call
// goes to a GoogleMock object whose default actions run a small value model;
// a test overrides one call to inject the failure real Node.js cannot give.
#pragma once

#include <gmock/gmock.h>
#include <node_api.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace fake {

// What a napi_value points to. One struct serves every type: type says which fields count, and the
// two flags mark errors and arrays among the objects.
struct Value {
  napi_valuetype type = napi_undefined;
  std::string text;  // a string's bytes, a function's name
  // Also holds a boolean, as 0 or not 0.
  double number = 0;
  bool is_error = false;
  bool is_array = false;
  // Handles, not copies: the values belong to the host.
  std::vector<napi_value> elements;
  std::vector<std::pair<std::string, napi_value>> properties;  // in order set
  // Null unless create_function made the value; Host::call needs it set.
  napi_callback callback = nullptr;

  napi_value property(const std::string& name) const;
};

// What a napi_callback_info points to while Host::call runs a function.
struct CallInfo {
  std::vector<napi_value> args;
};

// Owns every value and reference of one test, and is itself the napi_env the addon sees.
class Host {
 public:
  Host();
  ~Host();

  static Host& current();

  // The napi_ functions find the host through current(), so the default actions ignore this
  // pointer.
  napi_env env() { return reinterpret_cast<napi_env>(this); }
  // A bare cast: v must be a handle from a living host, and not null. The reference stays valid
  // while more values are made.
  static Value& at(napi_value v) { return *reinterpret_cast<Value*>(v); }

  // One shared handle, so it can be compared by pointer; a change made through at() would show
  // wherever it is used.
  napi_value undefined() { return undefined_; }
  napi_value null() { return null_; }
  // The makers return a new handle each time, even for equal content.
  napi_value string(const std::string& text);
  napi_value number(double n);
  napi_value object();
  napi_value array(std::vector<napi_value> elements);
  napi_value error(const std::string& message);

  // Runs a function that module entry created, as the host would.
  napi_value call(napi_value function, std::vector<napi_value> args);

  bool pending() const { return pending_ != nullptr; }
  napi_value take_pending();
  // Fills the slot that napi_throw fills, for a test that needs an exception already waiting.
  // nullptr empties it.
  void set_pending(napi_value v) { pending_ = v; }

  // Counts references not yet deleted, even those whose count has fallen to 0. After two are
  // created and one is deleted, this is 1 and references_made() is 2.
  int live_references() const { return static_cast<int>(references_.size()); }
  int references_made() const { return references_made_; }

// A further Node-API function needs a line here, a default in install_model and a FAKE_FORWARD
// line. Without the default, GoogleMock returns a zero status, which is napi_ok, and leaves the
// result unwritten.
#define FAKE_METHOD(ret, name, args) MOCK_METHOD(ret, name, args)
  FAKE_METHOD(napi_status, create_function, (napi_env, const char*, size_t, napi_callback, void*, napi_value*));
  FAKE_METHOD(napi_status, set_named_property, (napi_env, napi_value, const char*, napi_value));
  FAKE_METHOD(napi_status, get_cb_info, (napi_env, napi_callback_info, size_t*, napi_value*, napi_value*, void**));
  FAKE_METHOD(napi_status, get_value_int32, (napi_env, napi_value, int32_t*));
  FAKE_METHOD(napi_status, get_value_bool, (napi_env, napi_value, bool*));
  FAKE_METHOD(napi_status, get_value_string_utf8, (napi_env, napi_value, char*, size_t, size_t*));
  FAKE_METHOD(napi_status, type_of, (napi_env, napi_value, napi_valuetype*));
  FAKE_METHOD(napi_status, coerce_to_string, (napi_env, napi_value, napi_value*));
  FAKE_METHOD(napi_status, get_global, (napi_env, napi_value*));
  FAKE_METHOD(napi_status, get_named_property, (napi_env, napi_value, const char*, napi_value*));
  FAKE_METHOD(napi_status, get_undefined, (napi_env, napi_value*));
  FAKE_METHOD(napi_status, call_function, (napi_env, napi_value, napi_value, size_t, const napi_value*, napi_value*));
  FAKE_METHOD(napi_status, run_script, (napi_env, napi_value, napi_value*));
  FAKE_METHOD(napi_status, get_array_length, (napi_env, napi_value, uint32_t*));
  FAKE_METHOD(napi_status, get_element, (napi_env, napi_value, uint32_t, napi_value*));
  FAKE_METHOD(napi_status, get_and_clear_last_exception, (napi_env, napi_value*));
  FAKE_METHOD(napi_status, is_exception_pending, (napi_env, bool*));
  // Stands for napi_throw; "throw" alone is a C++ keyword.
  FAKE_METHOD(napi_status, throw_value, (napi_env, napi_value));
  FAKE_METHOD(napi_status, create_string_utf8, (napi_env, const char*, size_t, napi_value*));
  FAKE_METHOD(napi_status, create_int32, (napi_env, int32_t, napi_value*));
  FAKE_METHOD(napi_status, create_error, (napi_env, napi_value, napi_value, napi_value*));
  FAKE_METHOD(napi_status, is_error, (napi_env, napi_value, bool*));
  FAKE_METHOD(napi_status, create_reference, (napi_env, napi_value, uint32_t, napi_ref*));
  FAKE_METHOD(napi_status, get_reference_value, (napi_env, napi_ref, napi_value*));
  FAKE_METHOD(napi_status, reference_unref, (napi_env, napi_ref, uint32_t*));
  FAKE_METHOD(napi_status, delete_reference, (napi_env, napi_ref));
  FAKE_METHOD(napi_status, get_node_version, (napi_env, const napi_node_version**));
  FAKE_METHOD(napi_status, create_object, (napi_env, napi_value*));
  FAKE_METHOD(napi_status, get_null, (napi_env, napi_value*));
  FAKE_METHOD(napi_status, create_array_with_length, (napi_env, size_t, napi_value*));
  FAKE_METHOD(napi_status, set_element, (napi_env, napi_value, uint32_t, napi_value));
#undef FAKE_METHOD

 private:
  napi_value make(Value value);
  void install_model();

  // A deque, because handles are addresses of its elements: a vector would move them as it grows.
  std::deque<Value> values_;
  napi_value undefined_;
  napi_value null_;
  napi_value global_;
  // nullptr means nothing is pending. A thrown undefined still counts, as its handle is not null.
  napi_value pending_ = nullptr;
  // Maps each reference to its value and its current count.
  std::map<napi_ref, std::pair<napi_value, uint32_t>> references_;
  int references_made_ = 0;
};

// The text of a value's string property, or "" when it has none.
std::string text_of(napi_value object, const std::string& property);

}  // namespace fake
