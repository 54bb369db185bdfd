# The DB monitor benchmark queues events through the client to a listener in
# the same process.
target_link_libraries(bench_dbmonitor PRIVATE kvx_framework)
