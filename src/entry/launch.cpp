#include "entry/launch.h"

namespace kestrune::entry {

int process_entry(int, char**) { return 0; }

}  // namespace kestrune::entry
