# The stack-trace benchmark walks live stacks and decodes code with the
# logger's tracers and decoder.
target_link_libraries(bench_stacktrace PRIVATE kvx_pallixlog)
target_compile_options(bench_stacktrace PRIVATE -fno-omit-frame-pointer)
