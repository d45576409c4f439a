// libcurl and the two dozen libraries behind it (TLS, Kerberos, LDAP, SSH,
// HTTP/2) are opened when the program first makes a request, not at every
// start: the program does not link them. Each libcurl function is a stub
// (made at build time from the installed library) that jumps through a slot;
// the first call of any of them opens the library and fills every slot.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "entry/on_demand/library_slots.h"

// Defined by the stubs' assembly: a slot per function, the count, and the
// functions' names one after another, each ending in a NUL.
extern "C" {
__attribute__((visibility("hidden"))) extern void* kestrune_network_library_slots[];
__attribute__((visibility("hidden"))) extern const unsigned kestrune_network_library_count;
__attribute__((visibility("hidden"))) extern const char kestrune_network_library_names[];
__attribute__((visibility("hidden"))) void* kestrune_network_library_bind(unsigned index);
}

namespace {

[[noreturn]] void missing_function() {
  std::fputs("网络组件缺少所需的函数，请重新安装软件。\n", stderr);
  std::abort();
}

}  // namespace

// Called by the first call of any stub, with that stub's slot. A library that
// cannot be opened ends the process, as its absence at start would have.
void* kestrune_network_library_bind(unsigned index) {
  // Never destroyed: daemon threads may still be inside a transfer as the process ends.
  static const std::string& failure = *new std::string([]() -> std::string {
    // Kept open for the rest of the process, as a linked library would be.
    void* handle = ::dlopen(KESTRUNE_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* error = ::dlerror();
      return error ? error : KESTRUNE_CURL_LIBRARY;
    }
    kestrune::entry::fill_slots(handle, kestrune_network_library_slots, kestrune_network_library_count,
                                kestrune_network_library_names, &missing_function);
    return {};
  }());
  if (!failure.empty()) {
    std::fprintf(stderr, "网络组件无法加载（%s），请重新安装软件。\n", failure.c_str());
    std::abort();
  }
  return __atomic_load_n(&kestrune_network_library_slots[index], __ATOMIC_ACQUIRE);
}
