// Wait Chain Traversal: the system service that tells what a thread waits
// for (the lock or object it is blocked on and the thread that owns it),
// node by node, and whether the chain closes a cycle.
//
// Linux offers no such service, so the entry points are missing by default
// and their callers take the road the logger has for systems without it.
// Tests install a provider that answers from a script.
#pragma once

#include "rtl/RtlTypes.h"

#include <cstdint>

constexpr Cardinal WCT_MAX_NODE_COUNT = 16;
constexpr Cardinal WCT_OBJNAME_LENGTH = 128;

// The platform's node record: the lock-object part and the thread-object
// part overlay each other after the type and status.
struct WAITCHAIN_NODE_INFO {
    Cardinal ObjectType;
    Cardinal ObjectStatus;
    union {
        struct {
            Char ObjectName[WCT_OBJNAME_LENGTH];
            std::int64_t Timeout;
            Cardinal Alertable;
        } LockObject;
        struct {
            Cardinal ProcessId;
            Cardinal ThreadId;
            Cardinal WaitTime;
            Cardinal ContextSwitches;
        } ThreadObject;
    };
};

using HWCT = Cardinal; // 0: no session

using TOpenThreadWaitChainSession = HWCT (*)(Cardinal flags, void* callback);
using TCloseThreadWaitChainSession = void (*)(HWCT session);
using TGetThreadWaitChain = bool (*)(HWCT session, NativeUInt context, Cardinal flags, Cardinal threadId,
                                     Cardinal* nodeCount, WAITCHAIN_NODE_INFO* nodes, bool* isCycle);

// A source of the three entry points.
struct TWaitChainProvider {
    TOpenThreadWaitChainSession Open;
    TCloseThreadWaitChainSession Close;
    TGetThreadWaitChain GetChain;
};

// The entry point of the given name ("OpenThreadWaitChainSession",
// "CloseThreadWaitChainSession", "GetThreadWaitChain"), or nullptr with
// the last error ERROR_PROC_NOT_FOUND when the system has none.
void* GetWaitChainProcAddress(const char* name);
// nullptr: the system's (missing) service. The provider must outlive its use.
void SetWaitChainProvider(const TWaitChainProvider* provider);
