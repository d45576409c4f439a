/*
 * Caps glibc malloc at two arenas and fixes its mmap and trim thresholds, which also ends their
 * automatic adjustment.
 */
#include "platform/allocator.h"

#include <malloc.h>

namespace kestrune::platform {

void configure_allocator() {
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
}

}  // namespace kestrune::platform
