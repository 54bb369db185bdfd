// The XML crash report. Numbers that the text report pads into columns are
// plain here ("0x" and eight hexadecimal digits for addresses, decimal
// counts), and every element or attribute without a value is left out, so a
// reader tells "unknown" from "zero" by absence.
#include "pallixlog/EXMLBuilder.h"

#include "pallixlog/ECallStack.h"
#include "pallixlog/ECompatibility.h"
#include "pallixlog/EEncoding.h"
#include "pallixlog/EException.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EProcesses.h"
#include "pallixlog/EReportText.h"
#include "pallixlog/EStackFormatters.h"
#include "pallixlog/EThreadsManager.h"
#include "rtl/StrUtils.h"

#include <memory>

namespace {

String XmlHex(NativeUInt value) { return u"0x" + AddrToHex(value); }

// Attributes with an empty value are not written, so callers pass "" for
// "absent".
void Attr(const IXMLElement& e, const String& name, const String& value)
{
    if (!value.empty()) e->GetParams()->Add(name + u"=" + value);
}

IXMLElement Child(const IXMLElement& parent, const String& name)
{
    IXMLElement c = parent->AddChild();
    c->SetName(name);
    return c;
}

// A child with text, only when there is text.
void TextChild(const IXMLElement& parent, const String& name, const String& text)
{
    if (!text.empty()) Child(parent, name)->SetText(text);
}

String NonZero(UInt64 value) { return value ? UIntToStr(value) : String(); }

void DeleteIfEmpty(const IXMLElement& e)
{
    if (e->GetCount() == 0 && e->GetText().empty()) e->Delete();
}

} // namespace

// ============================================================================
// The general section's composer
// ============================================================================

void TXMLLogBuilderGenericSectionComposer::AddHeader(const String& header)
{
    if (FGroup && FGroup->GetCount() == 0) FGroup->Delete();
    FGroup = Child(FItem, u"group");
    // Ids are given before empty groups go, so a group keeps its number.
    Attr(FGroup, u"id", IntToStr(FSection++));
    Attr(FGroup, u"comment", header);
    FID = 1;
}

void TXMLLogBuilderGenericSectionComposer::AddItem(const String& item, const String& value, bool add)
{
    if (FGroup && add && !value.empty()) {
        IXMLElement e = Child(FGroup, u"N" + IntToStr(FID));
        Attr(e, u"comment", item);
        e->SetText(value);
    }
    ++FID;
}

void TXMLLogBuilderGenericSectionComposer::Finish()
{
    if (FGroup && FGroup->GetCount() == 0) FGroup->Delete();
    FGroup.reset();
}

// ============================================================================
// TXMLLogBuilder
// ============================================================================

String TXMLLogBuilder::CreateReport()
{
    BeforeCreateReport();
    IXMLDocument doc = CreateXMLDocument();
    IXMLElement root = doc->GetRoot();
    root->SetName(u"log");
    Attr(root, u"version", PallixLogReportVersion);
    CreateGeneralText(root);
    CreateCallStackText(root);
    CreateModulesText(root);
    CreateProcessesText(root);
    CreateAssemblerText(root);
    CreateCPUText(root);
    return doc->ToString();
}

void TXMLLogBuilder::SaveToFile(const String& fileName) { SaveTextToFile(fileName, GetReport(), teUTF8, false); }

void TXMLLogBuilder::CreateGeneralText(const IXMLElement& root)
{
    IXMLElement general = Child(root, u"general");
    TXMLLogBuilderGenericSectionComposer composer(this, general);
    composer.Compose(true);
    composer.Finish();
    DeleteIfEmpty(general);
}

void TXMLLogBuilder::CreateCallStackText(const IXMLElement& root)
{
    TPallixBaseStackList* stack = GetCallStack();
    if (stack == nullptr) return;
    IXMLElement section = Child(root, u"callstack");
    TCheckedPtr<TPallixStackListV7> copy(CreateChecked<TPallixStackListV7>());
    copy->Assign(stack);
    copy->Assign(GetOptions());
    copy->EnsureWaitChainSession();
    auto* formatter = dynamic_cast<TPallixStackFormatter*>(copy->GetFormatter());
    if (formatter) {
        if (auto* own = dynamic_cast<TPallixBaseStackFormatter*>(stack->GetFormatter())) {
            formatter->SetAllowedMethods(own->GetAllowedMethods());
            formatter->SetDisabledMethods(own->GetDisabledMethods());
        }
    }
    IXMLElement group;
    Integer groupNo = 0, lineNo = 0;
    Cardinal groupThread = 0;
    bool groupRunning = false;
    for (Integer i = 0; i < copy->GetCount(); ++i) {
        const TPallixDebugInfo& item = *copy->GetItem(i);
        if (!group || item.ThreadID != groupThread || item.RunningThread != groupRunning || item.ErrorLine) {
            ++groupNo;
            lineNo = 0;
            groupThread = item.ThreadID;
            groupRunning = item.RunningThread;
            if (item.LeakType != ltNone) {
                group = Child(section, u"leak");
                Attr(group, u"id", IntToStr(groupNo));
                Attr(group, u"type", IntToStr(Integer(item.LeakType)));
                IXMLElement block = Child(group, u"block");
                Attr(block, u"type", IntToStr(Integer(item.LeakMemoryType)));
                block->SetText(XmlHex(reinterpret_cast<NativeUInt>(item.LeakBlock)));
                TextChild(group, u"size", UIntToStr(item.LeakSize));
                TextChild(group, u"count", UIntToStr(item.LeakCount));
                TextChild(group, u"description", item.LeakDescription);
            } else {
                group = Child(section, u"thread");
                Attr(group, u"id", NonZero(item.ThreadID));
                Attr(group, u"runningthread", item.RunningThread ? u"1" : u"0");
                // The thread's data: from the list's own source of thread
                // facts, from the threads manager, or what the list knows
                // of its own (external) thread.
                const bool listsOwn = item.ThreadID == copy->GetThreadID();
                String threadClass, threadName;
                Cardinal parent = 0;
                Integer priority = 0;
                std::unique_ptr<TPallixThreadData> data;
                if (copy->GetGetExternalTI()) {
                    copy->GetGetExternalTI()(item.ThreadID, threadClass, threadName);
                } else if (!(listsOwn && copy->GetThreadExternal())) {
                    data.reset(CloneThreadData(item.ThreadID, false));
                }
                if (data) {
                    parent = data->FParentID;
                    priority = data->Priority();
                    threadClass = data->FThreadClassName;
                    threadName = data->ThreadIDStr();
                } else if (listsOwn && copy->GetThreadExternal()) {
                    parent = copy->GetThreadParent();
                    threadClass = copy->GetThreadClass();
                    threadName = copy->GetThreadName();
                } else if (item.ThreadID != 0 && item.ThreadID == MainThreadID()) {
                    threadName = u"MAIN";
                }
                if (threadClass.empty()) threadClass = item.ThreadClass;
                if (threadName.empty()) threadName = item.ThreadName;
                Attr(group, u"parent", NonZero(parent));
                TextChild(group, u"class", threadClass);
                TextChild(group, u"name", threadName);
                if (priority != 0) TextChild(group, u"priority", IntToStr(priority));
                if (formatter && formatter->CanShowWaitChains()) {
                    bool deadlock = false;
                    const String chain = copy->GetThreadWaitChainText(copy->GetWCH(), item.ThreadID, false, deadlock);
                    IXMLElement wait = Child(group, u"waitchain");
                    Attr(wait, u"deadlock", deadlock ? u"1" : u"0");
                    wait->SetText(chain);
                }
            }
        }
        IXMLElement line = Child(group, u"line");
        Attr(line, u"id", IntToStr(lineNo++));
        Attr(line, u"error", item.ErrorLine ? u"1" : u"0");
        if (formatter && !formatter->IsItemShown(i)) Attr(line, u"hidden", u"1");
        Attr(line, u"custom", item.CustomMsg);

        const TPXLocationInfo& loc = item.Location;
        IXMLElement address = Child(line, u"address");
        if (loc.Module != 0 && loc.Module < loc.Address) Attr(address, u"offset", XmlHex(loc.Address - loc.Module));
        if (item.StackAddr) Attr(address, u"stack", XmlHex(item.StackAddr));
        if (item.ReturnAddr) Attr(address, u"return", XmlHex(item.ReturnAddr));
        Attr(address, u"debugdetails", IntToStr(Integer(loc.DebugDetail)));
        Attr(address, u"methods", XmlHex(item.Methods));
        address->SetText(XmlHex(loc.Address));

        IXMLElement location = Child(line, u"location");
        if (loc.DebugInfo) Attr(location, u"infosource", loc.DebugInfo->ClassName());
        Attr(location, u"binary", loc.BinaryFileName);
        if (loc.Module != 0 || !loc.ModuleName.empty()) {
            IXMLElement module = Child(location, u"module");
            if (loc.Module) Attr(module, u"id", XmlHex(loc.Module));
            Attr(module, u"type", IntToStr(Integer(loc.ModuleType)));
            module->SetText(loc.ModuleName);
        }
        TextChild(location, u"unit", loc.UnitName);
        TextChild(location, u"source", loc.SourceName);
        TextChild(location, u"class", loc.ClassName);
        TextChild(location, u"routine", loc.ProcedureName);
        if (loc.LineNumber || loc.OffsetFromProcName || loc.ProcOffsetLine || loc.OffsetFromLineNumber) {
            IXMLElement l = Child(location, u"line");
            if (loc.OffsetFromProcName) Attr(l, u"offsetprocbyte", IntToStr(loc.OffsetFromProcName));
            if (loc.ProcOffsetLine) Attr(l, u"offsetprocline", IntToStr(loc.ProcOffsetLine));
            if (loc.OffsetFromLineNumber) Attr(l, u"offsetline", IntToStr(loc.OffsetFromLineNumber));
            if (loc.LineNumber) l->SetText(IntToStr(loc.LineNumber));
        }
    }
    DeleteIfEmpty(section);
}

void TXMLLogBuilder::CreateModulesText(const IXMLElement& root)
{
    if (!GetOptions()->GetloSaveModulesSection()) return;
    IXMLElement section = Child(root, u"modules");
    TPallixModulesList* list = GetExceptionInfo()->GetModules();
    for (Integer i = 0; list && i < list->GetCount(); ++i) {
        const TPallixModuleInfo& m = *list->GetItem(i);
        IXMLElement e = Child(section, u"module");
        if (m.Handle) Attr(e, u"id", XmlHex(m.Handle));
        Attr(e, u"type", IntToStr(Integer(m.ModuleType)));
        TextChild(e, u"name", m.Name);
        TextChild(e, u"description", m.Description);
        TextChild(e, u"version", m.Version);
        TextChild(e, u"size", NonZero(m.Size));
        if (m.LastModified != 0) TextChild(e, u"modified", DateTimeToXMLText(LocalToUTCDateTime(m.LastModified)));
    }
    DeleteIfEmpty(section);
}

void TXMLLogBuilder::CreateProcessesText(const IXMLElement& root)
{
    if (!GetOptions()->GetloSaveProcessesSection()) return;
    IXMLElement section = Child(root, u"processes");
    TPallixProcessesList* list = GetExceptionInfo()->GetProcesses();
    for (Integer i = 0; list && i < list->GetCount(); ++i) {
        const TPallixProcessInfo& p = list->GetItem(i);
        IXMLElement e = Child(section, u"process");
        Attr(e, u"id", NonZero(p.ProcessID));
        TextChild(e, u"name", p.Name);
        TextChild(e, u"description", p.Description);
        TextChild(e, u"version", p.Version);
        TextChild(e, u"memory", NonZero(p.Memory));
        TextChild(e, u"priority", NonZero(p.Priority));
        TextChild(e, u"threads", NonZero(p.Threads));
    }
    DeleteIfEmpty(section);
}

void TXMLLogBuilder::CreateAssemblerText(const IXMLElement& root)
{
    TPallixModuleOptions* options = GetOptions();
    if (!options->GetloSaveAssemblerAndCPUSections()) return;
    IXMLElement section = Child(root, u"assembler");
    section->SetText(CreateAssemblerSectionText(GetExceptionInfo()->GetAddress(), options));
    DeleteIfEmpty(section);
}

void TXMLLogBuilder::CreateCPUText(const IXMLElement& root)
{
    if (!GetOptions()->GetloSaveAssemblerAndCPUSections()) return;
    const TCPUState st = CPUState();
    IXMLElement cpu = Child(root, u"cpu");
    IXMLElement pointers = Child(cpu, u"pointers");
    TextChild(pointers, u"exception", XmlHex(st.ExceptionAddress));
    TextChild(pointers, u"stack", XmlHex(st.StackPointer));

    IXMLElement registers = Child(cpu, u"registers");
    if (st.ContextPresent) {
        const std::pair<const Char*, NativeUInt> regs[] = {{u"eax", st.Eax}, {u"edi", st.Edi}, {u"ebx", st.Ebx},
                                                           {u"esi", st.Esi}, {u"ecx", st.Ecx}, {u"ebp", st.Ebp},
                                                           {u"edx", st.Edx}, {u"esp", st.Esp}, {u"eip", st.Eip}};
        for (const auto& [name, value] : regs) TextChild(registers, name, XmlHex(value));
        if (st.FlagsKnown) TextChild(registers, u"flags", XmlHex(st.EFlags));
    }
    DeleteIfEmpty(registers);

    IXMLElement dumps = Child(cpu, u"dumps");
    IXMLElement stack = Child(dumps, u"stack");
    IXMLElement memory = Child(dumps, u"memory");
    for (const TDumpRow& row : BuildDumpRows(st)) {
        Child(stack, u"X" + AddrToHex(row.StackAddress))
            ->SetText(row.StackWordReadable ? XmlHex(row.StackWord) : String(u"0x????????"));
        String bytes;
        for (int b = 0; b < 16; ++b) {
            if (b) bytes += u' ';
            bytes += row.ByteReadable[b] ? IntToHex(row.Bytes[b], 2) : String(u"??");
        }
        Child(memory, u"X" + AddrToHex(row.CodeAddress + 16))->SetText(Trim(bytes));
    }
    DeleteIfEmpty(stack);
    DeleteIfEmpty(memory);
    DeleteIfEmpty(dumps);
    DeleteIfEmpty(cpu);
}
