// The entry-point lookup of Wait Chain Traversal.
#include "windows/WaitChains.h"

#include "rtl/SysServices.h"

#include <atomic>
#include <cstring>

namespace {

constexpr Cardinal kErrorProcNotFound = 127;

std::atomic<const TWaitChainProvider*> g_waitChainsProvider{nullptr};

} // namespace

void* GetWaitChainProcAddress(const char* name)
{
    const TWaitChainProvider* provider = g_waitChainsProvider.load();
    void* found = nullptr;
    if (provider && name) {
        if (std::strcmp(name, "OpenThreadWaitChainSession") == 0) found = reinterpret_cast<void*>(provider->Open);
        else if (std::strcmp(name, "CloseThreadWaitChainSession") == 0)
            found = reinterpret_cast<void*>(provider->Close);
        else if (std::strcmp(name, "GetThreadWaitChain") == 0) found = reinterpret_cast<void*>(provider->GetChain);
    }
    if (!found) SetLastError(kErrorProcNotFound);
    return found;
}

void SetWaitChainProvider(const TWaitChainProvider* provider) { g_waitChainsProvider.store(provider); }
