#include <cstdio>
#include <cstdlib>

#include "entry/launch.h"
#include "platform/allocator.h"

int main(int argc, char** argv) {
  kestrune::platform::configure_allocator();
  int status = kestrune::entry::process_entry(argc, argv);
  // Worker threads are daemons: the process ends without waiting for them or
  // running destructors they might still depend on.
  std::fflush(nullptr);
  std::_Exit(status);
}
