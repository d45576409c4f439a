#pragma once
// How many threads a pool that keeps every processor busy should run.

namespace kestrune::platform {

// The processors the calling thread may run on: those of its affinity mask,
// which a container or `taskset` makes fewer than the machine has (the count
// std::thread::hardware_concurrency gives). At least one.
unsigned usable_processors();

}  // namespace kestrune::platform
