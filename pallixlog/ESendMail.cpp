// The mail sender base and the mail-shell sender (see ESendMail.h).
#include "pallixlog/ESendMail.h"

#include "pallixlog/EClasses.h"
#include "pallixlog/ECore.h"
#include "pallixlog/EEncoding.h"
#include "rtl/CodePages.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/ProcessStart.h"
#include "windows/Registry.h"

#include <cstdint>

namespace {

constexpr int kShowDefault = 10; // SW_SHOWDEFAULT
constexpr std::size_t kMaxCommandLine = 32700;
// Used when no mail program is registered: the desktop's URL handler.
const Char* const kDefaultMailCommand = u"xdg-open \"%1\"";

String MailReplaceAll(String text, StringView what, StringView with)
{
    for (std::size_t p = text.find(what); p != String::npos; p = text.find(what, p + with.size()))
        text.replace(p, what.size(), with);
    return text;
}

String ReadDefaultValue(HKEY root, const String& subKey)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey, 0, KEY_READ, key) != 0) return String();
    String value;
    if (!RegQueryStringValue(key, String(), value)) value.clear();
    RegCloseKey(key);
    return value;
}

} // namespace

std::vector<String> SplitMailAddresses(const String& text)
{
    std::vector<String> result;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != u',' && text[i] != u';') continue;
        String item = Trim(StringView(text).substr(start, i - start));
        if (!item.empty()) result.push_back(std::move(item));
        start = i + 1;
    }
    return result;
}

// --- TPXMailSender ---------------------------------------------------------------------------

String TPXMailSender::ComposeMessage(const String& messageOption, bool appendLog)
{
    String text = GetOptions()->GetCustomField(u"_Message");
    // A whole text report starts so; without AppendLog it is attached, not
    // repeated in the body.
    if (!appendLog && text.starts_with(u"PallixLog ")) text.clear();
    if (!messageOption.empty()) text = messageOption + u"\r\n" + text;
    return text;
}

String TPXMailSender::GetMessage() { return ComposeMessage(GetOptions()->GetEMailMessage(), GetAppendLog()); }
String TPXMailSender::GetAddresses() { return GetOptions()->GetEMailAddresses(); }
String TPXMailSender::GetFrom() { return GetOptions()->GetSMTPFrom(); }
String TPXMailSender::GetLogin() { return GetOptions()->GetSMTPUserID(); }
String TPXMailSender::GetPassword() { return GetOptions()->GetSMTPPassword(); }
Cardinal TPXMailSender::GetPort() { return static_cast<Cardinal>(GetOptions()->GetSMTPPort()); }
String TPXMailSender::GetServer() { return GetOptions()->GetSMTPHost(); }
String TPXMailSender::GetSubject() { return GetOptions()->GetEMailSubject(); }
bool TPXMailSender::GetAppendLog() { return GetOptions()->GetAppendLogs(); }

HWND TPXMailSender::GetParentWindow()
{
    const Integer handle = GetOptions()->GetCustomFieldInt(u"_ParentWnd");
    HWND wnd = reinterpret_cast<HWND>(static_cast<std::intptr_t>(handle));
    if (wnd != nullptr && IsWindow(wnd)) return wnd;
    return nullptr;
}

// --- TPXMailShellSender ---------------------------------------------------------------------

bool TPXMailShellSender::GetEncode() { return GetOptions()->GetSendShellEncode(); }
bool TPXMailShellSender::GetUTF8() { return GetOptions()->GetSendShellUTF8(); }
String TPXMailShellSender::GetAddresses() { return GetOptions()->GetSendShellTarget(); }
String TPXMailShellSender::GetSubject() { return GetOptions()->GetSendShellSubject(); }

String TPXMailShellSender::GetMessage()
{
    const String text = GetOptions()->GetCustomField(u"_Message");
    const String option = GetOptions()->GetSendShellMessage();
    return option.empty() ? text : option + u"\r\n" + text;
}

String TPXMailShellSender::EncodeURLPart(const String& text)
{
    String result = ExpandEnvVars(text);
    if (GetEncode() && !result.empty()) {
        result = GetUTF8() ? URLEncodeBytes(StringToUTF8(result)) : URLEncodeBytes(StringToAnsi(result));
        result = MailReplaceAll(MailReplaceAll(result, u"%20", u" "), u"%2D", u"-");
    } else if (GetUTF8()) {
        const UTF8String bytes = StringToUTF8(result);
        result.clear();
        for (char c : bytes) result += static_cast<Char>(static_cast<unsigned char>(c));
    }
    return result;
}

String TPXMailShellSender::BuildMailURL()
{
    String url = u"mailto:" + GetAddresses() + u"?Subject=" + EncodeURLPart(GetSubject());
    const String body = EncodeURLPart(GetMessage());
    if (!body.empty()) url += u"&Body=" + body;
    return MailReplaceAll(url, u"\"", u"''");
}

String TPXMailShellSender::GetRegisteredMailCommand()
{
    String command;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER,
                      u"\\Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\MAILTO\\UserChoice", 0,
                      KEY_READ, key) == 0) {
        String progId;
        if (RegQueryStringValue(key, u"Progid", progId) && !progId.empty())
            command = ReadDefaultValue(HKEY_CLASSES_ROOT, Format(u"\\%s\\shell\\open\\command", {progId}));
        RegCloseKey(key);
    }
    if (command.empty()) command = ReadDefaultValue(HKEY_CLASSES_ROOT, u"\\mailto\\shell\\open\\command");
    return command;
}

String TPXMailShellSender::MakeCommandLine(const String& command, const String& url)
{
    // Only the command's own variables are expanded, on either side of the
    // first "%1": the URL goes in after, so none of its percent signs, nor
    // a '%' next to "%1", can be taken for a variable.
    const std::size_t at = command.find(u"%1");
    String result = at == String::npos
                        ? ExpandEnvVars(command)
                        : ExpandEnvVars(command.substr(0, at)) + url + ExpandEnvVars(command.substr(at + 2));
    if (result.size() > kMaxCommandLine) result.resize(kMaxCommandLine);
    return result;
}

void TPXMailShellSender::SendMessage(TResponse& response)
{
    response = TResponse{};
    response.SendResult = PX_FAILED;
    ReportProgress(ssInit, 0);
    Log(u"Init");
    const String url = BuildMailURL();

    if (!GetOptions()->GetSendShellUseShellExecute()) {
        Log(u"not Options.SendShellUseShellExecute");
        String command = GetRegisteredMailCommand();
        if (command.empty()) command = kDefaultMailCommand;
        Log(Format(u"CmdLine = '%s'", {command}));
        command = MakeCommandLine(command, url);
        Log(Format(u"CmdLine (final) = '%s'", {command}));
        ReportProgress(ssSending, 50);
        Log(u"CreateProcess");
        if (CreateProcessW(command)) {
            response.SendResult = 0;
        } else {
            const Cardinal error = GetLastError();
            response.ErrorCode = static_cast<Integer>(error);
            response.ErrorMessage = SysErrorMessage(error);
            response.SendResult = PX_FAILED;
            Log(Format(u"FAIL (%d): %s", {response.ErrorCode, response.ErrorMessage}));
        }
    }

    if (static_cast<Integer>(response.SendResult) < 0) {
        Log(u"ShellExec");
        Log(Format(u"CmdLine: '%s'", {url}));
        try {
            ShellOpenFile(url, String(), kShowDefault);
            response.SendResult = 0;
            response.ErrorCode = 0;
            response.ErrorMessage.clear();
        } catch (const EOSError& e) {
            response.ErrorCode = static_cast<Integer>(e.GetErrorCode());
            response.ErrorMessage = e.GetMessage();
            response.SendResult = PX_FAILED;
            Log(Format(u"FAIL (%d): %s", {response.ErrorCode, response.ErrorMessage}));
        } catch (const Exception& e) {
            response.ErrorCode = static_cast<Integer>(GetLastError());
            response.ErrorMessage = e.GetMessage();
            response.SendResult = PX_FAILED;
            Log(Format(u"FAIL (%d): %s", {response.ErrorCode, response.ErrorMessage}));
        }
    }
    Log(u"Done");
    ReportProgress(ssDone, 100);
}

void ESendMailStart() { RegisterSender(SenderClassOf<TPXMailShellSender>()); }
