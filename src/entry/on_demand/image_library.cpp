#include "entry/on_demand/image_library.h"

#include "entry/on_demand/library_slots.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

// Defined by the stubs' assembly: a slot per function, the count, and the
// functions' names one after another, each ending in a NUL.
extern "C" {
__attribute__((visibility("hidden"))) extern void* kestrune_image_library_slots[];
__attribute__((visibility("hidden"))) extern const unsigned kestrune_image_library_count;
__attribute__((visibility("hidden"))) extern const char kestrune_image_library_names[];
__attribute__((visibility("hidden"))) void* kestrune_image_library_bind(unsigned index);
}

namespace kestrune::entry {
namespace {

// Stands in for a function the installed library no longer has: reaching it
// is the same fault as a missing symbol at start would have been.
[[noreturn]] void missing_function() {
  std::fputs("图片处理组件缺少所需的函数，请重新安装软件。\n", stderr);
  std::abort();
}

std::string opening_failure(const char* library) {
  const char* error = ::dlerror();
  return error ? error : library;
}

const std::string& opened() {
  // Never destroyed: daemon threads may still work on pictures as the process ends.
  static const std::string& failure = *new std::string([]() -> std::string {
    // Kept open for the rest of the process, as a linked library would be.
    // The C++ library's scope holds libvips too: one handle finds both.
    if (!::dlopen(KESTRUNE_VIPS_LIBRARY, RTLD_NOW | RTLD_LOCAL)) return opening_failure(KESTRUNE_VIPS_LIBRARY);
    void* handle = ::dlopen(KESTRUNE_VIPS_CPP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return opening_failure(KESTRUNE_VIPS_CPP_LIBRARY);
    fill_slots(handle, kestrune_image_library_slots, kestrune_image_library_count, kestrune_image_library_names,
               &missing_function);
    return {};
  }());
  return failure;
}

}  // namespace

std::string open_image_library() { return opened(); }

}  // namespace kestrune::entry

// Called by the first call of any stub, with that stub's slot. The picture
// code opens the libraries first (ensure_image_library, which reports a
// failure in Chinese); a call that comes before it and finds no library ends
// the process as a missing library at start would.
void* kestrune_image_library_bind(unsigned index) {
  const std::string& failure = kestrune::entry::opened();
  if (!failure.empty()) {
    std::fprintf(stderr, "图片处理组件无法加载（%s），请重新安装软件。\n", failure.c_str());
    std::abort();
  }
  return __atomic_load_n(&kestrune_image_library_slots[index], __ATOMIC_ACQUIRE);
}
