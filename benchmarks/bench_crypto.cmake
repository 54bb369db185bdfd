# The cryptography benchmark compares our ciphers, SHA-1 and encrypted field
# values with OpenSSL's libcrypto in the same run.
find_package(OpenSSL REQUIRED)
target_link_libraries(bench_crypto PRIVATE kvx_store OpenSSL::Crypto)
