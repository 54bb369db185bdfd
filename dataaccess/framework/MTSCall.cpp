// Loading the distributed transaction coordinator's library. See MTSCall.h.

#include "framework/MTSCall.h"

#include "rtl/Format.h"
#include "windows/Loader.h"

#include <mutex>

namespace {

HRESULT NotLinked(const char*, const char*, REFIID, DWORD, void*, void**)
{
    throw Exception(u"Function is not linked");
}

// No destructor frees the library at exit: the loader's own tables may be
// gone by then, and the process's end releases the module anyway. An
// orderly shut-down calls UnloadMTSLibrary.
struct TMTSLibrary {
    std::mutex Lock;
    HMODULE Handle = nullptr;
    bool Loaded = false;
};

TMTSLibrary& Library()
{
    static TMTSLibrary L;
    return L;
}

}  // namespace

TDtcGetTransactionManagerEx DtcGetTransactionManagerEx = NotLinked;

void OleCheck(HRESULT Result)
{
    if (FAILED(Result))
        throw EOleSysError(Format(u"OLE error %.8X", {static_cast<Cardinal>(Result)}), Result);
}

void LoadMTSLibrary()
{
    TMTSLibrary& L = Library();
    std::lock_guard<std::mutex> Guard(L.Lock);
    if (L.Loaded)
        return;
    HMODULE Handle = LoadLibrary(MTSLibraryName);
    if (Handle == nullptr)
        throw Exception(u"Can not find xolehlp.dll");
    FARPROC Proc = GetProcAddress(Handle, "DtcGetTransactionManagerEx");
    // A library without the entry point keeps the stub, so the first call
    // says what is missing instead of jumping to nothing.
    if (Proc != nullptr)
        DtcGetTransactionManagerEx = reinterpret_cast<TDtcGetTransactionManagerEx>(Proc);
    L.Handle = Handle;
    L.Loaded = true;
}

void UnloadMTSLibrary()
{
    TMTSLibrary& L = Library();
    std::lock_guard<std::mutex> Guard(L.Lock);
    if (!L.Loaded)
        return;
    FreeLibrary(L.Handle);
    L.Handle = nullptr;
    L.Loaded = false;
    DtcGetTransactionManagerEx = NotLinked;
}
