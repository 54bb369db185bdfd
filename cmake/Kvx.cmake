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
endfunction()

# kvx_tests(<target> <label> SOURCES ... DEPS ...): one GoogleTest executable
# whose tests all carry <label>, so `ctest -L <label>` selects them.
function(kvx_tests name label)
  if(NOT KVX_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${label}
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
