// The options object's property table and accessors. Plain options and
// the compatibility fallbacks are written out from the generated list; the
// options with rules are hand-written below. See EClassesProps.h.

#include "pallixlog/EClassesProps.h"

#include "pallixlog/EClasses.h"
#include "pallixlog/ECore.h"
#include "pallixlog/EIdentity.h"
#include "pallixlog/ENameValue.h"
#include "rtl/StrUtils.h"

#include <algorithm>
#include <vector>

const Char* const PallixHTMLLayout6 =
    u"<html>\r\n  <head>\r\n  </head>\r\n  <body TopMargin=10 LeftMargin=10>\r\n    <table width=\"100%\" "
    u"border=\"0\">\r\n      <tr>\r\n        <td nowrap>\r\n          <font face=\"Lucida Console, Courier\" "
    u"size=\"2\">\r\n            <%HTML_TAG%>\r\n          </font>\r\n        </td>\r\n      </tr>\r\n    "
    u"</table>\r\n  </body>\r\n</html>";
const Char* const PallixHTMLLayout7 =
    u"<html>\r\n  <head>\r\n    <%content_type%>\r\n    <meta http-equiv=\"content-style-type\" "
    u"content=\"text/css\" />\r\n    <title><%TITLE%></title>\r\n  </head>\r\n  <body>\r\n    <h1>Internal "
    u"Application Error</h1>\r\n    <p><%EXCEPTION_MESSAGE%></p>\r\n    <p><hr width=\"100%\">\r\n    <p>The "
    u"exception details were saved to log file. Contact site administrator.</p>\r\n  </body>\r\n</html>";

// --- the table -----------------------------------------------------------------------------

namespace {

const TPallixOptionProperty kProperties[] = {
#define PX_RULE_PLAIN oprPlain
#define PX_RULE_COMPAT oprCompat
#define PX_RULE_RULE oprRule
#define PX_RULE_STATE oprState
#define PX_GENERAL_TEXT(general) u"" #general
#define PX_OPTION(rule, type, access, name, key, def, general, text, typeName) \
    {u"" #name, key, typeName, text, PX_RULE_##rule, PX_GENERAL_TEXT(general)},
#include "pallixlog/EClassesPropsTable.inc"
#undef PX_OPTION
};

} // namespace

const TPallixOptionProperty* GetOptionProperties(std::size_t& count)
{
    count = std::size(kProperties);
    return kProperties;
}

const TPallixOptionProperty* FindOptionProperty(StringView name)
{
    for (const TPallixOptionProperty& p : kProperties)
        if (name == p.Name) return &p;
    return nullptr;
}

// --- plain options and compatibility fallbacks ----------------------------------------------

#define PX_GET_Bool(key, def) GetOptionBool(key, def)
#define PX_SET_Bool(key, value) SetOptionBool(key, value)
#define PX_GET_Int(key, def) GetOptionInt(key, def)
#define PX_SET_Int(key, value) SetOptionInt(key, value)
// Unsigned values are stored as the signed decimal of their 32 bits.
#define PX_GET_Card(key, def) static_cast<Cardinal>(GetOptionInt(key, static_cast<Integer>(def)))
#define PX_SET_Card(key, value) SetOptionInt(key, static_cast<Integer>(value))
#define PX_GET_Str(key, def) GetOption(key, def)
#define PX_SET_Str(key, value) SetOption(key, value)
// Enumeration values read back are not range-checked.
#define PX_GET_Enum(key, def) static_cast<decltype(def)>(GetOptionInt(key, static_cast<Integer>(def)))
#define PX_SET_Enum(key, value) SetOptionInt(key, static_cast<Integer>(value))

#define PX_OPTION_PLAIN(type, access, name, key, def, general)                           \
    type TPallixModuleOptions::Get##name() const { return PX_GET_##access(key, def); } \
    void TPallixModuleOptions::Set##name(type value) { PX_SET_##access(key, value); }
#define PX_OPTION_COMPAT(type, access, name, key, def, general)  \
    type TPallixModuleOptions::Get##name() const                 \
    {                                                            \
        if (GetCompatibilityMode()) return Get##general();       \
        return PX_GET_##access(key, def);                        \
    }                                                            \
    void TPallixModuleOptions::Set##name(type value)             \
    {                                                            \
        PX_SET_##access(key, value);                             \
        if (GetCompatibilityMode()) Set##general(value);         \
    }
#define PX_OPTION_RULE(type, access, name, key, def, general)
#define PX_OPTION_STATE(type, access, name, key, def, general)
#define PX_OPTION(rule, type, access, name, key, def, general, text, typeName) \
    PX_OPTION_##rule(type, access, name, key, def, general)
#include "pallixlog/EClassesPropsTable.inc"
#undef PX_OPTION

// --- options with rules --------------------------------------------------------------------

std::vector<String> SplitSenderClassNames(const String& text)
{
    std::vector<String> names;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(u';', start);
        if (end == String::npos) end = text.size();
        String name = Trim(StringView(text).substr(start, end - start));
        if (!name.empty()) names.push_back(name);
        start = end + 1;
    }
    return names;
}

namespace {

String JoinSenderClasses(const std::vector<String>& names)
{
    String text;
    for (const String& name : names) text += (text.empty() ? u"" : u";") + name;
    return text;
}

bool HasSenderClass(const std::vector<String>& names, StringView name)
{
    for (const String& n : names)
        if (SameText(n, name)) return true;
    return false;
}

String FirstSenderClass(const std::vector<String>& names, std::initializer_list<StringView> preference)
{
    for (StringView name : preference)
        if (HasSenderClass(names, name)) return String(name);
    return String();
}

} // namespace

bool TPallixModuleOptions::GetCompatibilityMode() const
{
    return GetOptionBool(u"CompatibilityMode", FVersion >= 1 && FVersion < PallixLogCompatibilityVersion);
}

void TPallixModuleOptions::SetCompatibilityMode(bool value) { SetOptionBool(u"CompatibilityMode", value); }

Integer TPallixModuleOptions::GetWebPort() const { return GetOptionInt(u"WebPort", GetWebSSL() ? 443 : 80); }
void TPallixModuleOptions::SetWebPort(Integer value) { SetOptionInt(u"WebPort", value); }

Integer TPallixModuleOptions::GetSendFTPPort() const
{
    Integer web = GetWebPort();
    if (web != 80 && GetCompatibilityMode()) return web;
    return GetOptionInt(u"sndFTPPort", 21);
}
void TPallixModuleOptions::SetSendFTPPort(Integer value) { SetOptionInt(u"sndFTPPort", value); }

Integer TPallixModuleOptions::GetSMTPServerPort() const { return GetOptionInt(u"SMTP Server Port", GetSMTPPort()); }
void TPallixModuleOptions::SetSMTPServerPort(Integer value) { SetOptionInt(u"SMTP Server Port", value); }

bool TPallixModuleOptions::GetloHideRTLLeaks() const
{
    return GetOptionBool(u"loHideRTLLeaks", GetOptionBool(u"loHide", true));
}
void TPallixModuleOptions::SetloHideRTLLeaks(bool value) { SetOptionBool(u"loHideRTLLeaks", value); }

// SSL and TLS of one transport exclude each other; TLS wins when a store
// holds both.
bool TPallixModuleOptions::GetSendSMTPClientSSL() const
{
    return !GetSendSMTPClientTLS() && GetOptionBool(u"sndSMTPClientSSL", false);
}
void TPallixModuleOptions::SetSendSMTPClientSSL(bool value)
{
    if (value) SetOptionBool(u"sndSMTPClientTLS", false);
    SetOptionBool(u"sndSMTPClientSSL", value);
}
bool TPallixModuleOptions::GetSendSMTPClientTLS() const { return GetOptionBool(u"sndSMTPClientTLS", false); }
void TPallixModuleOptions::SetSendSMTPClientTLS(bool value)
{
    if (value) SetOptionBool(u"sndSMTPClientSSL", false);
    SetOptionBool(u"sndSMTPClientTLS", value);
}
bool TPallixModuleOptions::GetSendSMTPServerSSL() const
{
    return !GetSendSMTPServerTLS() && GetOptionBool(u"sndSMTPServerSSL", false);
}
void TPallixModuleOptions::SetSendSMTPServerSSL(bool value)
{
    if (value) SetOptionBool(u"sndSMTPServerTLS", false);
    SetOptionBool(u"sndSMTPServerSSL", value);
}
bool TPallixModuleOptions::GetSendSMTPServerTLS() const { return GetOptionBool(u"sndSMTPServerTLS", false); }
void TPallixModuleOptions::SetSendSMTPServerTLS(bool value)
{
    if (value) SetOptionBool(u"sndSMTPServerSSL", false);
    SetOptionBool(u"sndSMTPServerTLS", value);
}

bool TPallixModuleOptions::GetSendHTTPTLS() const { return GetSendHTTPSSL(); }
void TPallixModuleOptions::SetSendHTTPTLS(bool value) { SetSendHTTPSSL(value); }

String TPallixModuleOptions::GetSendShellTarget() const
{
    if (GetCompatibilityMode()) return GetEMailAddresses();
    return GetOption(u"sndShellRecepient", FindOptionProperty(u"EMailAddresses")->Default);
}
void TPallixModuleOptions::SetSendShellTarget(String value)
{
    SetOption(u"sndShellRecepient", value);
    if (GetCompatibilityMode()) {
        SetEMailAddresses(value);
        SetAppendLogs(true);
    }
}

TSourceExceptionKind TPallixModuleOptions::GetNestedExceptionStack() const
{
    return GetOptionInt(u"NestedExceptionsStack", sekFirst) == sekLast ? sekLast : sekFirst;
}
void TPallixModuleOptions::SetNestedExceptionStack(TSourceExceptionKind value)
{
    SetOptionInt(u"NestedExceptionsStack", value);
}

Integer TPallixModuleOptions::GetErrorsNumberToSave() const { return GetOptionInt(u"Errors Number", 1); }
void TPallixModuleOptions::SetErrorsNumberToSave(Integer value) { SetOptionInt(u"Errors Number", value <= 0 ? 1 : value); }

Integer TPallixModuleOptions::GetErrorsNumberToShowTerminateBtn() const { return GetOptionInt(u"Errors Terminate", 0); }
void TPallixModuleOptions::SetErrorsNumberToShowTerminateBtn(Integer value)
{
    SetOptionInt(u"Errors Terminate", value < 0 ? 0 : value);
}

// A stored number that does not fit 16 bits reads as the default: typed
// getters never raise.
Word TPallixModuleOptions::GetEventLogCategory() const
{
    Integer value = GetOptionInt(u"EventLog_Category", 0);
    return value >= 0 && value <= 65535 ? static_cast<Word>(value) : Word{0};
}
void TPallixModuleOptions::SetEventLogCategory(Word value) { SetOptionInt(u"EventLog_Category", value); }

bool TPallixModuleOptions::GetedoRestartChecked() const { return GetTerminateBtnChecked(); }
void TPallixModuleOptions::SetedoRestartChecked(bool value) { SetTerminateBtnChecked(value); }

// These report lines are always shown.
bool TPallixModuleOptions::GetsoExcAddress() const { return true; }
void TPallixModuleOptions::SetsoExcAddress(bool) {}
bool TPallixModuleOptions::GetsoExcID() const { return true; }
void TPallixModuleOptions::SetsoExcID(bool) {}
bool TPallixModuleOptions::GetsoExcMessage() const { return true; }
void TPallixModuleOptions::SetsoExcMessage(bool) {}
bool TPallixModuleOptions::GetsoExcSend() const { return true; }
void TPallixModuleOptions::SetsoExcSend(bool) {}
bool TPallixModuleOptions::GetsoExcType() const { return true; }
void TPallixModuleOptions::SetsoExcType(bool) {}

bool TPallixModuleOptions::GetsndSendScreenshot() const { return GetsndScreenshot() != ssNone; }
void TPallixModuleOptions::SetsndSendScreenshot(bool value) { SetsndScreenshot(value ? ssApplication : ssNone); }

bool TPallixModuleOptions::GetsndUseOnlyActiveWindow() const { return GetsndScreenshot() == ssActiveWindow; }
void TPallixModuleOptions::SetsndUseOnlyActiveWindow(bool value)
{
    if (GetsndSendScreenshot()) SetsndScreenshot(value ? ssActiveWindow : ssApplication);
}

bool TPallixModuleOptions::GetsndShowSuccessFailureMsg() const { return GetsndShowSuccessMsg() || GetsndShowFailureMsg(); }
void TPallixModuleOptions::SetsndShowSuccessFailureMsg(bool value)
{
    SetsndShowSuccessMsg(value);
    SetsndShowFailureMsg(value);
}

bool TPallixModuleOptions::GetloSaveModulesAndProcessesSections() const
{
    return GetloSaveModulesSection() || GetloSaveProcessesSection();
}
void TPallixModuleOptions::SetloSaveModulesAndProcessesSections(bool value)
{
    SetloSaveModulesSection(value);
    SetloSaveProcessesSection(value);
}

TPallixDebugDetails TPallixModuleOptions::GetcsoDebugInfo() const
{
    TPallixDebugDetails details{ddSourceCode};
    if (GetcsoShowInvalid()) details.Include(ddNone);
    if (GetcsoShowPointers()) details.Include(ddModule);
    if (GetcsoShowDLLs()) details.Include(ddUnit);
    if (GetcsoShowBPLs()) details.Include(ddProcedure);
    return details;
}
void TPallixModuleOptions::SetcsoDebugInfo(TPallixDebugDetails value)
{
    SetcsoShowInvalid(value.Contains(ddNone));
    SetcsoShowPointers(value.Contains(ddModule));
    SetcsoShowDLLs(value.Contains(ddUnit));
    SetcsoShowBPLs(value.Contains(ddProcedure));
}

String TPallixModuleOptions::GetOutputPath() const
{
    String path = GetOption(u"Output Path", GetCompatibilityMode()
                                                ? String()
                                                : String(u"%AppData%\\PallixLab\\PallixLog\\Bug Reports\\%_ThisModuleName%"));
    // A value that does not name a log file names a folder.
    if (!path.empty() && !IsPXLogFileExtension(path) && path.back() != u'\\') path += u'\\';
    return path;
}
void TPallixModuleOptions::SetOutputPath(String value) { SetOption(u"Output Path", value); }

String TPallixModuleOptions::HTMLLayoutFromList() const
{
    // A damaged count is followed no further than the store's lines.
    const Integer count = std::min(GetOptionInt(u"HTMLLayout Count", 0), FStorage->GetCount());
    String defaultLayout = (FVersion >= 1 && FVersion < PallixLogCompatibilityVersion) || GetCompatibilityMode()
                               ? PallixHTMLLayout6
                               : PallixHTMLLayout7;
    if (count <= 0) return defaultLayout;
    String text;
    for (Integer i = 0; i < count; ++i) {
        String line = GetOption(u"HTMLLine" + IntToStr(i), String());
        if (line.size() >= 2 && line.front() == u'"' && line.back() == u'"') line = line.substr(1, line.size() - 2);
        text += line + u"\r\n";
    }
    return text.substr(0, text.size() - 2);
}

String TPallixModuleOptions::GetHTMLLayout() const
{
    if (FStorage->IndexOfName(u"HTMLLayout") >= 0) return GetOption(u"HTMLLayout", String());
    return HTMLLayoutFromList();
}
void TPallixModuleOptions::SetHTMLLayout(String value) { SetOption(u"HTMLLayout", value); }

String TPallixModuleOptions::GetEMailSendMode() const
{
    std::vector<String> names = SplitSenderClassNames(GetSenderClasses());
    String mode = FirstSenderClass(names, {u"TPXMailSimpleMAPISender", u"TPXMailMAPISender",
                                           u"TPXMailSMTPServerSender", u"TPXMailSMTPClientSender"});
    if (mode.empty() && HasSenderClass(names, u"TPXMailSMTPSender"))
        mode = GetCustomFieldBool(u"_SMTPServerMode") ? u"TPXMailSMTPServerSender" : u"TPXMailSMTPClientSender";
    return mode;
}
void TPallixModuleOptions::SetEMailSendMode(String value)
{
    SetSenderClasses(JoinSenderClasses(SplitSenderClassNames(value + u";" + GetWebSendMode())));
}

String TPallixModuleOptions::GetWebSendMode() const
{
    return FirstSenderClass(SplitSenderClassNames(GetSenderClasses()),
                            {u"TPXHTTPSender", u"TPXFTPSender", u"TPXTrackerBugZillaSender",
                             u"TPXTrackerFogBugzSender", u"TPXTrackerMantisSender"});
}
void TPallixModuleOptions::SetWebSendMode(String value)
{
    SetSenderClasses(JoinSenderClasses(SplitSenderClassNames(GetEMailSendMode() + u";" + value)));
}

void TPallixModuleOptions::AddSenderClass(const String& name, Integer index)
{
    std::vector<String> names = SplitSenderClassNames(GetSenderClasses());
    if (index < 0 || static_cast<std::size_t>(index) > names.size()) names.push_back(name);
    else names.insert(names.begin() + index, name);
    SetSenderClasses(JoinSenderClasses(names));
}

void TPallixModuleOptions::RemoveSenderClass(const String& name)
{
    std::vector<String> names = SplitSenderClassNames(GetSenderClasses());
    for (auto it = names.begin(); it != names.end(); ++it)
        if (SameText(*it, name)) {
            names.erase(it);
            SetSenderClasses(JoinSenderClasses(names));
            return;
        }
}

// The identity overrides take the system's facts only when nothing was set:
// the registry is not read for every option read.
String TPallixModuleOptions::GetOverrideCompanyName() const
{
    return FStorage->IndexOfName(u"_OverrideCompanyName") >= 0 ? GetOption(u"_OverrideCompanyName", String())
                                                               : GetRegisteredOrganization();
}
void TPallixModuleOptions::SetOverrideCompanyName(String value) { SetOption(u"_OverrideCompanyName", value); }

String TPallixModuleOptions::GetOverrideComputerName() const
{
    return FStorage->IndexOfName(u"_OverrideComputerName") >= 0 ? GetOption(u"_OverrideComputerName", String())
                                                                : GetComputerNameText();
}
void TPallixModuleOptions::SetOverrideComputerName(String value) { SetOption(u"_OverrideComputerName", value); }

String TPallixModuleOptions::GetOverrideUserEMail() const
{
    return FStorage->IndexOfName(u"_OverrideUserEMail") >= 0 ? GetOption(u"_OverrideUserEMail", String())
                                                             : GetUserEMail();
}
void TPallixModuleOptions::SetOverrideUserEMail(String value) { SetOption(u"_OverrideUserEMail", value); }

String TPallixModuleOptions::GetOverrideUserFullName() const
{
    return FStorage->IndexOfName(u"_OverrideUserFullName") >= 0 ? GetOption(u"_OverrideUserFullName", String())
                                                                : GetRegisteredOwner();
}
void TPallixModuleOptions::SetOverrideUserFullName(String value) { SetOption(u"_OverrideUserFullName", value); }

String TPallixModuleOptions::GetOverrideUserName() const
{
    return FStorage->IndexOfName(u"_OverrideUserName") >= 0 ? GetOption(u"_OverrideUserName", String())
                                                            : GetUserNameText();
}
void TPallixModuleOptions::SetOverrideUserName(String value) { SetOption(u"_OverrideUserName", value); }

TPallixLeaksOptions TPallixModuleOptions::GetLeaksOptions() const
{
    TPallixLeaksOptions options{};
    const bool bits[3][8] = {
        {GetloCatchLeaks(), GetloGroupsSonLeaks(), GetloHideRTLLeaks(), GetloFreeAllLeaks(),
         GetloCatchLeaksExceptions(), GetloEnableMMDebugMode(), GetloZeroFreedMemory(), GetloShareMM()},
        {GetloAttemptToUseSharedMM(), GetloResCatchLeaks(), GetloResHideRTLLeaks(), GetloOnlyUnderIDE(),
         GetloResOnlyUnderIDE(), GetloOnlyUnderDebugger(), GetloResOnlyUnderDebugger(), GetloAllowManualActivation()},
        {GetloResAllowManualOverride(), GetloRAWTracing(), GetloResRAWStackTrace(), false, false, false, false, false},
    };
    for (int b = 0; b < 3; ++b)
        for (int bit = 0; bit < 8; ++bit)
            if (bits[b][bit]) options.Bytes[b] = static_cast<Byte>(options.Bytes[b] | (1u << bit));
    return options;
}
