// The library loader: a registry of in-process modules standing in for the
// dynamic libraries of the original platform. See Loader.h.

#include "windows/Loader.h"

#include "rtl/HoldOff.h"
#include "rtl/SysServices.h"

#include <cassert>
#include <dlfcn.h>
#include <memory>
#include <mutex>

namespace {

struct TModule {
    TModuleExports Exports;
    Integer RefCount = 0;
    Integer LoadCount = 0;
    String Name;
};

// A shared object opened through the name map.
struct TOpened {
    void* Handle = nullptr;
    Integer RefCount = 0;
    String Name;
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
    THoldOffMutex Lock;
    std::map<String, std::unique_ptr<TModule>> Modules;
    std::map<String, std::string> NameMap;       // by ModuleKey
    std::map<void*, TOpened> Opened;             // by dlopen handle
};

TModuleRegistry& LoaderRegistry()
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
    TModuleRegistry& R = LoaderRegistry();
    std::lock_guard<THoldOffMutex> Guard(R.Lock);
    auto It = R.Modules.find(ModuleKey(FileName));
    if (It == R.Modules.end()) {
        auto Mapped = R.NameMap.find(ModuleKey(FileName));
        void* Handle = Mapped == R.NameMap.end() ? nullptr : ::dlopen(Mapped->second.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (Handle == nullptr) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        TOpened& O = R.Opened[Handle];
        O.Handle = Handle;
        if (O.RefCount++ == 0) O.Name = FileName;
        return Handle;
    }
    if (It->second->RefCount == 0) It->second->Name = FileName;
    ++It->second->RefCount;
    ++It->second->LoadCount;
    return It->second.get();
}

String GetLoadedModuleName(HMODULE Module)
{
    TModuleRegistry& R = LoaderRegistry();
    std::lock_guard<THoldOffMutex> Guard(R.Lock);
    auto O = R.Opened.find(Module);
    if (O != R.Opened.end()) return O->second.Name;
    TModule* M = FindLoaded(R, Module);
    return M ? M->Name : String();
}

void SetLibraryNameMap(TLibraryNameMap Map)
{
    TModuleRegistry& R = LoaderRegistry();
    std::lock_guard<THoldOffMutex> Guard(R.Lock);
    R.NameMap.clear();
    for (auto& Entry : Map)
        R.NameMap[ModuleKey(Entry.first)] = std::move(Entry.second);
}

FARPROC GetProcAddress(HMODULE Module, const char* ProcName)
{
    TModuleRegistry& R = LoaderRegistry();
    std::lock_guard<THoldOffMutex> Guard(R.Lock);
    auto O = R.Opened.find(Module);
    if (O != R.Opened.end() && ProcName != nullptr) {
        void* Address = ::dlsym(O->second.Handle, ProcName);
        if (Address == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
        return Address;
    }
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
    TModuleRegistry& R = LoaderRegistry();
    std::lock_guard<THoldOffMutex> Guard(R.Lock);
    auto O = R.Opened.find(Module);
    if (O != R.Opened.end()) {
        ::dlclose(O->second.Handle);
        if (--O->second.RefCount == 0) R.Opened.erase(O);
        return true;
    }
    TModule* M = FindLoaded(R, Module);
    if (M == nullptr)
        return false;
    --M->RefCount;
    return true;
}

void RegisterInProcessModule(const String& FileName, TModuleExports Exports)
{
    TModuleRegistry& R = LoaderRegistry();
    std::lock_guard<THoldOffMutex> Guard(R.Lock);
    std::unique_ptr<TModule>& M = R.Modules[ModuleKey(FileName)];
    if (!M)
        M = std::make_unique<TModule>();
    M->Exports = std::move(Exports);
}

void UnregisterInProcessModule(const String& FileName)
{
    TModuleRegistry& R = LoaderRegistry();
    std::lock_guard<THoldOffMutex> Guard(R.Lock);
    auto It = R.Modules.find(ModuleKey(FileName));
    if (It == R.Modules.end())
        return;
    assert(It->second->RefCount == 0);
    R.Modules.erase(It);
}

Integer InProcessModuleLoadCount(const String& FileName)
{
    TModuleRegistry& R = LoaderRegistry();
    std::lock_guard<THoldOffMutex> Guard(R.Lock);
    auto It = R.Modules.find(ModuleKey(FileName));
    return It == R.Modules.end() ? 0 : It->second->LoadCount;
}
