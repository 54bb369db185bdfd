// The sender framework: the base class every report transport (mail shell,
// SMTP, MAPI, HTTP/HTTPS and FTP upload) derives from, the process-wide
// registry of sender classes, and the send loop that tries the classes the
// "Sender Classes" option names until one succeeds.
//
// A sender lives for one send: the loop creates it through its class's
// virtual constructor, hands it a copy of the options, the files to attach
// and the caller's callbacks (progress, message pump, macro resolver), calls
// SendMessage and frees it. The report road (dialogs and send threads) calls
// SendErrorReport; the transports register their classes when their units
// start. Also here: the macro getters the transports expand their texts with,
// and the Base64 line helpers of the SMTP attachments.
#pragma once

#include "pallixlog/EClasses.h"
#include "pallixlog/ETypes.h"
#include "rtl/Lists.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Progress steps of a send, reported with a percentage 0-100.
enum TSendState : std::uint8_t {
    ssInit, ssResolvingDNS, ssConnecting, ssLogin, ssSelecting, ssSearching,
    ssReading, ssSending, ssModifying, ssDisconnecting, ssDone,
};

using TPXProgressIndicator = std::function<void(TSendState state, Integer percent)>;
using TPXProcessMessages = std::function<void()>;
using TPXGetEnvVariableProc = std::function<String(const String& name)>;
using TSendLogEvent = std::function<void(const String& message)>;

// Senders add their own result codes to the response's.
constexpr Cardinal PX_SENDER_UNSUPPORTED = 0x80004002; // E_NOINTERFACE

// A text for a diagnostic line: above 256 characters it keeps the first 253
// and ends in "...".
String ShortenForLog(const String& text);

class TPXUniversalSender : public TObject {
public:
    TPXUniversalSender();
    ~TPXUniversalSender() override;
    String ClassName() const override { return StaticClassName(); }
    static String StaticClassName() { return u"TPXUniversalSender"; }

    virtual bool GetSSL();
    virtual bool GetTLS();
    virtual Cardinal GetTimeout();
    // The report text.
    virtual String GetMessage();
    virtual String GetBugID();
    virtual String GetBugIDSource();
    virtual String GetBugAppVersion();
    virtual String GetBugText();
    virtual String GetBugType();
    virtual String GetMachineID();
    virtual String GetUserEMail();
    virtual String GetOSType();
    virtual String GetOSBuild();
    virtual String GetPlatforms();
    virtual String GetAppVersion();
    virtual String GetStepsToReproduce();
    String GetBugReportText() { return GetMessage(); }
    String GetReproduceText() { return GetStepsToReproduce(); }

    // Pumps the caller's user interface when it gave a pump.
    virtual void ProcessMessages();
    // Called after every setter, so that a transport can re-read what it
    // derives from the options.
    virtual void OptionsChanged();
    // Copies the options (nullptr: the default options).
    virtual void SetOptions(const TPallixModuleOptions* options);
    // Copies the list; nullptr clears the own list.
    virtual void SetAttachedFiles(const TStrings* files);
    // The value of a %NAME% macro of subjects, bodies, URLs and file names.
    virtual String GetEnvVariable(const String& name);
    virtual String ExpandEnvVars(const String& text);
    // One diagnostic line: to the log handler when set, else to an attached
    // debugger as "<class name>: <text>".
    virtual void Log(const String& text);
    // Fills the response: SendResult 0 or more on success, with ErrorCode and
    // ErrorMessage on failure. Called with the response already reset.
    virtual void SendMessage(TResponse& response) = 0;
    // Where the options send to ("host:port" of a mail relay), for a
    // failure that never reaches the transport (a send cut or out of time
    // before it began); empty where a transport names none.
    virtual String GetEndpoint();

    void SetProgressIndicator(TPXProgressIndicator value);
    void SetMessageProc(TPXProcessMessages value);
    void SetGetEnvVariableProc(TPXGetEnvVariableProc value);
    void SetLog(TSendLogEvent value) { FLog = std::move(value); }
    const TPXProgressIndicator& GetProgressIndicator() const { return FProgressIndicator; }
    const TPXProcessMessages& GetMessageProc() const { return FProcessMessages; }
    const TPXGetEnvVariableProc& GetGetEnvVariableProc() const { return FGetEnvVariable; }
    const TSendLogEvent& GetLog() const { return FLog; }

    void ReportProgress(TSendState state, Integer percent);
    // The file name with its macros expanded.
    String GetRealFileName(const String& fileName);

    TPallixModuleOptions* GetOptions() const { return FOptions.get(); }
    TStringList* GetAttachedFiles() const { return FAttachedFiles.get(); }

private:
    TCheckedPtr<TPallixModuleOptions> FOptions;
    std::unique_ptr<TStringList> FAttachedFiles;
    TPXProgressIndicator FProgressIndicator;
    TPXProcessMessages FProcessMessages;
    TPXGetEnvVariableProc FGetEnvVariable;
    TSendLogEvent FLog;
};

// A sender class as the registry holds it: the class name the options list
// and the class's virtual constructor.
struct TPXSenderClassRec {
    String Name;
    std::unique_ptr<TPXUniversalSender> (*Create)();
};
using TPXSenderClass = const TPXSenderClassRec*;

// The class record of a sender class T (T::StaticClassName() names it).
template <class T>
TPXSenderClass SenderClassOf()
{
    static const TPXSenderClassRec rec{T::StaticClassName(),
                                       []() -> std::unique_ptr<TPXUniversalSender> { return std::make_unique<T>(); }};
    return &rec;
}

// A bound on every send of the current thread while one is set: each wait
// of a transport for its endpoint lasts at most what is left until the
// deadline (the sender's time-out shrinks to it, recomputed before each
// wait), and a send that would start after it fails at once. The caller
// gives the clock (milliseconds, monotonic) the deadline is measured on.
//
// A bound is either a fixed deadline or a budget of waiting: the thread's
// sends may wait that long for their endpoints in all. A budget's clock
// runs only while a send runs (SendWithSender), so that building a report
// costs none of it, and stands still in a wait a transport makes of its
// own accord (TSendPause); each send's deadline is its start plus what is
// left. Either kind can be cut to now from any thread (a stop request):
// every wait under it then ends at its next look at the bound.
using TSendClock = UInt64 (*)();
struct TSendDeadlineState;
// A thread's bound as it stands, to hand to a thread that sends for it;
// empty, none.
struct TSendDeadlineValue {
    std::shared_ptr<TSendDeadlineState> State;
};
class TSendDeadline {
public:
    TSendDeadline(TSendClock clock, UInt64 deadline);
    struct TWaitBudget {};
    static constexpr TWaitBudget WaitBudget{};
    TSendDeadline(TSendClock clock, UInt64 budget, TWaitBudget);
    // Takes over another thread's bound (or its lack of one): a send made
    // on a thread of its own for a waiting caller keeps the caller's.
    explicit TSendDeadline(const TSendDeadlineValue& value);
    ~TSendDeadline();
    TSendDeadline(const TSendDeadline&) = delete;
    TSendDeadline& operator=(const TSendDeadline&) = delete;

    // What the sends under a budget waited for their endpoints so far.
    UInt64 Waited() const;
    // Ends every wait under this bound, now and later; any thread may call
    // it while the bound exists.
    void Cut();

private:
    std::shared_ptr<TSendDeadlineState> FState;
    TSendDeadlineValue FPrevious;
};
TSendDeadlineValue CurrentSendDeadline();
// The time-out (milliseconds, 0 for none) cut to what is left of the
// thread's deadline; at least 1, since 0 would mean no bound. Unchanged
// without a deadline.
Cardinal BoundBySendDeadline(Cardinal timeout);
// Whether the thread has a deadline, whether it has come, and whether it
// came because it was cut.
bool HasSendDeadline();
bool SendDeadlinePassed();
bool SendDeadlineCut();
// Whether a bound taken from a thread (CurrentSendDeadline) was cut: what a
// thread working for that one asks, since the cut lands on the shared bound.
bool SendDeadlineCut(const TSendDeadlineValue& bound);
// A wait a transport makes of its own accord, not for its endpoint: under a
// budget it costs nothing (the send's deadline moves on by its length).
class TSendPause {
public:
    TSendPause();
    ~TSendPause();
    TSendPause(const TSendPause&) = delete;
    TSendPause& operator=(const TSendPause&) = delete;

private:
    std::shared_ptr<TSendDeadlineState> FState;
    UInt64 FStarted = 0;
};

// Appends the class; nothing once registration closed (ESenderStop).
void RegisterSender(TPXSenderClass senderClass);
// The first registered class of that name, ignoring case; nullptr when none.
TPXSenderClass FindSenderClass(const String& name);

// Resets the response to SendResult 0x8000FFFF, then creates a sender of the
// class, sends with it and frees it whatever happens.
void SendWithSenderClass(TPXSenderClass senderClass, const TPallixModuleOptions* options, const TStrings* files,
                         TResponse& response, const TPXGetEnvVariableProc& resolver,
                         const TPXProcessMessages& messageProc, const TPXProgressIndicator& progress);
// Resets the response, configures the sender and runs its SendMessage; the
// process's current folder is the same afterwards, also when the send raises.
void SendWithSender(TPXUniversalSender* sender, const TPallixModuleOptions* options, const TStrings* files,
                    TResponse& response, const TPXGetEnvVariableProc& resolver, const TPXProcessMessages& messageProc,
                    const TPXProgressIndicator& progress);
// Tries the classes in order (an empty list: one try with an empty name).
// The caller gets the first class's response unless a later one succeeded
// after it failed. stopOnSuccess ends the loop at the first success.
void SendWithSenderClasses(const std::vector<String>& classNames, bool stopOnSuccess,
                           const TPallixModuleOptions* options, TResponse& response,
                           const TPXGetEnvVariableProc& resolver, const TPXProcessMessages& messageProc,
                           const TPXProgressIndicator& progress, const TStrings* files);
// Sends with the classes of the options' "Sender Classes", stopping at the
// first success; the entry of the dialogs and send threads.
void SendErrorReport(const TPallixModuleOptions* options, const TStrings* files, TResponse& response,
                     const TPXGetEnvVariableProc& resolver, const TPXProcessMessages& messageProc,
                     const TPXProgressIndicator& progress);

// The web sender's extra form fields: the rest of every "_RAW_" line, then
// the rest of every "CustomField_" line (prefixes match case-sensitively).
void ExtractCustomWebFields(const TStrings& source, TStrings& target);
// Full lines of 80 characters, each ended by CR LF, then the remainder
// without a line break.
String WrapBase64Lines(const String& text);
// The file's bytes in Base64 wrapped by WrapBase64Lines; empty for an empty
// name or a missing file.
String FileToBase64Lines(const String& fileName);

void ESenderStart();
// Closes registration.
void ESenderStop();
