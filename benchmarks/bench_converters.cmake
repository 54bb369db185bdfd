# The converter benchmark measures value conversions against the standard library.
target_link_libraries(bench_converters PRIVATE kvx_typemap)
