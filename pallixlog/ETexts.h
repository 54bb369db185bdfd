// The default customizable texts of the exception logger: every caption,
// label and message that its dialogs and reports show, indexed by
// TMessageType, and the list of the report's show options with their
// display labels. The options object keeps per-module replacements under
// "mt" + the value's name and falls back to these defaults. Every text the
// logger is about to show or write passes the text-translation hook.
#pragma once

#include "rtl/RtlTypes.h"

#include <vector>

enum TMessageType : int {
    mtInformationMsgCaption, mtQuestionMsgCaption, mtErrorMsgCaption, mtDialog_Caption,
    mtDialog_ErrorMsgCaption, mtDialog_GeneralCaption, mtDialog_GeneralHeader, mtDialog_CallStackCaption,
    mtDialog_CallStackHeader, mtDialog_ModulesCaption, mtDialog_ModulesHeader, mtDialog_ProcessesCaption,
    mtDialog_ProcessesHeader, mtDialog_AsmCaption, mtDialog_AsmHeader, mtDialog_CPUCaption,
    mtDialog_CPUHeader, mtDialog_OKButtonCaption, mtDialog_TerminateButtonCaption,
    mtDialog_RestartButtonCaption, mtDialog_DetailsButtonCaption, mtDialog_CustomButtonCaption,
    mtDialog_SendMessage, mtDialog_ScreenshotMessage, mtDialog_CopyMessage, mtDialog_SupportMessage,
    mtMSDialog_ErrorMsgCaption, mtMSDialog_RestartCaption, mtMSDialog_TerminateCaption,
    mtMSDialog_PleaseCaption, mtMSDialog_DescriptionCaption, mtMSDialog_SeeDetailsCaption,
    mtMSDialog_SeeClickCaption, mtMSDialog_HowToReproduceCaption, mtMSDialog_EmailCaption,
    mtMSDialog_SendButtonCaption, mtMSDialog_NoSendButtonCaption, mtLog_AppHeader, mtLog_AppStartDate,
    mtLog_AppName, mtLog_AppVersionNumber, mtLog_AppParameters, mtLog_AppCompilationDate, mtLog_AppUpTime,
    mtLog_ExcHeader, mtLog_ExcDate, mtLog_ExcAddress, mtLog_ExcModuleName, mtLog_ExcModuleVersion,
    mtLog_ExcType, mtLog_ExcMessage, mtLog_ExcID, mtLog_ExcCount, mtLog_ExcStatus, mtLog_ExcNote,
    mtLog_UserHeader, mtLog_UserID, mtLog_UserName, mtLog_UserEmail, mtLog_UserCompany, mtLog_UserPrivileges,
    mtLog_ActCtrlsHeader, mtLog_ActCtrlsFormClass, mtLog_ActCtrlsFormText, mtLog_ActCtrlsControlClass,
    mtLog_ActCtrlsControlText, mtLog_CmpHeader, mtLog_CmpName, mtLog_CmpTotalMemory, mtLog_CmpFreeMemory,
    mtLog_CmpTotalDisk, mtLog_CmpFreeDisk, mtLog_CmpSystemUpTime, mtLog_CmpProcessor, mtLog_CmpDisplayMode,
    mtLog_CmpDisplayDPI, mtLog_CmpVideoCard, mtLog_CmpPrinter, mtLog_OSHeader, mtLog_OSType, mtLog_OSBuildN,
    mtLog_OSUpdate, mtLog_OSLanguage, mtLog_OSCharset, mtLog_NetHeader, mtLog_NetIP, mtLog_NetSubmask,
    mtLog_NetGateway, mtLog_NetDNS1, mtLog_NetDNS2, mtLog_NetDHCP, mtLog_CustInfoHeader, mtCallStack_Address,
    mtCallStack_Name, mtCallStack_Unit, mtCallStack_Class, mtCallStack_Procedure, mtCallStack_Line,
    mtCallStack_MainThread, mtCallStack_ExceptionThread, mtCallStack_RunningThread,
    mtCallStack_CallingThread, mtCallStack_ThreadID, mtCallStack_ThreadPriority, mtCallStack_ThreadClass,
    mtCallStack_LeakTitle, mtCallStack_LeakData, mtCallStack_LeakType, mtCallStack_LeakSize,
    mtCallStack_LeakCount, mtSendDialog_Caption, mtSendDialog_Message, mtSendDialog_Resolving,
    mtSendDialog_Login, mtSendDialog_Connecting, mtSendDialog_Connected, mtSendDialog_Sending,
    mtSendDialog_Sent, mtSendDialog_SelectProject, mtSendDialog_Searching, mtSendDialog_Modifying,
    mtSendDialog_Disconnecting, mtSendDialog_Disconnected, mtReproduceDialog_Caption,
    mtReproduceDialog_Request, mtReproduceDialog_OKButtonCaption, mtModules_Handle, mtModules_Name,
    mtModules_Description, mtModules_Version, mtModules_Size, mtModules_LastModified, mtModules_Path,
    mtProcesses_ID, mtProcesses_Name, mtProcesses_Description, mtProcesses_Version, mtProcesses_Memory,
    mtProcesses_Priority, mtProcesses_Threads, mtProcesses_Path, mtCPU_Registers, mtCPU_Stack,
    mtCPU_MemoryDump, mtSend_SuccessMsg, mtSend_FailureMsg, mtSend_BugClosedMsg, mtSend_UnknownErrorMsg,
    mtSend_InvalidLoginMsg, mtSend_InvalidSearchMsg, mtSend_InvalidSelectionMsg, mtSend_InvalidInsertMsg,
    mtSend_InvalidModifyMsg, mtException_LeakMultiFree, mtException_LeakMemoryOverrun,
    mtException_AntiFreeze, mtInvalidEmailMsg, mtCallStack_Methods, mtCallStack_DebugDetails,
    mtCallStack_StackAddress, mtSend_AskSend, mtCallStack_Offset, mtApplication1, mtApplication2, mtMemLeak,
    mtResLeak, mtLog_ExcSend, mtCallStack_ParentID, mtCallStack_ThreadName, mtCallStack_DeadLock,
    mtCallStack_WaitChain, mtCallStack_CustomComment, mtConsole_SeeReport, mtConsole_AskConsent,
    mtDialog_LeaksCaption, mtDialog_LeaksHeader, mtDialog_HelpButtonCaption, mtLog_ReproduceHeader,
    mtLog_ReproduceText, mtLog_CmpVM, mtRTLDialog, mtMSDialog_EmailCaption2, mtLog_OSInstallLanguage,
    mtLog_OSUILanguage,
};
constexpr int MessageTypeCount = 184;

struct EShowOptionRec {
    String Option;   // "category|item", both parts numbered
    String PropName; // the options property that switches the item on
};

// The default text of a message type; empty before FillDefaultTexts and
// after ClearDefaultTexts.
String GetDefaultText(TMessageType type);
// The identifier of a message type ("mtDialog_Caption"), the key under
// which the options keep its replacement.
String GetMessageTypeName(TMessageType type);
const std::vector<EShowOptionRec>& GetShowOptions();

void FillDefaultTexts();
void ClearDefaultTexts();

// The text-translation hook: empty unless a translator installs one.
using TTranslateTextHook = String (*)(const String& text);
TTranslateTextHook GetTranslateTextHook();
void SetTranslateTextHook(TTranslateTextHook hook);
// The text passed through the hook when one is set, else unchanged.
String TranslateText(const String& text);

// The module's start fills the table and links the refill and release
// steps into the memory filter's leak-check hooks; its stop unlinks them
// and releases what is still held.
void ETextsStart();
void ETextsStop();
