// The service's stored logger options. See EStoredOptions.h.

#include "pallixlog/EStoredOptions.h"

#include "pallixlog/EClasses.h"
#include "pallixlog/EZLib.h"
#include "rtl/Streams.h"

namespace {

const Char* const kSender = u"crashreports@example.com";

// What the block holds, by group: switched on, switched off, emptied, then
// the values of their own. Keys the logger does not read ("atService",
// "atWin32", "dpJCL", "Inject...", "Encrypt Password", "ProjectID") are
// settings of the build step that wrote the original block; they are kept
// and written back unchanged.
const TStoredOption kStoredOptions[] = {
    // 1 (56)
    {u"Activate", u"1"}, {u"atService", u"1"}, {u"atWin32", u"1"}, {u"AutoCrashOperation", u"1"},
    {u"boHandleSafeCallExceptions", u"1"}, {u"boUseMainModuleOptions", u"1"}, {u"csoShowWindowsThreads", u"1"},
    {u"DeleteMapAfterCompile", u"1"}, {u"dpJCL", u"1"}, {u"InjectCode", u"1"}, {u"InjectInfo", u"1"},
    {u"InjectOptions", u"1"}, {u"loFreeAllLeaks", u"1"}, {u"loProcessesSection", u"1"},
    {u"soActCtlsControlClass", u"1"}, {u"soActCtlsControlText", u"1"}, {u"soActCtlsFormClass", u"1"},
    {u"soActCtlsFormText", u"1"}, {u"soAppCompilationDate", u"1"}, {u"soAppName", u"1"},
    {u"soAppParameters", u"1"}, {u"soAppStartDate", u"1"}, {u"soAppUpTime", u"1"},
    {u"soAppVersionNumber", u"1"}, {u"soCmpDisplayDPI", u"1"}, {u"soCmpDisplayMode", u"1"},
    {u"soCmpFreeDisk", u"1"}, {u"soCmpFreeMemory", u"1"}, {u"soCmpName", u"1"}, {u"soCmpPrinter", u"1"},
    {u"soCmpProcessor", u"1"}, {u"soCmpSysUpTime", u"1"}, {u"soCmpTotalDisk", u"1"},
    {u"soCmpTotalMemory", u"1"}, {u"soCmpVideoCard", u"1"}, {u"soCustomData", u"1"}, {u"soExcCount", u"1"},
    {u"soExcDate", u"1"}, {u"soExcModuleName", u"1"}, {u"soExcModuleVersion", u"1"}, {u"soExcNote", u"1"},
    {u"soExcStatus", u"1"}, {u"soNetDHCP", u"1"}, {u"soNetDNS1", u"1"}, {u"soNetDNS2", u"1"},
    {u"soNetGateway", u"1"}, {u"soNetIP", u"1"}, {u"soNetSubmask", u"1"}, {u"soOSBuildN", u"1"},
    {u"soOSCharset", u"1"}, {u"soOSLanguage", u"1"}, {u"soOSType", u"1"}, {u"soOSUpdate", u"1"},
    {u"soUserCompany", u"1"}, {u"soUserID", u"1"}, {u"soUserPrivileges", u"1"},
    // 0 (19)
    {u"CompatibilityMode", u"0"}, {u"Freeze Timeout", u"0"}, {u"loCatchLeaks", u"0"}, {u"loHideRTLLeaks", u"0"},
    {u"loOnlyUnderIDE", u"0"}, {u"sndAddDateInFileName", u"0"}, {u"sndBugZillaPort", u"0"},
    {u"sndFogBugzPort", u"0"}, {u"sndFTPPort", u"0"}, {u"sndHTTPPort", u"0"}, {u"sndJIRAPort", u"0"},
    {u"sndMantisPort", u"0"}, {u"sndScreenshot", u"0"}, {u"sndSendInSeparatedThread", u"0"},
    {u"sndShowFailureMsg", u"0"}, {u"sndShowSendDialog", u"0"}, {u"sndShowSuccessBugClosedOnly", u"0"},
    {u"sndShowSuccessMsg", u"0"}, {u"WebPort", u"0"},
    // empty (33)
    {u"Dialog Class", u""}, {u"Email Address", u""}, {u"Email Object", u""}, {u"Encrypt Password", u""},
    {u"Output Path", u""}, {u"SMTP Host", u""}, {u"SMTP UserID", u""}, {u"sndBugZillaLogin", u""},
    {u"sndBugZillaURL", u""}, {u"sndFogBugzHost", u""}, {u"sndFogBugzLogin", u""}, {u"sndFTPLogin", u""},
    {u"sndFTPURL", u""}, {u"sndHTTPURL", u""}, {u"sndJIRAHost", u""}, {u"sndJIRALogin", u""},
    {u"sndMantisLogin", u""}, {u"sndMantisURL", u""}, {u"sndMAPISubject", u""}, {u"sndMAPITarget", u""},
    {u"sndShellRecepient", u""}, {u"sndShellSubject", u""}, {u"sndSMAPISubject", u""}, {u"sndSMAPITarget", u""},
    {u"sndSMTPClientHost", u""}, {u"sndSMTPClientLogin", u""}, {u"sndSMTPClientSubject", u""},
    {u"sndSMTPClientTarget", u""}, {u"sndSMTPServerSubject", u""}, {u"sndSMTPServerTarget", u""},
    {u"TextsCollection", u""}, {u"TrakerUser", u""}, {u"WebURL", u""},
    // values of their own (8)
    {u"PallixLog Version", u"7007"}, {u"csoAllowedRenderMethods", u"8"}, {u"Errors Number", u"32"},
    {u"loMaxLeaks", u"1024"}, {u"ProjectID", u"{6F1C2A5E-3B7D-4E09-9A42-5D8C0B1E7F34}"}, {u"SMTP From", kSender},
    {u"sndSMTPClientFrom", kSender}, {u"sndSMTPServerFrom", kSender},
    // texts (21)
    {u"mtDialog_Caption", u"Error."},
    {u"mtDialog_ErrorMsgCaption",
     u"An error has occurred during program execution.\r\nPlease read the following information for further details."},
    {u"mtException_LeakMemoryOverrun", u"Memory Overrun leak."},
    {u"mtException_LeakMultiFree", u"Multi Free memory leak."},
    {u"mtLog_OSCharset", u"Charset"},
    {u"mtLog_OSLanguage", u"Language"},
    {u"mtMSDialog_DescriptionCaption",
     u"We have created an error report that you can send to us. We will treat this report as confidential and "
     u"anonymous."},
    {u"mtMSDialog_EmailCaption", u"Email address (optional):"},
    {u"mtMSDialog_ErrorMsgCaption", u"The application has encountered a problem. We are sorry for the inconvenience."},
    {u"mtMSDialog_RestartCaption", u"Restart application."},
    {u"mtMSDialog_SeeDetailsCaption", u"To see what data the error report contains,"},
    {u"mtMSDialog_TerminateCaption", u"Terminate application."},
    {u"mtReproduceDialog_Caption", u"Request"},
    {u"mtSend_BugClosedMsg", u"These BUG is just closed.\r\nContact the program support to obtain an update."},
    {u"mtSend_FailureMsg", u"Sorry, sending the message didn't work."},
    {u"mtSend_SuccessMsg", u"The message was sent successfully."},
    {u"mtSendDialog_Caption", u"Send."},
    {u"mtSendDialog_Connected", u"Connected with server."},
    {u"mtSendDialog_Connecting", u"Connecting with server..."},
    {u"mtSendDialog_Login", u"Login..."},
    {u"mtSendDialog_SelectProject", u"Select project..."},
};
static_assert(std::size(kStoredOptions) == 137, "the block holds 137 options");

const unsigned char kEmbeddedBlock[] = {
#include "pallixlog/EStoredOptionsBlock.inc"
};

} // namespace

const TStoredOption* StoredOptionValues(std::size_t& count)
{
    count = std::size(kStoredOptions);
    return kStoredOptions;
}

std::string StoredOptionsText()
{
    TPallixModuleOptions options;
    for (const TStoredOption& option : kStoredOptions) options.SetOption(option.Key, option.Value);
    TMemoryStream stream;
    options.SaveToStream(stream, false, true);
    return std::string(static_cast<const char*>(stream.GetMemory()), static_cast<std::size_t>(stream.GetSize()));
}

std::string_view StoredOptionsBlock()
{
    return std::string_view(reinterpret_cast<const char*>(kEmbeddedBlock), sizeof kEmbeddedBlock);
}

std::string UnpackStoredOptions(std::string_view block)
{
    TBytes out;
    Integer size = 0;
    DecompressBuffer(block.data(), static_cast<Integer>(block.size()), out, 0, size);
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(size));
}

void LoadStoredOptions(TPallixModuleOptions& options, std::string_view block)
{
    std::string text = UnpackStoredOptions(block);
    TMemoryStream stream;
    if (!text.empty()) stream.WriteBuffer(text.data(), static_cast<Integer>(text.size()));
    stream.SetPosition(0);
    options.LoadFromStreamOnce(stream, PallixLogOptionsVersion);
}
