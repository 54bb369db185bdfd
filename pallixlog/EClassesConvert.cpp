// Old options conversion. See EClassesConvert.h.
//
// The binary reader follows the field order of every old version exactly:
// a field read in the wrong place shifts every field after it, so each
// version test below is one that the old writers made.

#include "pallixlog/EClassesConvert.h"

#include "pallixlog/EBase.h"
#include "pallixlog/EConfig.h"
#include "pallixlog/EFilters.h"
#include "pallixlog/ENameValue.h"
#include "pallixlog/ETexts.h"
#include "rtl/CodePages.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>

namespace {

// --- the old sets: value names in ordinal order ------------------------------------------

const Char* const kLogOptionNames[] = {
    u"loNoDuplicateErrors", u"loAppendReproduceText", u"loDeleteLogAtVersionChange",
    u"loAddComputerNameInLogFileName", u"loSaveModulesAndProcessesSections", u"loSaveAssemblerAndCPUSections",
};
const Char* const kCommonSendNames[] = {
    u"sndShowSendDialog", u"sndShowSuccessFailureMsg", u"sndSendEntireLog", u"sndSendXMLLogCopy",
    u"sndSendScreenshot", u"sndUseOnlyActiveWindow", u"sndSendLastHTMLPage", u"sndSendInSeparatedThread",
    u"sndAddDateInFileName", u"sndAddComputerNameInFileName",
};
const Char* const kDialogNames[] = {
    u"edoSendErrorReportChecked", u"edoAttachScreenshotChecked", u"edoShowCopyToClipOption",
    u"edoShowDetailsButton", u"edoShowInDetailedMode", u"edoShowInTopMostMode", u"edoUsePallixLogLookAndFeel",
    u"edoShowSendErrorReportOption", u"edoShowAttachScreenshotOption", u"edoShowCustomButton",
};
const Char* const kCallStackNames[] = {
    u"csoShowDLLs", u"csoShowBPLs", u"csoShowRTLThreads", u"csoShowWindowsThreads", u"csoDoNotStoreProcNames",
};
const Char* const kBehaviourNames[] = {
    u"boPauseRTLThreads", u"boDoNotPauseMainThread", u"boPauseWindowsThreads", u"boUseMainModuleOptions",
    u"boCopyLogInCaseOfError", u"boSaveCompressedCopyInCaseOfError", u"boHandleSafeCallExceptions",
    u"boCallRTLExceptionEvent", u"boCatchHandledExceptions",
};
const Char* const kLeaksNames[] = {
    u"loCatchLeaksV6", u"loGroupsSonLeaksV6", u"loHideRTLLeaksV6", u"loFreeAllLeaksV6", u"loCatchLeaksExceptionsV6",
};
const Char* const kCompiledFileNames[] = {u"cfoReduceFileSize"};

using TBoolSetter = void (TPallixModuleOptions::*)(bool);

// The 48 report lines and the options they became. Five of them are always
// shown now; their setters ignore the bit.
struct TShowOption {
    const Char* Name;
    TBoolSetter Set;
};
const TShowOption kShowOptions[48] = {
    {u"soAppStartDate", &TPallixModuleOptions::SetsoAppStartDate},
    {u"soAppName", &TPallixModuleOptions::SetsoAppName},
    {u"soAppVersionNumber", &TPallixModuleOptions::SetsoAppVersionNumber},
    {u"soAppParameters", &TPallixModuleOptions::SetsoAppParameters},
    {u"soAppCompilationDate", &TPallixModuleOptions::SetsoAppCompilationDate},
    {u"soAppUpTime", &TPallixModuleOptions::SetsoAppUpTime},
    {u"soExcDate", &TPallixModuleOptions::SetsoExcDate},
    {u"soExcAddress", &TPallixModuleOptions::SetsoExcAddress},
    {u"soExcModuleName", &TPallixModuleOptions::SetsoExcModuleName},
    {u"soExcModuleVersion", &TPallixModuleOptions::SetsoExcModuleVersion},
    {u"soExcType", &TPallixModuleOptions::SetsoExcType},
    {u"soExcMessage", &TPallixModuleOptions::SetsoExcMessage},
    {u"soExcID", &TPallixModuleOptions::SetsoExcID},
    {u"soExcCount", &TPallixModuleOptions::SetsoExcCount},
    {u"soExcStatus", &TPallixModuleOptions::SetsoExcStatus},
    {u"soExcNote", &TPallixModuleOptions::SetsoExcNote},
    {u"soUserID", &TPallixModuleOptions::SetsoUserID},
    {u"soUserName", &TPallixModuleOptions::SetsoUserName},
    {u"soUserEmail", &TPallixModuleOptions::SetsoUserEmail},
    {u"soUserPrivileges", &TPallixModuleOptions::SetsoUserPrivileges},
    {u"soUserCompany", &TPallixModuleOptions::SetsoUserCompany},
    {u"soActCtlsFormClass", &TPallixModuleOptions::SetsoActCtlsFormClass},
    {u"soActCtlsFormText", &TPallixModuleOptions::SetsoActCtlsFormText},
    {u"soActCtlsControlClass", &TPallixModuleOptions::SetsoActCtlsControlClass},
    {u"soActCtlsControlText", &TPallixModuleOptions::SetsoActCtlsControlText},
    {u"soCmpName", &TPallixModuleOptions::SetsoCmpName},
    {u"soCmpTotalMemory", &TPallixModuleOptions::SetsoCmpTotalMemory},
    {u"soCmpFreeMemory", &TPallixModuleOptions::SetsoCmpFreeMemory},
    {u"soCmpTotalDisk", &TPallixModuleOptions::SetsoCmpTotalDisk},
    {u"soCmpFreeDisk", &TPallixModuleOptions::SetsoCmpFreeDisk},
    {u"soCmpSysUpTime", &TPallixModuleOptions::SetsoCmpSysUpTime},
    {u"soCmpProcessor", &TPallixModuleOptions::SetsoCmpProcessor},
    {u"soCmpDisplayMode", &TPallixModuleOptions::SetsoCmpDisplayMode},
    {u"soCmpDisplayDPI", &TPallixModuleOptions::SetsoCmpDisplayDPI},
    {u"soCmpVideoCard", &TPallixModuleOptions::SetsoCmpVideoCard},
    {u"soCmpPrinter", &TPallixModuleOptions::SetsoCmpPrinter},
    {u"soOSType", &TPallixModuleOptions::SetsoOSType},
    {u"soOSBuildN", &TPallixModuleOptions::SetsoOSBuildN},
    {u"soOSUpdate", &TPallixModuleOptions::SetsoOSUpdate},
    {u"soOSLanguage", &TPallixModuleOptions::SetsoOSLanguage},
    {u"soOSCharset", &TPallixModuleOptions::SetsoOSCharset},
    {u"soNetIP", &TPallixModuleOptions::SetsoNetIP},
    {u"soNetSubmask", &TPallixModuleOptions::SetsoNetSubmask},
    {u"soNetGateway", &TPallixModuleOptions::SetsoNetGateway},
    {u"soNetDNS1", &TPallixModuleOptions::SetsoNetDNS1},
    {u"soNetDNS2", &TPallixModuleOptions::SetsoNetDNS2},
    {u"soNetDHCP", &TPallixModuleOptions::SetsoNetDHCP},
    {u"soCustomData", &TPallixModuleOptions::SetsoCustomData},
};

// Some old versions wrote one string before this text that nothing reads.
constexpr int kTextAfterDroppedString = mtLog_CmpTotalMemory;
static_assert(kTextAfterDroppedString == 68, "the texts keep the old generation's order");

bool Bit(Word set, int n) { return (set >> n & 1) != 0; }
bool ShowBit(const TShowOptionSetV6& set, int n) { return (set[static_cast<std::size_t>(n / 8)] >> (n % 8) & 1) != 0; }
void SetBit(Word& set, int n, bool on)
{
    set = static_cast<Word>(on ? set | 1u << n : set & ~(1u << n));
}

// Switches the logger off for the calling thread while it lives, so that
// errors raised on purpose are not reported.
class TLoggerOffInThread {
public:
    TLoggerOffInThread() : FThread(GetCurrentThreadId()), FWasActive(IsLoggerActiveInThread(FThread))
    {
        SetLoggerStateInThread(FThread, false);
    }
    ~TLoggerOffInThread() { SetLoggerStateInThread(FThread, FWasActive); }
    TLoggerOffInThread(const TLoggerOffInThread&) = delete;
    TLoggerOffInThread& operator=(const TLoggerOffInThread&) = delete;

private:
    Cardinal FThread;
    bool FWasActive;
};

// --- the binary form's primitives ----------------------------------------------------------

Byte ReadByte(TStream& stream)
{
    Byte b = 0;
    stream.ReadBuffer(&b, 1);
    return b;
}

bool ReadFlag(TStream& stream) { return ReadByte(stream) != 0; }

Word ReadWord(TStream& stream)
{
    Byte b[2];
    stream.ReadBuffer(b, 2);
    return static_cast<Word>(b[0] | b[1] << 8);
}

Cardinal ReadCardinal(TStream& stream)
{
    Byte b[4];
    stream.ReadBuffer(b, 4);
    return static_cast<Cardinal>(b[0]) | static_cast<Cardinal>(b[1]) << 8 | static_cast<Cardinal>(b[2]) << 16 |
           static_cast<Cardinal>(b[3]) << 24;
}

Integer ReadInteger(TStream& stream) { return static_cast<Integer>(ReadCardinal(stream)); }

// Whether text index is missing from a stream of version v (it keeps its
// default then).
bool TextAbsent(int index, int v)
{
    auto in = [index](int first, int last) { return index >= first && index <= last; };
    auto oneOf = [index](std::initializer_list<int> list) {
        return std::find(list.begin(), list.end(), index) != list.end();
    };
    if (index == 20 && v < 420) return true;
    if (index == 19 && v < 421) return true;
    if (v < 450 && (oneOf({9, 10, 15, 16, 22, 23, 24, 41, 68, 81, 47, 48}) || index >= 110)) return true;
    if (v < 500 && (oneOf({25, 42, 131, 144, 145}) || in(72, 77) || in(84, 91) || in(98, 104))) return true;
    if (v < 6000 && (oneOf({41, 2, 21, 43, 83, 113}) || in(11, 14) || in(26, 36) || in(51, 60) || in(105, 109) ||
                     in(117, 122) || in(133, 140) || in(146, 157)))
        return true;
    if (v >= 500 && v < 6000 && (index == 17 || index == 18)) return true;
    return false;
}

String DialogOfCode(Byte code)
{
    switch (code) {
    case 1: return u" ";
    case 2: return u"TMessageBoxDialog";
    case 3: return u"TMSClassicDialog";
    case 4: return u"TPallixLogDialog";
    default: return String();
    }
}

// The texts inserted into an old show set: report lines added after the
// version are switched on.
void WidenShowSet(TShowOptionSetV6& set, std::initializer_list<std::pair<const Char*, int>> inserts)
{
    String text = ShowSetToText(set);
    for (const auto& [ones, at] : inserts) text.insert(static_cast<std::size_t>(at - 1), ones);
    set = TextToShowSet(text);
}

// --- the INI form --------------------------------------------------------------------------

// The key of an old set value: the name without a final "V6".
String OldSetKey(const Char* name)
{
    String key(name);
    if (key.size() > 2 && SameText(StringView(key).substr(key.size() - 2), u"V6")) key.resize(key.size() - 2);
    return key;
}

// 0 clears, 1 sets, anything else leaves the bit clear.
template <std::size_t N>
Word ReadOldSet(const TPallixModuleOptions& options, const Char* const (&names)[N])
{
    Word set = 0;
    for (std::size_t i = 0; i < N; ++i)
        if (options.GetOptionInt(OldSetKey(names[i]), -1) == 1) set = static_cast<Word>(set | 1u << i);
    return set;
}

// --- property write-back -----------------------------------------------------------------------

struct TPropertyTouch {
    const Char* Name;
    void (*WriteBack)(TPallixModuleOptions& options);
};

const TPropertyTouch kPropertyTouches[] = {
#define PX_TOUCH_PLAIN(name) {u"" #name, [](TPallixModuleOptions& o) { o.Set##name(o.Get##name()); }},
#define PX_TOUCH_COMPAT(name) PX_TOUCH_PLAIN(name)
#define PX_TOUCH_RULE(name) PX_TOUCH_PLAIN(name)
#define PX_TOUCH_STATE(name)
#define PX_OPTION(rule, type, access, name, key, def, general, text, typeName) PX_TOUCH_##rule(name)
#include "pallixlog/EClassesPropsTable.inc"
#undef PX_OPTION
#undef PX_TOUCH_PLAIN
#undef PX_TOUCH_COMPAT
#undef PX_TOUCH_RULE
#undef PX_TOUCH_STATE
};

// The keys the current options know: what a fresh object stores once every
// property has been written and the object flushed, with the version key,
// "CompatibilityMode", "DeleteMapAfterCompile", the customized texts and
// (tested by name) the filter keys of every generation. The set does not depend on values, so it is
// made once per process.
const std::set<String, bool (*)(const String&, const String&)>& KnownOptionKeys()
{
    static const auto keys = [] {
        std::set<String, bool (*)(const String&, const String&)> known(
            [](const String& a, const String& b) { return CompareText(a, b) < 0; });
        TPallixModuleOptions fresh;
        fresh.SetCustomizedTexts(0, fresh.GetCustomizedTexts(0));
        WriteBackOptionProperties(fresh, false);
        TNameValueStorage* store = fresh.GetStorage();
        for (Integer i = 0; i < store->GetCount(); ++i) known.insert(store->GetName(i));
        known.insert(PallixLogVersionKey);
        known.insert(u"CompatibilityMode");
        // Always written to options files; not an option of its own.
        known.insert(u"DeleteMapAfterCompile");
        known.insert(u"FiltersCount");
        for (int i = 0; i < MessageTypeCount; ++i) known.insert(GetMessageTypeName(static_cast<TMessageType>(i)));
        return known;
    }();
    return keys;
}

} // namespace

// --- show-set text -------------------------------------------------------------------------------

String ShowSetToText(const TShowOptionSetV6& set)
{
    String text(48, u'0');
    for (int n = 0; n < 48; ++n)
        if (ShowBit(set, n)) text[static_cast<std::size_t>(n)] = u'1';
    return text;
}

TShowOptionSetV6 TextToShowSet(StringView text)
{
    if (text.size() < 48) throw ERangeError(u"Range check error");
    TShowOptionSetV6 set{};
    for (int n = 0; n < 48; ++n)
        if (text[static_cast<std::size_t>(n)] == u'1')
            set[static_cast<std::size_t>(n / 8)] = static_cast<Byte>(set[static_cast<std::size_t>(n / 8)] | 1u << n % 8);
    return set;
}

// --- old strings ---------------------------------------------------------------------------------

String ReadOldString(TStream& stream)
{
    Cardinal count = ReadCardinal(stream);
    if (count == 0) return String();
    Int64 position = stream.GetPosition();
    Int64 size = stream.GetSize();
    // A damaged count must not become a huge allocation.
    if (position < 0 || size < position || static_cast<UInt64>(count) > static_cast<UInt64>(size - position))
        throw EReadError(u"Stream read error");
    std::string bytes(count, '\0');
    stream.ReadBuffer(bytes.data(), static_cast<Integer>(count));
    for (char& c : bytes) c = static_cast<char>(static_cast<Byte>(c) ^ OldStringMask);
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return UTF8ToString(std::string_view(bytes).substr(3));
    return AnsiToString(bytes);
}

// --- applying the old sets -----------------------------------------------------------------------

void ApplyOldOptionSets(TPallixModuleOptions& o, const TOldOptionSets& s)
{
    // 1. The dialog.
    switch (s.DialogType) {
    case 0: o.SetExceptionDialogType(String()); break;
    case 1: o.SetExceptionDialogType(u"TMessageBoxDialog"); break;
    case 2: o.SetExceptionDialogType(u"TMSClassicDialog"); break;
    case 3: o.SetExceptionDialogType(u"TPallixLogDialog"); break;
    default: break;
    }
    if (Bit(s.Dialog, 4)) o.SetExceptionDialogType(u"TPallixLogDetailedDialog");

    // 2. The senders.
    String mail, web;
    switch (s.EMailMode) {
    case 1: mail = u"TPXMailSimpleMAPISender"; break;
    case 2: mail = u"TPXMailSMTPClientSender"; break;
    case 3: mail = u"TPXMailSMTPServerSender"; break;
    default: break;
    }
    switch (s.WebMode) {
    case 1:
    case 2: web = u"TPXHTTPSender"; break;
    case 3: web = u"TPXFTPSender"; break;
    case 4: web = u"TPXTrackerBugZillaSender"; break;
    case 5: web = u"TPXTrackerFogBugzSender"; break;
    case 6: web = u"TPXTrackerMantisSender"; break;
    default: break;
    }
    o.SetWebSSL(s.WebMode == 2);
    o.SetSenderClasses(mail.empty() || web.empty() ? mail + web : mail + u";" + web);

    // 3. The log file.
    o.SetloNoDuplicateErrors(Bit(s.Log, 0));
    o.SetloAppendReproduceText(Bit(s.Log, 1));
    o.SetloDeleteLogAtVersionChange(Bit(s.Log, 2));
    o.SetloAddComputerNameInLogFileName(Bit(s.Log, 3));
    o.SetloSaveModulesAndProcessesSections(Bit(s.Log, 4));
    o.SetloSaveAssemblerAndCPUSections(Bit(s.Log, 5));

    // 4. Sending.
    o.SetsndShowSendDialog(Bit(s.CommonSend, 0));
    o.SetsndShowSuccessFailureMsg(Bit(s.CommonSend, 1));
    o.SetsndSendEntireLog(Bit(s.CommonSend, 2));
    o.SetsndSendXMLLogCopy(Bit(s.CommonSend, 3));
    o.SetsndSendScreenshot(Bit(s.CommonSend, 4));
    o.SetsndUseOnlyActiveWindow(Bit(s.CommonSend, 5));
    o.SetsndSendLastHTMLPage(Bit(s.CommonSend, 6));
    o.SetsndSendInSeparatedThread(Bit(s.CommonSend, 7));
    o.SetsndAddComputerNameInFileName(Bit(s.CommonSend, 9));
    o.SetsndAddDateInFileName(Bit(s.CommonSend, 8));

    // 5. The dialog's options (bit 4 chose the dialog above).
    o.SetedoSendErrorReportChecked(Bit(s.Dialog, 0));
    o.SetedoAttachScreenshotChecked(Bit(s.Dialog, 1));
    o.SetedoShowCopyToClipOption(Bit(s.Dialog, 2));
    o.SetedoShowDetailsButton(Bit(s.Dialog, 3));
    o.SetedoShowInTopMostMode(Bit(s.Dialog, 5));
    o.SetedoUsePallixLogLookAndFeel(Bit(s.Dialog, 6));
    o.SetedoShowSendErrorReportOption(Bit(s.Dialog, 7));
    o.SetedoShowAttachScreenshotOption(Bit(s.Dialog, 8));
    o.SetedoShowCustomButton(Bit(s.Dialog, 9));

    // 6. Behaviour.
    o.SetboPauseRTLThreads(Bit(s.Behaviour, 0));
    o.SetboDoNotPauseMainThread(Bit(s.Behaviour, 1));
    o.SetboPauseWindowsThreads(Bit(s.Behaviour, 2));
    o.SetboUseMainModuleOptions(Bit(s.Behaviour, 3));
    o.SetboCopyLogInCaseOfError(Bit(s.Behaviour, 4));
    o.SetboSaveCompressedCopyInCaseOfError(Bit(s.Behaviour, 5));
    o.SetboHandleSafeCallExceptions(Bit(s.Behaviour, 6));
    o.SetboCallRTLExceptionEvent(Bit(s.Behaviour, 7));
    o.SetboCatchHandledExceptions(Bit(s.Behaviour, 8));

    // 7. Leaks, and the memory filter's settings the old generation fixed.
    o.SetloCatchLeaks(Bit(s.Leaks, 0));
    o.SetloEnableMMDebugMode(o.GetloCatchLeaks());
    o.SetloGroupsSonLeaks(Bit(s.Leaks, 1));
    o.SetloHideRTLLeaks(Bit(s.Leaks, 2));
    o.SetloFreeAllLeaks(Bit(s.Leaks, 3));
    o.SetloCatchLeaksExceptions(Bit(s.Leaks, 4));
    o.SetloOnlyUnderIDE(false);
    o.SetloZeroFreedMemory(true);
    o.SetloShareMM(false);
    o.SetloAttemptToUseSharedMM(false);
    o.SetloMaxLeaks(1024);
    o.SetcsoAllowedRenderMethods(8);
    o.SetcsoDisabledRenderMethods(4294967294u);

    // 8. Call stacks; 9. the compiled file.
    o.SetcsoShowDLLs(Bit(s.CallStack, 0));
    o.SetcsoShowBPLs(Bit(s.CallStack, 1));
    o.SetcsoShowRTLThreads(Bit(s.CallStack, 2));
    o.SetcsoShowWindowsThreads(Bit(s.CallStack, 3));
    o.SetOptionBool(u"csoDoNotStoreProcNames", Bit(s.CallStack, 4));
    o.SetOptionBool(u"cfoReduceFileSize", Bit(s.CompiledFile, 0));

    // 10. The report's lines.
    for (int n = 0; n < 48; ++n) {
        // Taken out first: the sanitizer of this compiler misreads an array
        // index inside a pointer-to-member call.
        const TBoolSetter set = kShowOptions[n].Set;
        (o.*set)(ShowBit(s.Show, n));
    }
    o.SetsoExcSend(true);
}

// --- the binary form ---------------------------------------------------------------------------

void ReadOldBinaryOptions(TPallixModuleOptions& o, TStream& stream, Word version)
{
    const int v = version >= 600 && version <= 602 ? 6000 + (version - 600) : version;
    TOldOptionSets s;
    String freezeMessage;

    // 1-3.
    o.SetActivatePallixLog(ReadFlag(stream));
    o.SetActivateFilters(ReadFlag(stream));
    s.Log = ReadByte(stream);
    if (v < 500) {
        Byte x = ReadByte(stream);
        if (v < 450) x ^= 1;
        if (x == 0) s.DialogType = 0;
    }
    o.SetAppendLogs(ReadFlag(stream));
    // 4.
    if (v >= 450 && v < 500) {
        SetBit(s.CommonSend, 2, ReadFlag(stream));
        SetBit(s.CommonSend, 4, ReadFlag(stream));
        SetBit(s.CommonSend, 0, ReadFlag(stream));
    }
    // 5-6.
    if (v >= 401) {
        o.SetSaveLogFile(ReadFlag(stream));
        Byte tab = ReadByte(stream);
        // The old tab 3 is the assembler tab, which now comes after two more.
        if (v < 6000 && tab == 3) tab = 5;
        o.SetForegroundTab(static_cast<TForegroundType>(tab));
    }
    if (v >= 403 && v < 500) SetBit(s.Dialog, 6, ReadFlag(stream));
    // 7-10.
    if (v >= 420) {
        o.SetFreezeActivate(ReadFlag(stream));
        Integer timeout = ReadInteger(stream);
        if (v < 422) timeout /= 1000;
        o.SetFreezeTimeout(timeout);
        if (v < 6000) freezeMessage = ReadOldString(stream);
        if (v >= 450) o.SetSMTPFrom(ReadOldString(stream));
        o.SetSMTPHost(ReadOldString(stream));
    }
    if (v >= 450) o.SetSMTPPort(ReadWord(stream));
    if (v >= 421) {
        o.SetSMTPUserID(ReadOldString(stream));
        o.SetSMTPPassword(ReadOldString(stream));
        o.SetTerminateBtnOperation(static_cast<TTerminateBtnOperation>(ReadByte(stream)));
    }
    if (v < 6000 && ReadByte(stream) == 0) o.SetTerminateBtnOperation(tbNone);
    // 11-12.
    o.SetErrorsNumberToSave(ReadInteger(stream));
    o.SetErrorsNumberToShowTerminateBtn(ReadInteger(stream));
    o.SetEMailAddresses(ReadOldString(stream));
    o.SetEMailSubject(ReadOldString(stream));
    s.EMailMode = ReadByte(stream);
    if (v < 450 && s.EMailMode != 0) s.EMailMode = o.GetSMTPHost().empty() ? 1 : 2;
    // 13. The show set.
    if (v < 500) {
        stream.ReadBuffer(s.Show.data(), 4);
        WidenShowSet(s.Show, {{u"11", 5}, {u"1", 10}, {u"1111", 13}, {u"1111", 23}, {u"111111", 31}, {u"1111111", 42}});
    } else if (v < 6000) {
        stream.ReadBuffer(s.Show.data(), 5);
        WidenShowSet(s.Show,
                     {{u"1", 6}, {u"1", 10}, {u"1111", 13}, {u"1111", 23}, {u"111", 34}, {u"1", 41}, {u"1", 48}});
    } else {
        stream.ReadBuffer(s.Show.data(), 6);
    }
    // 14-16.
    if (v < 450) ReadByte(stream);
    o.SetOutputPath(ReadOldString(stream));
    if (v >= 500) {
        s.WebMode = ReadByte(stream);
        o.SetWebURL(ReadOldString(stream));
        o.SetWebUserID(ReadOldString(stream));
        o.SetWebPassword(ReadOldString(stream));
        o.SetWebPort(ReadInteger(stream));
        o.SetAttachedFiles(ReadOldString(stream));
        s.CommonSend = ReadWord(stream);
        if (v < 6000) SetBit(s.CommonSend, 9, false);
        s.Dialog = v >= 6000 ? ReadWord(stream) : ReadByte(stream);
        o.SetAutoCloseDialogSecs(ReadInteger(stream));
        o.SetSupportURL(ReadOldString(stream));
        o.SetHTMLLayout(ReadOldString(stream));
        s.CallStack = ReadByte(stream);
        if (v < 6000) SetBit(s.CallStack, 4, true);
        if (v >= 6000) {
            s.Behaviour = ReadWord(stream);
            s.Leaks = ReadByte(stream);
        } else {
            s.Behaviour = ReadByte(stream);
        }
        o.SetAutoCrashOperation(static_cast<TTerminateBtnOperation>(ReadByte(stream)));
        o.SetAutoCrashNumber(ReadInteger(stream));
        o.SetAutoCrashMinutes(ReadInteger(stream));
        if (v >= 6000) {
            s.CompiledFile = ReadByte(stream);
            s.DialogType = ReadByte(stream);
            o.SetProxyURL(ReadOldString(stream));
            o.SetProxyUserID(ReadOldString(stream));
            o.SetProxyPassword(ReadOldString(stream));
            o.SetProxyPort(ReadWord(stream));
            o.SetTrakerUserID(ReadOldString(stream));
            o.SetTrakerPassword(ReadOldString(stream));
            o.SetTrakerAssignTo(ReadOldString(stream));
            o.SetTrakerProject(ReadOldString(stream));
            o.SetTrakerCategory(ReadOldString(stream));
            o.SetTrakerTrialID(ReadOldString(stream));
            o.SetZipPassword(ReadOldString(stream));
        }
    }
    // 17. The filters.
    TPallixExceptionsFilters filters;
    const Integer count = ReadInteger(stream);
    for (Integer i = 0; i < count; ++i) {
        TPallixExceptionFilter f;
        f.Active = v >= 6000 ? ReadFlag(stream) : true;
        f.ExceptionClassName = ReadOldString(stream);
        f.ExceptionMessage = ReadOldString(stream);
        if (v < 6000) {
            f.ExceptionType = fetUnhandled;
            f.DialogType = f.ExceptionMessage.empty() ? String() : String(u"TMessageBoxDialog");
            f.HandlerType = fhtNone;
            f.ActionType = fatNone;
        } else {
            f.ExceptionType = static_cast<TFilterExceptionType>(ReadByte(stream));
            f.DialogType = DialogOfCode(ReadByte(stream));
            f.HandlerType = static_cast<TFilterHandlerType>(ReadByte(stream));
            f.ActionType = static_cast<TFilterActionType>(ReadByte(stream));
        }
        filters.Add(f);
    }
    o.SetExceptionsFilters(&filters);
    // 18-20.
    o.SetEMailMessage(ReadOldString(stream));
    for (int i = 0; i < OldTextsCount; ++i) {
        // The string discarded before text 68 was written only by the
        // versions that had text 68 at all and before 6000; reading it for
        // the older ones would shift every later text.
        if (i == kTextAfterDroppedString && v >= 450 && v < 6000) ReadOldString(stream);
        if (TextAbsent(i, v)) continue;
        o.SetCustomizedTexts(i, ReadOldString(stream));
    }
    if (v >= 6000) o.SetTextsCollection(ReadOldString(stream));
    // 21-22.
    if (!freezeMessage.empty()) o.SetCustomizedTexts(mtException_AntiFreeze, freezeMessage);
    ApplyOldOptionSets(o, s);
}

// --- the INI form ------------------------------------------------------------------------------

void ConvertOldIniOptions(TPallixModuleOptions& o)
{
    TNameValueStorage* store = o.GetStorage();
    TNameValueBatch batch(*store);

    // 1.
    Integer version = o.GetOptionInt(PallixLogVersionKey, 0);
    if (version >= 600 && version <= 602) version = 6000 + (version - 600);
    o.SetOptionInt(PallixLogVersionKey, version);

    // 2-4.
    TOldOptionSets s;
    s.EMailMode = o.GetOptionInt(u"Email Send Options", 0);
    if (version < 450 && s.EMailMode != 0) s.EMailMode = o.GetSMTPHost().empty() ? 1 : 2;
    s.WebMode = o.GetOptionInt(u"WebSendMode", 0);
    s.DialogType = o.GetOptionInt(u"ExceptionDialogType", 2);
    s.Log = ReadOldSet(o, kLogOptionNames);
    s.CommonSend = ReadOldSet(o, kCommonSendNames);
    s.CallStack = ReadOldSet(o, kCallStackNames);
    s.Behaviour = ReadOldSet(o, kBehaviourNames);
    s.Leaks = ReadOldSet(o, kLeaksNames);
    s.CompiledFile = ReadOldSet(o, kCompiledFileNames);
    for (int n = 0; n < 48; ++n)
        if (o.GetOptionInt(kShowOptions[n].Name, -1) == 1)
            s.Show[static_cast<std::size_t>(n / 8)] = static_cast<Byte>(s.Show[static_cast<std::size_t>(n / 8)] | 1u << n % 8);
    if (version > 499) {
        s.Dialog = ReadOldSet(o, kDialogNames);
    } else {
        if (o.GetOptionInt(u"edoShowExceptionDialog", -1) == 0) s.DialogType = 0;
        Integer all = o.GetOptionInt(u"edoSendEmailChecked", -1);
        s.Dialog = all == 1 ? Word{0x3FF} : Word{0};
    }

    // 5. Texts kept in list form. The list reader takes items as a file
    // holds them (quoted, inner quotes doubled), so the store's decoded
    // values are handed over in that form; its encoded form would leave
    // escapes such as "\q" in the texts.
    TStringList lines;
    for (Integer i = 0; i < store->GetCount(); ++i) {
        String value = store->GetValueFromIndex(i);
        if (!value.empty() && value[0] == u'"') {
            value = u"\"" + StringReplace(value, u"\"", u"\"\"", rfReplaceAll) + u"\"";
        }
        lines.Add(store->GetName(i) + u"=" + value);
    }
    for (int i = 0; i < OldTextsCount; ++i) {
        const String name = GetMessageTypeName(static_cast<TMessageType>(i));
        String key = name;
        if (version < 500 && i >= mtSendDialog_Caption && i <= mtSendDialog_Caption + 6) key = u"mtSMTP" + name.substr(6);
        Integer count = -1;
        if (!TryStrToInt(GetListValue(lines, u"Count " + key, String()), count) || count < 0) continue;
        store->SetValue(name, ReadConfigList(lines, u"Count " + key, key, String()));
    }

    // 6.
    ApplyOldOptionSets(o, s);

    // 7. Whatever the current options do not know goes.
    const auto& known = KnownOptionKeys();
    for (Integer i = store->GetCount() - 1; i >= 0; --i) {
        String name = store->GetName(i);
        if (known.count(name) == 0 && !IsExceptionFilterKey(name)) store->Delete(i);
    }
}

// --- property write-back -----------------------------------------------------------------------

void WriteBackOptionProperties(TPallixModuleOptions& options, bool forDefaults)
{
    TLoggerOffInThread off;
    for (const TPropertyTouch& p : kPropertyTouches) {
        StringView name = p.Name;
        if (forDefaults && name == u"ActivatePallixLog") continue;
        try {
            if (forDefaults && name == u"csoDisabledRenderMethods")
                options.SetcsoDisabledRenderMethods(2147483648u);
            else
                p.WriteBack(options);
        } catch (const Exception&) {
            // A property that cannot be read or written is left out.
        }
    }
}

// --- the unit ----------------------------------------------------------------------------------

void EClassesConvertStart() { SetOldOptionsReader(&ReadOldBinaryOptions); }

void EClassesConvertStop()
{
    if (GetOldOptionsReader() == &ReadOldBinaryOptions) SetOldOptionsReader(nullptr);
}
