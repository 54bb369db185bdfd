// Test-only library preloaded into the service: the first time the service
// connects to a database it leaks one block of a size nothing else asks for,
// through the program's own operator new, so that a test can look for that
// block in the leak report the program makes at its exit. The connection
// itself goes on to the ODBC driver manager unchanged.
#include "ForwardConnect.h"

#include <atomic>
#include <new>

extern "C" {

// The size the test looks for.
__attribute__((visibility("default"))) extern const unsigned long kvx_test_leaked_block_size = 12347;

// Exported and with a frame of its own, so that the leak's call stack shows
// a named frame of this library.
__attribute__((visibility("default"), noinline, optimize("no-omit-frame-pointer"))) void
KvxTestLeakOneBlock()
{
    void* leaked = ::operator new(kvx_test_leaked_block_size);
    // Kept from being optimised away with the call.
    asm volatile("" : : "r"(leaked) : "memory");
}

__attribute__((visibility("default"))) SQLRETURN SQL_API SQLDriverConnectW(SQLHDBC connection, SQLHWND window,
                                                                          SQLWCHAR* in, SQLSMALLINT inLength,
                                                                          SQLWCHAR* out, SQLSMALLINT outMax,
                                                                          SQLSMALLINT* outLength,
                                                                          SQLUSMALLINT completion)
{
    static std::atomic<bool> leaked{false};
    if (!leaked.exchange(true)) KvxTestLeakOneBlock();
    return ForwardDriverConnect(connection, window, in, inLength, out, outMax, outLength, completion);
}

} // extern "C"
