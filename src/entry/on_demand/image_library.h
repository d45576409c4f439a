#pragma once
// libvips and the hundred-odd libraries behind it are opened when the program
// first works on a picture, not at every start: the program does not link
// them. Each libvips function the program calls is a stub (made at build time
// from the installed library) that jumps through a slot; the first call of any
// of them opens the libraries and fills every slot.
#include <string>

namespace kestrune::entry {

// Opens the libraries once; the reason they cannot be opened, empty once they
// are. Safe from any thread.
std::string open_image_library();

}  // namespace kestrune::entry
