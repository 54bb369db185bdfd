# Where this file and its helpers live: a project other than the tree's
# own (the harness check in cmake/harness-check) includes it too.
set(KVX_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# Seconds CTest gives a test before it kills it and calls it timed out, so
# that a hung suite fails instead of stalling a pass (CTest's own default is
# some four months). The slowest suites but one take about 75 s under
# AddressSanitizer on a quiet machine, and over 600 s on two cores that the
# rest of a busy machine shares (a leak-checking suite was ended there, its
# tests passing): half an hour is a bound only a hang reaches. A suite that
# needs more names its own (kvx_tests TIMEOUT).
set(KVX_TEST_TIMEOUT 1800 CACHE STRING "Seconds before CTest ends a test as timed out")

# kvx_test_programs(<label> <target>...): the programs that the tests
# carrying <label> run, so that scripts/test builds only those for
# `-L <label>`. The map is written once every folder is added
# (kvx_threaded_tests_target), to <build>/kvx_test_programs.txt, one
# "<label> <target>" a line.
function(kvx_test_programs label)
  foreach(target ${ARGN})
    set_property(GLOBAL APPEND PROPERTY KVX_TEST_PROGRAM_LINES "${label} ${target}")
  endforeach()
endfunction()

# kvx_add_test(<name> PROGRAMS <target>... LABELS <label>... [TIMEOUT <seconds>]
#              [WORKING_DIRECTORY <dir>] COMMAND <command>...): a test that is
# not a GoogleTest suite. Its programs go into the label-to-program map for
# each of its labels, so that `scripts/test -L <label>` builds them; every
# test the tree registers must come through here or kvx_tests (checked once
# every folder is added). Like a suite it times out after KVX_TEST_TIMEOUT
# seconds unless TIMEOUT names another, and it runs without the variables
# through which a user's shell points the programs at a site
# (KvxTestEnvironment.cpp does the same for the test programs).
set(KVX_TEST_CLEARED_VARIABLES KVX_SQLSERVER_PG KVX_DRIVES KVX_REGISTRY KVX_ACP KVX_UNIT_DIR
    STATE_DIRECTORY NOTIFY_SOCKET ODBCINSTINI)
function(kvx_add_test name)
  if(NOT KVX_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT;WORKING_DIRECTORY" "PROGRAMS;LABELS;COMMAND" ${ARGN})
  if(NOT A_LABELS OR NOT A_COMMAND)
    message(FATAL_ERROR "kvx_add_test(${name}): LABELS and COMMAND are required")
  endif()
  # A program the command runs that PROGRAMS leaves out would be missing
  # from a label's build.
  foreach(arg ${A_COMMAND})
    set(program "")
    if(arg MATCHES "\\$<TARGET_FILE:([^>]+)>")
      set(program ${CMAKE_MATCH_1})
    elseif(TARGET "${arg}")
      set(program ${arg})
    endif()
    if(program AND NOT program IN_LIST A_PROGRAMS)
      message(FATAL_ERROR "kvx_add_test(${name}): its command runs ${program}, which PROGRAMS does not name")
    endif()
  endforeach()
  set(timeout ${KVX_TEST_TIMEOUT})
  if(A_TIMEOUT)
    set(timeout ${A_TIMEOUT})
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  if(A_WORKING_DIRECTORY)
    set(dir ${A_WORKING_DIRECTORY})
  endif()
  add_test(NAME ${name} COMMAND ${A_COMMAND} WORKING_DIRECTORY ${dir})
  set(cleared)
  foreach(variable ${KVX_TEST_CLEARED_VARIABLES})
    list(APPEND cleared "${variable}=unset:")
  endforeach()
  kvx_test_driver_list(odbc)
  list(APPEND cleared "ODBCSYSINI=set:${odbc}")
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${timeout}
                       ENVIRONMENT_MODIFICATION "${cleared}")
  foreach(label ${A_LABELS})
    kvx_test_programs(${label} ${A_PROGRAMS})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KVX_REGISTERED_TESTS ${name})
endfunction()

# kvx_test_driver_list(<result-variable>): the folder of the driver list
# the tests give the ODBC driver manager (ODBCSYSINI), written once: the
# PostgreSQL driver's log defaults off (a distribution's list may turn its
# communication log on, one /tmp/psqlodbc_*.log per process). Drivers are
# named by their library's file, so the list holds nothing else.
function(kvx_test_driver_list out)
  set(folder ${CMAKE_BINARY_DIR}/kvx-test-odbc)
  get_property(written GLOBAL PROPERTY KVX_TEST_DRIVER_LIST_WRITTEN)
  if(NOT written)
    set(text "")
    foreach(section "PostgreSQL Unicode" "PostgreSQL ANSI")
      string(APPEND text "[${section}]\nCommLog=0\nDebug=0\n\n")
    endforeach()
    file(CONFIGURE OUTPUT ${folder}/odbcinst.ini CONTENT "${text}")
    set_property(GLOBAL PROPERTY KVX_TEST_DRIVER_LIST_WRITTEN TRUE)
  endif()
  set(${out} ${folder} PARENT_SCOPE)
endfunction()

# kvx_library(<target> [DEPS ...]): one static library from the *.cpp files of
# the calling folder. Its headers are included by folder ("store/CRTypes.h",
# "engines/RegExpr.h"), so the include root is the folder's parent unless
# INCLUDE names another.
function(kvx_library name)
  cmake_parse_arguments(A "" "" "DEPS;INCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  if(A_INCLUDE)
    target_include_directories(${name} PUBLIC ${A_INCLUDE})
  else()
    get_filename_component(parent ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
    target_include_directories(${name} PUBLIC ${parent})
  endif()
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(KVX_UNITY)
    # A library's sources share most of their headers: compiled in batches
    # they are parsed once per unit, which shortens every build.
    # Names local to a source file must therefore be unique in its library.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KVX_UNITY_BATCH})
  endif()
  # Code names the folder in its includes; remember which library that is.
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set_property(GLOBAL PROPERTY KVX_LIBRARY_OF_${folder} ${name})
endfunction()

# kvx_link_included_libraries(<target> <source> <result-variable>): links
# <target> with the library of every folder that <source> includes from
# ("store/CRParser.h" -> kvx_store; the library brings its own
# dependencies). A program then builds only the libraries it uses, which
# keeps the instrumented fuzz build short. <result-variable> is set to the
# libraries linked, empty when the source names none.
function(kvx_link_included_libraries target source out)
  file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[A-Za-z0-9_]+/")
  set(libs)
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([A-Za-z0-9_]+)/.*" "\\1" folder "${line}")
    get_property(lib GLOBAL PROPERTY KVX_LIBRARY_OF_${folder})
    if(lib)
      list(APPEND libs ${lib})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES libs)
  if(libs)
    target_link_libraries(${target} PRIVATE ${libs})
  endif()
  # Configure again when the source's includes may have changed.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# kvx_threaded_sources(<result> <patterns> <source>...): the sources that
# define a test suite one of the GoogleTest filter patterns names ("Suite.*",
# "Suite.Name", "Prefix*"), and every source that defines no test at all
# (fixtures, test servers, support code the tests link with).
function(kvx_threaded_sources out patterns)
  set(suites)
  foreach(p ${patterns})
    string(REGEX REPLACE "\\..*$" "" suite "${p}")
    string(REGEX REPLACE "^.*/" "" suite "${suite}")
    string(REPLACE "*" "[A-Za-z0-9_]*" suite "${suite}")
    string(REPLACE "?" "[A-Za-z0-9_]" suite "${suite}")
    list(APPEND suites "${suite}")
  endforeach()
  list(JOIN suites "|" alternatives)
  set(macro "(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([ \t\r\n]*")
  set(kept)
  foreach(src ${ARGN})
    get_filename_component(path ${src} ABSOLUTE)
    file(READ ${path} text)
    if(NOT text MATCHES "${macro}[A-Za-z_]")
      list(APPEND kept ${src})
    elseif(text MATCHES "${macro}(${alternatives})[ \t\r\n]*,")
      list(APPEND kept ${src})
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# kvx_suite_runner(): the program through which CTest runs each suite (see
# KvxSuiteTests.cmake), defined once. It is built without the directory's
# options, sanitizers among them: it is started once per CTest test, and
# what it runs is the instrumented test program.
function(kvx_suite_runner)
  if(TARGET kvx_suite_runner)
    return()
  endif()
  add_executable(kvx_suite_runner ${KVX_CMAKE_DIR}/KvxSuiteRunner.cpp)
  set(options -Wall -Wextra)
  if(KVX_WERROR)
    list(APPEND options -Werror)
  endif()
  set_target_properties(kvx_suite_runner PROPERTIES COMPILE_OPTIONS "${options}" LINK_OPTIONS "")
endfunction()

# kvx_tests(<target> <label> SOURCES ... DEPS ... [THREADED [pattern ...]] [PIE]
#           [OPTIMIZED] [ALONE source ...] [TIMEOUT Suite=seconds ...]):
# one GoogleTest executable whose tests all carry <label>, so
# `ctest -L <label>` selects them. Its sources compile in unity batches;
# those named after ALONE compile on their own (headers that cannot share a
# unit with the others', or names another owner's file repeats).
#
# Tests that start threads also carry the label `threads`, which CI runs
# under ThreadSanitizer. THREADED alone marks every test of the executable;
# THREADED with GoogleTest filter patterns ("Suite.Name", "Suite.*") marks
# only the tests they match. Each executable that has threaded tests joins
# the target kvx_threaded_tests, so a ThreadSanitizer build compiles only
# those.
#
# In the optimised builds the tests' own code compiles unoptimised;
# OPTIMIZED keeps it optimised (-O1), for a program whose tests patch
# routines of their own that must be compiled as a library's are.
#
# Each suite times out after KVX_TEST_TIMEOUT seconds; TIMEOUT gives the
# suites it names their own.
function(kvx_tests name label)
  if(NOT KVX_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "PIE;OPTIMIZED" "" "SOURCES;DEPS;THREADED;ALONE;TIMEOUT" ${ARGN})
  if(NOT A_SOURCES)
    return()
  endif()
  set(all_threaded FALSE)
  if("THREADED" IN_LIST A_KEYWORDS_MISSING_VALUES)
    set(all_threaded TRUE)
  endif()
  if(KVX_TSAN AND A_THREADED)
    # A ThreadSanitizer build runs only the threaded tests, so it compiles
    # only the files that hold them and the support files beside them.
    kvx_threaded_sources(A_SOURCES "${A_THREADED}" ${A_SOURCES})
  endif()
  # The environment the tests see (KvxTestEnvironment.cpp): compiled on
  # its own, so that its definition leaves the other sources' batches and
  # flags as they are.
  set(environment ${KVX_CMAKE_DIR}/KvxTestEnvironment.cpp)
  kvx_test_driver_list(odbc)
  set_source_files_properties(${environment} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
                              COMPILE_DEFINITIONS "KVX_TEST_ODBCSYSINI=\"${odbc}\"")
  add_executable(${name} ${A_SOURCES} ${environment})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  kvx_suite_runner()
  add_dependencies(${name} kvx_suite_runner)
  if(KVX_UNITY)
    # Most of a test file's compile time goes into parsing GoogleTest and
    # the headers under test, which the files of one program share; in
    # batches they are parsed once per batch. Names local to a test file
    # must therefore be unique in its program, as in a library.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KVX_UNITY_BATCH})
    # A batch includes the test files, so g++ takes a fixture in a file's
    # anonymous namespace, the base of that file's TEST_F classes, for a
    # header's and warns; each batch is still one translation unit.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    if(A_ALONE)
      set_source_files_properties(${A_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
  # CTest starts the executable once per suite. As a position-independent
  # executable a sanitized test program spends about half its start-up
  # applying millions of relative relocations; a fixed-address one has them
  # resolved by the linker. PIE keeps a program position-independent where
  # the code under test reads the process's own module map.
  if(NOT A_PIE)
    target_link_options(${name} PRIVATE -no-pie)
  endif()
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    # The optimised builds test optimised libraries; the tests' own code
    # gains nothing from optimising but compile time: at -O0 a test batch
    # compiles in about a third less time than at -O1, and the test
    # programs are half of the Release build.
    if(A_OPTIMIZED)
      target_compile_options(${name} PRIVATE -O1)
    else()
      target_compile_options(${name} PRIVATE -O0)
    endif()
  endif()
  # CTest runs each suite in one process (see KvxSuiteTests.cmake); the
  # list of suites is read from the executable each time it is linked.
  set(threaded "")
  if(all_threaded)
    set(threaded "*")
  elseif(A_THREADED)
    list(JOIN A_THREADED ":" threaded)
  endif()
  set(suites ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  # The registration is written when the program links: a change of the
  # script that writes it relinks the program, so that no build folder
  # keeps a registration an older script wrote.
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${KVX_CMAKE_DIR}/KvxSuiteTests.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${name}> -D OUT=${suites}
            -D LABEL=${label} "-D THREADED=${threaded}" -D WORKDIR=${CMAKE_CURRENT_SOURCE_DIR}
            -D RUNNER=$<TARGET_FILE:kvx_suite_runner>
            -D TIMEOUT=${KVX_TEST_TIMEOUT} "-D TIMEOUTS=${A_TIMEOUT}"
            -P ${KVX_CMAKE_DIR}/KvxSuiteTests.cmake
    VERBATIM)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include}
    "if(EXISTS \"${suites}\")\n"
    "  include(\"${suites}\")\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
  kvx_test_programs(${label} ${name})
  if(all_threaded OR A_THREADED)
    set_property(GLOBAL APPEND PROPERTY KVX_THREADED_TEST_TARGETS ${name})
    kvx_test_programs(threads ${name})
  endif()
endfunction()

# Called once after every folder is added: the target that builds only the
# executables holding threaded tests.
function(kvx_threaded_tests_target)
  if(NOT KVX_TESTS)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY KVX_THREADED_TEST_TARGETS)
  add_custom_target(kvx_threaded_tests)
  if(targets)
    add_dependencies(kvx_threaded_tests ${targets})
  endif()
  get_property(lines GLOBAL PROPERTY KVX_TEST_PROGRAM_LINES)
  # Once the whole tree is read: a test added by a folder after this one
  # is checked too.
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kvx_check_test_programs "${lines}")
  list(JOIN lines "\n" text)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/kvx_test_programs.txt CONTENT "${text}\n")
endfunction()

# Fails the configure when a test could run without its program built: a
# test registered by plain add_test (its program unknown to the map, so
# `scripts/test -L <label>` would leave it out and CTest call the test
# "Not Run"), or a map entry that names no target.
function(kvx_check_test_programs lines)
  get_property(registered GLOBAL PROPERTY KVX_REGISTERED_TESTS)
  set(folders ${CMAKE_SOURCE_DIR})
  set(unmapped)
  while(folders)
    list(POP_FRONT folders folder)
    get_property(tests DIRECTORY ${folder} PROPERTY TESTS)
    foreach(test ${tests})
      if(NOT test IN_LIST registered)
        list(APPEND unmapped "${test} (${folder})")
      endif()
    endforeach()
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
  endwhile()
  if(unmapped)
    list(JOIN unmapped "\n  " text)
    message(FATAL_ERROR "tests registered without their programs in kvx_test_programs.txt "
                        "(register them with kvx_add_test or kvx_tests):\n  ${text}")
  endif()
  foreach(line ${lines})
    string(REGEX REPLACE "^[^ ]+ " "" target "${line}")
    if(NOT TARGET ${target})
      message(FATAL_ERROR "kvx_test_programs.txt would name '${target}' (${line}), which is no target")
    endif()
  endforeach()
endfunction()
