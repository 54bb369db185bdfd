// MAPI library discovery and the two MAPI senders (see ESendMailMAPI.h).
#include "pallixlog/ESendMailMAPI.h"

#include "pallixlog/EClasses.h"
#include "pallixlog/ESysDLLs.h"
#include "pallixlog/ETexts.h"
#include "pallixlog/EVariables.h"
#include "rtl/HoldOff.h"
#include "windows/Loader.h"
#include "windows/MAPI.h"
#include "windows/Registry.h"
#include "rtl/CodePages.h"
#include "rtl/Format.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <mutex>
#include <string>

namespace {

constexpr std::size_t kMaxPath = 260;
constexpr std::size_t kMaxAttachments = 32;
constexpr std::size_t kMaxRecipients = 1024;
const char* const kExtendedProbe = "HrQueryAllRows@24";
const Char* const kMailClients = u"Software\\Clients\\Mail";
const Char* const kCantLoadDll = u"Can't load MAPI dll";
const Char* const kCantFindFunctions = u"Can't find MAPI functions";
const Char* const kCantSend = u"Can't send MAPI message";
const Char* const kCantLoadEnvironment =
    u"Can't load MAPI environment\r\n(either MAPI is not supported/installed,\r\nor MAPI service has different "
    u"bitness than client application)";

THoldOffMutex g_pathsLock;
String g_simplePath;
String g_extendedPath;

void StoreExtendedPath(const String& path)
{
    std::lock_guard<THoldOffMutex> g(g_pathsLock);
    g_extendedPath = path.substr(0, kMaxPath);
    SetExtendedMAPILibraryPath(g_extendedPath);
}

void StoreSimplePath(const String& path)
{
    std::lock_guard<THoldOffMutex> g(g_pathsLock);
    g_simplePath = path.substr(0, kMaxPath);
    SetMAPILibraryPath(g_simplePath);
}

String ReadString(HKEY root, const String& subKey, const String& name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey, 0, KEY_READ, key) != 0) return String();
    String value;
    if (!RegQueryStringValue(key, name, value)) value.clear();
    RegCloseKey(key);
    return value;
}

String MakeAbsolutePath(const String& path)
{
    const String expanded = ExpandVariables(path);
    return expanded.empty() ? expanded : ExpandFileName(expanded);
}

// The library the mail client under the root names ("DLLPathEx" for the
// extended library, "DLLPath" for the simple one); empty when none.
// Clients that host us as a MAPI application would be found from the
// registry's list of such applications, which needs value enumeration the
// registry here lacks: only the default client is asked.
String GetMailClientDLL(HKEY root, bool extended)
{
    const String client = ReadString(root, kMailClients, String());
    if (client.empty()) return String();
    const String subKey = String(kMailClients) + u"\\" + client;
    const Char* valueName = extended ? u"DLLPathEx" : u"DLLPath";
    String path = ReadString(root, subKey, valueName);
    if (path.empty() && root != HKEY_LOCAL_MACHINE) path = ReadString(HKEY_LOCAL_MACHINE, subKey, valueName);
    return MakeAbsolutePath(path);
}

HMODULE FindMAPIDLL(bool extended)
{
    String path = GetMailClientDLL(HKEY_CURRENT_USER, extended);
    if (path.empty()) path = GetMailClientDLL(HKEY_LOCAL_MACHINE, extended);
    if (path.empty()) path = u"mapi32x.dll";
    // The system's stub is tried on its own; a client pointing back at it
    // adds nothing.
    if (SameText(ExtractFileName(path), u"mapi32.dll")) return nullptr;
    if (!SameText(path, u"mapi32x.dll")) return LoadLibrarySilent(path, SEM_FAILCRITICALERRORS);
    if (!FileExists(IncludeTrailingPathDelimiter(GetCurrentDir()) + u"mapisvc.inf")) return nullptr;
    return LoadLibrarySilent(path, SEM_FAILCRITICALERRORS);
}

// Loads the candidate and keeps its name when it exports the entry point.
bool TryLibrary(HMODULE module, const char* entry, String& name)
{
    if (module == nullptr) return false;
    const bool found = GetProcAddress(module, entry) != nullptr;
    if (found) name = GetLoadedModuleName(module);
    FreeLibrary(module);
    return found;
}

void ExtendMessage(TResponse& response)
{
    if (response.ErrorMessage.empty()) return;
    response.ErrorMessage =
        Format(TranslateText(u"%s\r\nError code: %d"), {response.ErrorMessage, response.ErrorCode});
    response.ErrorMessage = Format(TranslateText(u"%s\r\nError message: %s"),
                                   {response.ErrorMessage, MAPIErrorName(response.ErrorCode)});
}

template <class C>
std::basic_string<C> ToChars(const String& text)
{
    if constexpr (std::is_same_v<C, char>)
        return StringToAnsi(text);
    else
        return text;
}

} // namespace

String GetMAPILibraryPath()
{
    std::lock_guard<THoldOffMutex> g(g_pathsLock);
    return g_simplePath;
}

String GetExtendedMAPILibraryPath()
{
    std::lock_guard<THoldOffMutex> g(g_pathsLock);
    return g_extendedPath;
}

bool IsCompatibleMAPIInstalled()
{
    const String stored = GetExtendedMAPILibraryPath();
    if (!stored.empty()) {
        if (HMODULE module = LoadLibrarySilent(stored, SEM_FAILCRITICALERRORS)) {
            const bool ok = GetProcAddress(module, kExtendedProbe) != nullptr;
            FreeLibrary(module);
            if (!ok) StoreExtendedPath(String());
            return ok;
        }
    }
    StoreExtendedPath(String());
    const String client = ReadString(HKEY_LOCAL_MACHINE, u"\\SOFTWARE\\Clients\\Mail", String());
    const String path =
        client.empty() ? String()
                       : MakeAbsolutePath(ReadString(HKEY_LOCAL_MACHINE, u"\\SOFTWARE\\Clients\\Mail\\" + client,
                                                     u"DLLPathEx"));
    if (path.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    String name;
    if (!TryLibrary(LoadLibrarySilent(path, SEM_FAILCRITICALERRORS), kExtendedProbe, name)) return false;
    StoreExtendedPath(path);
    return true;
}

void InitMAPIPaths()
{
    IsCompatibleMAPIInstalled();
    String name;
    // The system directory is the loader's own search here: both of the
    // first two candidates are the same name.
    if (TryLibrary(LoadLibrarySilent(u"mapi32.dll", SEM_FAILCRITICALERRORS), "MAPISendMailW", name) ||
        TryLibrary(FindMAPIDLL(false), "MAPISendMailW", name)) {
        StoreSimplePath(name);
        return;
    }
    HMODULE fallback = LoadLibrarySilent(u"mapi32.dll", SEM_FAILCRITICALERRORS);
    StoreSimplePath(fallback != nullptr ? GetLoadedModuleName(fallback) : String());
    if (fallback != nullptr) FreeLibrary(fallback);
}

String MAPIErrorName(Integer code)
{
    if (code < 0)
        if (const char* name = MAPIFailureName(static_cast<Cardinal>(code))) return UTF8ToString(name);
    return SysErrorMessage(static_cast<Cardinal>(code));
}

// --- TPXMailSimpleMAPISender --------------------------------------------------------------------

String TPXMailSimpleMAPISender::GetAddresses() { return GetOptions()->GetSendSMAPITarget(); }
String TPXMailSimpleMAPISender::GetSubject() { return GetOptions()->GetSendSMAPISubject(); }
bool TPXMailSimpleMAPISender::GetAppendLog() { return GetOptions()->GetSendSMAPIAppendLogs(); }
String TPXMailSimpleMAPISender::GetMessage()
{
    return ComposeMessage(GetOptions()->GetSendSMAPIMessage(), GetAppendLog());
}

Cardinal TPXMailSimpleMAPISender::GetSendFlags()
{
    return GetOptions()->GetsndShowSendDialog() ? MAPI_LOGON_UI | MAPI_DIALOG : MAPI_LOGON_UI;
}

template <class C>
Cardinal TPXMailSimpleMAPISender::CallSendMail(void* entry, const std::vector<String>& recipients)
{
    using TString = std::basic_string<C>;
    ReportProgress(ssSending, 30);
    TString subject = ToChars<C>(CollapseControlChars(ExpandEnvVars(GetSubject())));
    TString note = ToChars<C>(ExpandEnvVars(GetMessage()));

    std::vector<TString> names, addresses;
    for (const String& r : recipients) {
        names.push_back(ToChars<C>(r));
        addresses.push_back(ToChars<C>(u"SMTP:" + r));
    }
    std::vector<TMapiRecipDesc<C>> recips(recipients.size());
    for (std::size_t i = 0; i < recips.size(); ++i) {
        recips[i].ulRecipClass = MAPI_TO;
        recips[i].lpszName = names[i].data();
        recips[i].lpszAddress = addresses[i].data();
    }

    std::vector<TString> paths, fileNames;
    const TStrings* files = GetAttachedFiles();
    // With AppendLog the first file (the report) is already the body.
    for (Integer i = GetAppendLog() ? 1 : 0; i < files->GetCount(); ++i) {
        const String file = files->Get(i);
        if (Trim(file).empty()) continue;
        const String real = ExpandFileName(GetRealFileName(file));
        if (!FileExists(real)) continue;
        paths.push_back(ToChars<C>(real));
        fileNames.push_back(ToChars<C>(ExtractFileName(real)));
    }
    if (paths.size() > kMaxAttachments || recips.size() > kMaxRecipients)
        throw EPallixLogGeneralError(TranslateText(u"Too many MAPI recipients or attachments"));
    std::vector<TMapiFileDesc<C>> fileDescs(paths.size());
    for (std::size_t i = 0; i < fileDescs.size(); ++i) {
        fileDescs[i].nPosition = 0xFFFFFFFF;
        fileDescs[i].lpszPathName = paths[i].data();
        fileDescs[i].lpszFileName = fileNames[i].data();
    }
    ReportProgress(ssSending, 40);
    TMapiMessage<C> message;
    message.lpszSubject = subject.data();
    message.lpszNoteText = note.data();
    message.nRecipCount = static_cast<Cardinal>(recips.size());
    message.lpRecips = recips.empty() ? nullptr : recips.data();
    message.nFileCount = static_cast<Cardinal>(fileDescs.size());
    message.lpFiles = fileDescs.empty() ? nullptr : fileDescs.data();

    ReportProgress(ssSending, 20);
    Log(u"MapiSendMail");
    using TSend = Cardinal (*)(LHANDLE, std::uintptr_t, TMapiMessage<C>*, Cardinal, Cardinal);
    return reinterpret_cast<TSend>(entry)(0, reinterpret_cast<std::uintptr_t>(GetParentWindow()), &message,
                                          GetSendFlags(), 0);
}

void TPXMailSimpleMAPISender::SendMessage(TResponse& response)
{
    response = TResponse{};
    response.SendResult = PX_FAILED;
    Log(u"Init");
    ReportProgress(ssInit, 0);
    HMODULE library = GetMAPIHandle();
    Log(library != nullptr ? u"LibMAPI32: " + GetLoadedModuleName(library) : String(u"LibMAPI32:"));
    void* sendA = nullptr;
    void* sendW = nullptr;
    if (library == nullptr) {
        response.ErrorCode = static_cast<Integer>(GetLastError());
        response.ErrorMessage = TranslateText(kCantLoadDll);
        response.SendResult = PX_SENDER_UNSUPPORTED;
        Log(u"DLL load failed: " + response.ErrorMessage);
    } else {
        ReportProgress(ssInit, 5);
        sendA = GetProcAddress(library, "MAPISendMail");
        sendW = GetProcAddress(library, "MAPISendMailW");
        if (sendW != nullptr) Log(u"Has MAPISendMailW");
        if (sendA == nullptr) {
            response.ErrorCode = 1;
            response.ErrorMessage = TranslateText(kCantFindFunctions);
            response.SendResult = PX_SENDER_UNSUPPORTED;
            Log(u"Functions load failed: " + response.ErrorMessage);
        }
    }
    const bool ready = library != nullptr && sendA != nullptr;
    if (ready) {
        ReportProgress(ssInit, 10);
        const std::vector<String> recipients = SplitMailAddresses(GetAddresses());
        Log(u"SetMessage");
        const Cardinal code = sendW != nullptr ? CallSendMail<Char>(sendW, recipients)
                                               : CallSendMail<char>(sendA, recipients);
        response.ErrorCode = static_cast<Integer>(code);
        if (code == SUCCESS_SUCCESS) {
            response.SendResult = 0;
            Log(u"Success");
        } else if (code == MAPI_USER_ABORT || code == MAPI_E_USER_CANCEL) {
            response.SendResult = PX_CANCELLED;
            Log(u"Abort");
        } else {
            response.ErrorMessage = TranslateText(kCantSend);
            response.SendResult = PX_FAILED;
            Log(Format(u"MapiSendMail failed (%x): %s", {static_cast<Integer>(code), response.ErrorMessage}));
        }
        ReportProgress(ssDisconnecting, 90);
    }
    ExtendMessage(response);
    if (ready) {
        ReportProgress(ssDone, 100);
        Log(u"Done");
    }
}

// --- TPXMailMAPISender -----------------------------------------------------------------------------

String TPXMailMAPISender::GetAddresses() { return GetOptions()->GetSendMAPITarget(); }
String TPXMailMAPISender::GetSubject() { return GetOptions()->GetSendMAPISubject(); }
bool TPXMailMAPISender::GetAppendLog() { return GetOptions()->GetSendMAPIAppendLogs(); }
String TPXMailMAPISender::GetMessage()
{
    return ComposeMessage(GetOptions()->GetSendMAPIMessage(), GetAppendLog());
}

void TPXMailMAPISender::SendMessage(TResponse& response)
{
    response = TResponse{};
    response.SendResult = PX_FAILED;
    Log(u"Precheck");
    ReportProgress(ssInit, 0);
    // Extended MAPI's message store, outbox and message objects exist only
    // where a MAPI provider is installed; this platform has none, so even a
    // library that passes the check cannot carry the send. Both roads end
    // in the "not installed" answer.
    const bool compatible = IsCompatibleMAPIInstalled();
    const Cardinal error = compatible ? ERROR_FILE_NOT_FOUND : GetLastError();
    const String text = TranslateText(kCantLoadEnvironment);
    response.ErrorCode = static_cast<Integer>(error);
    response.ErrorMessage = ReadString(HKEY_LOCAL_MACHINE, u"\\SOFTWARE\\Clients\\Mail", u"PreFirstRun");
    if (response.ErrorMessage.empty()) response.ErrorMessage = text;
    response.SendResult = PX_SENDER_UNSUPPORTED;
    Log(u"IsCompatibleMAPIInstalled returned False: " + text);
    ExtendMessage(response);
}

void ESendMailMAPIStart()
{
    InitMAPIPaths();
    RegisterSender(SenderClassOf<TPXMailSimpleMAPISender>());
    RegisterSender(SenderClassOf<TPXMailMAPISender>());
}
