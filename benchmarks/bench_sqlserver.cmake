find_package(PkgConfig REQUIRED)
pkg_check_modules(KVX_LIBPQ REQUIRED IMPORTED_TARGET libpq)
target_sources(bench_sqlserver PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/oledb/RawFetch.cpp
                                       ${CMAKE_CURRENT_SOURCE_DIR}/sqlserver/PgProvider.cpp)
target_link_libraries(bench_sqlserver PRIVATE kvx_sqlserver PkgConfig::KVX_LIBPQ)
