// The sender base class, the sender registry and the send loop (see
// ESender.h). The transports build on the base class here; the report road
// reaches them only through SendErrorReport.
#include "pallixlog/ESender.h"

#include "pallixlog/ECompatibility.h"
#include "pallixlog/EEncoding.h"
#include "pallixlog/ETexts.h"
#include "pallixlog/EVariables.h"
#include "rtl/Exceptions.h"
#include "windows/WinInet.h"
#include "rtl/Format.h"
#include "rtl/Paths.h"
#include "rtl/ScopeExit.h"
#include "rtl/StrUtils.h"
#include "windows/ProcessServices.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <filesystem>
#include <system_error>

namespace {

// Written while the transports' units start, read afterwards: no lock.
struct TSenderRegistry {
    std::vector<TPXSenderClass> Classes;
    bool Closed = false;
};

TSenderRegistry& Registry()
{
    static TSenderRegistry registry;
    return registry;
}

const Char* const kSendTimeLeftNone = u"No time was left for the send";
const Char* const kUnsupportedSender = u"Sender \"%s\" is unsupported: it wasn't registered";

bool Succeeded(const TResponse& response) { return static_cast<Integer>(response.SendResult) >= 0; }

void ResetResponse(TResponse& response)
{
    response = TResponse{};
    response.SendResult = PX_FAILED;
}

} // namespace

// A bound as the thread and the send threads working for it share it (see
// TSendDeadline). Cut is the only field another thread touches; the rest
// belongs to whichever thread sends under the bound, one at a time (a send
// thread runs while its caller waits for it).
struct TSendDeadlineState {
    TSendClock Clock = nullptr;
    bool Budget = false;
    // A fixed bound's deadline; under a budget, the running send's.
    UInt64 Deadline = 0;
    // Under a budget: what the sends may still wait for their endpoints.
    UInt64 Left = 0;
    // What the sends waited for their endpoints, pauses not counted.
    UInt64 Waited = 0;
    // Sends running (a transport may nest one), since when, and the pauses
    // of the outermost one so far.
    int Sends = 0;
    UInt64 SendStarted = 0;
    UInt64 Paused = 0;
    std::atomic<bool> Cut{false};
};

namespace {

// The current thread's bound; none, none.
thread_local std::shared_ptr<TSendDeadlineState> t_deadline;

UInt64 Elapsed(UInt64 from, UInt64 to) { return to > from ? to - from : 0; }

// The deadline the thread's waits have now.
UInt64 DeadlineAt(const TSendDeadlineState& state, UInt64 now)
{
    if (state.Cut.load()) return 0;
    if (state.Budget && state.Sends == 0) return now + state.Left;
    return state.Deadline;
}

// One send under the thread's bound, from SendWithSender's start to its
// end: under a budget the clock runs only here.
class TSendUnderBound {
public:
    TSendUnderBound() : FState(t_deadline)
    {
        if (!FState || FState->Sends++ > 0) return;
        const UInt64 now = FState->Clock();
        FState->SendStarted = now;
        FState->Paused = 0;
        if (FState->Budget) FState->Deadline = now + FState->Left;
    }
    ~TSendUnderBound()
    {
        if (!FState || --FState->Sends > 0) return;
        const UInt64 waited =
            Elapsed(FState->Paused, Elapsed(FState->SendStarted, FState->Clock()));
        FState->Waited += waited;
        FState->Left -= std::min(FState->Left, waited);
    }
    TSendUnderBound(const TSendUnderBound&) = delete;
    TSendUnderBound& operator=(const TSendUnderBound&) = delete;

private:
    std::shared_ptr<TSendDeadlineState> FState;
};

} // namespace

TSendDeadline::TSendDeadline(TSendClock clock, UInt64 deadline)
    : FState(std::make_shared<TSendDeadlineState>()), FPrevious(CurrentSendDeadline())
{
    assert(clock != nullptr);
    FState->Clock = clock;
    FState->Deadline = deadline;
    t_deadline = FState;
}

TSendDeadline::TSendDeadline(TSendClock clock, UInt64 budget, TWaitBudget)
    : FState(std::make_shared<TSendDeadlineState>()), FPrevious(CurrentSendDeadline())
{
    assert(clock != nullptr);
    FState->Clock = clock;
    FState->Budget = true;
    FState->Left = budget;
    t_deadline = FState;
}

TSendDeadline::TSendDeadline(const TSendDeadlineValue& value) : FState(value.State), FPrevious(CurrentSendDeadline())
{
    t_deadline = FState;
}

TSendDeadline::~TSendDeadline() { t_deadline = FPrevious.State; }

UInt64 TSendDeadline::Waited() const { return FState ? FState->Waited : 0; }

void TSendDeadline::Cut()
{
    if (FState) FState->Cut = true;
}

TSendDeadlineValue CurrentSendDeadline() { return {t_deadline}; }

bool HasSendDeadline() { return t_deadline != nullptr; }

bool SendDeadlinePassed()
{
    if (!t_deadline) return false;
    const UInt64 now = t_deadline->Clock();
    return now >= DeadlineAt(*t_deadline, now);
}

bool SendDeadlineCut() { return SendDeadlineCut(TSendDeadlineValue{t_deadline}); }

bool SendDeadlineCut(const TSendDeadlineValue& bound) { return bound.State && bound.State->Cut.load(); }

Cardinal BoundBySendDeadline(Cardinal timeout)
{
    if (!t_deadline) return timeout;
    const UInt64 now = t_deadline->Clock();
    const UInt64 deadline = DeadlineAt(*t_deadline, now);
    const UInt64 left = now < deadline ? deadline - now : 1;
    if (timeout != 0 && timeout <= left) return timeout;
    return static_cast<Cardinal>(std::min<UInt64>(left, 0xFFFFFFFFu));
}

TSendPause::TSendPause()
{
    if (!t_deadline || !t_deadline->Budget || t_deadline->Sends == 0) return;
    FState = t_deadline;
    FStarted = FState->Clock();
}

TSendPause::~TSendPause()
{
    if (!FState) return;
    const UInt64 paused = Elapsed(FStarted, FState->Clock());
    FState->Paused += paused;
    FState->Deadline += paused;
}

String ShortenForLog(const String& text)
{
    constexpr std::size_t kMax = 256;
    if (text.size() <= kMax) return text;
    return text.substr(0, kMax - 3) + u"...";
}

// --- TPXUniversalSender -------------------------------------------------------------------------

TPXUniversalSender::TPXUniversalSender()
    : FOptions(CreateChecked<TPallixModuleOptions>()), FAttachedFiles(std::make_unique<TStringList>())
{
}

TPXUniversalSender::~TPXUniversalSender() = default;

bool TPXUniversalSender::GetSSL() { return false; }
bool TPXUniversalSender::GetTLS() { return false; }
Cardinal TPXUniversalSender::GetTimeout() { return BoundBySendDeadline(FOptions->GetsndTimeout()); }
String TPXUniversalSender::GetMessage() { return FOptions->GetCustomField(u"_Message"); }
String TPXUniversalSender::GetBugID() { return FOptions->GetCustomField(u"_BugID"); }
String TPXUniversalSender::GetBugIDSource() { return FOptions->GetCustomField(u"_BugIDSource"); }
String TPXUniversalSender::GetBugAppVersion() { return FOptions->GetCustomField(u"_BugAppVersion"); }
String TPXUniversalSender::GetBugText() { return FOptions->GetCustomField(u"_BugText"); }
String TPXUniversalSender::GetBugType() { return FOptions->GetCustomField(u"_BugType"); }
String TPXUniversalSender::GetMachineID() { return FOptions->GetCustomField(u"_PX_MachineID"); }
String TPXUniversalSender::GetUserEMail() { return FOptions->GetCustomField(u"_PX_EMail"); }
String TPXUniversalSender::GetOSType() { return FOptions->GetCustomField(u"_PX_OSType"); }
String TPXUniversalSender::GetOSBuild() { return FOptions->GetCustomField(u"_PX_OSBuild"); }
String TPXUniversalSender::GetPlatforms() { return FOptions->GetCustomField(u"_PX_Platform"); }
String TPXUniversalSender::GetAppVersion() { return FOptions->GetCustomField(u"_PX_Build"); }
String TPXUniversalSender::GetStepsToReproduce() { return FOptions->GetCustomField(u"_PX_StepsToReproduce"); }

void TPXUniversalSender::ProcessMessages()
{
    if (FProcessMessages) FProcessMessages();
}

void TPXUniversalSender::OptionsChanged() {}

void TPXUniversalSender::SetOptions(const TPallixModuleOptions* options)
{
    FOptions->Assign(options);
    OptionsChanged();
}

void TPXUniversalSender::SetAttachedFiles(const TStrings* files)
{
    if (files != nullptr)
        FAttachedFiles->Assign(files);
    else
        FAttachedFiles->Clear();
    OptionsChanged();
}

String TPXUniversalSender::GetEnvVariable(const String& name)
{
    String result;
    // The steps to reproduce come from the report, never from the caller's
    // resolver, which knows nothing of them.
    if (SameText(name, u"_Reproduce"))
        result = GetStepsToReproduce();
    else if (FGetEnvVariable)
        result = FGetEnvVariable(name);
    else {
        result = ::GetVariableValue(name);
        if (result.empty()) {
            if (SameText(name, u"bugid") || SameText(name, u"_BugID"))
                result = GetBugID();
            else if (SameText(name, u"_ExceptType"))
                result = GetBugType();
            else if (SameText(name, u"_ExceptMsg"))
                result = GetBugText();
        }
    }
    Log(Format(u"GetEnvVariable('%s') = '%s'", {name, result}));
    return result;
}

String TPXUniversalSender::ExpandEnvVars(const String& text)
{
    String result = ExpandVariablesWith(text, [this](const String& name) { return GetEnvVariable(name); });
    Log(Format(u"ExpandEnvVars('%s') = '%s'", {ShortenForLog(text), ShortenForLog(result)}));
    return result;
}

void TPXUniversalSender::Log(const String& text)
{
    if (FLog) {
        FLog(text);
        return;
    }
    if (IsDebuggerPresent()) OutputDebugStringW((ClassName() + u": " + text).c_str());
}

void TPXUniversalSender::SetProgressIndicator(TPXProgressIndicator value)
{
    FProgressIndicator = std::move(value);
    OptionsChanged();
}

void TPXUniversalSender::SetMessageProc(TPXProcessMessages value)
{
    FProcessMessages = std::move(value);
    OptionsChanged();
}

void TPXUniversalSender::SetGetEnvVariableProc(TPXGetEnvVariableProc value)
{
    FGetEnvVariable = std::move(value);
    OptionsChanged();
}

String TPXUniversalSender::GetEndpoint() { return String(); }

void TPXUniversalSender::ReportProgress(TSendState state, Integer percent)
{
    if (FProgressIndicator) FProgressIndicator(state, percent);
}

String TPXUniversalSender::GetRealFileName(const String& fileName)
{
    String result = ExpandEnvVars(fileName);
    Log(Format(u"GetRealFileName('%s') = '%s'", {fileName, result}));
    return result;
}

// --- the registry ---------------------------------------------------------------------------------

void RegisterSender(TPXSenderClass senderClass)
{
    assert(senderClass != nullptr && senderClass->Create != nullptr);
    TSenderRegistry& registry = Registry();
    if (registry.Closed) return;
    registry.Classes.push_back(senderClass);
}

TPXSenderClass FindSenderClass(const String& name)
{
    for (TPXSenderClass senderClass : Registry().Classes)
        if (SameText(senderClass->Name, name)) return senderClass;
    return nullptr;
}

// --- sending --------------------------------------------------------------------------------------

void SendWithSenderClass(TPXSenderClass senderClass, const TPallixModuleOptions* options, const TStrings* files,
                         TResponse& response, const TPXGetEnvVariableProc& resolver,
                         const TPXProcessMessages& messageProc, const TPXProgressIndicator& progress)
{
    ResetResponse(response);
    if (senderClass == nullptr) throw EAssertionFailed(u"Assertion failure");
    std::unique_ptr<TPXUniversalSender> sender = senderClass->Create();
    SendWithSender(sender.get(), options, files, response, resolver, messageProc, progress);
}

void SendWithSender(TPXUniversalSender* sender, const TPallixModuleOptions* options, const TStrings* files,
                    TResponse& response, const TPXGetEnvVariableProc& resolver, const TPXProcessMessages& messageProc,
                    const TPXProgressIndicator& progress)
{
    ResetResponse(response);
    if (sender == nullptr) throw EAssertionFailed(u"Assertion failure");
    const TSendUnderBound bound;
    // Transports may change the current folder (the FTP and mail clients
    // resolve relative names against it); the caller's stays as it was.
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::current_path(ec);
    bool haveFolder = !ec;
    ScopeExit restore{[&] {
        if (!haveFolder) return;
        std::error_code ignored;
        std::filesystem::current_path(folder, ignored);
    }};
    sender->SetOptions(options);
    sender->SetAttachedFiles(files);
    sender->SetProgressIndicator(progress);
    sender->SetMessageProc(messageProc);
    sender->SetGetEnvVariableProc(resolver);
    // A send cut or out of time before it began fails here, naming where
    // it would have gone: the operator must learn which endpoint's report
    // was lost, as from a failure of the transport itself.
    const bool cut = SendDeadlineCut();
    if (cut || SendDeadlinePassed()) {
        response.ErrorCode = cut ? ERROR_INTERNET_OPERATION_CANCELLED : ERROR_INTERNET_TIMEOUT;
        const String reason = cut ? WinInetMessageText(ERROR_INTERNET_OPERATION_CANCELLED)
                                  : TranslateText(kSendTimeLeftNone);
        const String endpoint = sender->GetEndpoint();
        response.ErrorMessage = endpoint.empty() ? reason : reason + u" (" + endpoint + u")";
        return;
    }
    sender->SendMessage(response);
}

void SendWithSenderClasses(const std::vector<String>& classNames, bool stopOnSuccess,
                           const TPallixModuleOptions* options, TResponse& response,
                           const TPXGetEnvVariableProc& resolver, const TPXProcessMessages& messageProc,
                           const TPXProgressIndicator& progress, const TStrings* files)
{
    ResetResponse(response);
    // An empty list still makes one attempt, so that the caller learns that
    // no sender was configured.
    std::size_t attempts = classNames.empty() ? 1 : classNames.size();
    for (std::size_t i = 0; i < attempts; ++i) {
        String name = classNames.empty() ? String() : classNames[i];
        TResponse local;
        if (TPXSenderClass senderClass = FindSenderClass(name)) {
            SendWithSenderClass(senderClass, options, files, local, resolver, messageProc, progress);
        } else {
            local.SendResult = PX_SENDER_UNSUPPORTED;
            local.ErrorCode = 0;
            local.ErrorMessage = Format(TranslateText(kUnsupportedSender), {name});
        }
        // The first failure's details stay unless a later sender succeeds.
        if (i == 0 || (!Succeeded(response) && Succeeded(local))) response = local;
        if (stopOnSuccess && Succeeded(local)) break;
    }
}

void SendErrorReport(const TPallixModuleOptions* options, const TStrings* files, TResponse& response,
                     const TPXGetEnvVariableProc& resolver, const TPXProcessMessages& messageProc,
                     const TPXProgressIndicator& progress)
{
    std::vector<String> names = SplitSenderClassNames(options != nullptr ? options->GetSenderClasses() : String());
    SendWithSenderClasses(names, true, options, response, resolver, messageProc, progress, files);
}

// --- helpers --------------------------------------------------------------------------------------

void ExtractCustomWebFields(const TStrings& source, TStrings& target)
{
    static const String kRaw = u"_RAW_";
    static const String kCustom = u"CustomField_";
    target.Clear();
    Integer count = source.GetCount();
    for (Integer i = 0; i < count; ++i) {
        String line = source.Get(i);
        if (line.starts_with(kRaw)) target.Add(line.substr(kRaw.size()));
    }
    for (Integer i = 0; i < count; ++i) {
        String line = source.Get(i);
        if (line.starts_with(kCustom)) target.Add(line.substr(kCustom.size()));
    }
}

String WrapBase64Lines(const String& text)
{
    constexpr std::size_t kLine = 80;
    String result;
    result.reserve(text.size() + text.size() / kLine * 2);
    std::size_t pos = 0;
    for (; pos + kLine <= text.size(); pos += kLine) {
        result.append(text, pos, kLine);
        result += u"\r\n";
    }
    result.append(text, pos, String::npos);
    return result;
}

String FileToBase64Lines(const String& fileName)
{
    if (Trim(fileName).empty() || !FileExists(fileName)) return String();
    AnsiString bytes = LoadFileToAnsiString(fileName);
    return WrapBase64Lines(Base64EncodeString(bytes));
}

void ESenderStart() {}

void ESenderStop() { Registry().Closed = true; }
