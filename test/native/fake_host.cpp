/*
 * Gives the addon a Node-API to call without Node.js. A napi_ function defined at the end forwards
 * to the current Host, whose mock method runs the default action that install_model gave it,
 * unless a test has set another. Those actions work on Value records that the host owns: a
 * napi_value is the address of one, a napi_callback_info the address of a CallInfo. A Host must
 * therefore exist before the first napi_ call, and its handles end with it. A thrown exception
 * waits in one slot of the host until it is taken out.
 */
#include "fake_host.h"

#include <cstring>
#include <stdexcept>

namespace fake {

namespace {
// The host that the napi_ functions reach, as they are plain C functions with no object of their
// own. The constructor sets it and the destructor clears it, so hosts must live one after another,
// not side by side.
Host* g_current = nullptr;
}

// Searches in the order the properties were set and returns the first match. nullptr means absent;
// get_named_property turns that into undefined and text_of into an empty string.
napi_value Value::property(const std::string& name) const {
  for (const auto& [key, value] : properties) {
    if (key == name) return value;
  }
  return nullptr;
}

// A napi_ call made before a host exists, or after it is gone, ends in this exception and not in a
// null dereference.
Host& Host::current() {
  if (g_current == nullptr) throw std::logic_error("no fake host");
  return *g_current;
}

Host::Host() {
  g_current = this;
  // A default Value already has type napi_undefined. It is made once and shared: default actions
  // hand out this handle for missing arguments, properties and elements.
  undefined_ = make(Value{});
  Value null;
  null.type = napi_null;
  null_ = make(null);
  global_ = object();
  // Builds global.JSON.stringify, so that looking up "JSON" on the global and then "stringify" on
  // the result finds a function. Its callback stays null: call_function's default answers without
  // running anything.
  napi_value json = object();
  Value stringify;
  stringify.type = napi_function;
  stringify.text = "stringify";
  // The reference from at(json) is still good after make() adds another value, since a deque does
  // not move its elements when it grows at the end.
  at(json).properties.emplace_back("stringify", make(stringify));
  at(global_).properties.emplace_back("JSON", json);
  install_model();
}

Host::~Host() {
  // Frees the references that were never deleted. Each key is the single char that
  // create_reference allocated, so the cast must name that same type.
  for (auto& [ref, state] : references_) delete reinterpret_cast<char*>(ref);
  g_current = nullptr;
}

// Stores the value and uses its address as the handle. Values are added only at the end and none
// is removed, so each handle stays valid as long as the host.
napi_value Host::make(Value value) {
  values_.push_back(std::move(value));
  return reinterpret_cast<napi_value>(&values_.back());
}

napi_value Host::string(const std::string& text) {
  Value v;
  v.type = napi_string;
  v.text = text;
  return make(v);
}

napi_value Host::number(double n) {
  Value v;
  v.type = napi_number;
  v.number = n;
  return make(v);
}

napi_value Host::object() {
  Value v;
  v.type = napi_object;
  return make(v);
}

// An array has type napi_object, as typeof reports it in JavaScript; is_array alone tells it from
// a plain object.
napi_value Host::array(std::vector<napi_value> elements) {
  Value v;
  v.type = napi_object;
  v.is_array = true;
  v.elements = std::move(elements);
  return make(v);
}

// Makes an error without throwing it: it becomes pending only through set_pending or napi_throw.
// Unlike create_error, it never adds a "code" property.
napi_value Host::error(const std::string& message) {
  napi_value e = object();
  at(e).is_error = true;
  at(e).properties.emplace_back("message", string(message));
  return e;
}

// Empties the slot as it reads it, so a second call returns nullptr unless something was thrown in
// between.
napi_value Host::take_pending() {
  napi_value v = pending_;
  pending_ = nullptr;
  return v;
}

// The CallInfo lives on this stack frame, so the callback may use its info pointer only until it
// returns. The function must have a callback, as those from create_function do. An exception does
// not show in the result: it waits in the pending slot.
napi_value Host::call(napi_value function, std::vector<napi_value> args) {
  CallInfo info{std::move(args)};
  return at(function).callback(env(), reinterpret_cast<napi_callback_info>(&info));
}

// A null object, a missing property and a property that is not a string all give "", so the result
// cannot tell them from an empty string.
std::string text_of(napi_value object, const std::string& property) {
  if (object == nullptr) return "";
  napi_value v = Host::at(object).property(property);
  return v != nullptr && Host::at(v).type == napi_string ? Host::at(v).text : "";
}

using ::testing::_;

// Sets defaults with ON_CALL, which expects nothing: a call may come any number of times or not at
// all. GoogleMock prefers the newest matching rule, so what a test sets later wins over these.
// When an action refuses a value it returns before writing the result.
void Host::install_model() {
  ON_CALL(*this, create_function(_, _, _, _, _, _))
      .WillByDefault([this](napi_env, const char* name, size_t length, napi_callback cb, void*, napi_value* result) {
        Value v;
        v.type = napi_function;
        // Copies exactly length bytes, so the caller must pass the real length and not
        // NAPI_AUTO_LENGTH.
        v.text.assign(name, length);
        // Only the callback is kept. The data pointer is dropped here, and get_cb_info does not
        // write one either.
        v.callback = cb;
        *result = make(v);
        return napi_ok;
      });
  ON_CALL(*this, set_named_property(_, _, _, _)).WillByDefault([](napi_env, napi_value o, const char* n, napi_value v) {
    at(o).properties.emplace_back(n, v);
    return napi_ok;
  });
  ON_CALL(*this, get_cb_info(_, _, _, _, _, _))
      .WillByDefault(
          [this](napi_env, napi_callback_info info, size_t* argc, napi_value* argv, napi_value* self, void**) {
            // Undoes the cast in Host::call, the place where the info pointer is made.
            const auto& args = reinterpret_cast<CallInfo*>(info)->args;
            // On entry argc is the room in argv, on return the number of arguments passed. With
            // room for 3 and one argument, argv becomes that argument and two undefined, and argc
            // becomes 1. With room for 2 and three arguments, the first two are copied and argc
            // becomes 3.
            for (size_t i = 0; i < *argc; ++i) argv[i] = i < args.size() ? args[i] : undefined_;
            *argc = args.size();
            // The receiver is optional for the caller and is undefined whatever the function was
            // called on.
            if (self != nullptr) *self = undefined_;
            return napi_ok;
          });
  ON_CALL(*this, get_value_int32(_, _, _)).WillByDefault([](napi_env, napi_value v, int32_t* result) {
    // Strict about type, with no coercion. A fraction is cut toward zero, so 3.7 reads as 3; the
    // number must fit an int32_t once cut.
    if (at(v).type != napi_number) return napi_number_expected;
    *result = static_cast<int32_t>(at(v).number);
    return napi_ok;
  });
  ON_CALL(*this, get_value_bool(_, _, _)).WillByDefault([](napi_env, napi_value v, bool* result) {
    // A boolean is kept in the number field, where anything but 0 is true.
    if (at(v).type != napi_boolean) return napi_boolean_expected;
    *result = at(v).number != 0;
    return napi_ok;
  });
  ON_CALL(*this, get_value_string_utf8(_, _, _, _, _))
      .WillByDefault([](napi_env, napi_value v, char* buffer, size_t size, size_t* result) {
        if (at(v).type != napi_string) return napi_string_expected;
        const std::string& text = at(v).text;
        // Without a buffer this is a length query: the size in bytes, terminator not counted. A
        // caller can then allocate that size plus one.
        if (buffer == nullptr) {
          *result = text.size();
          return napi_ok;
        }
        // The size includes the terminator. "hello" into 4 bytes copies 3, giving "hel" and a NUL,
        // and reports 3. A size of 0 would make size - 1 wrap around, hence the separate case,
        // which writes nothing to the buffer. The cut counts bytes, so it can split a multibyte
        // character.
        const size_t count = size == 0 ? 0 : std::min(size - 1, text.size());
        std::memcpy(buffer, text.data(), count);
        if (size != 0) buffer[count] = '\0';
        *result = count;
        return napi_ok;
      });
  ON_CALL(*this, type_of(_, _, _)).WillByDefault([](napi_env, napi_value v, napi_valuetype* result) {
    *result = at(v).type;
    return napi_ok;
  });
  ON_CALL(*this, coerce_to_string(_, _, _)).WillByDefault([this](napi_env, napi_value v, napi_value* result) {
    const Value& value = at(v);
    // A string comes back as the same handle; the other cases make a new one.
    switch (value.type) {
      case napi_string:
        *result = v;
        break;
      // Goes through an integer, so 42 gives "42" and a fraction is dropped: 3.7 gives "3".
      case napi_number:
        *result = string(std::to_string(static_cast<long long>(value.number)));
        break;
      // An error with message "boom" gives "Error: boom". Every other object, arrays included,
      // gives the fixed text.
      case napi_object:
        *result = string(value.is_error ? "Error: " + text_of(v, "message") : "[object Object]");
        break;
      // Undefined, null, booleans and functions share this placeholder.
      default:
        *result = string("?");
        break;
    }
    return napi_ok;
  });
  ON_CALL(*this, get_global(_, _)).WillByDefault([this](napi_env, napi_value* result) {
    *result = global_;
    return napi_ok;
  });
  ON_CALL(*this, get_named_property(_, _, _, _))
      .WillByDefault([this](napi_env, napi_value o, const char* name, napi_value* result) {
        // A missing property is no failure: the result is undefined and the status napi_ok.
        napi_value v = at(o).property(name);
        *result = v != nullptr ? v : undefined_;
        return napi_ok;
      });
  ON_CALL(*this, get_undefined(_, _)).WillByDefault([this](napi_env, napi_value* result) {
    *result = undefined_;
    return napi_ok;
  });
  // Only JSON.stringify is ever called; every object stringifies alike.
  ON_CALL(*this, call_function(_, _, _, _, _, _))
      .WillByDefault([this](napi_env, napi_value, napi_value, size_t, const napi_value*, napi_value* result) {
        *result = string("{}");
        return napi_ok;
      });
  // Compiles nothing: the addon falls back to the plain Node-API calls, whose
  // failures the tests inject.
  ON_CALL(*this, run_script(_, _, _)).WillByDefault(::testing::Return(napi_generic_failure));
  ON_CALL(*this, get_array_length(_, _, _)).WillByDefault([](napi_env, napi_value v, uint32_t* result) {
    // The type cannot decide this, as arrays and plain objects are both napi_object.
    if (!at(v).is_array) return napi_array_expected;
    *result = static_cast<uint32_t>(at(v).elements.size());
    return napi_ok;
  });
  // An index past the end reads as undefined. So does any index on a plain object, whose elements
  // are empty.
  ON_CALL(*this, get_element(_, _, _, _)).WillByDefault([this](napi_env, napi_value v, uint32_t i, napi_value* result) {
    *result = i < at(v).elements.size() ? at(v).elements[i] : undefined_;
    return napi_ok;
  });
  ON_CALL(*this, get_and_clear_last_exception(_, _)).WillByDefault([this](napi_env, napi_value* result) {
    // With nothing pending the call still succeeds and gives undefined.
    napi_value v = take_pending();
    *result = v != nullptr ? v : undefined_;
    return napi_ok;
  });
  ON_CALL(*this, is_exception_pending(_, _)).WillByDefault([this](napi_env, bool* result) {
    *result = pending_ != nullptr;
    return napi_ok;
  });
  ON_CALL(*this, throw_value(_, _)).WillByDefault([this](napi_env, napi_value v) {
    // A second throw replaces the first. The other default actions do not look at this slot, so
    // calls keep working while an exception is pending.
    pending_ = v;
    return napi_ok;
  });
  ON_CALL(*this, create_string_utf8(_, _, _, _))
      .WillByDefault([this](napi_env, const char* s, size_t length, napi_value* result) {
        *result = string(std::string(s, length));
        return napi_ok;
      });
  ON_CALL(*this, create_object(_, _)).WillByDefault([this](napi_env, napi_value* result) {
    *result = object();
    return napi_ok;
  });
  ON_CALL(*this, get_null(_, _)).WillByDefault([this](napi_env, napi_value* result) {
    *result = null_;
    return napi_ok;
  });
  // Every element starts as the one shared undefined handle.
  ON_CALL(*this, create_array_with_length(_, _, _)).WillByDefault([this](napi_env, size_t length, napi_value* result) {
    *result = array(std::vector<napi_value>(length, undefined_));
    return napi_ok;
  });
  ON_CALL(*this, set_element(_, _, _, _)).WillByDefault([](napi_env, napi_value a, uint32_t i, napi_value v) {
    if (!at(a).is_array) return napi_array_expected;
    // Writing past the end grows the array: index 4 on an array of 2 makes its size 5.
    if (i >= at(a).elements.size()) at(a).elements.resize(i + 1U);
    at(a).elements[i] = v;
    return napi_ok;
  });
  ON_CALL(*this, create_int32(_, _, _)).WillByDefault([this](napi_env, int32_t n, napi_value* result) {
    *result = number(n);
    return napi_ok;
  });
  ON_CALL(*this, create_error(_, _, _, _))
      .WillByDefault([this](napi_env, napi_value code, napi_value message, napi_value* result) {
        napi_value e = object();
        at(e).is_error = true;
        // The message handle is stored as given, with no check that it is a string.
        at(e).properties.emplace_back("message", message);
        // A null code adds no property at all, so text_of(e, "code") gives "".
        if (code != nullptr) at(e).properties.emplace_back("code", code);
        *result = e;
        return napi_ok;
      });
  // Accepts a null handle and answers false, where type_of would dereference it.
  ON_CALL(*this, is_error(_, _, _)).WillByDefault([](napi_env, napi_value v, bool* result) {
    *result = v != nullptr && at(v).is_error;
    return napi_ok;
  });
  // Like a host that declares no Node-API version: primitives are refused.
  ON_CALL(*this, create_reference(_, _, _, _))
      .WillByDefault([this](napi_env, napi_value v, uint32_t count, napi_ref* result) {
        if (at(v).type != napi_object && at(v).type != napi_function) return napi_invalid_arg;
        // The char is never read: its address is a key that no other live reference can have.
        auto ref = reinterpret_cast<napi_ref>(new char);
        references_[ref] = {v, count};
        // Counts creations and is not lowered on deletion, so a test can see references that came
        // and went.
        ++references_made_;
        *result = ref;
        return napi_ok;
      });
  // The map's at() throws std::out_of_range for a reference that was deleted or never made.
  ON_CALL(*this, get_reference_value(_, _, _)).WillByDefault([this](napi_env, napi_ref ref, napi_value* result) {
    *result = references_.at(ref).first;
    return napi_ok;
  });
  // At 0 the entry stays and still yields its value, as nothing is collected here; only
  // delete_reference removes it. The count must be above 0 before the call.
  ON_CALL(*this, reference_unref(_, _, _)).WillByDefault([this](napi_env, napi_ref ref, uint32_t* result) {
    *result = --references_.at(ref).second;
    return napi_ok;
  });
  ON_CALL(*this, get_node_version(_, _)).WillByDefault([](napi_env, const napi_node_version** result) {
    // Static, because the caller receives a pointer that must outlive this call.
    static const napi_node_version version{20, 0, 0, "node"};
    *result = &version;
    return napi_ok;
  });
  ON_CALL(*this, delete_reference(_, _)).WillByDefault([this](napi_env, napi_ref ref) {
    // Without the erase, the destructor would free the same char again.
    references_.erase(ref);
    delete reinterpret_cast<char*>(ref);
    return napi_ok;
  });
}

}  // namespace fake

// The host's exported functions, as dlsym finds them in this executable.
#define FAKE_FORWARD(napi_name, method, params, args) \
  extern "C" napi_status napi_name params { return fake::Host::current().method args; }

// Each line defines one C function under its real Node-API name and passes the arguments on
// unchanged. The parentheses around the parameter and argument lists keep their commas inside one
// macro argument. Defining FAKE_HOST_WITHOUT_GET_UNDEFINED leaves out napi_get_undefined, for an
// executable that lacks one function.
FAKE_FORWARD(napi_create_function, create_function,
             (napi_env e, const char* n, size_t l, napi_callback cb, void* d, napi_value* r), (e, n, l, cb, d, r))
FAKE_FORWARD(napi_set_named_property, set_named_property, (napi_env e, napi_value o, const char* n, napi_value v),
             (e, o, n, v))
FAKE_FORWARD(napi_get_cb_info, get_cb_info,
             (napi_env e, napi_callback_info i, size_t* c, napi_value* a, napi_value* t, void** d), (e, i, c, a, t, d))
FAKE_FORWARD(napi_get_value_int32, get_value_int32, (napi_env e, napi_value v, int32_t* r), (e, v, r))
FAKE_FORWARD(napi_get_value_bool, get_value_bool, (napi_env e, napi_value v, bool* r), (e, v, r))
FAKE_FORWARD(napi_get_value_string_utf8, get_value_string_utf8,
             (napi_env e, napi_value v, char* b, size_t s, size_t* r), (e, v, b, s, r))
FAKE_FORWARD(napi_typeof, type_of, (napi_env e, napi_value v, napi_valuetype* r), (e, v, r))
FAKE_FORWARD(napi_coerce_to_string, coerce_to_string, (napi_env e, napi_value v, napi_value* r), (e, v, r))
FAKE_FORWARD(napi_get_global, get_global, (napi_env e, napi_value* r), (e, r))
FAKE_FORWARD(napi_get_named_property, get_named_property, (napi_env e, napi_value o, const char* n, napi_value* r),
             (e, o, n, r))
#ifndef FAKE_HOST_WITHOUT_GET_UNDEFINED
FAKE_FORWARD(napi_get_undefined, get_undefined, (napi_env e, napi_value* r), (e, r))
#endif
FAKE_FORWARD(napi_call_function, call_function,
             (napi_env e, napi_value t, napi_value f, size_t c, const napi_value* a, napi_value* r), (e, t, f, c, a, r))
FAKE_FORWARD(napi_run_script, run_script, (napi_env e, napi_value s, napi_value* r), (e, s, r))
FAKE_FORWARD(napi_get_array_length, get_array_length, (napi_env e, napi_value v, uint32_t* r), (e, v, r))
FAKE_FORWARD(napi_get_element, get_element, (napi_env e, napi_value v, uint32_t i, napi_value* r), (e, v, i, r))
FAKE_FORWARD(napi_get_and_clear_last_exception, get_and_clear_last_exception, (napi_env e, napi_value* r), (e, r))
FAKE_FORWARD(napi_is_exception_pending, is_exception_pending, (napi_env e, bool* r), (e, r))
FAKE_FORWARD(napi_throw, throw_value, (napi_env e, napi_value v), (e, v))
FAKE_FORWARD(napi_create_string_utf8, create_string_utf8, (napi_env e, const char* s, size_t l, napi_value* r),
             (e, s, l, r))
FAKE_FORWARD(napi_create_int32, create_int32, (napi_env e, int32_t n, napi_value* r), (e, n, r))
FAKE_FORWARD(napi_create_array_with_length, create_array_with_length, (napi_env e, size_t n, napi_value* r), (e, n, r))
FAKE_FORWARD(napi_set_element, set_element, (napi_env e, napi_value a, uint32_t i, napi_value v), (e, a, i, v))
FAKE_FORWARD(napi_create_error, create_error, (napi_env e, napi_value c, napi_value m, napi_value* r), (e, c, m, r))
FAKE_FORWARD(napi_is_error, is_error, (napi_env e, napi_value v, bool* r), (e, v, r))
FAKE_FORWARD(napi_create_reference, create_reference, (napi_env e, napi_value v, uint32_t c, napi_ref* r), (e, v, c, r))
FAKE_FORWARD(napi_get_reference_value, get_reference_value, (napi_env e, napi_ref f, napi_value* r), (e, f, r))
FAKE_FORWARD(napi_reference_unref, reference_unref, (napi_env e, napi_ref f, uint32_t* r), (e, f, r))
FAKE_FORWARD(napi_delete_reference, delete_reference, (napi_env e, napi_ref f), (e, f))
FAKE_FORWARD(napi_get_node_version, get_node_version, (napi_env e, const napi_node_version** r), (e, r))
FAKE_FORWARD(napi_create_object, create_object, (napi_env e, napi_value* r), (e, r))
FAKE_FORWARD(napi_get_null, get_null, (napi_env e, napi_value* r), (e, r))
