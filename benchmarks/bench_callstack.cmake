# The call-stack benchmark builds live stacks with the logger's stack
# builder and walks them with the platform unwinder.
target_link_libraries(bench_callstack PRIVATE kvx_pallixlog)
target_compile_options(bench_callstack PRIVATE -fno-omit-frame-pointer)
