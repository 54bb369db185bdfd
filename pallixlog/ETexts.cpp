// The default customizable texts and the show-option list. They are built
// at start and rebuilt just before the memory filter's final leak check
// (the check runs after most modules have stopped and its report needs its
// captions), then released right after it, so that the texts themselves are
// never reported as leaks.
#include "pallixlog/ETexts.h"

#include "pallixlog/ECore.h"
#include "pallixlog/ELowLevel.h"

#include <array>
#include <cassert>

namespace {

// The names in TMessageType order.
const char16_t* const kMessageTypeNames[] = {
    u"mtInformationMsgCaption",
    u"mtQuestionMsgCaption",
    u"mtErrorMsgCaption",
    u"mtDialog_Caption",
    u"mtDialog_ErrorMsgCaption",
    u"mtDialog_GeneralCaption",
    u"mtDialog_GeneralHeader",
    u"mtDialog_CallStackCaption",
    u"mtDialog_CallStackHeader",
    u"mtDialog_ModulesCaption",
    u"mtDialog_ModulesHeader",
    u"mtDialog_ProcessesCaption",
    u"mtDialog_ProcessesHeader",
    u"mtDialog_AsmCaption",
    u"mtDialog_AsmHeader",
    u"mtDialog_CPUCaption",
    u"mtDialog_CPUHeader",
    u"mtDialog_OKButtonCaption",
    u"mtDialog_TerminateButtonCaption",
    u"mtDialog_RestartButtonCaption",
    u"mtDialog_DetailsButtonCaption",
    u"mtDialog_CustomButtonCaption",
    u"mtDialog_SendMessage",
    u"mtDialog_ScreenshotMessage",
    u"mtDialog_CopyMessage",
    u"mtDialog_SupportMessage",
    u"mtMSDialog_ErrorMsgCaption",
    u"mtMSDialog_RestartCaption",
    u"mtMSDialog_TerminateCaption",
    u"mtMSDialog_PleaseCaption",
    u"mtMSDialog_DescriptionCaption",
    u"mtMSDialog_SeeDetailsCaption",
    u"mtMSDialog_SeeClickCaption",
    u"mtMSDialog_HowToReproduceCaption",
    u"mtMSDialog_EmailCaption",
    u"mtMSDialog_SendButtonCaption",
    u"mtMSDialog_NoSendButtonCaption",
    u"mtLog_AppHeader",
    u"mtLog_AppStartDate",
    u"mtLog_AppName",
    u"mtLog_AppVersionNumber",
    u"mtLog_AppParameters",
    u"mtLog_AppCompilationDate",
    u"mtLog_AppUpTime",
    u"mtLog_ExcHeader",
    u"mtLog_ExcDate",
    u"mtLog_ExcAddress",
    u"mtLog_ExcModuleName",
    u"mtLog_ExcModuleVersion",
    u"mtLog_ExcType",
    u"mtLog_ExcMessage",
    u"mtLog_ExcID",
    u"mtLog_ExcCount",
    u"mtLog_ExcStatus",
    u"mtLog_ExcNote",
    u"mtLog_UserHeader",
    u"mtLog_UserID",
    u"mtLog_UserName",
    u"mtLog_UserEmail",
    u"mtLog_UserCompany",
    u"mtLog_UserPrivileges",
    u"mtLog_ActCtrlsHeader",
    u"mtLog_ActCtrlsFormClass",
    u"mtLog_ActCtrlsFormText",
    u"mtLog_ActCtrlsControlClass",
    u"mtLog_ActCtrlsControlText",
    u"mtLog_CmpHeader",
    u"mtLog_CmpName",
    u"mtLog_CmpTotalMemory",
    u"mtLog_CmpFreeMemory",
    u"mtLog_CmpTotalDisk",
    u"mtLog_CmpFreeDisk",
    u"mtLog_CmpSystemUpTime",
    u"mtLog_CmpProcessor",
    u"mtLog_CmpDisplayMode",
    u"mtLog_CmpDisplayDPI",
    u"mtLog_CmpVideoCard",
    u"mtLog_CmpPrinter",
    u"mtLog_OSHeader",
    u"mtLog_OSType",
    u"mtLog_OSBuildN",
    u"mtLog_OSUpdate",
    u"mtLog_OSLanguage",
    u"mtLog_OSCharset",
    u"mtLog_NetHeader",
    u"mtLog_NetIP",
    u"mtLog_NetSubmask",
    u"mtLog_NetGateway",
    u"mtLog_NetDNS1",
    u"mtLog_NetDNS2",
    u"mtLog_NetDHCP",
    u"mtLog_CustInfoHeader",
    u"mtCallStack_Address",
    u"mtCallStack_Name",
    u"mtCallStack_Unit",
    u"mtCallStack_Class",
    u"mtCallStack_Procedure",
    u"mtCallStack_Line",
    u"mtCallStack_MainThread",
    u"mtCallStack_ExceptionThread",
    u"mtCallStack_RunningThread",
    u"mtCallStack_CallingThread",
    u"mtCallStack_ThreadID",
    u"mtCallStack_ThreadPriority",
    u"mtCallStack_ThreadClass",
    u"mtCallStack_LeakTitle",
    u"mtCallStack_LeakData",
    u"mtCallStack_LeakType",
    u"mtCallStack_LeakSize",
    u"mtCallStack_LeakCount",
    u"mtSendDialog_Caption",
    u"mtSendDialog_Message",
    u"mtSendDialog_Resolving",
    u"mtSendDialog_Login",
    u"mtSendDialog_Connecting",
    u"mtSendDialog_Connected",
    u"mtSendDialog_Sending",
    u"mtSendDialog_Sent",
    u"mtSendDialog_SelectProject",
    u"mtSendDialog_Searching",
    u"mtSendDialog_Modifying",
    u"mtSendDialog_Disconnecting",
    u"mtSendDialog_Disconnected",
    u"mtReproduceDialog_Caption",
    u"mtReproduceDialog_Request",
    u"mtReproduceDialog_OKButtonCaption",
    u"mtModules_Handle",
    u"mtModules_Name",
    u"mtModules_Description",
    u"mtModules_Version",
    u"mtModules_Size",
    u"mtModules_LastModified",
    u"mtModules_Path",
    u"mtProcesses_ID",
    u"mtProcesses_Name",
    u"mtProcesses_Description",
    u"mtProcesses_Version",
    u"mtProcesses_Memory",
    u"mtProcesses_Priority",
    u"mtProcesses_Threads",
    u"mtProcesses_Path",
    u"mtCPU_Registers",
    u"mtCPU_Stack",
    u"mtCPU_MemoryDump",
    u"mtSend_SuccessMsg",
    u"mtSend_FailureMsg",
    u"mtSend_BugClosedMsg",
    u"mtSend_UnknownErrorMsg",
    u"mtSend_InvalidLoginMsg",
    u"mtSend_InvalidSearchMsg",
    u"mtSend_InvalidSelectionMsg",
    u"mtSend_InvalidInsertMsg",
    u"mtSend_InvalidModifyMsg",
    u"mtException_LeakMultiFree",
    u"mtException_LeakMemoryOverrun",
    u"mtException_AntiFreeze",
    u"mtInvalidEmailMsg",
    u"mtCallStack_Methods",
    u"mtCallStack_DebugDetails",
    u"mtCallStack_StackAddress",
    u"mtSend_AskSend",
    u"mtCallStack_Offset",
    u"mtApplication1",
    u"mtApplication2",
    u"mtMemLeak",
    u"mtResLeak",
    u"mtLog_ExcSend",
    u"mtCallStack_ParentID",
    u"mtCallStack_ThreadName",
    u"mtCallStack_DeadLock",
    u"mtCallStack_WaitChain",
    u"mtCallStack_CustomComment",
    u"mtConsole_SeeReport",
    u"mtConsole_AskConsent",
    u"mtDialog_LeaksCaption",
    u"mtDialog_LeaksHeader",
    u"mtDialog_HelpButtonCaption",
    u"mtLog_ReproduceHeader",
    u"mtLog_ReproduceText",
    u"mtLog_CmpVM",
    u"mtRTLDialog",
    u"mtMSDialog_EmailCaption2",
    u"mtLog_OSInstallLanguage",
    u"mtLog_OSUILanguage",
};
static_assert(sizeof kMessageTypeNames / sizeof kMessageTypeNames[0] == MessageTypeCount);

struct TDefault {
    TMessageType Type;
    const char16_t* Text;
};

// Grouped as the resources are: common dialog texts, the logger dialog,
// the classic dialog, console, reproduce and send dialogs, send messages,
// the report's general data, call stacks, threads, leaks, modules,
// processes, CPU and the freeze message.
const TDefault kDefaults[] = {
    {mtRTLDialog, u"0"},
    {mtInformationMsgCaption, u"Information."},
    {mtQuestionMsgCaption, u"Question."},
    {mtErrorMsgCaption, u"Error."},
    {mtDialog_Caption, u"Error occurred"},
    {mtDialog_OKButtonCaption, u"&OK"},
    {mtMSDialog_SendButtonCaption, u"&Send Error Report"},
    {mtMSDialog_NoSendButtonCaption, u"&Don't Send"},
    {mtDialog_CustomButtonCaption, u"&Help"},
    {mtDialog_HelpButtonCaption, u"&Help"},
    {mtSend_AskSend, u"%s\r\n\r\nDo you want to send report to developers about this problem?"},
    {mtApplication1, u"The application"},
    {mtApplication2, u"application"},
    {mtInvalidEmailMsg, u"Invalid email."},
    {mtDialog_ErrorMsgCaption, u"An error has occurred during %s execution.\r\nPlease read the following information for further details."},
    {mtDialog_GeneralCaption, u"General"},
    {mtDialog_GeneralHeader, u"General Information"},
    {mtDialog_CallStackCaption, u"Call Stack"},
    {mtDialog_CallStackHeader, u"Call Stack Information"},
    {mtDialog_LeaksCaption, u"Leaks"},
    {mtDialog_LeaksHeader, u"Leaks Information"},
    {mtDialog_ModulesCaption, u"Modules"},
    {mtDialog_ModulesHeader, u"Modules Information"},
    {mtDialog_ProcessesCaption, u"Processes"},
    {mtDialog_ProcessesHeader, u"Processes Information"},
    {mtDialog_AsmCaption, u"Assembler"},
    {mtDialog_AsmHeader, u"Assembler Information"},
    {mtDialog_CPUCaption, u"CPU"},
    {mtDialog_CPUHeader, u"CPU Information"},
    {mtDialog_TerminateButtonCaption, u"&Terminate"},
    {mtDialog_RestartButtonCaption, u"&Restart"},
    {mtDialog_DetailsButtonCaption, u"&Details"},
    {mtDialog_SendMessage, u"&Send this error via Internet"},
    {mtDialog_ScreenshotMessage, u"&Attach a Screenshot image"},
    {mtDialog_CopyMessage, u"&Copy to Clipboard"},
    {mtDialog_SupportMessage, u"Go to the Support Page"},
    {mtMSDialog_ErrorMsgCaption, u"%s has encountered a problem. We are sorry for the inconvenience."},
    {mtMSDialog_RestartCaption, u"Restart %s"},
    {mtMSDialog_TerminateCaption, u"Terminate %s"},
    {mtMSDialog_PleaseCaption, u"Please tell us about this problem."},
    {mtMSDialog_DescriptionCaption, u"We have created an error report that you can send to help us improve %s. We will treat this report as confidential and anonymous."},
    {mtMSDialog_SeeDetailsCaption, u"To see what data this error report contains,"},
    {mtMSDialog_SeeClickCaption, u"click here."},
    {mtMSDialog_HowToReproduceCaption, u"What were you doing when the problem happened (optional)?"},
    {mtMSDialog_EmailCaption, u"E-mail address (optional):"},
    {mtMSDialog_EmailCaption2, u"E-mail address (mandatory):"},
    {mtConsole_SeeReport, u"See bug report: %s"},
    {mtConsole_AskConsent, u"Would you like to send this report to developers? (Y - Yes, N - No): "},
    {mtReproduceDialog_Caption, u"Request for additional info"},
    {mtReproduceDialog_Request, u"Please describe the steps to reproduce the error:"},
    {mtReproduceDialog_OKButtonCaption, u"&OK"},
    {mtSendDialog_Caption, u"Sending bug report..."},
    {mtSendDialog_Message, u"Message"},
    {mtSendDialog_Resolving, u"Resolving DNS..."},
    {mtSendDialog_Login, u"Logging in..."},
    {mtSendDialog_Connecting, u"Connecting to server..."},
    {mtSendDialog_Connected, u"Connected to server."},
    {mtSendDialog_Sending, u"Sending message..."},
    {mtSendDialog_Sent, u"Message sent."},
    {mtSendDialog_SelectProject, u"Selecting project..."},
    {mtSendDialog_Searching, u"Searching..."},
    {mtSendDialog_Modifying, u"Modifying..."},
    {mtSendDialog_Disconnecting, u"Disconnecting..."},
    {mtSendDialog_Disconnected, u"Disconnected."},
    {mtSend_SuccessMsg, u"The bug report was sent successfully.\r\nThank you for your feedback!"},
    {mtSend_FailureMsg, u"Sorry, there was a problem during bug report's sending.\r\nBug report wasn't sent."},
    {mtSend_BugClosedMsg, u"There is a solution for this problem.\r\nContact the application's support to obtain the software update."},
    {mtSend_UnknownErrorMsg, u"Unknown error."},
    {mtSend_InvalidLoginMsg, u"Invalid login request."},
    {mtSend_InvalidSearchMsg, u"Invalid search request."},
    {mtSend_InvalidSelectionMsg, u"Invalid selection request."},
    {mtSend_InvalidInsertMsg, u"Invalid insert request."},
    {mtSend_InvalidModifyMsg, u"Invalid modify request."},
    {mtLog_AppHeader, u"Application"},
    {mtLog_AppStartDate, u"Start Date"},
    {mtLog_AppName, u"Name/Description"},
    {mtLog_AppVersionNumber, u"Version Number"},
    {mtLog_AppParameters, u"Parameters"},
    {mtLog_AppCompilationDate, u"Compilation Date"},
    {mtLog_AppUpTime, u"Up Time"},
    {mtLog_ExcHeader, u"Exception"},
    {mtLog_ExcDate, u"Date"},
    {mtLog_ExcAddress, u"Address"},
    {mtLog_ExcModuleName, u"Module Name"},
    {mtLog_ExcModuleVersion, u"Module Version"},
    {mtLog_ExcType, u"Type"},
    {mtLog_ExcMessage, u"Message"},
    {mtLog_ExcID, u"ID"},
    {mtLog_ExcCount, u"Count"},
    {mtLog_ExcStatus, u"Status"},
    {mtLog_ExcNote, u"Note"},
    {mtLog_ExcSend, u"Sent"},
    {mtLog_UserHeader, u"User"},
    {mtLog_UserID, u"ID"},
    {mtLog_UserName, u"Name"},
    {mtLog_UserEmail, u"Email"},
    {mtLog_UserCompany, u"Company"},
    {mtLog_UserPrivileges, u"Privileges"},
    {mtLog_ActCtrlsHeader, u"Active Controls"},
    {mtLog_ActCtrlsFormClass, u"Form Class"},
    {mtLog_ActCtrlsFormText, u"Form Text"},
    {mtLog_ActCtrlsControlClass, u"Control Class"},
    {mtLog_ActCtrlsControlText, u"Control Text"},
    {mtLog_CmpHeader, u"Computer"},
    {mtLog_CmpName, u"Name"},
    {mtLog_CmpTotalMemory, u"Total Memory"},
    {mtLog_CmpFreeMemory, u"Free Memory"},
    {mtLog_CmpTotalDisk, u"Total Disk"},
    {mtLog_CmpFreeDisk, u"Free Disk"},
    {mtLog_CmpSystemUpTime, u"System Up Time"},
    {mtLog_CmpProcessor, u"Processor"},
    {mtLog_CmpDisplayMode, u"Display Mode"},
    {mtLog_CmpDisplayDPI, u"Display DPI"},
    {mtLog_CmpVideoCard, u"Video Card"},
    {mtLog_CmpPrinter, u"Printer"},
    {mtLog_CmpVM, u"Virtual Machine"},
    {mtLog_OSHeader, u"Operating System"},
    {mtLog_OSType, u"Type"},
    {mtLog_OSBuildN, u"Build #"},
    {mtLog_OSUpdate, u"Update"},
    {mtLog_OSLanguage, u"Non-Unicode Language"},
    {mtLog_OSCharset, u"Charset/ACP"},
    {mtLog_OSInstallLanguage, u"Install Language"},
    {mtLog_OSUILanguage, u"UI Language"},
    {mtLog_NetHeader, u"Network"},
    {mtLog_NetIP, u"IP Address"},
    {mtLog_NetSubmask, u"Submask"},
    {mtLog_NetGateway, u"Gateway"},
    {mtLog_NetDNS1, u"DNS 1"},
    {mtLog_NetDNS2, u"DNS 2"},
    {mtLog_NetDHCP, u"DHCP"},
    {mtLog_ReproduceHeader, u"Steps to reproduce"},
    {mtLog_ReproduceText, u"Text"},
    {mtLog_CustInfoHeader, u"Custom Information"},
    {mtCallStack_Methods, u"Methods"},
    {mtCallStack_DebugDetails, u"Details"},
    {mtCallStack_StackAddress, u"Stack"},
    {mtCallStack_Address, u"Address"},
    {mtCallStack_Name, u"Module"},
    {mtCallStack_Offset, u"Offset"},
    {mtCallStack_Unit, u"Unit"},
    {mtCallStack_Class, u"Class"},
    {mtCallStack_Procedure, u"Procedure/Method"},
    {mtCallStack_Line, u"Line"},
    {mtCallStack_MainThread, u"Main"},
    {mtCallStack_ExceptionThread, u"Exception Thread"},
    {mtCallStack_RunningThread, u"Running Thread"},
    {mtCallStack_CallingThread, u"Calling Thread"},
    {mtCallStack_ThreadID, u"ID"},
    {mtCallStack_ParentID, u"Parent"},
    {mtCallStack_ThreadPriority, u"Priority"},
    {mtCallStack_ThreadClass, u"Class"},
    {mtCallStack_ThreadName, u"Name"},
    {mtCallStack_DeadLock, u"DeadLock"},
    {mtCallStack_WaitChain, u"Wait Chain"},
    {mtCallStack_CustomComment, u"Comment"},
    {mtMemLeak, u"Application has leaked memory"},
    {mtResLeak, u"Application has leaked resources"},
    {mtException_LeakMultiFree, u"Memory double free"},
    {mtException_LeakMemoryOverrun, u"Buffer overflow"},
    {mtCallStack_LeakTitle, u"Leak"},
    {mtCallStack_LeakType, u"Type"},
    {mtCallStack_LeakData, u"Data"},
    {mtCallStack_LeakSize, u"Total size"},
    {mtCallStack_LeakCount, u"Count"},
    {mtModules_Handle, u"Handle"},
    {mtModules_Name, u"Name"},
    {mtModules_Description, u"Description"},
    {mtModules_Version, u"Version"},
    {mtModules_Size, u"Size"},
    {mtModules_LastModified, u"Modified"},
    {mtModules_Path, u"Path"},
    {mtProcesses_ID, u"ID"},
    {mtProcesses_Name, u"Name"},
    {mtProcesses_Description, u"Description"},
    {mtProcesses_Version, u"Version"},
    {mtProcesses_Memory, u"Memory"},
    {mtProcesses_Priority, u"Priority"},
    {mtProcesses_Threads, u"Threads"},
    {mtProcesses_Path, u"Path"},
    {mtCPU_Registers, u"Registers"},
    {mtCPU_Stack, u"Stack"},
    {mtCPU_MemoryDump, u"Memory Dump"},
    {mtException_AntiFreeze, u"The application seems to be frozen."},
};
static_assert(sizeof kDefaults / sizeof kDefaults[0] == MessageTypeCount);

const std::pair<const char16_t*, const char16_t*> kTextsShowOptions[] = {
    {u"1. Application|1. Start Date", u"soAppStartDate"},
    {u"1. Application|2. Name", u"soAppName"},
    {u"1. Application|3. Version Number", u"soAppVersionNumber"},
    {u"1. Application|4. Parameters", u"soAppParameters"},
    {u"1. Application|5. Compilation Date", u"soAppCompilationDate"},
    {u"1. Application|6. Up Time", u"soAppUpTime"},
    {u"2. Exception|1. Date", u"soExcDate"},
    {u"2. Exception|2. Address", u"soExcAddress"},
    {u"2. Exception|3. Module Name", u"soExcModuleName"},
    {u"2. Exception|4. Module Version", u"soExcModuleVersion"},
    {u"2. Exception|5. Type", u"soExcType"},
    {u"2. Exception|6. Message", u"soExcMessage"},
    {u"2. Exception|7. ID", u"soExcID"},
    {u"2. Exception|8. Count", u"soExcCount"},
    {u"2. Exception|9. Status", u"soExcStatus"},
    {u"2. Exception|10. Note", u"soExcNote"},
    {u"2. Exception|11. Send", u"soExcSend"},
    {u"3. User|1. ID", u"soUserID"},
    {u"3. User|2. Name", u"soUserName"},
    {u"3. User|3. Email", u"soUserEmail"},
    {u"3. User|4. Privileges", u"soUserPrivileges"},
    {u"3. User|5. Company", u"soUserCompany"},
    {u"4. Active Controls|1. Window Class", u"soActCtlsFormClass"},
    {u"4. Active Controls|2. Window Text", u"soActCtlsFormText"},
    {u"4. Active Controls|3. Control Class", u"soActCtlsControlClass"},
    {u"5. Computer|1. Name", u"soCmpName"},
    {u"5. Computer|2. Total Memory", u"soCmpTotalMemory"},
    {u"5. Computer|3. Free Memory", u"soCmpFreeMemory"},
    {u"5. Computer|4. Total Disk", u"soCmpTotalDisk"},
    {u"5. Computer|5. Free Disk", u"soCmpFreeDisk"},
    {u"5. Computer|6. System Up Time", u"soCmpSysUpTime"},
    {u"5. Computer|7. Processor", u"soCmpProcessor"},
    {u"5. Computer|8. Display Mode", u"soCmpDisplayMode"},
    {u"5. Computer|9. Display DPI", u"soCmpDisplayDPI"},
    {u"5. Computer|10. Video Card", u"soCmpVideoCard"},
    {u"5. Computer|11. Printer", u"soCmpPrinter"},
    {u"5. Computer|12. VM", u"soCmpVM"},
    {u"6. Operating System|1. Type", u"soOSType"},
    {u"6. Operating System|2. Build #", u"soOSBuildN"},
    {u"6. Operating System|3. Update", u"soOSUpdate"},
    {u"6. Operating System|4. Non-Unicode Language", u"soOSLanguage"},
    {u"6. Operating System|5. Charset/ACP", u"soOSCharset"},
    {u"6. Operating System|6. Install Language", u"soOSInstallLanguage"},
    {u"6. Operating System|7. UI Language", u"soOSUILanguage"},
    {u"7. Network|1. IP Address", u"soNetIP"},
    {u"7. Network|2. Submask", u"soNetSubmask"},
    {u"7. Network|3. Gateway", u"soNetGateway"},
    {u"7. Network|4. DNS 1", u"soNetDNS1"},
    {u"7. Network|5. DNS 2", u"soNetDNS2"},
    {u"7. Network|6. DHCP", u"soNetDHCP"},
    {u"8. Steps to reproduce|1. Text", u"soStepsToReproduce"},
    {u"9. Custom Data|1. All", u"soCustomData"},
};

std::array<String, MessageTypeCount> GTexts;
std::vector<EShowOptionRec> GShowOptions;
TTranslateTextHook GTranslateHook = nullptr;
TMemLeaksCheckHook GPrevBeginCheck = nullptr;
TMemLeaksCheckHook GPrevEndCheck = nullptr;
int GStarts = 0;

void TextsBeginCheck()
{
    if (GPrevBeginCheck) GPrevBeginCheck();
    FillDefaultTexts();
}

void TextsEndCheck()
{
    if (GPrevEndCheck) GPrevEndCheck();
    ClearDefaultTexts();
}

void TextsInit()
{
    FillDefaultTexts();
    GPrevBeginCheck = MemLeaksBeginCheckHook.exchange(TextsBeginCheck);
    GPrevEndCheck = MemLeaksEndCheckHook.exchange(TextsEndCheck);
}

void TextsDone()
{
    // Put the previous steps back only where ours is still the linked one;
    // a module linked after us keeps calling ours, which is harmless.
    TMemLeaksCheckHook ours = TextsBeginCheck;
    MemLeaksBeginCheckHook.compare_exchange_strong(ours, GPrevBeginCheck);
    ours = TextsEndCheck;
    MemLeaksEndCheckHook.compare_exchange_strong(ours, GPrevEndCheck);
    ClearDefaultTexts();
}

} // namespace

String GetDefaultText(TMessageType type)
{
    assert(type >= 0 && type < MessageTypeCount);
    return GTexts[static_cast<std::size_t>(type)];
}

String GetMessageTypeName(TMessageType type)
{
    assert(type >= 0 && type < MessageTypeCount);
    return kMessageTypeNames[type];
}

const std::vector<EShowOptionRec>& GetShowOptions() { return GShowOptions; }

void FillDefaultTexts()
{
    ClearDefaultTexts();
    for (const TDefault& d : kDefaults) GTexts[static_cast<std::size_t>(d.Type)] = d.Text;
    for (const auto& [label, prop] : kTextsShowOptions) GShowOptions.push_back({label, prop});
}

void ClearDefaultTexts()
{
    for (String& s : GTexts) String().swap(s);
    std::vector<EShowOptionRec>().swap(GShowOptions);
}

TTranslateTextHook GetTranslateTextHook() { return GTranslateHook; }
void SetTranslateTextHook(TTranslateTextHook hook) { GTranslateHook = hook; }

String TranslateText(const String& text) { return GTranslateHook ? GTranslateHook(text) : text; }

void ETextsStart()
{
    if (GStarts++ != 0) return;
    SafeExec(TextsInit, u"ETexts.Init");
}

void ETextsStop()
{
    if (GStarts == 0 || --GStarts != 0) return;
    SafeExec(TextsDone, u"ETexts.Done");
}
