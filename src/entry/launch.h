#pragma once
// The process entry: start-up in its fixed order, the main loop, the crash path.
#include <filesystem>
#include <string>
#include <vector>

namespace kestrune::entry {

// Runs the whole process and returns its exit status.
int process_entry(int argc, char** argv);

}  // namespace kestrune::entry
