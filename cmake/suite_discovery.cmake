# Run after a test program is linked (see suite_tests.cmake): lists its tests
# and writes one CTest entry per suite to `output`.
execute_process(
  COMMAND "${program}" --gtest_list_tests "--gtest_filter=${filter}"
  WORKING_DIRECTORY "${workdir}"
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE listed
  TIMEOUT 120)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "${program} could not list its tests (${listed}):\n${listing}\n${listing_errors}")
endif()

set(suites "")
set(suite "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_")
      set(suite "")
    endif()
  elseif(suite AND line MATCHES "^  ([^ ]+)")
    # A suite whose tests are all disabled runs nothing and gets no entry.
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      if(NOT DEFINED count_${suite})
        list(APPEND suites "${suite}")
        set(count_${suite} 0)
      endif()
      math(EXPR count_${suite} "${count_${suite}} + 1")
    endif()
  endif()
endforeach()

# Small suites share an entry (and so a process) with their neighbours in the
# listing, up to twelve tests or six suites: under the
# sanitizers a process's start and leak check cost more than most small
# suites' tests. A suite of that many tests or more keeps an entry of its own.
set(group_limit 12)
set(groups "")
set(group "")
set(group_count 0)
set(group_suites 0)
foreach(suite IN LISTS suites)
  math(EXPR after "${group_count} + ${count_${suite}}")
  if(group AND (after GREATER group_limit OR group_suites EQUAL 6))
    list(APPEND groups "${group}")
    set(cost_${group} ${group_count})
    set(group "")
    set(group_count 0)
    set(group_suites 0)
  endif()
  if(group)
    set(group "${group}+${suite}")
  else()
    set(group "${suite}")
  endif()
  math(EXPR group_count "${group_count} + ${count_${suite}}")
  math(EXPR group_suites "${group_suites} + 1")
endforeach()
if(group)
  list(APPEND groups "${group}")
  set(cost_${group} ${group_count})
endif()

set(content "# Written by suite_discovery.cmake after ${program} was linked.\n")
foreach(group IN LISTS groups)
  string(REPLACE "+" ".*:" filter_of_group "${group}")
  string(APPEND content
    "add_test([==[${group}]==] [==[${program}]==] [==[--gtest_filter=${filter_of_group}.*]==])\n"
    "set_tests_properties([==[${group}]==] PROPERTIES WORKING_DIRECTORY [==[${workdir}]==]"
    " TIMEOUT ${timeout} COST ${cost_${group}}")
  if(serial)
    string(APPEND content " RUN_SERIAL TRUE")
  endif()
  if(labels)
    string(APPEND content " LABELS [==[${labels}]==]")
  endif()
  string(APPEND content ")\n")
endforeach()
file(WRITE "${output}" "${content}")
