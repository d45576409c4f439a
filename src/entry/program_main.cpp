#include "entry/launch.h"

int main(int argc, char** argv) { return kestrune::entry::process_entry(argc, argv); }
