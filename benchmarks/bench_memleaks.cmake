# The memory-filter benchmark allocates through the logger's filter.
target_link_libraries(bench_memleaks PRIVATE kvx_pallixlog)
target_compile_options(bench_memleaks PRIVATE -fno-omit-frame-pointer)
