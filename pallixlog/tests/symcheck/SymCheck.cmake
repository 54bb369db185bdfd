# The symbol-table check's program and its shared library, built with the
# configuration's own flags (not the test programs' -O0/-O1), started as the
# service starts the logger: with the logger's data appended and the roads
# that see raises and threads linked in. The program is linked twice: as a
# position-independent executable (the toolchain's default here) and at a
# fixed address, as a user's program or another distribution's default may
# be; the heap then lies right after the program, below 4 GiB.
if(TARGET pallixlog_tests)
  add_library(kvx_symcheck_library SHARED ${CMAKE_CURRENT_LIST_DIR}/SymCheckLibrary.cpp)
  function(kvx_symcheck_program target)
    add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/SymCheckProgram.cpp)
    target_link_libraries(${target} PRIVATE kvx_pallixlog kvx_symcheck_library
                          kvx_raise_interpose kvx_thread_interpose kvx_memory_interpose)
    target_link_options(${target} PRIVATE ${ARGN})
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND kvx_appendloggerdata $<TARGET_FILE:${target}>
      COMMENT "Appending the logger's data to ${target}")
    add_dependencies(${target} kvx_appendloggerdata)
    add_dependencies(pallixlog_tests ${target})
  endfunction()
  kvx_symcheck_program(kvx_symcheck)
  kvx_symcheck_program(kvx_symcheck_nopie -no-pie)
  target_compile_definitions(pallixlog_tests PRIVATE KVX_SYMCHECK_EXE="$<TARGET_FILE:kvx_symcheck>"
                             KVX_SYMCHECK_NOPIE_EXE="$<TARGET_FILE:kvx_symcheck_nopie>"
                             KVX_SYMCHECK_LIBRARY="$<TARGET_FILE:kvx_symcheck_library>")
endif()
