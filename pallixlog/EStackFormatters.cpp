// The call-stack formatters. See EStackFormatters.h.
//
// The table is measured once per change (Calculate) and rebuilt only when
// the list or a setting changed; headers are written in a fixed
// "caption=value; ..." form that report readers parse, so every ";" inside
// a caption or value is turned into "." before it is placed.
#include "pallixlog/EStackFormatters.h"

#include "pallixlog/EDebugInfo.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EReportText.h"
#include "pallixlog/ETexts.h"
#include "pallixlog/EThreadsManager.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"

#include <atomic>
#include <memory>

namespace {

std::atomic<TStackNamePreparationHook> g_namePreparation{nullptr};

[[noreturn]] void FormatterAssertion(int line)
{
    throw EAssertionFailed(Format(u"Assertion failure (EStackFormatters, line %d)", {line}));
}

String NoSemicolons(const String& text) { return StringReplace(text, u";", u".", rfReplaceAll); }

// Addresses take the width of this platform's pointers.
String AddrCell(NativeUInt value) { return IntToHex(static_cast<UInt64>(value), 2 * sizeof(NativeUInt)); }
constexpr Integer kAddrWidth = 2 * sizeof(NativeUInt);

std::vector<String> SplitCrLfLines(const String& text)
{
    std::vector<String> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(u"\r\n", start);
        if (at == String::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, at - start));
        start = at + 2;
    }
}

Integer CaptionLen(const String& s) { return static_cast<Integer>(s.size()); }

} // namespace

void SetStackNamePreparationHook(TStackNamePreparationHook hook) { g_namePreparation.store(hook); }
TStackNamePreparationHook GetStackNamePreparationHook() { return g_namePreparation.load(); }

// --- the base ----------------------------------------------------------------------------------

TPallixBaseStackFormatter::TPallixBaseStackFormatter()
{
    // The main module's options exist once the modules list does; before
    // that (and in programs without them) the built-in texts apply.
    TPallixModuleOptions* options = PeekModulesList() ? GetMainModuleOptions() : nullptr;
    Assign(options);
    FCaptionHeader.clear();
    FAllowedMethods = 0x7FFFFFFE;
    FDisabledMethods = 0x80000000;
}

void TPallixBaseStackFormatter::Assign(const TPersistent* source)
{
    using F = TPallixBaseStackFormatter;
    static const std::pair<String F::*, Integer> captions[] = {
        {&F::FCaptionHeader, mtDialog_CallStackHeader},
        {&F::FCaptionMethods, mtCallStack_Methods},
        {&F::FCaptionDebugLevel, mtCallStack_DebugDetails},
        {&F::FCaptionStackAddress, mtCallStack_StackAddress},
        {&F::FCaptionAddress, mtCallStack_Address},
        {&F::FCaptionModule, mtCallStack_Name},
        {&F::FCaptionOffset, mtCallStack_Offset},
        {&F::FCaptionUnit, mtCallStack_Unit},
        {&F::FCaptionClass, mtCallStack_Class},
        {&F::FCaptionProcedure, mtCallStack_Procedure},
        {&F::FCaptionLine, mtCallStack_Line},
        {&F::FCaptionExceptionThread, mtCallStack_ExceptionThread},
        {&F::FCaptionRunningThread, mtCallStack_RunningThread},
        {&F::FCaptionCallingThread, mtCallStack_CallingThread},
        {&F::FCaptionThreadID, mtCallStack_ThreadID},
        {&F::FCaptionThreadPriority, mtCallStack_ThreadPriority},
        {&F::FCaptionThreadClass, mtCallStack_ThreadClass},
        {&F::FCaptionMainThread, mtCallStack_MainThread},
        {&F::FCaptionParentID, mtCallStack_ParentID},
        {&F::FCaptionThreadName, mtCallStack_ThreadName},
        {&F::FCaptionDeadLockDetected, mtCallStack_DeadLock},
        {&F::FCaptionWaitChain, mtCallStack_WaitChain},
        {&F::FCaptionCustomComment, mtCallStack_CustomComment},
        {&F::FCaptionLeakData, mtCallStack_LeakData},
        {&F::FCaptionLeakTitle, mtCallStack_LeakTitle},
        {&F::FCaptionLeakType, mtCallStack_LeakType},
        {&F::FCaptionLeakSize, mtCallStack_LeakSize},
        {&F::FCaptionLeakCount, mtCallStack_LeakCount},
    };
    static_assert(std::size(captions) == 28);
    AssignCaptions(*this, captions, source);
    if (source == nullptr) {
        FAllowedMethods = 0x7FFFFFFE;
        FDisabledMethods = 0x80000000;
    } else if (auto* other = dynamic_cast<const F*>(source)) {
        FAllowedMethods = other->FAllowedMethods;
        FDisabledMethods = other->FDisabledMethods;
    } else if (auto* options = dynamic_cast<const TPallixModuleOptions*>(source)) {
        FAllowedMethods = options->GetcsoAllowedRenderMethods();
        FDisabledMethods = options->GetcsoDisabledRenderMethods();
    }
    TBaseFormatter::Assign(source);
}

void TPallixBaseStackFormatter::AssignTo(TPersistent* dest) const
{
    if (auto* lines = dynamic_cast<TStrings*>(dest)) {
        lines->Clear();
        if (TStrings* text = const_cast<TPallixBaseStackFormatter*>(this)->GetAsStrings()) lines->Assign(text);
        return;
    }
    TBaseFormatter::AssignTo(dest);
}

void TPallixBaseStackFormatter::SetCallStack(TPallixBaseStackList* list)
{
    FCallStack = list;
    Changed();
}

void TPallixBaseStackFormatter::SetAllowedMethods(Cardinal value)
{
    FAllowedMethods = value;
    Changed();
}

void TPallixBaseStackFormatter::SetDisabledMethods(Cardinal value)
{
    FDisabledMethods = value;
    Changed();
}

void TPallixBaseStackFormatter::SetCaptionHeader(const String& value)
{
    FCaptionHeader = value;
    Changed();
}

bool TPallixBaseStackFormatter::CanShowWaitChains() const
{
    return FCallStack && FCallStack->GetCaptureWCTInfo() && !GetWaitChainSessionsDisabled();
}

String TPallixBaseStackFormatter::PrepareName(const String& name, TPallixBaseStackList* stack, bool hasEncryptedData)
{
    TStackNamePreparationHook hook = g_namePreparation.load();
    return hook ? hook(name, stack, hasEncryptedData) : name;
}

void TPallixBaseStackFormatter::SetText(const String&) { throw EAssertionFailed(u"Unsuppported"); }
void TPallixBaseStackFormatter::SetAsStrings(const TStrings*) { throw EAssertionFailed(u"Unsuppported"); }

String TPallixBaseStackFormatter::GetText()
{
    String text;
    if (TStrings* lines = GetAsStrings())
        for (Integer i = 0; i < lines->GetCount(); ++i) text += lines->Get(i) + u"\r\n";
    return text;
}

void TPallixBaseStackFormatter::GetItemHeaderText(Integer, Integer number, String& text, bool outOfProcess,
                                                  HWCT session, bool full, const TPallixDebugInfo& item)
{
    if (item.LeakType != ltNone) {
        const String prefix = full ? u"+" : u"";
        if (item.LeakType == ltMemoryLeak)
            text = Format(u"%s%s #%d: %s=%s; %s=%d; %s=%d",
                          {prefix, FCaptionLeakTitle, static_cast<Int64>(number), FCaptionLeakType,
                           item.LeakDescription, FCaptionLeakSize, static_cast<Int64>(item.LeakSize),
                           FCaptionLeakCount, static_cast<Int64>(item.LeakCount)});
        else
            text = Format(u"%s%s #%d: %s=%s; %s=%d",
                          {prefix, FCaptionLeakTitle, static_cast<Int64>(number), FCaptionLeakType,
                           item.LeakDescription, FCaptionLeakCount, static_cast<Int64>(item.LeakCount)});
        return;
    }
    // The thread's data: from outside, from the threads manager, or what
    // the list itself knows of its thread.
    const Cardinal listThread = FCallStack ? FCallStack->GetThreadID() : 0;
    const bool listsOwn = FCallStack && item.ThreadID == listThread;
    Cardinal parent = 0;
    Integer priority = 0;
    String threadClass, threadName;
    bool known = false;
    if (FCallStack && FCallStack->GetGetExternalTI()) {
        known = FCallStack->GetGetExternalTI()(item.ThreadID, threadClass, threadName);
    } else if (!(listsOwn && FCallStack->GetThreadExternal())) {
        if (std::unique_ptr<TPallixThreadData> data{CloneThreadData(item.ThreadID, false)}) {
            parent = data->FParentID;
            priority = data->Priority();
            threadClass = data->FThreadClassName;
            threadName = data->FName;
            known = true;
        }
    }
    if (!known && listsOwn) {
        parent = FCallStack->GetThreadParent();
        threadClass = FCallStack->GetThreadClass();
        threadName = FCallStack->GetThreadName();
    }
    if (threadClass.empty()) threadClass = item.ThreadClass;
    if (threadName.empty()) threadName = item.ThreadName;

    String mark, kind;
    if (!item.RunningThread) {
        kind = FCaptionCallingThread;
    } else if (item.ErrorLine) {
        kind = FCaptionExceptionThread;
        if (full) mark = u"*";
    } else {
        kind = FCaptionRunningThread;
    }
    String waitPart;
    if (CanShowWaitChains()) {
        bool deadlock = false;
        const String chain = FCallStack->GetThreadWaitChainText(session, item.ThreadID, outOfProcess, deadlock);
        waitPart = Format(full ? u"%s=%s; %s=%s\r\n" : u"; %s=%s; %s=%s",
                          {NoSemicolons(FCaptionDeadLockDetected), deadlock ? u"1" : u"0",
                           NoSemicolons(FCaptionWaitChain), NoSemicolons(chain)});
    }
    const auto id = static_cast<Int64>(item.ThreadID);
    if (full) {
        text = Format(u"%s%s: %s=%d; %s=%d; %s=%d\r\n%s=%s; %s=%s\r\n%s%s=%s",
                      {mark, NoSemicolons(kind), NoSemicolons(FCaptionThreadID), id, NoSemicolons(FCaptionParentID),
                       static_cast<Int64>(parent), NoSemicolons(FCaptionThreadPriority), static_cast<Int64>(priority),
                       NoSemicolons(FCaptionThreadClass), NoSemicolons(threadClass), NoSemicolons(FCaptionThreadName),
                       NoSemicolons(threadName), waitPart, NoSemicolons(FCaptionCustomComment), item.CustomMsg});
    } else {
        text = Format(u"%s%s: %s=%d; %s=%s; %s=%s%s",
                      {mark, NoSemicolons(kind), NoSemicolons(FCaptionThreadID), id, NoSemicolons(FCaptionThreadClass),
                       NoSemicolons(threadClass), NoSemicolons(FCaptionThreadName), NoSemicolons(threadName),
                       waitPart});
        text = StringReplace(text, u"\r\n", u"; ", rfReplaceAll);
    }
}

// --- the table -------------------------------------------------------------------------------------

TPallixStackFormatter::TPallixStackFormatter() { FTargetVersion = 7; }

TPallixBaseStackFormatter* TPallixStackFormatter::CreateSame() const
{
    return CreateChecked<TPallixStackFormatter>();
}

void TPallixStackFormatter::Assign(const TPersistent* source)
{
    if (auto* other = dynamic_cast<const TPallixStackFormatter*>(source)) FDebugDetails = other->FDebugDetails;
    TPallixBaseStackFormatter::Assign(source);
}

void TPallixStackFormatter::SetCallStack(TPallixBaseStackList* list)
{
    if (list) FDebugDetails = list->GetDebugDetails();
    TPallixBaseStackFormatter::SetCallStack(list);
}

void TPallixStackFormatter::SetDebugDetails(TPallixDebugDetails value)
{
    FDebugDetails = value;
    Changed();
}

void TPallixStackFormatter::SetTargetVersion(Integer value)
{
    FTargetVersion = value;
    Changed();
}

bool TPallixStackFormatter::IsItemShown(Integer index) const
{
    if (!FCallStack) return false;
    const TPallixDebugInfo& item = *FCallStack->GetItem(index);
    if (item.ErrorLine) return true;
    if (item.StackAddr == 0) {
        if (index == 0) return true;
        if (FCallStack->GetItem(index - 1)->ThreadID != item.ThreadID) return true;
    }
    const TPallixDebugDetail detail = item.Location.DebugDetail;
    if (detail > 7 || !FDebugDetails.Contains(detail)) return false;
    if (!((item.Methods & 1) != 0 || MethodsAllowed(item.Methods))) return false;
    return detail != ddNone || item.Location.Address != item.ReturnAddr;
}

std::vector<String> TPallixStackFormatter::Cells(const TPallixDebugInfo& item) const
{
    const TPXLocationInfo& loc = item.Location;
    const Cardinal offset = loc.Module != 0 ? static_cast<Cardinal>(loc.Address - loc.Module) : 0;
    return {
        IntToHex(item.Methods, 8),
        IntToHex(static_cast<Cardinal>(loc.DebugDetail), 2),
        AddrCell(item.StackAddr),
        AddrCell(loc.Address),
        PrepareName(ExtractFileName(loc.ModuleName), FCallStack, FHasEncryptedData),
        IntToHex(offset, 8),
        PrepareName(loc.UnitName, FCallStack, FHasEncryptedData),
        PrepareName(loc.ClassName, FCallStack, FHasEncryptedData),
        PrepareName(loc.ProcedureName, FCallStack, FHasEncryptedData),
        loc.LineNumber != 0
            ? Format(u"%d[%d]", {static_cast<Int64>(loc.LineNumber), static_cast<Int64>(loc.ProcOffsetLine)})
            : String(),
    };
}

void TPallixStackFormatter::Calculate()
{
    if (FTargetVersion != 6 && FTargetVersion != 7) FormatterAssertion(__LINE__);
    FMaxMethods = std::max<Integer>(CaptionLen(FCaptionMethods), 8);
    FMaxDetails = std::max<Integer>(CaptionLen(FCaptionDebugLevel), 2);
    FMaxStackAddress = std::max<Integer>(CaptionLen(FCaptionStackAddress), kAddrWidth);
    FMaxAddress = std::max<Integer>(CaptionLen(FCaptionAddress), kAddrWidth);
    FMaxOffset = std::max<Integer>(CaptionLen(FCaptionOffset), 8);
    FMaxModule = CaptionLen(FCaptionModule);
    FMaxUnit = CaptionLen(FCaptionUnit);
    FMaxClass = CaptionLen(FCaptionClass);
    FMaxProc = CaptionLen(FCaptionProcedure);
    FMaxLine = CaptionLen(FCaptionLine);
    FHasEncryptedData = FCallStack && FCallStack->HasEncryptedNames();
    if (FCallStack)
        for (Integer i = 0; i < FCallStack->GetCount(); ++i) {
            if (!IsItemShown(i)) continue;
            const std::vector<String> cells = Cells(*FCallStack->GetItem(i));
            FMaxModule = std::max(FMaxModule, CaptionLen(cells[4]));
            FMaxUnit = std::max(FMaxUnit, CaptionLen(cells[6]));
            FMaxClass = std::max(FMaxClass, CaptionLen(cells[7]));
            FMaxProc = std::max(FMaxProc, CaptionLen(cells[8]));
            FMaxLine = std::max(FMaxLine, CaptionLen(cells[9]));
        }
    FLineLen = FMaxAddress + FMaxModule + FMaxUnit + FMaxClass + FMaxProc + FMaxLine + 7;
    if (FTargetVersion == 7) FLineLen += FMaxMethods + FMaxOffset + FMaxDetails + FMaxStackAddress + 4;
    TPallixBaseStackFormatter::Calculate();
}

String TPallixStackFormatter::FormatRow(const std::vector<String>& cells) const
{
    if (!GetCalculated()) FormatterAssertion(__LINE__);
    const Integer widths[] = {FMaxMethods, FMaxDetails, FMaxStackAddress, FMaxAddress, FMaxModule,
                              FMaxOffset,  FMaxUnit,    FMaxClass,        FMaxProc,    FMaxLine};
    auto cell = [&](std::size_t i) { return SafeStrForLog(PadWithSpaces(cells[i], widths[i])); };
    String row = u"|";
    static const std::size_t v7[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    static const std::size_t v6[] = {3, 4, 6, 7, 8, 9};
    if (FTargetVersion == 7)
        for (std::size_t i : v7) row += cell(i) + u"|";
    else
        for (std::size_t i : v6) row += cell(i) + u"|";
    return row;
}

String TPallixStackFormatter::GetItemText(Integer index)
{
    if (!FCallStack) FormatterAssertion(__LINE__);
    return FormatRow(Cells(*FCallStack->GetItem(index)));
}

void TPallixStackFormatter::AddBoxed(TStrings& lines, const String& text) const
{
    for (const String& line : SplitCrLfLines(text)) lines.Add(u"|" + PadWithSpaces(line, FLineLen - 2) + u"|");
}

TStrings* TPallixStackFormatter::GetAsStrings()
{
    if (FStr && !GetModified()) return FStr.get();
    Calculate();
    auto lines = std::make_unique<TStringList>();
    const String border(static_cast<std::size_t>(FLineLen), u'-');
    const String rule(static_cast<std::size_t>(std::max<Integer>(FLineLen - 2, 0)), u'-');
    if (!FCaptionHeader.empty()) lines->Add(FCaptionHeader);
    bool shown = false;
    if (FCallStack) {
        FCallStack->EnsureWaitChainSession();
        Cardinal groupThread = 0;
        bool groupRunning = false;
        Integer group = 0;
        for (Integer i = 0; i < FCallStack->GetCount(); ++i) {
            if (!IsItemShown(i)) continue;
            const TPallixDebugInfo& item = *FCallStack->GetItem(i);
            if (!shown) {
                lines->Add(border);
                lines->Add(FormatRow({FCaptionMethods, FCaptionDebugLevel, FCaptionStackAddress, FCaptionAddress,
                                      FCaptionModule, FCaptionOffset, FCaptionUnit, FCaptionClass, FCaptionProcedure,
                                      FCaptionLine}));
                lines->Add(border);
            }
            if (item.ThreadID != groupThread || item.RunningThread != groupRunning || item.ErrorLine) {
                if (shown) {
                    AddBoxed(*lines, rule);
                    if (item.RunningThread) AddBoxed(*lines, String());
                }
                groupThread = item.ThreadID;
                groupRunning = item.RunningThread;
                String header;
                GetItemHeaderText(i, ++group, header, false, FCallStack->GetWCH(), true, item);
                AddBoxed(*lines, header);
                AddBoxed(*lines, rule);
            }
            lines->Add(GetItemText(i));
            shown = true;
        }
    }
    if (shown || !FCaptionHeader.empty()) lines->Add(border);
    FStr = std::move(lines);
    FModified = false;
    return FStr.get();
}

// --- the simple forms ----------------------------------------------------------------------------------

TPallixBaseStackFormatter* TSimpleStackFormatter::CreateSame() const
{
    return CreateChecked<TSimpleStackFormatter>();
}

String TSimpleStackFormatter::GetItemText(Integer index)
{
    if (!FCallStack) FormatterAssertion(__LINE__);
    return LocationInfoToText(FCallStack->GetItem(index)->Location, true, true, true, true, true, false);
}

TStrings* TSimpleStackFormatter::GetAsStrings()
{
    if (FStr && !GetModified()) return FStr.get();
    auto lines = std::make_unique<TStringList>();
    if (!FCaptionHeader.empty()) lines->Add(FCaptionHeader);
    if (FCallStack) {
        const TPallixDebugInfo* taken = nullptr;
        for (Integer i = 0; i < FCallStack->GetCount(); ++i) {
            const TPallixDebugInfo& item = *FCallStack->GetItem(i);
            const TPallixDebugDetail detail = item.Location.DebugDetail;
            if ((detail != ddProcedure && detail != ddSourceCode) || !MethodsAllowed(item.Methods)) continue;
            // Only the first thread; a frame of thread 0 binds to none.
            if (taken && taken->ThreadID != 0 &&
                (item.ThreadID != taken->ThreadID || item.RunningThread != taken->RunningThread))
                break;
            lines->Add(GetItemText(i));
            taken = &item;
        }
    }
    FStr = std::move(lines);
    FModified = false;
    return FStr.get();
}

TPallixBaseStackFormatter* TCompactStackFormatter::CreateSame() const
{
    return CreateChecked<TCompactStackFormatter>();
}

String TCompactStackFormatter::GetItemText(Integer index)
{
    if (!FCallStack) FormatterAssertion(__LINE__);
    return LocationInfoToText(FCallStack->GetItem(index)->Location, false, false, true, true, false, false);
}

// --- binding and whole texts -----------------------------------------------------------------------------

TBaseFormatter* CreateStackFormatter(TPallixBaseStackList* list, const TBaseFormatter* like)
{
    TPallixBaseStackFormatter* made = nullptr;
    if (auto* same = dynamic_cast<const TPallixBaseStackFormatter*>(like)) made = same->CreateSame();
    else made = CreateChecked<TPallixStackFormatter>();
    made->SetCallStack(list);
    return made;
}

String CallStackToText(TPallixBaseStackList* list, const String& captionHeader,
                       const TPallixBaseStackFormatter* formatter)
{
    struct TFree {
        void operator()(TPallixBaseStackList* l) const { FreeStackList(l); }
        void operator()(TBaseFormatter* f) const
        {
            f->Destroy();
            delete f;
        }
    };
    std::unique_ptr<TPallixBaseStackList, TFree> own;
    if (!list) {
        own.reset(GetDefaultStackListClass()->Create());
        list = own.get();
    }
    auto* current = dynamic_cast<TPallixBaseStackFormatter*>(list->GetFormatter());
    if (!current) return String();
    // The list's own settings come back afterwards, whatever happens.
    std::unique_ptr<TBaseFormatter, TFree> saved(current->CreateSame());
    saved->Assign(current);
    struct TRestore {
        TPallixBaseStackList* List;
        TBaseFormatter* Saved;
        ~TRestore() { List->SetFormatter(Saved); }
    } restore{list, saved.get()};
    if (formatter) list->SetFormatter(formatter);
    auto* active = dynamic_cast<TPallixBaseStackFormatter*>(list->GetFormatter());
    if (!active) return String();
    if (!captionHeader.empty()) active->SetCaptionHeader(captionHeader);
    return active->GetText();
}
