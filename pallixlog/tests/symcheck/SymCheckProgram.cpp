// The program of the symbol-table check: started as the service starts the
// logger (its data appended to the program, the export-table source on), it
// runs one road of a known call chain and prints every frame the logger's
// report holds, with the module bases read from the program's and the
// library's own headers. The test reads the frames against nm and readelf
// of the files.
//
//   symcheck <road>
//
// The chain: a thread (or the main thread) -> Wrapper, which only
// tail-calls -> Outer -> the library -> LibraryCallback -> Helper (never
// inlined) -> Bottom, which raises (or spins, for the hang report). On the
// uncaught, noexcept and library-terminate roads nothing catches the raise
// for good: the process ends after the one report, with the exit code the
// logger gives an unhandled exception.
#include "pallixlog/EBase.h"
#include "pallixlog/ECallStack.h"
#include "pallixlog/EEvents.h"
#include "pallixlog/EException.h"
#include "pallixlog/EExceptionManager.h"
#include "pallixlog/EFreezeDetect.h"
#include "pallixlog/EThreadsManager.h"
#include "pallixlog/PallixLogStartup.h"
#include "rtl/Exceptions.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <link.h>
#include <string>
#include <sys/auxv.h>
#include <thread>
#include <unistd.h>

extern "C" int kvx_symcheck_library_call(void (*next)(int), int depth);
extern "C" void kvx_symcheck_library_terminate(void* fatal, std::uintptr_t stale);

namespace {

enum class TRoad { Worker, Rethrow, Logger, OtherThread, Uncaught, Hang, Later, Noexcept, LibraryTerminate };
TRoad g_road = TRoad::Worker;
std::atomic<int> g_sink{0};
std::atomic<int> g_reports{0};
std::atomic<bool> g_spinning{false};
// Read with the compiler's built-ins, which no build makes calls: the
// spinning thread is stopped in Bottom itself, never in a helper of it.
bool g_release = false;
int g_spins = 0;

void Line(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string Hex(std::uint64_t value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRIx64, value);
    return buf;
}

// Every report: its frames, one a line, and no report file or dialog.
void PrintFrames(void*, TPallixExceptionInfo* info, bool& handle, bool& callNext)
{
    ++g_reports;
    std::string out = "report " + StringToUTF8(info->GetExceptionClass()) + "\n";
    TPallixBaseStackList* list = info->GetCallStack();
    for (Integer i = 0; list && i < list->GetCount(); ++i) {
        const TPallixDebugInfo& item = *list->GetItem(i);
        out += "frame " + std::to_string(i) + " " + Hex(item.ThreadID) + " " + Hex(item.StackAddr) + " " +
               Hex(item.Location.Address) + " " + Hex(item.Location.Module) + " " + Hex(item.Methods) + "\t" +
               StringToUTF8(item.Location.UnitName) + "\t" + StringToUTF8(item.Location.ProcedureName) + "\n";
    }
    out += "end\n";
    Line(out);
    handle = false;
    callNext = false;
}

// The bases as the modules' own headers give them: the program's header
// lies where the loader says its program headers are, less their offset in
// the file; a library's first loadable segment holds its header.
int PrintModule(dl_phdr_info* info, std::size_t, void*)
{
    std::uint64_t lowest = ~std::uint64_t(0);
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_vaddr < lowest)
            lowest = info->dlpi_phdr[i].p_vaddr & ~std::uint64_t(::getpagesize() - 1);
    const char* name = info->dlpi_name;
    if (name && std::strstr(name, "symcheck"))
        Line("module " + std::string(name) + " " + Hex(info->dlpi_addr + lowest) + "\n");
    return 0;
}

void PrintModules()
{
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    Elf64_Ehdr header{};
    std::ifstream(std::string(self, n > 0 ? std::size_t(n) : 0), std::ios::binary)
        .read(reinterpret_cast<char*>(&header), sizeof header);
    Line("module " + std::string(self) + " " + Hex(::getauxval(AT_PHDR) - header.e_phoff) + "\n");
    ::dl_iterate_phdr(PrintModule, nullptr);
}

__attribute__((noinline)) void Bottom(int depth)
{
    g_sink = depth;
    switch (g_road) {
    case TRoad::Logger: {
        // The logger's own list refuses a place past its end.
        TStackListPtr list(GetDefaultStackListClass()->Create());
        list->Delete(depth);
        return;
    }
    case TRoad::Hang:
        g_spinning = true;
        while (!__atomic_load_n(&g_release, __ATOMIC_ACQUIRE)) __atomic_fetch_add(&g_spins, 1, __ATOMIC_RELAXED);
        return;
    default: throw EConvertError(u"raised at the bottom of the chain");
    }
}

__attribute__((noinline)) void Helper(int depth)
{
    Bottom(depth + 1);
    g_sink.fetch_add(1);
}

void LibraryCallback(int depth)
{
    if (g_road != TRoad::Rethrow) {
        Helper(depth);
        g_sink.fetch_add(1);
        return;
    }
    try {
        Helper(depth);
    } catch (...) {
        g_sink.fetch_add(1);
        throw;
    }
}

// Writes over the stack below it, where the raise's frames were.
__attribute__((noinline)) void Scribble()
{
    volatile char area[64 * 1024];
    for (std::size_t i = 0; i < sizeof area; i += 64) area[i] = static_cast<char>(i);
}

__attribute__((noinline)) void Report(Exception& e)
{
    GetExceptionManager()->Handle(e, 0, false, true);
    g_sink.fetch_add(1);
}

__attribute__((noinline)) void Outer()
{
    if (g_road == TRoad::Hang || g_road == TRoad::OtherThread || g_road == TRoad::Uncaught ||
        g_road == TRoad::Noexcept || g_road == TRoad::LibraryTerminate) {
        kvx_symcheck_library_call(&LibraryCallback, 0);
        g_sink.fetch_add(1);
        return;
    }
    // A thread the run time started has the logger off until it asks.
    SetThreadLoggingState(GetCurrentThreadId(), true);
    try {
        kvx_symcheck_library_call(&LibraryCallback, 0);
    } catch (Exception& e) {
        if (g_road == TRoad::Later) Scribble();
        Report(e);
    }
    g_sink.fetch_add(1);
}

// Only tail-calls.
__attribute__((noinline)) void Wrapper() { Outer(); }

class TRaisingThread : public TThreadEx {
public:
    TRaisingThread() : TThreadEx(true) {}

protected:
    void Execute() override
    {
        TThreadEx::Execute();
        Wrapper();
    }
};

// The handling thread's own section of the report starts here.
__attribute__((noinline)) void HandleOnThisThread(TRaisingThread& thread)
{
    try {
        std::rethrow_exception(thread.GetFatalException());
    } catch (Exception& e) {
        GetExceptionManager()->Handle(e, 0, false, true);
    }
    g_sink.fetch_add(1);
}

// As the service host ends its run: the worker's exception raised again on
// this thread and caught by nobody, so the run time's terminate handler
// reports it and the process ends. The handling thread's section starts
// here.
__attribute__((noinline)) void HandleUncaught(TRaisingThread& thread)
{
    if (std::exception_ptr fatal = thread.GetFatalException()) std::rethrow_exception(fatal);
    g_sink.fetch_add(1);
}

// The same, from a function that promises not to raise: the run time's
// unwinder finds the promise and calls the terminate handler from inside
// the raise. The handling thread's section starts here too.
__attribute__((noinline)) void HandleNoexcept(TRaisingThread& thread) noexcept
{
    if (std::exception_ptr fatal = thread.GetFatalException()) std::rethrow_exception(fatal);
    g_sink.fetch_add(1);
}

__attribute__((noinline)) std::uintptr_t ReturnHere()
{
    return reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
}

// A return address into the program, after a call no chain holds.
__attribute__((noinline)) std::uintptr_t StaleReturn()
{
    const std::uintptr_t address = ReturnHere();
    g_sink.fetch_add(1);
    return address;
}

// As a run time apart from the program ends the process: the library
// raises the worker's exception again and calls the terminate handler
// itself, with a stale return address of the program among its frames.
// The handling thread's section starts here.
__attribute__((noinline)) void HandleInLibrary(TRaisingThread& thread)
{
    std::exception_ptr fatal = thread.GetFatalException();
    if (fatal) kvx_symcheck_library_terminate(&fatal, StaleReturn());
    g_sink.fetch_add(1);
}

void Run()
{
    switch (g_road) {
    case TRoad::Worker: {
        std::thread worker([] { Wrapper(); });
        worker.join();
        break;
    }
    case TRoad::Rethrow:
    case TRoad::Logger:
    case TRoad::Later: Wrapper(); break;
    case TRoad::OtherThread: {
        TRaisingThread thread;
        thread.SetAutoHandle(false);
        thread.Start();
        thread.WaitFor();
        HandleOnThisThread(thread);
        break;
    }
    case TRoad::Uncaught: {
        TRaisingThread thread;
        thread.SetAutoHandle(false);
        thread.Start();
        thread.WaitFor();
        HandleUncaught(thread);
        break;
    }
    case TRoad::Noexcept: {
        TRaisingThread thread;
        thread.SetAutoHandle(false);
        thread.Start();
        thread.WaitFor();
        HandleNoexcept(thread);
        break;
    }
    case TRoad::LibraryTerminate: {
        TRaisingThread thread;
        thread.SetAutoHandle(false);
        thread.Start();
        thread.WaitFor();
        HandleInLibrary(thread);
        break;
    }
    case TRoad::Hang: {
        std::atomic<Cardinal> id{0};
        std::thread spinner([&] {
            id = GetCurrentThreadId();
            Wrapper();
        });
        while (!g_spinning.load()) std::this_thread::yield();
        ReportFreeze(id.load(), nullptr);
        __atomic_store_n(&g_release, true, __ATOMIC_RELEASE);
        spinner.join();
        break;
    }
    }
}

} // namespace

int main(int argc, char** argv)
{
    const char* names[] = {"worker", "rethrow", "logger",   "other-thread", "uncaught",
                           "hang",   "later",   "noexcept", "library-terminate"};
    bool known = false;
    for (int i = 0; argc == 2 && i < int(sizeof names / sizeof names[0]); ++i)
        if (std::strcmp(argv[1], names[i]) == 0) {
            g_road = static_cast<TRoad>(i);
            known = true;
        }
    if (!known) {
        std::fprintf(stderr,
                     "usage: symcheck worker|rethrow|logger|other-thread|uncaught|hang|later|noexcept|"
                     "library-terminate\n");
        return 2;
    }
    StartPallixLog();
    RegisterExceptionNotifyHandler(true, TPXExceptionNotifyEvent::FromFunction(PrintFrames));
    PrintModules();
    Run();
    Line("reports " + std::to_string(g_reports.load()) + "\n");
    StopPallixLog();
    return 0;
}
