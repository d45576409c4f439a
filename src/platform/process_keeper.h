#pragma once
// The body of the keeper program (see process_tree.h). Its arguments: the
// lifeline's read end, the report pipe's write end, "--", then the command.
// Returns the keeper's exit status: the program's own once it ended by itself.
namespace kestrune::platform {

int run_keeper(int argc, char** argv);

// What the keeper reports once, on its report pipe, before it only watches.
struct KeeperReport {
  enum Kind : int { STARTED = 0, NO_SUBREAPER = 1, START_FAILED = 2 };
  int kind = STARTED;
  int error = 0;     // errno of the failure
  int program = -1;  // process id of the started program
};

}  // namespace kestrune::platform
