#pragma once
// The benchmarks are entries of one program, kestrune_bench: each file
// bench/<name>.cpp defines `int <name>_main(int argc, char** argv)`, which
// the program runs for `kestrune_bench <name> args...` or when started
// through the link named <name> beside it.
//
// Everything a file defines after its #includes, the entry with it, lies in
// namespace kestrune::bench::<name>: the build compiles several files as one
// translation unit, where the names of one file's anonymous namespace, its
// aliases and using-directives would otherwise meet those of its neighbours.
#include <string>
#include <vector>

namespace kestrune::bench {

// The entry this process runs, e.g. "image_bench".
const std::string& entry_name();

// The command that starts this same entry again in a new process: the
// program's file and the entry's name, to which the caller adds arguments.
std::vector<std::string> self_command();

}  // namespace kestrune::bench
