// The report builders' common part (TBaseLogBuilder), the general-section
// composer and the text report (TLogBuilder). The composer's table fixes
// the dotted id of every fact; the log file finds reports again by those
// ids ("2.7" the BugID, "2.2" the address), so items are numbered even when
// they are switched off.
#include "pallixlog/ELogBuilder.h"

#include "pallixlog/EAppType.h"
#include "pallixlog/ECompatibility.h"
#include "pallixlog/EEncoding.h"
#include "pallixlog/EEvents.h"
#include "pallixlog/EException.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EProcesses.h"
#include "pallixlog/EReportText.h"
#include "pallixlog/EStackFormatters.h"
#include "pallixlog/ESystemInfo.h"
#include "pallixlog/ETexts.h"
#include "pallixlog/EThreadsManager.h"
#include "pallixlog/EVariables.h"
#include "rtl/StrUtils.h"

#include <cassert>

const Char* const PallixLogReportVersion = u"7.1.1.0";

namespace {

String Caption(TPallixModuleOptions* options, TMessageType id)
{
    return options ? options->GetCustomizedExpandedTexts(id) : TranslateText(GetDefaultText(id));
}

} // namespace

// ============================================================================
// TBaseLogBuilder
// ============================================================================

TBaseLogBuilder::TBaseLogBuilder(TPallixExceptionInfo* info)
    : FExceptionInfo(info), FCustomFields(std::make_unique<TStringList>())
{
    if (info == nullptr) ReportInternalError(u"LogBuilder", u"A report needs exception information");
    if (info->GetCallStack() == nullptr) ReportInternalError(u"LogBuilder", u"A report needs a call stack");
}

TBaseLogBuilder::~TBaseLogBuilder() = default;

TPallixModuleOptions* TBaseLogBuilder::GetOptions() { return FExceptionInfo->GetOptions(); }

TPallixExceptionInfo* TBaseLogBuilder::GetExceptionInfo()
{
    switch (GetOptions()->GetNestedExceptionStack()) {
    case sekFirst:
        return FExceptionInfo->GetBaseException();
    case sekLast:
        return FExceptionInfo;
    default:
        ReportInternalError(u"LogBuilder", u"Unsupported nested exception stack kind");
    }
}

TPallixBaseStackList* TBaseLogBuilder::GetCallStack()
{
    TPallixExceptionInfo* info = GetExceptionInfo();
    return info ? info->GetCallStack() : nullptr;
}

void TBaseLogBuilder::ResetReport() { FBuilded = false; }

void TBaseLogBuilder::SetCustomFields(const TStrings* lines)
{
    FCustomFields->Clear();
    if (lines)
        for (Integer i = 0; i < lines->GetCount(); ++i) FCustomFields->Add(lines->Get(i));
}

String TBaseLogBuilder::GetReport()
{
    if (FBuilded) return FReport;
    // A handler of the build chains (or a variable expanded by one) that
    // asks for the report while it is being made gets no text yet rather
    // than a build without end.
    if (FBuilding) return String();
    struct Building {
        bool& Flag;
        explicit Building(bool& flag) : Flag(flag) { Flag = true; }
        ~Building() { Flag = false; }
    } building(FBuilding);
    NotifyBeforeBuildReport(this);
    // The logger's own work while building is not handled again: the
    // thread's nesting level stays raised until the text is made.
    struct Nesting {
        Nesting() { SetLoggerNestingLevel(GetLoggerNestingLevel() + 1); }
        ~Nesting() { SetLoggerNestingLevel(GetLoggerNestingLevel() - 1); }
    };
    try {
        {
            Nesting nesting;
            FReport = CreateReport();
        }
        FBuilded = true;
    } catch (...) {
        NotifyAfterBuildReport(this);
        throw;
    }
    NotifyAfterBuildReport(this);
    return FReport;
}

String TBaseLogBuilder::GetVariableValue(const String& name)
{
    if (SameText(name, u"_BugReport")) return GetReport();
    if (FExceptionInfo) {
        TPallixExceptionInfo& info = *GetExceptionInfo();
        if (FFacts.VariableValue) return FFacts.VariableValue(info, name);
    }
    return ::GetVariableValue(name);
}

String TBaseLogBuilder::ExpandVariables(const String& text)
{
    return ExpandVariablesWith(text, [this](const String& name) { return GetVariableValue(name); });
}

String TBaseLogBuilder::ApplicationUpTimeText()
{
    TPallixExceptionInfo& info = *GetExceptionInfo();
    if (FFacts.ApplicationUpTime) return FFacts.ApplicationUpTime(info);
    return DurationToText(info.GetTime() - GetApplicationStartTime());
}

String TBaseLogBuilder::ModuleVersionText()
{
    TPallixExceptionInfo& info = *GetExceptionInfo();
    if (FFacts.ModuleVersion) return FFacts.ModuleVersion(info);
    return info.GetModuleName().empty() ? String() : GetFileVersionText(info.GetModuleName());
}

String TBaseLogBuilder::ReproduceText()
{
    return FFacts.ReproduceText ? FFacts.ReproduceText(*GetExceptionInfo()) : String();
}

String TBaseLogBuilder::ActiveControlClassText()
{
    TPallixExceptionInfo& info = *GetExceptionInfo();
    if (FFacts.ActiveControlClass) return FFacts.ActiveControlClass(info);
    return info.GetActiveControl() ? GetControlClassName(info.GetActiveControl()) : String();
}

String TBaseLogBuilder::ActiveControlTextText()
{
    TPallixExceptionInfo& info = *GetExceptionInfo();
    if (FFacts.ActiveControlText) return FFacts.ActiveControlText(info);
    return info.GetActiveControl() ? GetControlText(info.GetActiveControl()) : String();
}

TCPUState TBaseLogBuilder::CPUState()
{
    TPallixExceptionInfo& info = *GetExceptionInfo();
    TCPUState state = CPUStateOf(info);
    NativeUInt flags = 0;
    if (FFacts.FlagsRegister && FFacts.FlagsRegister(info, flags)) {
        state.FlagsKnown = true;
        state.EFlags = flags;
    }
    return state;
}

// ============================================================================
// The composer's table
// ============================================================================

void TGeneralSectionComposer::Compose(bool binary)
{
    TPallixModuleOptions* o = FLogBuilder->GetOptions();
    TPallixExceptionInfo& info = *FLogBuilder->GetExceptionInfo();

    String ip, masks, gateways, dns1, dns2, dhcp;
    if (o->GetsoNetIP() || o->GetsoNetSubmask() || o->GetsoNetGateway() || o->GetsoNetDNS1() || o->GetsoNetDNS2() ||
        o->GetsoNetDHCP())
        GetNetworkAdaptersInfo(ip, masks, gateways, dns1, dns2, dhcp);

    auto header = [&](TMessageType id) { AddHeader(Caption(o, id)); };
    // The value is computed only for an item that is on.
    auto item = [&](TMessageType id, bool on, const auto& value) {
        if (on) AddItem(Caption(o, id), value(), true);
        else AddItem(String(), String(), false);
    };
    auto date = [binary](TDateTime value) {
        return binary ? DateTimeToXMLText(LocalToUTCDateTime(value)) : DateTimeToMailDate(value);
    };
    auto size = [binary](UInt64 bytes) { return binary ? UIntToStr(bytes) : SizeToTextWithBytes(bytes); };
    auto text = [](const String& value) { return [value] { return value; }; };

    header(mtLog_AppHeader);
    item(mtLog_AppStartDate, o->GetsoAppStartDate(), [&] { return date(GetApplicationStartDate()); });
    item(mtLog_AppName, o->GetsoAppName(), [] { return GetAppNameText(); });
    item(mtLog_AppVersionNumber, o->GetsoAppVersionNumber(), [] { return GetAppVersionText(); });
    item(mtLog_AppParameters, o->GetsoAppParameters(), [] { return GetAppParameters(); });
    // A module without a compilation date has none to show, not day 0.
    item(mtLog_AppCompilationDate, o->GetsoAppCompilationDate(), [&] {
        const TDateTime compiled = GetAppCompilationDate();
        return compiled == 0 ? String() : date(compiled);
    });
    item(mtLog_AppUpTime, o->GetsoAppUpTime(), [&] {
        return binary ? DateTimeToXMLText(info.GetTime() - GetApplicationStartTime())
                      : FLogBuilder->ApplicationUpTimeText();
    });

    header(mtLog_ExcHeader);
    item(mtLog_ExcDate, o->GetsoExcDate(), [&] { return date(info.GetTime()); });
    item(mtLog_ExcAddress, o->GetsoExcAddress(), [&] { return AddrToHex(info.GetAddress()); });
    item(mtLog_ExcModuleName, o->GetsoExcModuleName(), [&] { return GetFileNameAndDescription(info.GetModuleName()); });
    item(mtLog_ExcModuleVersion, o->GetsoExcModuleVersion(), [&] { return FLogBuilder->ModuleVersionText(); });
    item(mtLog_ExcType, o->GetsoExcType(), [&] { return info.GetExceptionClass(); });
    item(mtLog_ExcMessage, o->GetsoExcMessage(), [&] { return info.GetExceptionMessage(); });
    item(mtLog_ExcID, o->GetsoExcID(), [&] { return info.GetBugIDStr(); });
    item(mtLog_ExcCount, o->GetsoExcCount(), text(u"1"));
    item(mtLog_ExcStatus, o->GetsoExcStatus(), text(u"New"));
    item(mtLog_ExcNote, o->GetsoExcNote(), text(String()));
    item(mtLog_ExcSend, o->GetsoExcSend(), text(u"0"));

    header(mtLog_UserHeader);
    item(mtLog_UserID, o->GetsoUserID(), [&] { return o->GetOverrideUserName(); });
    item(mtLog_UserName, o->GetsoUserName(), [&] { return o->GetOverrideUserFullName(); });
    item(mtLog_UserEmail, o->GetsoUserEmail(), [&] { return o->GetOverrideUserEMail(); });
    item(mtLog_UserCompany, o->GetsoUserCompany(), [&] { return o->GetOverrideCompanyName(); });
    item(mtLog_UserPrivileges, o->GetsoUserPrivileges(), [] { return GetUserPrivilegesText(); });

    // A console process has no active form or control.
    const bool gui = !IsConsoleApp();
    header(mtLog_ActCtrlsHeader);
    item(mtLog_ActCtrlsFormClass, gui && o->GetsoActCtlsFormClass(), [&] { return info.GetActiveFormClass(); });
    item(mtLog_ActCtrlsFormText, gui && o->GetsoActCtlsFormText(), [&] { return info.GetActiveFormText(); });
    item(mtLog_ActCtrlsControlClass, gui && o->GetsoActCtlsControlClass(),
         [&] { return FLogBuilder->ActiveControlClassText(); });
    item(mtLog_ActCtrlsControlText, gui && o->GetsoActCtlsControlText(),
         [&] { return FLogBuilder->ActiveControlTextText(); });

    header(mtLog_CmpHeader);
    item(mtLog_CmpName, o->GetsoCmpName(), [&] { return o->GetOverrideComputerName(); });
    item(mtLog_CmpTotalMemory, o->GetsoCmpTotalMemory(), [&] { return size(GetTotalPhysicalMemory()); });
    item(mtLog_CmpFreeMemory, o->GetsoCmpFreeMemory(), [&] { return size(GetFreePhysicalMemory()); });
    item(mtLog_CmpTotalDisk, o->GetsoCmpTotalDisk(), [&] { return size(GetTotalDiskSpace()); });
    item(mtLog_CmpFreeDisk, o->GetsoCmpFreeDisk(), [&] { return size(GetFreeDiskSpace()); });
    item(mtLog_CmpSystemUpTime, o->GetsoCmpSysUpTime(), [&] {
        const double days = GetSystemUpTime();
        return binary ? DateTimeToXMLText(days) : DurationToText(days);
    });
    item(mtLog_CmpProcessor, o->GetsoCmpProcessor(), [] { return GetCPUName(); });
    item(mtLog_CmpDisplayMode, o->GetsoCmpDisplayMode(), [] { return GetDisplayModeText(); });
    item(mtLog_CmpDisplayDPI, o->GetsoCmpDisplayDPI(), [] { return IntToStr(GetDisplayDPI()); });
    item(mtLog_CmpVideoCard, o->GetsoCmpVideoCard(), [] { return GetVideoCardText(); });
    item(mtLog_CmpPrinter, o->GetsoCmpPrinter(), [] { return GetDefaultPrinterText(); });
    item(mtLog_CmpVM, o->GetsoCmpVM(), [] { return GetVirtualMachineName(); });

    header(mtLog_OSHeader);
    item(mtLog_OSType, o->GetsoOSType(), [] { return GetOSNameText(); });
    item(mtLog_OSBuildN, o->GetsoOSBuildN(), [] { return GetOSBuildText(); });
    item(mtLog_OSUpdate, o->GetsoOSUpdate(), [] { return GetServicePackText(); });
    item(mtLog_OSLanguage, o->GetsoOSLanguage(), [] { return GetSystemLanguageText(); });
    item(mtLog_OSCharset, o->GetsoOSCharset(), [] { return GetCharsetText(); });
    item(mtLog_OSInstallLanguage, o->GetsoOSInstallLanguage(), [] { return GetSystemUILanguageText(); });
    item(mtLog_OSUILanguage, o->GetsoOSUILanguage(), [] { return GetUserUILanguageText(); });

    header(mtLog_NetHeader);
    item(mtLog_NetIP, o->GetsoNetIP(), text(ip));
    item(mtLog_NetSubmask, o->GetsoNetSubmask(), text(masks));
    item(mtLog_NetGateway, o->GetsoNetGateway(), text(gateways));
    item(mtLog_NetDNS1, o->GetsoNetDNS1(), text(dns1));
    item(mtLog_NetDNS2, o->GetsoNetDNS2(), text(dns2));
    item(mtLog_NetDHCP, o->GetsoNetDHCP(), text(dhcp));

    header(mtLog_ReproduceHeader);
    item(mtLog_ReproduceText, o->GetsoStepsToReproduce(), [&] { return FLogBuilder->ReproduceText(); });

    header(mtLog_CustInfoHeader);
    const TStrings& fields = FLogBuilder->GetCustomFields();
    if (fields.GetCount() > 0 && o->GetsoCustomData())
        for (Integer i = 0; i < fields.GetCount(); ++i) AddItem(fields.GetName(i), fields.GetValueFromIndex(i), true);
}

// ============================================================================
// TLogBuilder
// ============================================================================

String TLogBuilder::CreateReport()
{
    BeforeCreateReport();
    String general = CreateGeneralText();
    String stack = CreateCallStackText();
    String modules = CreateModulesText();
    String processes = CreateProcessesText();
    String assembler = CreateAssemblerText();
    String cpu = CreateCPUText();
    return general + u"\r\n" + stack + u"\r\n" + modules + u"\r\n" + processes + u"\r\n" + assembler + u"\r\n" + cpu;
}

void TLogBuilder::SaveToFile(const String& fileName)
{
    const String report = GetReport();
    if (report.empty()) {
        WriteBytesToFile(fileName, std::string_view(), false);
        return;
    }
    SaveTextToFile(fileName, report, teUTF16LE, false);
}

String TLogBuilder::CreateGeneralText()
{
    TLogItem item(0);
    TLogBuilderGenericSectionComposer composer(this, &item);
    composer.Compose(false);
    return u"PallixLog " + String(PallixLogReportVersion) + u"  \r\n\r\n" + item.GetValue();
}

String TLogBuilder::CreateCallStackText()
{
    TPallixModuleOptions* options = GetOptions();
    const String caption = Caption(options, mtDialog_CallStackHeader) + u":";
    TPallixBaseStackList* stack = GetCallStack();
    if (stack == nullptr) return CallStackToText(nullptr, caption);
    // A copy in the report's own list, so the report's captions and masks do
    // not change the exception's list.
    TCheckedPtr<TPallixStackListV7> copy(CreateChecked<TPallixStackListV7>());
    copy->Assign(stack);
    if (auto* formatter = dynamic_cast<TPallixBaseStackFormatter*>(copy->GetFormatter())) {
        formatter->Assign(options);
        formatter->SetCaptionHeader(caption);
        if (auto* own = dynamic_cast<TPallixBaseStackFormatter*>(stack->GetFormatter())) {
            formatter->SetAllowedMethods(own->GetAllowedMethods());
            formatter->SetDisabledMethods(own->GetDisabledMethods());
        }
    }
    return CallStackToText(copy.get(), caption);
}

String TLogBuilder::CreateModulesText()
{
    TPallixModuleOptions* options = GetOptions();
    const String header = Caption(options, mtDialog_ModulesHeader);
    if (!options->GetloSaveModulesSection()) return EmptySectionText(header);
    TCheckedPtr<TPallixModulesList> list(CreateChecked<TPallixModulesList>());
    list->Assign(GetExceptionInfo()->GetModules());
    list->Assign(options);
    return ModulesListToText(list.get(), header + u":");
}

String TLogBuilder::CreateProcessesText()
{
    TPallixModuleOptions* options = GetOptions();
    const String header = Caption(options, mtDialog_ProcessesHeader);
    if (!options->GetloSaveProcessesSection()) return EmptySectionText(header);
    TCheckedPtr<TPallixProcessesList> list(CreateChecked<TPallixProcessesList>());
    list->Assign(GetExceptionInfo()->GetProcesses());
    list->Assign(options);
    return ProcessesListToText(list.get(), header + u":");
}

String TLogBuilder::CreateAssemblerText()
{
    TPallixModuleOptions* options = GetOptions();
    if (!options->GetloSaveAssemblerAndCPUSections()) return EmptySectionText(Caption(options, mtDialog_AsmHeader));
    return CreateAssemblerSectionText(GetExceptionInfo()->GetAddress(), options);
}

String TLogBuilder::CreateCPUText()
{
    TPallixModuleOptions* options = GetOptions();
    if (!options->GetloSaveAssemblerAndCPUSections()) return EmptySectionText(Caption(options, mtCPU_Registers));
    return CreateCPUSectionText(CPUState(), options);
}
