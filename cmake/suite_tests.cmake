# One CTest entry per GoogleTest suite, or per few small suites, rather than
# per test.
#
# Under the sanitizers a test program's start and end (loading its libraries,
# mapping the shadow memory, the leak check at exit) cost as much as the
# tests of a typical suite themselves; a process per test doubled the
# processor time of the whole run. The tests of one suite share a fixture
# and were written side by side, so they share a process; neighbouring small
# suites share one too (a suite of a dozen tests or more has its own), and
# tests that need a process of their own (the acceptance runs) stay apart.
#
# After each link the program lists its tests, and a generated CTest file
# adds one entry per suite or group, `<suite>` or `<suite>+<suite>+…`,
# filtered by `--gtest_filter=<suite>.*:<suite>.*…`; `ctest -R <suite>`
# finds the entry that runs a suite.
# An entry's cost is its number of tests, so that on a fresh clone (no cost
# data yet) CTest starts the large suites first.

set(KESTRUNE_SUITE_DISCOVERY_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/suite_discovery.cmake)

# kestrune_suite_tests(<target> [FILTER <gtest negative/positive filter>]
#                      [TIMEOUT <s>] [SERIAL] [LABELS <label>...])
function(kestrune_suite_tests target)
  cmake_parse_arguments(ARG "SERIAL" "FILTER;TIMEOUT;TAG" "LABELS" ${ARGN})
  if(NOT ARG_FILTER)
    set(ARG_FILTER "*")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  if(NOT ARG_TAG)
    set(ARG_TAG suites)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_${ARG_TAG}.cmake)
  # CTest reads the file at its start; until the first link writes it, an
  # empty one stands in.
  if(NOT EXISTS ${out})
    file(WRITE ${out} "")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -D "program=$<TARGET_FILE:${target}>"
      -D "output=${out}"
      -D "filter=${ARG_FILTER}"
      -D "timeout=${ARG_TIMEOUT}"
      -D "serial=${ARG_SERIAL}"
      -D "labels=${ARG_LABELS}"
      -D "workdir=${CMAKE_CURRENT_BINARY_DIR}"
      -P ${KESTRUNE_SUITE_DISCOVERY_SCRIPT}
    VERBATIM)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${out})
endfunction()
