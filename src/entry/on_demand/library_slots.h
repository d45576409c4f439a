#pragma once
// What the libraries opened on first use share: the stubs' slots (made by
// library_stubs.cmake) are filled from an opened library's handle.

namespace kestrune::entry {

// Fills each of `count` slots with the address of its function, named one
// after another in `names` (each ending in a NUL), from `handle`. A function
// the installed library no longer has gets `missing`, which ends the process
// when reached, as a missing symbol at start would have.
void fill_slots(void* handle, void** slots, unsigned count, const char* names, void (*missing)());

}  // namespace kestrune::entry
