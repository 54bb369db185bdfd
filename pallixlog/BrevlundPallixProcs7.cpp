// The site's crash-report policy: the ignore list, the per-exception
// options, the delivery read from "ErrorReporting.ini" and the custom
// report fields (see the header).
//
// Delivery: each method names the sender class and the values it sends
// with. Besides the generic mail and web options, the options the chosen
// transport reads are written too (the mail shell's, the SMTP server
// mode's or client mode's, the FTP sender's): each transport reads only its
// own keys, and the generic ones alone would leave a mail addressed to the
// transport's defaults and an FTP upload aimed at the default address.
//
// The site INI search follows the one every program of the site uses
// (same candidates, same order, same file names), so that the logger finds
// the configuration folder the service itself reads.
#include "pallixlog/BrevlundPallixProcs7.h"

#include "pallixlog/EAppType.h"
#include "pallixlog/EClasses.h"
#include "pallixlog/EEvents.h"
#include "pallixlog/EException.h"
#include "pallixlog/EExceptionManager.h"
#include "rtl/HoldOff.h"
#include "rtl/IniFiles.h"
#include "rtl/Paths.h"
#include "rtl/ScopeExit.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <string>
#include <memory>
#include <mutex>
#include <typeindex>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

const TBvSiteValues BvDefaultSiteValues{
    u"http://bugreports.brevlund.example/upload",
    u"techsupport@brevlund.example",
    u"no-reply@brevlund.example",
    u"smtp.brevlund.example",
};

namespace {

std::atomic<const TBvSiteValues*> gSiteValues{nullptr};

THoldOffMutex gProgramNameLock;
String gProgramNameOverride;

// The unit's state, made at start-up and only read afterwards.
std::unique_ptr<TStringList> gFieldNames;
std::unique_ptr<TStringList> gFieldValues;
std::unique_ptr<TBvCustomErrorInfo> gCustomErrorInfo;
std::unique_ptr<std::vector<std::type_index>> gIgnoredClasses;
String gExeBaseName;

// The custom fields in report order, with their widths.
struct TBvFieldSpec {
    const Char* Name;
    Integer Width;
};
constexpr TBvFieldSpec BvReportFields[] = {
    {u"BVPerNo", 15},     {u"BVUserName", 20},     {u"BVFullName", 50},
    {u"BVAgencyName", 50}, {u"BVAgencyAbbrev", 4}, {u"BVState", 2},
};

// Braced GUID text of the report archive's password.
// Milliseconds a report's delivery may wait for its endpoint.
constexpr Cardinal ReportSendTimeout = 5000;

constexpr const Char* ReportZipPassword = u"{7D3E5A91-4C2B-4F08-9A6D-1E5B3C7F2A40}";

constexpr StringView MobileIniName = u"Quenwick.ini";
constexpr StringView AppMarker = u"BREVLUND.APP";
constexpr StringView CfgFolderName = u"BREVLUND.Cfg\\";
constexpr StringView SiteIniName = u"BREVLUND.ini";

constexpr const Char* ErrorReportingIniName = u"ErrorReporting.ini";
constexpr const Char* ErrorReportingSection = u"ErrorReporting";
constexpr const Char* DefaultMailMessage =
    u"An untrapped exception occured, see attached log and screenshot for more details.";

// Methods of the "Method" key.
enum TBvDeliveryMethod : Integer {
    dmNone = 0,
    dmMailShell = 1,
    dmSMTPServer = 2,
    dmSMTPClient = 3,
    dmHTTP = 4,
    dmHTTPS = 5,
    dmFTP = 6,
};

std::atomic<TBvPolicyWarningSink> gPolicyWarningSink{nullptr};
std::atomic<bool> gPolicyWarned{false};

void TellPolicyWarning(const String& text)
{
    if (gPolicyWarned.exchange(true)) return;
    if (TBvPolicyWarningSink sink = gPolicyWarningSink.load()) sink(text);
    else WriteDebugOutput(u"ConfigureErrorReport: " + text);
}

// What the delivery of a file's Method key comes to when the key cannot be
// taken as written; empty when it can. The Part's reading stands (a text
// that is no number reads as the default, an unknown number changes
// nothing): the operator is only told.
String UnusableMethodText(TCustomIniFile& ini, const String& path)
{
    const String where = path + u" [" + ErrorReportingSection + u"]";
    if (!ini.SectionExists(ErrorReportingSection))
        return where + u" is missing: crash reports go by HTTP to " + GetBvSiteValues().ReportUploadURL;
    if (!ini.ValueExists(ErrorReportingSection, u"Method")) return String();
    const String text = ini.ReadString(ErrorReportingSection, u"Method", String());
    const Integer method = ini.ReadInteger(ErrorReportingSection, u"Method", -1);
    if (method == -1 && ini.ReadInteger(ErrorReportingSection, u"Method", 0) == 0)
        return where + u" Method=" + text + u" is not a number (0 to 6): crash reports go by HTTP to " +
               ini.ReadString(ErrorReportingSection, u"URL", GetBvSiteValues().ReportUploadURL);
    if (method < dmNone || method > dmFTP)
        return where + u" Method=" + text +
               u" is not a delivery method (0 to 6): crash reports keep the program's own delivery settings";
    return String();
}

bool HasDriveLetter(StringView path)
{
    return path.size() >= 2 && path[1] == u':' &&
           ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
}

// The configuration folder for a program folder: BREVLUND.Cfg beside the
// first BREVLUND.APP part of it, else inside it. The marker is looked for
// in an upper-cased copy while the folder keeps its case: a local name is
// matched exactly, so "/srv/Site/" must not become "/SRV/SITE/".
String CfgFolderOf(const String& folder)
{
    const std::size_t at = UpperCase(folder).find(AppMarker);
    const String base = at == String::npos ? folder : folder.substr(0, at);
    return base + String(CfgFolderName);
}

void SetDefaultUpload(TPallixModuleOptions& options)
{
    options.SetWebSendMode(u"TPXHTTPSender");
    options.SetSendHTTPURL(GetBvSiteValues().ReportUploadURL);
    options.SetSendHTTPPort(80);
}

void SetMailDelivery(TPallixModuleOptions& options, TCustomIniFile& ini, TBvDeliveryMethod method)
{
    const TBvSiteValues& site = GetBvSiteValues();
    static const Char* const senderClasses[] = {nullptr, u"TPXMailShellSender", u"TPXMailSMTPServerSender",
                                                u"TPXMailSMTPClientSender"};
    options.SetWebSendMode(String());
    options.SetEMailSendMode(senderClasses[method]);

    const String to = ini.ReadString(ErrorReportingSection, u"EmailDestAddress", site.SupportMailbox);
    const String subject =
        ini.ReadString(ErrorReportingSection, u"Subject", u"Technical support from: " + gExeBaseName);
    const String message = ini.ReadString(ErrorReportingSection, u"Message", DefaultMailMessage);
    options.SetEMailAddresses(to);
    options.SetEMailSubject(subject);
    options.SetEMailMessage(message);

    if (method == dmMailShell) {
        options.SetSendShellTarget(to);
        options.SetSendShellSubject(subject);
        options.SetSendShellMessage(message);
        return;
    }
    const String from = ini.ReadString(ErrorReportingSection, u"SMTPFrom", site.NoReplySender);
    options.SetSMTPFrom(from);
    if (method == dmSMTPServer) {
        options.SetSendSMTPServerTarget(to);
        options.SetSendSMTPServerSubject(subject);
        options.SetSendSMTPServerMessage(message);
        options.SetSendSMTPServerFrom(from);
        return;
    }
    assert(method == dmSMTPClient);
    const String host = ini.ReadString(ErrorReportingSection, u"SMTPHost", site.MailRelayHost);
    const Integer port = ini.ReadInteger(ErrorReportingSection, u"SMTPPort", 25);
    const String login = ini.ReadString(ErrorReportingSection, u"SMTPUserID", String());
    const String password = ini.ReadString(ErrorReportingSection, u"SMTPPassword", String());
    options.SetSMTPHost(host);
    options.SetSMTPPort(port);
    options.SetSMTPUserID(login);
    options.SetSMTPPassword(password);
    options.SetSendSMTPClientTarget(to);
    options.SetSendSMTPClientSubject(subject);
    options.SetSendSMTPClientMessage(message);
    options.SetSendSMTPClientFrom(from);
    options.SetSendSMTPClientHost(host);
    options.SetSendSMTPClientPort(port);
    options.SetSendSMTPClientLogin(login);
    options.SetSendSMTPClientPassword(password);
}

void SetWebDelivery(TPallixModuleOptions& options, TCustomIniFile& ini, TBvDeliveryMethod method)
{
    options.SetEMailSendMode(String());
    options.SetWebSendMode(method == dmFTP ? u"TPXFTPSender" : u"TPXHTTPSender");
    if (method == dmHTTPS) options.SetSendHTTPSSL(true);

    const Integer defaultPort = method == dmHTTP ? 80 : method == dmHTTPS ? 443 : 21;
    const String url = ini.ReadString(ErrorReportingSection, u"URL", GetBvSiteValues().ReportUploadURL);
    const String login = ini.ReadString(ErrorReportingSection, u"WebUser", String());
    const String password = ini.ReadString(ErrorReportingSection, u"WebPassword", String());
    const Integer port = ini.ReadInteger(ErrorReportingSection, u"WebPort", defaultPort);
    options.SetSendHTTPURL(url);
    options.SetSendHTTPAuthLogin(login);
    options.SetSendHTTPAuthPassword(password);
    options.SetSendHTTPPort(port);
    if (method == dmFTP) {
        options.SetSendFTPURL(url);
        options.SetSendFTPPort(port);
        options.SetSendFTPLogin(login);
        options.SetSendFTPPassword(password);
    }
}

// The site's "ErrorReporting.ini" (which need not exist): false when the
// site's folder cannot be found. Raising here would make the manager drop
// the report, often the report of this very start-up failure; the default
// upload still gets it out. Not only the search's own "not found": no
// failure of looking at the drives may cost the report either.
bool FindErrorReportingIni(String& path)
{
    try {
        path = FindSiteConfigFolder(ExtractFilePath(GetBvProgramFileName())) + ErrorReportingIniName;
        return true;
    } catch (Exception& e) {
        WriteDebugOutput(u"ConfigureErrorReport: " + e.GetMessage());
        return false;
    }
}

// The delivery the site's file at path sets.
void ConfigureDeliveryFrom(TPallixModuleOptions& options, const String& path)
{
    if (!FileExists(path)) {
        SetDefaultUpload(options);
        return;
    }
    // The file is read whole before any option changes, so that a failure
    // leaves no delivery half set.
    std::unique_ptr<TMemIniFile> file;
    try {
        file = std::make_unique<TMemIniFile>(path);
    } catch (Exception& e) {
        // A file that is there but cannot be read (not a plain file, held
        // open by another program, gone since it was seen) is no reason to
        // lose the report: it goes where it would without the file.
        WriteDebugOutput(u"ConfigureErrorReport: " + e.GetMessage());
        SetDefaultUpload(options);
        return;
    }
    TMemIniFile& ini = *file;
    if (!gPolicyWarned.load()) {
        const String problem = UnusableMethodText(ini, path);
        if (!problem.empty()) TellPolicyWarning(problem);
    }
    const Integer method = ini.ReadInteger(ErrorReportingSection, u"Method", dmHTTP);
    switch (method) {
    case dmNone:
        options.SetEMailSendMode(String());
        options.SetWebSendMode(String());
        break;
    case dmMailShell:
    case dmSMTPServer:
    case dmSMTPClient: SetMailDelivery(options, ini, static_cast<TBvDeliveryMethod>(method)); break;
    case dmHTTP:
    case dmHTTPS:
    case dmFTP: SetWebDelivery(options, ini, static_cast<TBvDeliveryMethod>(method)); break;
    default: break; // an unknown method leaves the stored delivery
    }
}

// The delivery of one exception's report.
void ConfigureDelivery(TPallixModuleOptions& options)
{
    String path;
    if (FindErrorReportingIni(path)) ConfigureDeliveryFrom(options, path);
    else SetDefaultUpload(options);
}

// --- the delivery decision, kept ---
//
// Whether a report would be received is asked before every exception's
// call stack is captured and for every message the service logs: for a
// run of rows held by another program, several times a row. Searching the
// drives (a folder read for every name not found), reading the INI and
// building a set of options each time cost more than the rows themselves.
// The answer is kept with what it was made from: the program's name, the
// site values, the stored delivery, and the bytes of the site's
// "ErrorReporting.ini". Each question reads the file again (its bytes, so
// that a change within the file system's time stamp granularity is seen
// too) and uses the kept answer only while nothing of it differs. Where
// the site's folder is, is kept until ForgetBvReportsReceived: the
// service forgets at the start of each run.

// The file as a question finds it: its bytes when they can be read.
struct TIniSnapshot {
    bool Read = false;
    std::string Bytes;
    bool operator==(const TIniSnapshot&) const = default;
};

TIniSnapshot SnapshotOf(const std::string& local)
{
    TIniSnapshot snapshot;
    if (local.empty()) return snapshot;
    const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return snapshot;
    const ScopeExit close{[fd] { ::close(fd); }};
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return TIniSnapshot();
        }
        if (got == 0) break;
        snapshot.Bytes.append(buffer, static_cast<std::size_t>(got));
    }
    snapshot.Read = true;
    return snapshot;
}

struct TReceivedDecision {
    bool Kept = false;
    String Program;
    const TBvSiteValues* Site = nullptr;
    String StoredSenders;
    bool SiteFound = false; // else the default upload, with no file to read
    String IniPath;
    std::string IniLocal;
    TIniSnapshot Ini;
    bool Received = true;
};

// Never destroyed: an exception raised while the process ends asks too.
struct TKeptDecision {
    THoldOffMutex Lock;
    TReceivedDecision Decision;
};
TKeptDecision& KeptDecision()
{
    static TKeptDecision& kept = *new TKeptDecision;
    return kept;
}
std::atomic<Cardinal> gDecisionsMade{0};

// Whether the file is still what the kept answer was made from. A file
// that could not be read then must still be missing by the name the
// policy looks for (without regard to case): one made since, under another
// case, would not be found by its kept local name.
bool SiteFileUnchanged(const TReceivedDecision& kept)
{
    if (!kept.SiteFound) return true;
    const TIniSnapshot now = SnapshotOf(kept.IniLocal);
    if (!(now == kept.Ini)) return false;
    return now.Read || !FileExists(kept.IniPath);
}

void SetReportOptions(TPallixModuleOptions& o)
{
    o.SetsndShowSendDialog(true);
    o.SetsndAddDateInFileName(true);
    o.SetsndSendScreenshot(true);
    o.SetsndUseOnlyActiveWindow(true);
    o.SetsndSendEntireLog(true);
    o.SetExceptionDialogType(u"TPallixLogDialog");
    o.SetedoSendErrorReportChecked(true);
    o.SetedoAttachScreenshotChecked(true);
    o.SetedoShowDetailsButton(true);
    o.SetedoShowInTopMostMode(true);
    o.SetedoShowSendErrorReportOption(true);
    o.SetedoShowAttachScreenshotOption(true);
    o.SetsoAppStartDate(true);
    o.SetsoAppName(true);
    o.SetsoAppVersionNumber(true);
    o.SetsoAppParameters(true);
    o.SetsoAppCompilationDate(true);
    o.SetsoExcDate(true);
    o.SetsoExcAddress(true);
    o.SetsoExcModuleName(true);
    o.SetsoExcType(true);
    o.SetsoExcMessage(true);
    o.SetsoActCtlsFormClass(true);
    o.SetsoActCtlsFormText(true);
    o.SetsoActCtlsControlClass(true);
    o.SetsoActCtlsControlText(true);
    o.SetsoCmpName(true);
    o.SetsoUserName(true);
    o.SetsoCmpTotalMemory(true);
    o.SetsoCmpFreeMemory(true);
    o.SetsoCmpTotalDisk(true);
    o.SetsoCmpFreeDisk(true);
    o.SetsoCmpSysUpTime(true);
    o.SetsoCmpProcessor(true);
    o.SetsoCmpDisplayMode(true);
    o.SetsoOSType(true);
    o.SetsoOSBuildN(true);
    o.SetsoOSUpdate(true);
    o.SetsoOSLanguage(true);
    o.SetsoNetIP(true);
    o.SetsoNetSubmask(true);
    o.SetsoNetGateway(true);
    o.SetsoNetDNS1(true);
    o.SetsoNetDNS2(true);
    o.SetsoNetDHCP(true);
    o.SetloNoDuplicateErrors(true);
    o.SetloAppendReproduceText(true);
    o.SetloSaveModulesAndProcessesSections(true);
    o.SetloSaveAssemblerAndCPUSections(true);
    o.SetSaveLogFile(false);
    o.SetTerminateBtnOperation(tbTerminate);
    o.SetErrorsNumberToShowTerminateBtn(2);
    o.SetAutoCloseDialogSecs(30);
    o.SetAutoCrashOperation(tbNone);
    o.SetFreezeActivate(true);
    o.SetFreezeTimeout(60);
    o.SetZipPassword(ReportZipPassword);
    // Reports are delivered on the thread that raised (for the service,
    // its import thread): an endpoint that does not answer may hold it
    // this long per report, not the minute of the stored default.
    o.SetsndTimeout(ReportSendTimeout);
}

// The class of the info's exception object; an exception without a
// language object (a signal, a bare OS record) has none to ignore.
bool IsIgnoredException(TPallixExceptionInfo* info)
{
    if (info->GetExceptionObject() == 0 || !info->GetNative()) return false;
    const Exception* e = ExceptionFromObject(info->GetExceptionObject());
    return e != nullptr && IsIgnoredClass(typeid(*e));
}

void ConfigureErrorReportEntry(void*, TPallixExceptionInfo* info, bool& handle, bool& callNext)
{
    ConfigureErrorReport(info, handle, callNext);
}

void AddReportCustomFieldsEntry(void*, TPXWebSender* sender, TStrings* fields, bool& callNext)
{
    AddReportCustomFields(sender, fields, callNext);
}

// The manager's question before it captures a call stack for an
// exception it may report.
bool ManagerReportsReceived()
{
    TExceptionManager* manager = GetExceptionManager();
    TPallixModuleOptions* stored = manager != nullptr ? manager->GetOptions() : nullptr;
    return stored == nullptr || BvReportsAreReceived(*stored);
}

const TPXExceptionNotifyEvent NotifyHandler = TPXExceptionNotifyEvent::FromFunction(&ConfigureErrorReportEntry);
const TPXWebFieldsRequestEvent WebFieldsHandler = TPXWebFieldsRequestEvent::FromFunction(&AddReportCustomFieldsEntry);

} // namespace

// --- site values and the program's name ----------------------------------------

void SetBvPolicyWarningSink(TBvPolicyWarningSink sink) { gPolicyWarningSink.store(sink); }

void ResetBvPolicyWarning()
{
    gPolicyWarned.store(false);
    // The next question tells it again.
    ForgetBvReportsReceived();
}

const TBvSiteValues& GetBvSiteValues()
{
    const TBvSiteValues* values = gSiteValues.load();
    return values != nullptr ? *values : BvDefaultSiteValues;
}

void SetBvSiteValues(const TBvSiteValues* values) { gSiteValues.store(values); }

String GetBvProgramFileName()
{
    {
        std::lock_guard<THoldOffMutex> guard(gProgramNameLock);
        if (!gProgramNameOverride.empty()) return gProgramNameOverride;
    }
    return GetModuleFileName();
}

void SetBvProgramFileName(const String& fileName)
{
    std::lock_guard<THoldOffMutex> guard(gProgramNameLock);
    gProgramNameOverride = fileName;
}

// --- custom report fields --------------------------------------------------------

TBvCustomErrorInfo::TBvCustomErrorInfo(TStrings* AFieldNames, TStrings* AFieldValues)
    : FOwnFieldLists(false), FFieldNames(AFieldNames), FFieldValues(AFieldValues)
{
    assert(FFieldNames != nullptr && FFieldValues != nullptr);
}

TBvCustomErrorInfo::TBvCustomErrorInfo()
    : FOwnFieldLists(true), FFieldNames(new TStringList()), FFieldValues(new TStringList())
{
}

TBvCustomErrorInfo::~TBvCustomErrorInfo()
{
    if (FOwnFieldLists) {
        delete FFieldNames;
        delete FFieldValues;
    }
}

Integer TBvCustomErrorInfo::ValueIndex(const String& AFieldName) const
{
    const Integer index = FFieldNames->IndexOf(AFieldName);
    return index >= 0 && index < FFieldValues->GetCount() ? index : -1;
}

String TBvCustomErrorInfo::GetFieldValue(const String& AFieldName) const
{
    const Integer index = ValueIndex(AFieldName);
    return index >= 0 ? FFieldValues->Get(index) : String();
}

void TBvCustomErrorInfo::SetFieldValue(const String& AFieldName, const String& AFieldValue, Integer AMaxLength)
{
    String value = Trim(AFieldValue);
    if (AMaxLength > 0 && value.size() > static_cast<std::size_t>(AMaxLength))
        value.resize(static_cast<std::size_t>(AMaxLength));
    // Lists handed in need not be in step. Value i always belongs to
    // name i: a name without a value gets its slot, and a new name's value
    // goes to the new name's index, not after values of other names.
    Integer index = FFieldNames->IndexOf(AFieldName);
    if (index < 0) index = FFieldNames->Add(AFieldName);
    while (FFieldValues->GetCount() <= index) FFieldValues->Add(String());
    FFieldValues->Put(index, value);
}

TBvCustomErrorInfo* GetBvCustomErrorInfo() { return gCustomErrorInfo.get(); }

// --- the policy --------------------------------------------------------------------

void AddIgnoredClass(const std::type_info& exceptionClass)
{
    if (!gIgnoredClasses) gIgnoredClasses = std::make_unique<std::vector<std::type_index>>();
    if (!IsIgnoredClass(exceptionClass)) gIgnoredClasses->emplace_back(exceptionClass);
}

bool IsIgnoredClass(const std::type_info& exceptionClass)
{
    if (!gIgnoredClasses) return false;
    for (const std::type_index& c : *gIgnoredClasses)
        if (c == std::type_index(exceptionClass)) return true;
    return false;
}

String FindSiteConfigFolder(const String& folder)
{
    const String start = Trim(folder);
    // Without a program folder only the drives are left: anything else
    // would be relative to the working folder.
    if (!start.empty()) {
        const String dir = IncludeTrailingPathDelimiter(start);
        if (FileExists(dir + String(MobileIniName))) return dir;
        const String besideApp = CfgFolderOf(dir) + String(SiteIniName);
        if (FileExists(besideApp)) return ExtractFilePath(besideApp);
        if (HasDriveLetter(dir)) {
            const String root = dir.substr(0, 1) + u":\\" + String(CfgFolderName);
            if (FileExists(root + String(SiteIniName))) return root;
        }
    }
    for (Char letter = u'C'; letter <= u'Z'; ++letter) {
        const String drive = String(1, letter) + u":\\";
        const Cardinal type = GetDriveType(drive);
        if (type != DRIVE_FIXED && type != DRIVE_REMOTE) continue;
        const String candidate = drive + String(CfgFolderName);
        if (FileExists(candidate + String(SiteIniName))) return candidate;
    }
    throw EIniFileException(u"BREVLUND.INI not found.");
}

void ConfigureErrorReport(TPallixExceptionInfo* info, bool& Handle, bool& CallNextHandler)
{
    (void)CallNextHandler;
    if (info == nullptr) return;
    if (IsIgnoredException(info)) {
        Handle = false;
        return;
    }
    Handle = true;
    TPallixModuleOptions* options = info->GetOptions();
    assert(options != nullptr);
    SetReportOptions(*options);
    ConfigureDelivery(*options);
}

bool BvReportsAreReceived(const TPallixModuleOptions& Stored)
{
    // An exception released while the site's files are looked at asks
    // again: it is answered as if received (the manager then does what it
    // did before the question).
    thread_local bool checking = false;
    if (checking) return true;
    checking = true;
    const ScopeExit done{[] { checking = false; }};
    TReceivedDecision asked;
    asked.Program = GetBvProgramFileName();
    asked.Site = &GetBvSiteValues();
    asked.StoredSenders = Stored.GetSenderClasses();
    TKeptDecision& store = KeptDecision();
    TReceivedDecision kept;
    {
        std::lock_guard<THoldOffMutex> guard(store.Lock);
        const TReceivedDecision& last = store.Decision;
        if (last.Kept && last.Program == asked.Program && last.Site == asked.Site &&
            last.StoredSenders == asked.StoredSenders)
            kept = last;
    }
    if (kept.Kept && SiteFileUnchanged(kept)) return kept.Received;

    // Only the delivery's own settings: the policy sets the rest of a
    // report's options whatever they were. The file is read before and
    // after: an answer made while it changed is not kept.
    asked.SiteFound = FindErrorReportingIni(asked.IniPath);
    if (asked.SiteFound) asked.IniLocal = MapToLocalPath(asked.IniPath);
    const TIniSnapshot before = SnapshotOf(asked.IniLocal);
    const TCheckedPtr<TPallixModuleOptions> options(CreateChecked<TPallixModuleOptions>());
    options->SetSenderClasses(asked.StoredSenders);
    SetReportOptions(*options);
    if (asked.SiteFound) ConfigureDeliveryFrom(*options, asked.IniPath);
    else SetDefaultUpload(*options);
    asked.Received = !Trim(options->GetSenderClasses()).empty() || options->GetSaveLogFile();
    ++gDecisionsMade;
    asked.Ini = SnapshotOf(asked.IniLocal);
    if (asked.Ini == before) {
        asked.Kept = true;
        const bool received = asked.Received;
        std::lock_guard<THoldOffMutex> guard(store.Lock);
        store.Decision = std::move(asked);
        return received;
    }
    return asked.Received;
}

void ForgetBvReportsReceived()
{
    TKeptDecision& store = KeptDecision();
    std::lock_guard<THoldOffMutex> guard(store.Lock);
    store.Decision = TReceivedDecision();
}

Cardinal BvReportDecisionsMade() { return gDecisionsMade.load(); }

void AddReportCustomFields(TPXWebSender* sender, TStrings* Fields, bool& CallNextHandler)
{
    (void)sender;
    (void)CallNextHandler;
    if (Fields == nullptr) return;
    Fields->Clear();
    const TBvCustomErrorInfo* holder = gCustomErrorInfo.get();
    if (holder == nullptr) return;
    for (const TBvFieldSpec& field : BvReportFields) {
        const String name = field.Name;
        if (!holder->HasField(name)) continue;
        const String value = Trim(LeftStr(holder->GetFieldValue(name), field.Width));
        Fields->Add(name + u"=" + value);
    }
}

// --- start-up and shutdown -----------------------------------------------------------

void BrevlundPallixProcs7Start()
{
    gFieldNames = std::make_unique<TStringList>();
    gFieldValues = std::make_unique<TStringList>();
    gCustomErrorInfo = std::make_unique<TBvCustomErrorInfo>(gFieldNames.get(), gFieldValues.get());
    gCustomErrorInfo->SetUserName(u"UNKNOWN");
    gCustomErrorInfo->SetAgencyName(u"UNKNOWN");
    gExeBaseName = ChangeFileExt(ExtractFileName(GetBvProgramFileName()), u"");
    RegisterExceptionNotifyHandler(true, NotifyHandler);
    RegisterWebFieldsRequestHandler(true, WebFieldsHandler);
    gIgnoredClasses = std::make_unique<std::vector<std::type_index>>();
    AddIgnoredClass(typeid(EDBEditError));
    ForgetBvReportsReceived();
    SetReportsReceivedCheck(ManagerReportsReceived);
}

void BrevlundPallixProcs7Stop()
{
    SetReportsReceivedCheck(nullptr);
    ForgetBvReportsReceived();
    UnregisterWebFieldsRequestHandler(WebFieldsHandler);
    UnregisterExceptionNotifyHandler(NotifyHandler);
    gCustomErrorInfo.reset();
    gIgnoredClasses.reset();
    gFieldValues.reset();
    gFieldNames.reset();
    gExeBaseName.clear();
}
