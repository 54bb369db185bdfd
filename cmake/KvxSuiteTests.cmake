# Run by `cmake -P` after a test executable is linked: lists its GoogleTest
# suites and writes the CTest file that registers one test per suite, which
# runs the suite's tests in one process.
#
# One process per test started each sanitized executable some two thousand
# times a pass; a start costs about half a CPU second under AddressSanitizer
# (its shadow memory, the registration of every global, the leak check at
# the exit), which on a two-core machine was the larger part of the tests'
# own time. A suite is the unit its tests are written for: they share a
# fixture and run in their file's order when the executable runs whole.
#
# Each test runs its suite through kvx_suite_runner (KvxSuiteRunner.cpp),
# which reads GoogleTest's result file and exits with the code that
# SKIP_RETURN_CODE names only when every test of the suite skipped and none
# failed; whatever else fails, fails. (CTest's SKIP_REGULAR_EXPRESSION on
# "[  PASSED  ] 0 tests" showed a suite whose only test failed as skipped.)
#
# Variables: EXE (the executable), OUT (the CTest file to write), LABEL,
# THREADED (GoogleTest filter of the tests that start threads; "*" for all),
# WORKDIR (where the tests run), RUNNER (kvx_suite_runner), TIMEOUT (the
# seconds CTest gives a suite before it kills it and calls it timed out),
# TIMEOUTS ("Suite=seconds" for the suites that need another time-out).
#
# A suite whose every test is disabled (DISABLED_) is registered with
# CTest's DISABLED property: CTest shows it as not run. Run, it would run
# no test and exit 0, and must not pass for green.
#
# A suite whose tests are only partly threaded gives two CTest tests:
# "Suite.*" without the threaded ones and "Suite.threaded" with them, so
# that the ThreadSanitizer pass (`-L threads`) runs exactly those.

cmake_minimum_required(VERSION 3.20)

function(kvx_list_tests filter out)
  set(args --gtest_list_tests)
  if(filter)
    list(APPEND args "--gtest_filter=${filter}")
  endif()
  execute_process(COMMAND "${EXE}" ${args}
                  WORKING_DIRECTORY "${WORKDIR}" TIMEOUT 120
                  OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${EXE} could not list its tests (${rc}):\n${text}\n${err}")
  endif()
  # One entry per test, "Suite.Name"; parameters and type comments dropped.
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(tests)
  set(suite)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( +#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(suite AND line MATCHES "^  ([^ #][^ ]*)( +#.*)?$")
      list(APPEND tests "${suite}.${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} ${tests} PARENT_SCOPE)
endfunction()

function(kvx_bracket value out)
  # A bracket argument long enough that nothing in a test name closes it.
  set(${out} "[==[${value}]==]" PARENT_SCOPE)
endfunction()

kvx_list_tests("" all)
set(threaded)
if(THREADED STREQUAL "*")
  set(threaded ${all})
elseif(THREADED)
  kvx_list_tests("${THREADED}" threaded)
endif()

set(suites)
foreach(test IN LISTS all)
  string(REGEX REPLACE "\\.[^.]*$" "" suite "${test}")
  # A suite name may hold dots only as "Prefix/Suite"; a test name never.
  list(APPEND suites "${suite}")
  list(APPEND tests_of_${suite} "${test}")
endforeach()
list(REMOVE_DUPLICATES suites)

set(body "")
kvx_bracket("${EXE}" exe)
kvx_bracket("${WORKDIR}" dir)
kvx_bracket("${RUNNER}" runner)
# 77: kSkipped in KvxSuiteRunner.cpp.
set(props "WORKING_DIRECTORY ${dir} SKIP_RETURN_CODE 77")
macro(kvx_add name filter labels)
  kvx_bracket("${name}" n)
  kvx_bracket("--gtest_filter=${filter}" f)
  kvx_bracket("${labels}" l)
  string(APPEND body "add_test(${n} ${runner} ${exe} ${f})\n"
                     "set_tests_properties(${n} PROPERTIES LABELS ${l} ${props} TIMEOUT ${timeout}"
                     "${disabled})\n")
endmacro()

if(NOT TIMEOUT MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "TIMEOUT must be a whole number of seconds above zero, not '${TIMEOUT}'")
endif()
foreach(entry IN LISTS TIMEOUTS)
  if(NOT entry MATCHES "^([^=]+)=([1-9][0-9]*)$")
    message(FATAL_ERROR "a time-out is 'Suite=seconds', not '${entry}'")
  endif()
  set(timeout_of_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()

foreach(suite IN LISTS suites)
  set(timeout ${TIMEOUT})
  if(DEFINED timeout_of_${suite})
    set(timeout ${timeout_of_${suite}})
  endif()
  # GoogleTest's rule: a suite or test name that starts with DISABLED_, or
  # has it after a '/' (a parameterised or typed one's prefix), is disabled.
  set(disabled "")
  set(enabled)
  set(mine)
  foreach(test IN LISTS tests_of_${suite})
    string(REGEX REPLACE "^.*\\." "" name "${test}")
    if(NOT suite MATCHES "(^|/)DISABLED_" AND NOT name MATCHES "(^|/)DISABLED_")
      list(APPEND enabled "${test}")
      if(test IN_LIST threaded)
        list(APPEND mine "${test}")
      endif()
    endif()
  endforeach()
  list(LENGTH mine threaded_count)
  list(LENGTH enabled count)
  if(count EQUAL 0)
    set(disabled " DISABLED TRUE")
    kvx_add("${suite}.*" "${suite}.*" "${LABEL}")
  elseif(threaded_count EQUAL 0)
    kvx_add("${suite}.*" "${suite}.*" "${LABEL}")
  elseif(threaded_count EQUAL count)
    kvx_add("${suite}.*" "${suite}.*" "${LABEL};threads")
  else()
    kvx_add("${suite}.*" "${suite}.*-${THREADED}" "${LABEL}")
    list(JOIN mine ":" names)
    kvx_add("${suite}.threaded" "${names}" "${LABEL};threads")
  endif()
endforeach()

file(WRITE "${OUT}.new" "${body}")
# Rewritten only when it changed, so a relink without new tests leaves
# CTest's view alone.
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${OUT}.new" "${OUT}")
file(REMOVE "${OUT}.new")
