// Wait-chain queries and their text.
#include "pallixlog/EWaitChains.h"

#include "rtl/Format.h"
#include "rtl/HoldOff.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"

#include <atomic>
#include <mutex>

namespace {

// Looked up without a lock: two threads that race store the same values.
std::atomic<TOpenThreadWaitChainSession> g_open{nullptr};
std::atomic<TCloseThreadWaitChainSession> g_close{nullptr};
std::atomic<TGetThreadWaitChain> g_getChain{nullptr};

// The hang detector's own set.
THoldOffMutex g_loadLock;
int g_loadCount = 0;
TOpenThreadWaitChainSession g_loadedOpen = nullptr;
TCloseThreadWaitChainSession g_loadedClose = nullptr;
TGetThreadWaitChain g_loadedGetChain = nullptr;

template <typename T>
T Lookup(const char* name)
{
    return reinterpret_cast<T>(GetWaitChainProcAddress(name));
}

// The object name ends at its first 0, or fills the whole field.
String WaitChainsObjectName(const TWaitChainNodeInfo& node)
{
    const Char* name = node.LockObject.ObjectName;
    std::size_t length = 0;
    while (length < WCT_OBJNAME_LENGTH && name[length] != 0) ++length;
    return String(name, length);
}

String ThreadNodeText(const TWaitChainNodeInfo& node)
{
    return Format(u"thread: [ %0:.4x / %0:d ] is %1:s",
                  {node.ThreadObject.ThreadId, WaitChainObjectStatusName(node.ObjectStatus)});
}

String NodeText(const TWaitChainNodeInfo& node)
{
    if (node.ObjectType == WctThreadType) return ThreadNodeText(node);
    String name = WaitChainsObjectName(node);
    String type = WaitChainObjectTypeName(node.ObjectType);
    if (name.empty()) return type;
    return Format(u"%s \"%s\"", {type, name});
}

String LinesToText(const TStrings& lines, bool isDeadlock, StringView separator)
{
    if (!isDeadlock && lines.GetCount() == 1 && lines.Get(0).find(u"running") != String::npos) return String();
    String joined;
    for (Integer i = 0; i < lines.GetCount(); ++i) {
        if (i > 0) joined += u"\r\n";
        joined += lines.Get(i);
    }
    return StringReplace(Trim(joined), u"\r\n", separator, rfReplaceAll);
}

} // namespace

String WaitChainObjectTypeName(Cardinal objectType)
{
    static const Char* const kWaitTypeNames[] = {
        nullptr,     u"critical section", u"SendMessage", u"mutex",   u"ALPC",       u"COM",     u"thread",
        u"process",  u"Thread",           u"COM activation", u"Unknown", u"socket I/O", u"SBM I/O",
    };
    if (objectType >= 1 && objectType <= 12) return kWaitTypeNames[objectType];
    return u"Unknown";
}

String WaitChainObjectStatusName(Cardinal objectStatus)
{
    static const Char* const kWaitTypeNames[] = {
        nullptr,     u"[access denied]", u"running", u"blocked", u"PID only", u"PID only RPCSS",
        u"owned",    u"not owned",       u"abandoned", u"Unknown", u"Error",
    };
    if (objectStatus >= 1 && objectStatus <= 10) return kWaitTypeNames[objectStatus];
    return u"Unknown";
}

void InitWaitChainSupport()
{
    if (g_open.load()) return;
    g_open.store(Lookup<TOpenThreadWaitChainSession>("OpenThreadWaitChainSession"));
    g_close.store(Lookup<TCloseThreadWaitChainSession>("CloseThreadWaitChainSession"));
    g_getChain.store(Lookup<TGetThreadWaitChain>("GetThreadWaitChain"));
}

void ResetWaitChainSupport()
{
    g_open.store(nullptr);
    g_close.store(nullptr);
    g_getChain.store(nullptr);
}

HWCT OpenWaitChainSession()
{
    InitWaitChainSupport();
    TOpenThreadWaitChainSession open = g_open.load();
    if (!open) return 0;
    return open(0, nullptr);
}

void CloseWaitChainSession(HWCT& session)
{
    if (session == 0) return;
    if (TCloseThreadWaitChainSession close = g_close.load()) close(session);
    session = 0;
}

bool ReadWaitChain(HWCT session, Cardinal threadId, TStrings& lines, Cardinal flags, bool& isDeadlock)
{
    isDeadlock = false;
    TGetThreadWaitChain getChain = g_getChain.load();
    if (!getChain) return false;
    TWaitChainNodeInfo nodes[WCT_MAX_NODE_COUNT] = {};
    Cardinal count = WCT_MAX_NODE_COUNT;
    bool cycle = false;
    if (!getChain(session, 0, flags, threadId, &count, nodes, &cycle)) return false;
    isDeadlock = cycle;
    // A provider that claims more nodes than it was given room for is cut
    // to the array it filled.
    if (count > WCT_MAX_NODE_COUNT) count = WCT_MAX_NODE_COUNT;

    String chain;
    Cardinal first = 0;
    if (count >= 3 && nodes[0].ObjectType == WctThreadType && nodes[0].ObjectStatus == WctStatusBlocked &&
        nodes[2].ObjectType == WctThreadType) {
        bool awaitsThread = nodes[1].ObjectType == WctThreadWaitType || nodes[1].ObjectType == WctProcessWaitType;
        StringView format = awaitsThread ? StringView(u"Blocked waiting for %1:s [ %0:.4x / %0:d ]")
                                         : StringView(u"Blocked waiting for %1:s owned by thread [ %0:.4x / %0:d ]");
        lines.Add(Format(format, {nodes[2].ThreadObject.ThreadId, WaitChainObjectTypeName(nodes[1].ObjectType)}));
        chain = u"thread";
        first = 1;
    }
    for (Cardinal i = first; i < count; ++i) {
        if (nodes[i].ObjectType == WctThreadWaitType && i + 1 < count && nodes[i + 1].ObjectType == WctThreadType)
            continue;
        if (!chain.empty()) chain += u" -> ";
        chain += NodeText(nodes[i]);
    }
    lines.Add(chain);
    return true;
}

bool ReadWaitChainOnce(Cardinal threadId, TStrings& lines, bool& isDeadlock)
{
    HWCT session = OpenWaitChainSession();
    if (session == 0) {
        isDeadlock = false;
        lines.Add(SysErrorMessage(GetLastError()));
        return false;
    }
    bool ok = false;
    try {
        ok = ReadWaitChain(session, threadId, lines, 0, isDeadlock);
    } catch (...) {
        CloseWaitChainSession(session);
        throw;
    }
    CloseWaitChainSession(session);
    return ok;
}

String GetWaitChainSummary(Cardinal threadId, bool& isDeadlock)
{
    TStringList lines;
    ReadWaitChainOnce(threadId, lines, isDeadlock);
    return LinesToText(lines, isDeadlock, u"; ");
}

String GetWaitChainText(HWCT session, Cardinal threadId, bool& isDeadlock)
{
    TStringList lines;
    ReadWaitChain(session, threadId, lines, 0, isDeadlock);
    return LinesToText(lines, isDeadlock, u" -> ");
}

void LoadWaitChainFunctions()
{
    std::lock_guard<THoldOffMutex> guard(g_loadLock);
    if (g_loadCount++ > 0) return;
    auto open = Lookup<TOpenThreadWaitChainSession>("OpenThreadWaitChainSession");
    auto close = Lookup<TCloseThreadWaitChainSession>("CloseThreadWaitChainSession");
    auto getChain = Lookup<TGetThreadWaitChain>("GetThreadWaitChain");
    if (open && close && getChain) {
        g_loadedOpen = open;
        g_loadedClose = close;
        g_loadedGetChain = getChain;
    }
}

void UnloadWaitChainFunctions()
{
    std::lock_guard<THoldOffMutex> guard(g_loadLock);
    if (g_loadCount == 0 || --g_loadCount > 0) return;
    g_loadedOpen = nullptr;
    g_loadedClose = nullptr;
    g_loadedGetChain = nullptr;
}

bool AreWaitChainFunctionsLoaded()
{
    std::lock_guard<THoldOffMutex> guard(g_loadLock);
    return g_loadedGetChain != nullptr;
}
