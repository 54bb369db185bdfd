find_package(PkgConfig REQUIRED)
pkg_check_modules(KVX_LIBPQ REQUIRED IMPORTED_TARGET libpq)
target_sources(bench_oledb PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/oledb/RawFetch.cpp)
target_link_libraries(bench_oledb PRIVATE kvx_oledb PkgConfig::KVX_LIBPQ)
