#pragma once
// The benchmarks are entries of one program, kestrune_bench: each file
// bench/<name>.cpp defines `int <name>_main(int argc, char** argv)`, which
// the program runs for `kestrune_bench <name> args...` or when started
// through the link named <name> beside it.
#include <string>
#include <vector>

namespace kestrune::bench {

// The entry this process runs, e.g. "image_bench".
const std::string& entry_name();

// The command that starts this same entry again in a new process: the
// program's file and the entry's name, to which the caller adds arguments.
std::vector<std::string> self_command();

}  // namespace kestrune::bench
