target_sources(bench_import PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/import/RawImport.cpp
                                    ${CMAKE_CURRENT_SOURCE_DIR}/import/LockStatements.cpp
                                    ${CMAKE_CURRENT_SOURCE_DIR}/sqlserver/PgProvider.cpp)
target_link_libraries(bench_import PRIVATE kvx_service kvx_oledb)
