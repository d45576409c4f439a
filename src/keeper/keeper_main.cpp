// The keeper program: holds an outside program and everything it starts, and
// ends them all when the owning process lets go of its lifeline.
#include "platform/process_keeper.h"

int main(int argc, char** argv) { return kestrune::platform::run_keeper(argc, argv); }
