// The memory leak report: at shutdown the filter's block list holds every
// tracked block never freed. The report leaves out expected leaks (the run
// time's own, registered ones, blocks without a call stack), applies the
// size and count limits, groups equal leaks, folds the blocks an object
// allocated while it was built into that object's leak, describes each
// remaining block and hands it to the report hooks.
//
// Blocks are hidden (State 2), never unlinked or freed: the list is detached
// from the filter first, so nothing else touches it while the steps run.
#include "pallixlog/EMemLeaks.h"

#include "pallixlog/EDisAsm.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EMemLeaksInternal.h"
#include "pallixlog/ETypes.h"
#include "rtl/Format.h"
#include "windows/ProcessServices.h"

#include <cstring>
#include <cxxabi.h>
#include <cstdlib>
#include <typeinfo>

using namespace memleaks;

namespace {

TLeaksBoundaryHook g_beginHook = nullptr;
TLeakHook g_leakHook = nullptr;
TLeaksBoundaryHook g_leaksReportEndHook = nullptr;
TComponentNameHook g_componentNameHook = nullptr;

// --- classes of object blocks ---------------------------------------------------------------

const std::type_info* ObjectTypeInfo(const void* object)
{
    if (!object || !IsReadableMemory(object, sizeof(void*))) return nullptr;
    NativeUInt vptr = *static_cast<const NativeUInt*>(object);
    if (vptr < 4096 + 16 || !IsReadableMemory(reinterpret_cast<const void*>(vptr - 16), 16)) return nullptr;
    auto* ti = reinterpret_cast<const std::type_info*>(reinterpret_cast<const NativeUInt*>(vptr)[-1]);
    if (!ti || !IsReadableMemory(ti, 2 * sizeof(void*))) return nullptr;
    return ti;
}

String TypeName(const std::type_info* ti)
{
    if (!ti) return String();
    const char* mangled = ti->name();
    if (!mangled || !IsReadableMemory(mangled, 1)) return String();
    int status = 0;
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string text = status == 0 && plain ? plain : mangled;
    std::free(plain);
    String result;
    for (unsigned char c : text) result.push_back(c);
    return result;
}

// The class name without its namespaces: the run time's classes are known
// by their plain names.
String PlainName(const String& name)
{
    std::size_t cut = name.rfind(u"::");
    return cut == String::npos ? name : name.substr(cut + 2);
}

// Whether the object's class is name or derives from it (single and
// multiple inheritance chains of the type information), by plain names.
bool ClassIs(const std::type_info* ti, const String& name, int depth = 0)
{
    if (!ti || depth > 64) return false;
    if (PlainName(TypeName(ti)) == name) return true;
    if (auto* si = dynamic_cast<const abi::__si_class_type_info*>(ti)) return ClassIs(si->__base_type, name, depth + 1);
    if (auto* vmi = dynamic_cast<const abi::__vmi_class_type_info*>(ti)) {
        for (unsigned i = 0; i < vmi->__base_count; ++i)
            if (ClassIs(vmi->__base_info[i].__base_type, name, depth + 1)) return true;
    }
    return false;
}

bool IsLive(const TMemBlockHeader* h) { return h->State == bsLive; }

void Hide(TMemBlockHeader* h) { h->State = bsHidden; }

String ObjectName(TMemBlockHeader* h)
{
    if (h->BlockType != btObject) return String();
    return PlainName(TypeName(ObjectTypeInfo(UserPointer(h))));
}

// --- the steps ------------------------------------------------------------------------------

void RemoveRTLLeaks(TMemBlockHeader* first)
{
    auto hideFirstOf = [first](const String& name) {
        for (TMemBlockHeader* h = first; h; h = h->Next)
            if (IsLive(h) && ObjectName(h) == name) {
                Hide(h);
                return true;
            }
        return false;
    };
    if (!hideFirstOf(u"TIdCriticalSection")) hideFirstOf(u"TCriticalSection");
    hideFirstOf(u"TIdThreadSafeInteger");
    for (TMemBlockHeader* h = first; h; h = h->Next)
        if (IsLive(h) && ObjectName(h) == u"TIntConst") Hide(h);
    bool formLeaked = false;
    for (TMemBlockHeader* h = first; h && !formLeaked; h = h->Next)
        formLeaked = IsLive(h) && h->BlockType == btObject && ClassIs(ObjectTypeInfo(UserPointer(h)), u"TForm");
    if (formLeaked) {
        auto hideData = [first](NativeUInt size, int count) {
            for (TMemBlockHeader* h = first; h && count > 0; h = h->Next)
                if (IsLive(h) && h->BlockType == btData && h->Size == size) {
                    Hide(h);
                    --count;
                }
        };
        hideData(60, 1);
        hideData(32, 2);
        hideData(64, 1);
    }
}

void RemoveRegisteredLeaks(TMemBlockHeader* first)
{
    TRegisteredLeaks* list = G.Registered;
    if (!list) return;
    for (TMemBlockHeader* h = first; h; h = h->Next) {
        void* p = UserPointer(h);
        if (p == list || p == list->GetData() || list->Contains(p)) Hide(h);
    }
}

// A new-expression calls the allocator and then, a few instructions later,
// the constructor; blocks the constructor allocates carry the return
// address of that constructor call right above their own allocation site.
// Which of the next direct calls is the constructor cannot be told from the
// bytes (checks of the run time may call their handlers in between), so the
// returns of the first few are all candidates. An inlined constructor gives
// none: its blocks then sit right in the allocation's own function.
constexpr int kSiteCandidates = 4;

int ConstructionCallReturns(NativeUInt allocationReturn, NativeUInt (&sites)[kSiteCandidates])
{
    int count = 0;
    NativeUInt at = allocationReturn;
    for (int i = 0; i < 24 && count < kSiteCandidates && at - allocationReturn < 128; ++i) {
        if (!IsExecutableMemory(reinterpret_cast<const void*>(at), 5)) break;
        Byte opcode;
        std::memcpy(&opcode, reinterpret_cast<const void*>(at), 1);
        if (opcode == 0xC3) break; // the function ends
        if (opcode == 0xE8) sites[count++] = at + 5;
        Cardinal length = 0;
        if (!GetInstructionLength(at, length) || length == 0) break;
        at += length;
    }
    return count;
}

void RemoveInvalidCallStacks(TMemBlockHeader* first)
{
    // On this platform an object's recorded stack already starts at its
    // new-expression (the allocator's frames are left out when the stack is
    // recorded), so it is kept as recorded; only blocks without a stack go.
    for (TMemBlockHeader* h = first; h; h = h->Next)
        if (IsLive(h) && h->CallStack[0] == 0) Hide(h);
}

void RemoveExtraLeaks(TMemBlockHeader* first)
{
    Integer passed = 0;
    for (TMemBlockHeader* h = first; h; h = h->Next) {
        if (!IsLive(h)) continue;
        if ((G.MinLeakSize != 0 && h->Size < G.MinLeakSize) || (G.MaxLeaks > 0 && passed >= G.MaxLeaks))
            Hide(h);
        else
            ++passed;
    }
}

bool SameLeak(const TMemBlockHeader* a, const TMemBlockHeader* b)
{
    const bool stackA = a->CallStack[0] != 0, stackB = b->CallStack[0] != 0;
    if (stackA && stackB) {
        if (a->Size != b->Size) return false;
        for (int i = 0; i < 6; ++i)
            if (a->CallStack[i] != b->CallStack[i]) return false;
        return true;
    }
    return a->Size == 0 && b->Size == 0;
}

void AddToGroup(TMemBlockHeader* a, NativeUInt size, bool countIt)
{
    a->GroupSize += size;
    // The count saturates instead of wrapping to 0.
    if (countIt && a->GroupCount < 0xFFFF) ++a->GroupCount;
}

void CountAllLeaks(TMemBlockHeader* first)
{
    for (TMemBlockHeader* a = first; a; a = a->Next) {
        if (!IsLive(a)) continue;
        for (TMemBlockHeader* b = a->Next; b; b = b->Next) {
            if (!IsLive(b) || !SameLeak(a, b)) continue;
            Hide(b);
            AddToGroup(a, b->Size, true);
        }
    }
}

// B was allocated inside A's construction when B's stack holds A's
// construction site followed by A's caller.
bool IsChildOf(const TMemBlockHeader* a, const NativeUInt* sites, int siteCount, const TMemBlockHeader* b)
{
    for (int i = 1; i + 1 < MM_STACK_DEPTH && i <= 34; ++i) {
        if (b->CallStack[i] == 0 || b->CallStack[i + 1] == 0) return false;
        if (b->CallStack[i + 1] != a->CallStack[1]) continue;
        for (int k = 0; k < siteCount; ++k)
            if (b->CallStack[i] == sites[k]) return true;
    }
    return false;
}

void FoldChildren(TMemBlockHeader* a, int depth)
{
    if (a->CallStack[0] == 0 || a->CallStack[1] == 0 || depth > 64) return;
    NativeUInt sites[1 + kSiteCandidates] = {a->CallStack[0]};
    int siteCount = 1;
    if (a->BlockType == btObject) {
        NativeUInt calls[kSiteCandidates];
        try {
            int n = ConstructionCallReturns(a->CallStack[0], calls);
            for (int k = 0; k < n; ++k) sites[siteCount++] = calls[k];
        } catch (...) {
            // A fault while reading ends the search for this block.
        }
    }
    for (TMemBlockHeader* b = a->Next; b; b = b->Next) {
        if (!IsLive(b) || !IsChildOf(a, sites, siteCount, b)) continue;
        FoldChildren(b, depth + 1);
        a->GroupSize += b->GroupSize;
        Hide(b);
    }
}

void RemoveLeakChilds(TMemBlockHeader* first)
{
    for (TMemBlockHeader* a = first; a; a = a->Next)
        if (IsLive(a) && a->BlockType == btObject) FoldChildren(a, 0);
}

String EscapeContent(const String& text)
{
    String out;
    for (Char c : text) {
        if (c == u'\r')
            out += u"\\r";
        else if (c == u'\n')
            out += u"\\n";
        else if (c < 32)
            out.push_back(u'?');
        else
            out.push_back(c);
    }
    return out;
}

String HexAddress(NativeUInt value)
{
    String text;
    do {
        text.insert(text.begin(), u"0123456789ABCDEF"[value & 15]);
        value >>= 4;
    } while (value);
    while (text.size() < 8) text.insert(text.begin(), u'0');
    return text;
}

String DecimalText(Int64 value)
{
    String text = value < 0 ? u"-" : u"";
    UInt64 v = value < 0 ? UInt64(-(value + 1)) + 1 : UInt64(value);
    String digits;
    do {
        digits.insert(digits.begin(), static_cast<Char>(u'0' + v % 10));
        v /= 10;
    } while (v);
    return text + digits;
}

void HandleAnyLeak(TMemBlockHeader* first)
{
    bool begun = false, reported = false;
    for (TMemBlockHeader* h = first; h; h = h->Next) {
        if (!IsLive(h) || h->CallStack[0] == 0) continue;
        if (!begun) {
            begun = true;
            if (g_beginHook) {
                try {
                    g_beginHook(nullptr, true, String());
                } catch (...) {
                    continue;
                }
            }
        }
        void* data = UserPointer(h);
        try {
            String description = DescribeLeakData(*h, data);
            String name;
            for (int i = 0; i < MM_NAME_LENGTH && h->Name[i]; ++i) name.push_back(static_cast<Byte>(h->Name[i]));
            if (name.empty() && h->BlockType == btObject && g_componentNameHook) name = g_componentNameHook(data);
            if (!name.empty()) description = u"[" + name + u"] " + description;
            NativeUInt stack[MM_STACK_DEPTH] = {};
            for (int i = 0; i < MM_STACK_DEPTH && h->CallStack[i]; ++i)
                stack[i] = FindCallBeforeReturnAddr(h->CallStack[i], false);
            reported = true;
            if (g_leakHook)
                g_leakHook(data, static_cast<TBlockType>(h->BlockType), description, stack, h->GroupCount, h->GroupSize,
                           h->Size);
        } catch (...) {
            // A failing hook or an unreadable block skips only this block.
        }
    }
    if (reported && g_leaksReportEndHook) {
        try {
            g_leaksReportEndHook(nullptr, false, String());
        } catch (...) {
        }
    }
}

} // namespace

String ObjectClassName(const void* object) { return TypeName(ObjectTypeInfo(object)); }

String DescribeLeakData(const TMemBlockHeader& header, const void* data)
{
    auto* h = const_cast<TMemBlockHeader*>(&header);
    if (header.BlockType == btObject) {
        String name = ObjectClassName(data);
        if (!name.empty()) return name;
    }
    auto* b = static_cast<const Byte*>(data);
    const NativeUInt size = header.Size;
    if (size >= 12) {
        Word codePage, elemSize;
        Cardinal refCount, length;
        std::memcpy(&codePage, b, 2);
        std::memcpy(&elemSize, b + 2, 2);
        std::memcpy(&refCount, b + 4, 4);
        std::memcpy(&length, b + 8, 4);
        const bool kindOk = (elemSize == 1 && codePage != 1200) || (elemSize == 2 && codePage == 1200);
        // In 64 bits: a bogus length must not wrap the size test.
        const UInt64 needed = UInt64(elemSize) * (UInt64(length) + 1) + 12;
        if (kindOk && refCount < 256 && length > 0 && static_cast<Integer>(length) > 0 && size >= needed) {
            const Byte* chars = b + 12;
            bool terminated = true;
            for (Word k = 0; k < elemSize; ++k) terminated = terminated && chars[UInt64(length) * elemSize + k] == 0;
            if (terminated) {
                h->BlockType = btString;
                const Cardinal shown = length >= 256 ? 255 : length;
                String content;
                for (Cardinal i = 0; i < shown; ++i) {
                    if (elemSize == 1) {
                        content.push_back(chars[i]);
                    } else {
                        Char c;
                        std::memcpy(&c, chars + 2 * i, 2);
                        content.push_back(c);
                    }
                }
                String text = elemSize == 1 ? u"AnsiString: Ref count - " : u"UnicodeString: Ref count - ";
                text += DecimalText(refCount) + u", Content: \"" + EscapeContent(content);
                if (length >= 256) text += u"...";
                return text + u"\"";
            }
        }
    }
    if (G.DynArrayReturn != 0 && header.CallStack[0] == G.DynArrayReturn && size >= 8) {
        h->BlockType = btDynArray;
        Integer refCount, length;
        std::memcpy(&refCount, b, 4);
        std::memcpy(&length, b + 4, 4);
        return u"Array: Ref count - " + DecimalText(refCount) + u", Len - " + DecimalText(length);
    }
    return u"Data at $" + HexAddress(reinterpret_cast<NativeUInt>(data));
}

Integer FindConstructionSite(const NativeUInt* callStack, NativeUInt classRef, NativeUInt objectConstructor,
                             const TCodeView& view)
{
    auto readU32 = [&view](NativeUInt address, Cardinal& value) { return view.Read(address, &value, 4); };
    // B2 01 A1 <address of the class reference> ... E8: the class is loaded
    // from memory, then the call constructs.
    for (int i = 0; i < MM_STACK_DEPTH && callStack[i]; ++i) {
        NativeUInt c = FindCallBeforeReturnAddr(callStack[i], false, view);
        if (c < 7) continue;
        Byte bytes[12];
        if (!view.Read(c - 7, bytes, sizeof bytes)) continue;
        Cardinal at;
        std::memcpy(&at, bytes + 3, 4);
        Cardinal cls = 0;
        if (!readU32(at, cls)) continue;
        if (bytes[0] == 0xB2 && bytes[1] == 0x01 && bytes[2] == 0xA1 && bytes[7] == 0xE8 && cls == classRef)
            return i;
    }
    // B2 01 E8 <constructor>: a direct call of the object constructor.
    for (int i = 0; i < MM_STACK_DEPTH && callStack[i]; ++i) {
        NativeUInt c = FindCallBeforeReturnAddr(callStack[i], false, view);
        if (c < 2) continue;
        Byte bytes[7];
        if (!view.Read(c - 2, bytes, sizeof bytes)) continue;
        Integer disp;
        std::memcpy(&disp, bytes + 3, 4);
        NativeUInt target = static_cast<Cardinal>(c + 5 + static_cast<Cardinal>(disp));
        if (bytes[0] == 0xB2 && bytes[1] == 0x01 && bytes[2] == 0xE8 && target == objectConstructor) return i;
    }
    return -1;
}

void SetLeaksBeginHook(TLeaksBoundaryHook hook) { g_beginHook = hook; }
void SetLeakHook(TLeakHook hook) { g_leakHook = hook; }
void SetLeaksEndHook(TLeaksBoundaryHook hook) { g_leaksReportEndHook = hook; }
void SetComponentNameHook(TComponentNameHook hook) { g_componentNameHook = hook; }
TComponentNameHook GetComponentNameHook() { return g_componentNameHook; }

void ReportLeaks()
{
    G.Tracking.store(false);
    if ((G.Sharing && !G.SharingOwner) || !G.First || !(G.Options.Bytes[0] & leakopt::loCatchLeaks)) return;
    const Byte savedByte0 = G.Options.Bytes[0];
    // The report hooks build their report from the logger's shared objects
    // (the modules list, the debug-information sources), which are not
    // created once the logger is shutting down: the flag is lifted while
    // the report runs and put back on every way out.
    struct TShuttingDownLifted {
        bool Was = IsLoggerShuttingDown();
        ~TShuttingDownLifted()
        {
            if (Was) SetLoggerShuttingDown();
        }
    } lifted;
    const char16_t* section = u"Init";
    try {
        // No call stacks are recorded for what the report allocates.
        G.Options.Bytes[0] &= static_cast<Byte>(~leakopt::loCatchLeaks);
        ClearLoggerShuttingDown();
        section = u"Clear AllocatedList_Lock";
        G.Lock.Acquire();
        TMemBlockHeader* first = G.First;
        G.First = G.Last = nullptr;
        G.Forgotten = first;
        G.Lock.Release();
        section = u"Check valid block";
        if (!IsReadableMemory(first, sizeof(TMemBlockHeader))) {
            if (IsDebuggerAttached())
                ShowMessage(u"The application contains some memory leaks but it's impossible to show them because "
                            u"another memory manager has already freed them.",
                            u"Error in EMemLeaks");
            G.Options.Bytes[0] = savedByte0;
            return;
        }
        section = u"Check head";
        TMemBlockHeader head{};
        head.State = bsHidden;
        head.Next = first;
        struct {
            const char16_t* Name;
            void (*Step)(TMemBlockHeader*);
            bool Run;
        } steps[] = {
            {u"RemoveRTLLeaks", RemoveRTLLeaks, (savedByte0 & leakopt::loHideRTLLeaks) != 0},
            {u"RemoveRegisteredLeaks", RemoveRegisteredLeaks, true},
            {u"RemoveInvalidCallStacks", RemoveInvalidCallStacks, true},
            {u"RemoveExtraLeaks", RemoveExtraLeaks, true},
            {u"CountAllLeaks", CountAllLeaks, true},
            {u"RemoveLeakChilds", RemoveLeakChilds, (savedByte0 & leakopt::loGroupsSonLeaks) != 0},
            {u"HandleAnyLeak", HandleAnyLeak, true},
        };
        for (const auto& step : steps) {
            section = step.Name;
            if (step.Run) step.Step(head.Next);
        }
        section = u"DoMemLeaksEndCheck";
        RunMemLeaksEndCheck();
        section = u"FreeAllLeaks";
        G.Options.Bytes[0] = savedByte0;
    } catch (...) {
        ShowMessage(String(u"Error in EMemLeaks \"") + section + u"\" section.", u"Error in EMemLeaks");
        G.Options.Bytes[0] = savedByte0;
    }
}
