#include <cstdio>
#include <cstdlib>

#include "entry/launch.h"
#include "platform/allocator.h"
#ifdef KESTRUNE_IMAGE_LIBRARY_ON_DEMAND
#include "entry/on_demand/image_library.h"
#include "imaging/image_bytes.h"
#endif

int main(int argc, char** argv) {
  kestrune::platform::configure_allocator();
#ifdef KESTRUNE_IMAGE_LIBRARY_ON_DEMAND
  kestrune::imaging::set_image_library_opener(kestrune::entry::open_image_library);
#endif
  int status = kestrune::entry::process_entry(argc, argv);
  // Worker threads are daemons: the process ends without waiting for them or
  // running destructors they might still depend on.
  std::fflush(nullptr);
  std::_Exit(status);
}
