// Writes options in the old binary form for tests: the fields of one
// version in the order that version wrote them, strings masked as the
// reader expects. Every field has a value that differs from the current
// defaults, so a field read in the wrong place shows.
#pragma once

#include "rtl/RtlTypes.h"

#include <array>
#include <map>
#include <string>
#include <vector>

namespace oldopts {

struct TOldFilter {
    bool Active = true;
    std::string ClassName;
    std::string Message;
    Byte Type = 0, Dialog = 0, Handler = 0, Action = 0; // written from 6000 on
};

struct TOldOptionsFields {
    bool Activate = true, ActivateHandle = false;
    Byte LogSet = 0x21;
    Byte DialogByte = 1; // before 500; stored inverted before 450
    bool AppendToLog = true;
    bool SendEntireLog = true, SendScreenshot = false, ShowSendDialog = true; // 450..499
    bool SaveLogFile = false;
    Byte ForegroundTab = 3;
    bool LookAndFeel = true; // 403..499
    bool FreezeActivate = true;
    Integer FreezeTimeout = 7;
    std::string FreezeMessage = "frozen";
    std::string SMTPFrom = "from@old", SMTPHost = "old.host";
    Word SMTPPort = 2525;
    std::string SMTPUserID = "olduser", SMTPPassword = "oldpass";
    Byte TerminateBtnOperation = 1;
    Byte TerminateByte = 1; // before 6000: 0 switches the terminate button off
    Integer ErrorsNumber = 33, ErrorsTerminate = 4;
    std::string EmailAddress = "to@old", EmailObject = "subject";
    Byte EMailMode = 2;
    std::array<Byte, 6> Show{};
    std::string OutputPath = "C:\\Logs\\";
    Byte WebMode = 2;
    std::string WebURL = "http://old/", WebUserID = "webuser", WebPassword = "webpass";
    Integer WebPort = 8443;
    std::string AttachedFiles = "a.txt";
    Word CommonSend = 0x0301;
    Word DialogSet = 0x0201;
    Integer AutoCloseDialogSecs = 9;
    std::string SupportURL = "http://support/", HTMLLayout = "<html/>";
    Byte CallStack = 0x03;
    Word Behaviour = 0x0101;
    Byte Leaks = 0x01;
    Byte AutoCrashOperation = 1;
    Integer AutoCrashNumber = 5, AutoCrashMinutes = 2;
    Byte CompiledFile = 1;
    Byte DialogType = 3;
    std::string ProxyURL = "proxy", ProxyUser = "puser", ProxyPassword = "ppass";
    Word ProxyPort = 3128;
    std::string TrakerUser = "tuser", TrakerPassword = "tpass", TrakerAssignTo = "tassign", TrakerProject = "tproj",
                TrakerCategory = "tcat", TrakerTrialID = "ttrial", ZipPassword = "zip";
    std::vector<TOldFilter> Filters;
    std::string EMailMessage = "mail body";
    // The string some versions wrote before text 68 and that is dropped.
    std::string Discarded = "dropped";
    std::string TextsCollection = "Collection";
};

// The text the writer stores for text index i.
std::string OldText(int index);
// Whether a stream of the version carries text index i.
bool OldTextPresent(int index, int version);
// The bytes of the stream (the version as the reader is given it; 600..602
// write the fields of 6000..6002).
std::string WriteOldOptions(const TOldOptionsFields& fields, int version);
// One masked string field.
std::string OldString(const std::string& bytes);

} // namespace oldopts
