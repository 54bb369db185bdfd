// The library loader: a registry of in-process modules standing in for the
// dynamic libraries of the original platform. See Loader.h.

#include "windows/Loader.h"

#include "rtl/SysServices.h"

#include <cassert>
#include <memory>
#include <mutex>

namespace {

struct TModule {
    TModuleExports Exports;
    Integer RefCount = 0;
    Integer LoadCount = 0;
};

// Library names compare without letter case, as on the original platform.
String ModuleKey(const String& FileName)
{
    String Key = FileName;
    for (Char& C : Key)
        if (C >= u'a' && C <= u'z')
            C = static_cast<Char>(C - 32);
    return Key;
}

struct TModuleRegistry {
    std::mutex Lock;
    std::map<String, std::unique_ptr<TModule>> Modules;
};

TModuleRegistry& Registry()
{
    static TModuleRegistry R;
    return R;
}

TModule* FindLoaded(TModuleRegistry& R, HMODULE Module)
{
    for (auto& Entry : R.Modules)
        if (Entry.second.get() == Module && Entry.second->RefCount > 0)
            return Entry.second.get();
    return nullptr;
}

}  // namespace

HMODULE LoadLibrary(const String& FileName)
{
    TModuleRegistry& R = Registry();
    std::lock_guard<std::mutex> Guard(R.Lock);
    auto It = R.Modules.find(ModuleKey(FileName));
    if (It == R.Modules.end()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    ++It->second->RefCount;
    ++It->second->LoadCount;
    return It->second.get();
}

FARPROC GetProcAddress(HMODULE Module, const char* ProcName)
{
    TModuleRegistry& R = Registry();
    std::lock_guard<std::mutex> Guard(R.Lock);
    TModule* M = FindLoaded(R, Module);
    if (M == nullptr || ProcName == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    auto It = M->Exports.find(ProcName);
    if (It == M->Exports.end()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return It->second;
}

bool FreeLibrary(HMODULE Module)
{
    TModuleRegistry& R = Registry();
    std::lock_guard<std::mutex> Guard(R.Lock);
    TModule* M = FindLoaded(R, Module);
    if (M == nullptr)
        return false;
    --M->RefCount;
    return true;
}

void RegisterInProcessModule(const String& FileName, TModuleExports Exports)
{
    TModuleRegistry& R = Registry();
    std::lock_guard<std::mutex> Guard(R.Lock);
    std::unique_ptr<TModule>& M = R.Modules[ModuleKey(FileName)];
    if (!M)
        M = std::make_unique<TModule>();
    M->Exports = std::move(Exports);
}

void UnregisterInProcessModule(const String& FileName)
{
    TModuleRegistry& R = Registry();
    std::lock_guard<std::mutex> Guard(R.Lock);
    auto It = R.Modules.find(ModuleKey(FileName));
    if (It == R.Modules.end())
        return;
    assert(It->second->RefCount == 0);
    R.Modules.erase(It);
}

Integer InProcessModuleLoadCount(const String& FileName)
{
    TModuleRegistry& R = Registry();
    std::lock_guard<std::mutex> Guard(R.Lock);
    auto It = R.Modules.find(ModuleKey(FileName));
    return It == R.Modules.end() ? 0 : It->second->LoadCount;
}
