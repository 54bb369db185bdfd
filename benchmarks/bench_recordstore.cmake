# The record-store benchmark measures the in-memory store against a vector.
target_link_libraries(bench_recordstore PRIVATE kvx_store)
