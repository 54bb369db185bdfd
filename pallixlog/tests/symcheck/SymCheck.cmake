# The symbol-table check's program and its shared library, built with the
# configuration's own flags (not the test programs' -O0/-O1), started as the
# service starts the logger: with the logger's data appended and the roads
# that see raises and threads linked in.
if(TARGET pallixlog_tests)
  add_library(kvx_symcheck_library SHARED ${CMAKE_CURRENT_LIST_DIR}/SymCheckLibrary.cpp)
  add_executable(kvx_symcheck ${CMAKE_CURRENT_LIST_DIR}/SymCheckProgram.cpp)
  target_link_libraries(kvx_symcheck PRIVATE kvx_pallixlog kvx_symcheck_library
                        kvx_raise_interpose kvx_thread_interpose kvx_memory_interpose)
  add_custom_command(TARGET kvx_symcheck POST_BUILD
    COMMAND kvx_appendloggerdata $<TARGET_FILE:kvx_symcheck>
    COMMENT "Appending the logger's data to kvx_symcheck")
  add_dependencies(kvx_symcheck kvx_appendloggerdata)
  add_dependencies(pallixlog_tests kvx_symcheck)
  target_compile_definitions(pallixlog_tests PRIVATE KVX_SYMCHECK_EXE="$<TARGET_FILE:kvx_symcheck>"
                             KVX_SYMCHECK_LIBRARY="$<TARGET_FILE:kvx_symcheck_library>")
endif()
