# Unity batches: the sources of a target are compiled a few at a time in one
# translation unit. Most of a source's cost is code every source emits again
# for itself (nlohmann-json, fmt and the standard containers, GoogleTest's
# assertions in the tests, instantiated anew in each); sixteen sources to a
# batch emit it once, in the sanitizer build and the optimised one alike.
#
# Sources of one target therefore share one scope: names in their anonymous
# namespaces must not collide (each benchmark source keeps its code in a
# namespace of its own, bench/bench_entry.h). A source that includes Xlib's
# headers stays on its own, since their macros (None, Bool, Status,
# Success...) would rewrite the sources after it.
#
# Off by default when ccache is the compiler launcher, like the precompiled
# headers (whose default it takes): a developer's rebuild after touching one
# file then compiles that file alone, and the cache keeps one entry per source.
option(KESTRUNE_UNITY "Compile the sources of each library, test program and the benchmark program in batches" ${kestrune_pch_default})
set(KESTRUNE_UNITY_BATCH 48 CACHE STRING "Sources per unity batch of a library")
# A test source repeats more of what its neighbours emit (GoogleTest's
# assertions over the same types): sixteen to a batch cost a sixth less
# processor time than eight. Batches of sixteen library sources and of
# thirty-two test sources cost the sanitizer build of everything another
# tenth less than eight and sixteen (36.5 against 40.2 processor minutes);
# forty-eight and sixty-four cost it another eighth less than those (1226
# against 1396 processor seconds) and the run command's build a tenth less,
# at 2.3 GB for the largest compile. Whole libraries in one batch would save
# a little more, but a change to one source would then compile all of its
# library again.
set(KESTRUNE_TEST_UNITY_BATCH 64 CACHE STRING "Sources per unity batch of a test program")
# A benchmark source is small beside what it includes and emits (the
# libraries' headers, nlohmann-json, fmt): the benchmark program compiles as
# one batch (0: all its sources), in the sanitizer build about 70 s of
# processor time and 1.9 GB at most, against 340-370 s one by one, 115-120 s
# in batches of sixteen and 85 s in two batches.
set(KESTRUNE_BENCH_UNITY_BATCH 0 CACHE STRING "Sources per unity batch of the benchmark program (0: all)")

# kestrune_unity(<target> [TESTS|BENCH]): batches the target's sources.
function(kestrune_unity target)
  if(NOT KESTRUNE_UNITY)
    return()
  endif()
  set(batch ${KESTRUNE_UNITY_BATCH})
  if("TESTS" IN_LIST ARGN)
    set(batch ${KESTRUNE_TEST_UNITY_BATCH})
  elseif("BENCH" IN_LIST ARGN)
    set(batch ${KESTRUNE_BENCH_UNITY_BATCH})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  # In a batch a source is an included file, not the main one: GCC then warns
  # of every class member whose type lies in the source's anonymous namespace,
  # which is sound in a source of its own.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  get_target_property(srcs ${target} SOURCES)
  foreach(src ${srcs})
    file(STRINGS ${src} xlib REGEX "^#include <X11/" LIMIT_COUNT 1)
    if(xlib)
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
