/*
 * Resolves packed function names into matching slots, in list order.
 */
#include "entry/on_demand/library_slots.h"

#include <dlfcn.h>

#include <cstring>

namespace kestrune::entry {

void fill_slots(void* handle, void** slots, unsigned count, const char* names, void (*missing)()) {
  const char* name = names;
  for (unsigned i = 0; i < count; ++i) {
    void* function = ::dlsym(handle, name);
    // Release pairs with the acquire load in the bind functions, which read slots.
    __atomic_store_n(&slots[i], function ? function : reinterpret_cast<void*>(missing), __ATOMIC_RELEASE);
    name += std::strlen(name) + 1;
  }
}

}  // namespace kestrune::entry
