target_sources(bench_refusedrow PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/import/RawImport.cpp
                                        ${CMAKE_CURRENT_SOURCE_DIR}/import/RowHolder.cpp
                                        ${CMAKE_CURRENT_SOURCE_DIR}/import/LockStatements.cpp)
target_link_libraries(bench_refusedrow PRIVATE kvx_service kvx_oledb)
# The shipped program is what is measured, its exception logger active.
add_dependencies(bench_refusedrow kvxrecimport)
target_compile_definitions(bench_refusedrow PRIVATE KVX_RECIMPORT_EXE="$<TARGET_FILE:kvxrecimport>")
