#include "binding/host_api.h"

#include <dlfcn.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "binding/host_conformance.h"
#include "sys/glibc_floor.h"

namespace inplace::host {

constinit Api api;

void report_unbound(const char* name) noexcept {
  (void)std::fprintf(stderr, "Node-API symbol %s has not been loaded\n", name);
}

namespace {

// What the table holds for a function the host has: the function itself, or
// a stand-in where the host bends Node-API.
template <class Fn>
Fn chosen(Fn found) noexcept {
  if constexpr (std::is_same_v<Fn, GetValueInt32>) {
    return conformed(found);
  } else {
    return found;
  }
}

template <class Fn>
void bind_one(void* handle, const char* name, std::atomic<Fn>& slot, std::type_identity_t<Fn> fallback) noexcept {
  dlerror();
  void* address = dlsym(handle, name);
  const bool missing = dlerror() != nullptr || address == nullptr;
  // One store of the final choice: a call from another environment never
  // meets the host's function where its stand-in belongs.
  slot.store(missing ? fallback : chosen(std::bit_cast<Fn>(address)), std::memory_order_relaxed);
}

}  // namespace

void bind() noexcept {
  void* handle = dlopen(nullptr, RTLD_LAZY);
  if (handle == nullptr) {
    const char* why = dlerror();
    (void)std::fprintf(stderr, "Cannot open the host process to bind Node-API: %s\n",
                       why != nullptr ? why : "unknown error");
    std::abort();
  }
#define INPLACE_NAPI_BIND(name) bind_one(handle, #name, api.name, &Fallback<name##_name, decltype(&::name)>::call);
  INPLACE_NAPI_FUNCTIONS(INPLACE_NAPI_BIND)
#undef INPLACE_NAPI_BIND
  dlclose(handle);
}

}  // namespace inplace::host
