# The record-set benchmark fetches through the SQLite test provider, built
# into the benchmark from the framework's test sources.
target_sources(bench_recordset PRIVATE ${PROJECT_SOURCE_DIR}/dataaccess/framework/tests/SQLiteProvider.cpp)
target_include_directories(bench_recordset PRIVATE ${PROJECT_SOURCE_DIR}/dataaccess/framework/tests)
target_link_libraries(bench_recordset PRIVATE kvx_framework sqlite3)
