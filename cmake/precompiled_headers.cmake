# Precompiled headers: the standard and third-party headers nearly every source
# includes (nlohmann-json alone costs more than two seconds of parsing per
# source in the sanitizer build, GoogleTest one more in each test) are parsed
# once per build instead of once per source.
#
# One small target per header set compiles the header; every other target of a
# set reuses that file, which GCC accepts only when the flags match: all of ours
# share the build type's flags, the warnings and -pthread. A mismatch is not a
# silent slowdown: -Winvalid-pch under -Werror stops the build.
#
# Off by default when ccache is the compiler launcher: ccache caches no
# compile that reads a precompiled header unless told to be sloppy about it,
# and a warm cache shared between build folders saves more than the header.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(kestrune_pch_default OFF)
else()
  set(kestrune_pch_default ON)
endif()
option(KESTRUNE_PCH "Precompile the headers every source includes" ${kestrune_pch_default})

if(KESTRUNE_PCH)
  # -pthread on every compile, not only on those that link libvips (whose flags
  # carry it), so that one header serves all. With glibc it selects nothing the
  # default feature set does not already.
  add_compile_options(-pthread)
endif()

# With a precompiled header, g++ 12 no longer sees that the source of an inlined
# std::string copy lies in a system header: optimised builds then report false
# -Wstringop-overread errors where our code moves strings.
if(KESTRUNE_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KESTRUNE_WARNINGS -Wno-stringop-overread)
endif()

set(KESTRUNE_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread>
  <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp> ${PROJECT_SOURCE_DIR}/src/core/json_instances.h)

# kestrune_pch_producer(<set> LIBS <targets whose flags the headers need> HEADERS <more>)
function(kestrune_pch_producer set)
  if(NOT KESTRUNE_PCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;HEADERS" ${ARGN})
  set(anchor ${PROJECT_BINARY_DIR}/pch/${set}.cpp)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// The precompiled headers of the '${set}' targets.\n")
  add_library(kestrune_pch_${set} OBJECT ${anchor})
  target_compile_options(kestrune_pch_${set} PRIVATE ${KESTRUNE_WARNINGS})
  target_link_libraries(kestrune_pch_${set} PRIVATE ${ARG_LIBS})
  target_precompile_headers(kestrune_pch_${set} PRIVATE ${KESTRUNE_PCH_HEADERS} ${ARG_HEADERS})
endfunction()

# Every compiled target defined under <dir> (sub-folders included) reuses a
# header; a target added there later needs no line of its own. With TESTS, a
# target that links GoogleTest takes the tests' header (it needs GoogleTest's
# flags); every other one takes the libraries' header, which declares nothing
# of GoogleTest (the benchmarks' own `testing` namespaces stay unambiguous).
function(kestrune_precompile_targets dir)
  if(NOT KESTRUNE_PCH)
    return()
  endif()
  cmake_parse_arguments(ARG "TESTS" "" "" ${ARGN})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$"
       OR target MATCHES "^kestrune_pch_")
      continue()
    endif()
    set(set src)
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(ARG_TESTS AND libs MATCHES "(^|;)(GTest::gtest|GTest::gtest_main|kestrune_test_support|kestrune_fakes)(;|$)")
      set(set tests)
    endif()
    target_precompile_headers(${target} REUSE_FROM kestrune_pch_${set})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    kestrune_precompile_targets(${subdir} ${ARGN})
  endforeach()
endfunction()
