// What a thread waits for, as text: the chain of objects and threads that
// block it, read through the system's Wait Chain Traversal, and whether
// that chain is a deadlock. Reports put the text in a thread's header; the
// wait-chain variant of hang detection uses the deadlock answer.
//
// Where the system has no Wait Chain Traversal (Linux), sessions cannot be
// opened and the texts say so or stay empty.
#pragma once

#include "rtl/Lists.h"
#include "rtl/RtlTypes.h"
#include "windows/WaitChains.h"

enum TWCT_OBJECT_TYPE : Cardinal {
    WctReservedType = 0, WctCriticalSectionType = 1, WctSendMessageType = 2, WctMutexType = 3, WctAlpcType = 4,
    WctComType = 5, WctThreadWaitType = 6, WctProcessWaitType = 7, WctThreadType = 8, WctComActivationType = 9,
    WctUnknownType = 10, WctSocketIoType = 11, WctSmbIoType = 12, WctMaxType = 13,
};

enum TWCT_OBJECT_STATUS : Cardinal {
    WctStatusReserved = 0, WctStatusNoAccess = 1, WctStatusRunning = 2, WctStatusBlocked = 3, WctStatusPidOnly = 4,
    WctStatusPidOnlyRpcss = 5, WctStatusOwned = 6, WctStatusNotOwned = 7, WctStatusAbandoned = 8,
    WctStatusUnknown = 9, WctStatusError = 10, WctStatusMax = 11,
};

using TWaitChainNodeInfo = WAITCHAIN_NODE_INFO;

String WaitChainObjectTypeName(Cardinal objectType);
String WaitChainObjectStatusName(Cardinal objectStatus);

void InitWaitChainSupport();
// Forgets the entry points looked up, so that the next use looks again.
void ResetWaitChainSupport();
HWCT OpenWaitChainSession();
void CloseWaitChainSession(HWCT& session);
bool ReadWaitChain(HWCT session, Cardinal threadId, TStrings& lines, Cardinal flags, bool& isDeadlock);
bool ReadWaitChainOnce(Cardinal threadId, TStrings& lines, bool& isDeadlock);
String GetWaitChainSummary(Cardinal threadId, bool& isDeadlock);
String GetWaitChainText(HWCT session, Cardinal threadId, bool& isDeadlock);

// The second set of entry points, held by the wait-chain hang detector:
// counted; all three or none.
void LoadWaitChainFunctions();
void UnloadWaitChainFunctions();
bool AreWaitChainFunctionsLoaded();
