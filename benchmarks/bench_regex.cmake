# The regular-expression benchmark compares the engine with std::regex and
# PCRE2 (16-bit, interpreter only) on the same searches.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-16)
target_link_libraries(bench_regex PRIVATE kvx_engines PkgConfig::PCRE2)
target_compile_definitions(bench_regex PRIVATE PCRE2_CODE_UNIT_WIDTH=16)
