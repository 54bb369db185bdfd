// The processes list: the snapshot, its completion from the opened
// process, and the table. The platform is reached through the processes
// provider (windows/Processes.h), so tests play any set of processes.
#include "pallixlog/EProcesses.h"

#include "pallixlog/ECompatibility.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EReportText.h"
#include "pallixlog/ETexts.h"
#include "rtl/Format.h"
#include "rtl/Paths.h"
#include "windows/Processes.h"

#include <algorithm>

Cardinal PriorityFromBasePriority(Integer base)
{
    if (base == 0) return 0;
    if (base < 6) return IDLE_PRIORITY_CLASS;
    if (base < 8) return BELOW_NORMAL_PRIORITY_CLASS;
    if (base < 10) return NORMAL_PRIORITY_CLASS;
    if (base < 13) return ABOVE_NORMAL_PRIORITY_CLASS;
    if (base > 23) return REALTIME_PRIORITY_CLASS;
    return HIGH_PRIORITY_CLASS;
}

// --- the formatter ----------------------------------------------------------------------

void TProcessesFormatter::Assign(const TPersistent* source)
{
    static const std::pair<String TProcessesFormatter::*, Integer> captions[] = {
        {&TProcessesFormatter::FCaptionHeader, mtDialog_ProcessesHeader},
        {&TProcessesFormatter::FCaptionID, mtProcesses_ID},
        {&TProcessesFormatter::FCaptionName, mtProcesses_Name},
        {&TProcessesFormatter::FCaptionDescription, mtProcesses_Description},
        {&TProcessesFormatter::FCaptionVersion, mtProcesses_Version},
        {&TProcessesFormatter::FCaptionMemory, mtProcesses_Memory},
        {&TProcessesFormatter::FCaptionPriority, mtProcesses_Priority},
        {&TProcessesFormatter::FCaptionThreads, mtProcesses_Threads},
        {&TProcessesFormatter::FCaptionPath, mtProcesses_Path},
    };
    AssignCaptions(*this, captions, source);
    TBaseFormatter::Assign(source);
}

TPallixProcessesFormatter::TPallixProcessesFormatter()
{
    Assign(PeekModulesList() ? GetMainModuleOptions() : nullptr);
    FCaptionHeader.clear();
}

TProcessesFormatter* TPallixProcessesFormatter::CreateSame() const
{
    return CreateChecked<TPallixProcessesFormatter>();
}

std::vector<String> TPallixProcessesFormatter::Cells(Integer index) const
{
    const TPallixProcessInfo& rec = FProcessesList->GetItem(index);
    return {
        Format(u"%d", {static_cast<Int64>(rec.ProcessID)}),
        ExtractFileName(ExpandLongPath(rec.Name)),
        rec.Description,
        rec.Version,
        Format(u"%d", {static_cast<Int64>(rec.Memory)}),
        PriorityClassToText(rec.Priority),
        rec.Threads == 0 ? String(u"??") : Format(u"%d", {static_cast<Int64>(rec.Threads)}),
        ExtractFilePath(NormalizeFilePath(rec.Name)),
    };
}

void TPallixProcessesFormatter::Calculate()
{
    if (GetCalculated()) return;
    Integer* widths[] = {&FMaxID, &FMaxName, &FMaxDescription, &FMaxVersion,
                         &FMaxMemory, &FMaxPriority, &FMaxThreads, &FMaxPath};
    const String* captions[] = {&FCaptionID,     &FCaptionName,     &FCaptionDescription, &FCaptionVersion,
                                &FCaptionMemory, &FCaptionPriority, &FCaptionThreads,     &FCaptionPath};
    for (int i = 0; i < 8; ++i) *widths[i] = static_cast<Integer>(captions[i]->size());
    Integer count = FProcessesList ? FProcessesList->GetCount() : 0;
    for (Integer r = 0; r < count; ++r) {
        std::vector<String> cells = Cells(r);
        for (int i = 0; i < 8; ++i) *widths[i] = std::max(*widths[i], static_cast<Integer>(cells[i].size()));
    }
    FLineLen = 9;
    for (Integer* w : widths) FLineLen += *w;
    TBaseFormatter::Calculate();
}

String TPallixProcessesFormatter::GetItemText(Integer index)
{
    Calculate();
    const Integer widths[] = {FMaxID, FMaxName, FMaxDescription, FMaxVersion,
                              FMaxMemory, FMaxPriority, FMaxThreads, FMaxPath};
    return TableRowText(Cells(index), widths);
}

void TPallixProcessesFormatter::SetText(const String&) { throw EAssertionFailed(u"Not implemented"); }

void TPallixProcessesFormatter::SetAsStrings(const TStrings*) { throw EAssertionFailed(u"Not implemented"); }

TStrings* TPallixProcessesFormatter::GetAsStrings()
{
    if (FStr && !GetModified()) return FStr.get();
    Calculate();
    auto lines = std::make_unique<TStringList>();
    if (!FCaptionHeader.empty()) lines->Add(FCaptionHeader);
    Integer count = FProcessesList ? FProcessesList->GetCount() : 0;
    String line(static_cast<std::size_t>(FLineLen), u'-');
    if (count > 0) {
        const Integer widths[] = {FMaxID, FMaxName, FMaxDescription, FMaxVersion,
                                  FMaxMemory, FMaxPriority, FMaxThreads, FMaxPath};
        lines->Add(line);
        lines->Add(TableRowText({FCaptionID, FCaptionName, FCaptionDescription, FCaptionVersion, FCaptionMemory,
                        FCaptionPriority, FCaptionThreads, FCaptionPath},
                       widths));
        lines->Add(line);
        for (Integer i = 0; i < count; ++i) lines->Add(GetItemText(i));
        lines->Add(line);
    } else if (!FCaptionHeader.empty()) {
        lines->Add(line);
    }
    FStr = std::move(lines);
    FModified = false;
    return FStr.get();
}

// --- the list -----------------------------------------------------------------------------

namespace {

void FreeProcessesFormatter(TProcessesFormatter*& f)
{
    if (!f) return;
    f->Destroy();
    delete f;
    f = nullptr;
}

} // namespace

TPallixProcessesList::TPallixProcessesList() = default;

TPallixProcessesList::~TPallixProcessesList()
{
    FProcesses.clear();
    delete FFormatter;
}

void TPallixProcessesList::BeforeDestruction()
{
    FProcesses.clear();
    FreeProcessesFormatter(FFormatter);
}

void TPallixProcessesList::Changed()
{
    if (FFormatter) FFormatter->Changed();
}

Integer TPallixProcessesList::Add(const TPallixProcessInfo& item)
{
    FProcesses.push_back(std::make_unique<TPallixProcessInfo>(item));
    Changed();
    return GetCount() - 1;
}

void TPallixProcessesList::Insert(Integer index, const TPallixProcessInfo& item)
{
    FProcesses.insert(FProcesses.begin() + index, std::make_unique<TPallixProcessInfo>(item));
    Changed();
}

void TPallixProcessesList::Delete(Integer index)
{
    FProcesses.erase(FProcesses.begin() + index);
    Changed();
}

void TPallixProcessesList::Clear()
{
    FProcesses.clear();
    Changed();
}

String TPallixProcessesList::GetItemText(Integer index) { return GetFormatter()->GetItemText(index); }

String TPallixProcessesList::ToString() { return GetFormatter()->ToString(); }

void TPallixProcessesList::Sort()
{
    std::sort(FProcesses.begin(), FProcesses.end(),
              [](const auto& a, const auto& b) { return a->ProcessID < b->ProcessID; });
    Changed();
}

TProcessesFormatter* TPallixProcessesList::GetFormatter()
{
    if (!FFormatter) {
        FFormatter = CreateChecked<TPallixProcessesFormatter>();
        FFormatter->SetProcessesList(this);
    }
    return FFormatter;
}

void TPallixProcessesList::SetFormatter(const TProcessesFormatter* value)
{
    if (!value) return;
    TProcessesFormatter* f = value->CreateSame();
    f->Assign(value);
    f->SetProcessesList(this);
    FreeProcessesFormatter(FFormatter);
    FFormatter = f;
}

void TPallixProcessesList::Assign(const TPersistent* source)
{
    if (dynamic_cast<const TPallixModuleOptions*>(source)) {
        GetFormatter()->Assign(source);
        return;
    }
    if (auto* other = dynamic_cast<const TPallixProcessesList*>(source)) {
        if (other == this) return;
        FProcesses.clear();
        for (const auto& p : other->FProcesses) FProcesses.push_back(std::make_unique<TPallixProcessInfo>(*p));
        Changed();
        return;
    }
    TInterfacedPersistent::Assign(source);
}

namespace {

void FillFromSnapshot(TPallixProcessInfo& rec, const TProcessSnapshotEntry& entry)
{
    rec.ProcessID = entry.ProcessID;
    rec.Priority = PriorityFromBasePriority(entry.BasePriority);
    rec.Threads = entry.Threads;
    rec.Name = entry.ExeFile;
}

void Complete(TPallixProcessInfo& rec, TProcessesProvider& provider)
{
    TOpenedProcessFacts facts;
    if (provider.OpenProcess(rec.ProcessID, facts)) {
        if (!facts.ImagePath.empty()) rec.Name = facts.ImagePath;
        rec.Priority = facts.PriorityClass;
        rec.Memory = facts.WorkingSet;
    }
    if (!rec.Name.empty()) GetFileVersionAndDescription(rec.Name, rec.Description, rec.Version);
}

} // namespace

void TPallixProcessesList::Refresh()
{
    Clear();
    TProcessesProvider& provider = ProcessesProvider();
    // The privilege lets more processes be opened; it is switched off again
    // only when this call switched it on.
    bool enabledHere = !provider.IsDebugPrivilegeEnabled() && provider.SetDebugPrivilege(true);
    std::vector<Cardinal> ids;
    std::vector<TProcessSnapshotEntry> snapshot;
    if (provider.EnumProcesses(ids) && !ids.empty()) {
        bool haveSnapshot = provider.TakeSnapshot(snapshot);
        for (Cardinal id : ids) {
            TPallixProcessInfo rec;
            rec.ProcessID = id;
            if (haveSnapshot) {
                auto it = std::find_if(snapshot.begin(), snapshot.end(),
                                       [id](const TProcessSnapshotEntry& e) { return e.ProcessID == id; });
                if (it != snapshot.end()) FillFromSnapshot(rec, *it);
            }
            Complete(rec, provider);
            FProcesses.push_back(std::make_unique<TPallixProcessInfo>(std::move(rec)));
        }
    } else if (provider.TakeSnapshot(snapshot)) {
        for (const TProcessSnapshotEntry& entry : snapshot) {
            TPallixProcessInfo rec;
            FillFromSnapshot(rec, entry);
            Complete(rec, provider);
            FProcesses.push_back(std::make_unique<TPallixProcessInfo>(std::move(rec)));
        }
    }
    if (enabledHere) provider.SetDebugPrivilege(false);
    Sort();
}

String ProcessesListToText(TPallixProcessesList* list, const String& caption)
{
    TPallixProcessesList* own = nullptr;
    if (!list) list = own = CreateChecked<TPallixProcessesList>();
    TProcessesFormatter* f = list->GetFormatter();
    String saved = f->GetCaptionHeader();
    if (!caption.empty()) f->SetCaptionHeader(caption);
    String text = f->ToString();
    if (!caption.empty()) f->SetCaptionHeader(saved);
    if (own) {
        own->Destroy();
        delete own;
    }
    return text;
}
