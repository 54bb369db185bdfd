// Test-only library preloaded into the service: the first time the service
// connects to a database it deletes one block twice through the program's
// own operator new and delete, a misuse the logger's memory filter finds
// and reports, so that a test can see how the program ends after that
// report. The connection, should the program go on, reaches the ODBC
// driver manager unchanged.
#include "ForwardConnect.h"

#include <atomic>
#include <new>

extern "C" {

__attribute__((visibility("default"), noinline)) void KvxTestDeleteOneBlockTwice()
{
    void* block = ::operator new(48);
    // The second delete goes through a copy the compiler cannot see through,
    // so that it is neither folded away nor refused at compile time.
    void* volatile again = block;
    ::operator delete(block);
    ::operator delete(again);
}

__attribute__((visibility("default"))) SQLRETURN SQL_API SQLDriverConnectW(SQLHDBC connection, SQLHWND window,
                                                                          SQLWCHAR* in, SQLSMALLINT inLength,
                                                                          SQLWCHAR* out, SQLSMALLINT outMax,
                                                                          SQLSMALLINT* outLength,
                                                                          SQLUSMALLINT completion)
{
    static std::atomic<bool> done{false};
    if (!done.exchange(true)) KvxTestDeleteOneBlockTwice();
    return ForwardDriverConnect(connection, window, in, inLength, out, outMax, outLength, completion);
}

} // extern "C"
