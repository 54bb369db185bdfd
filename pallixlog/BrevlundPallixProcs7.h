// The site's crash-report policy: the one place where the program's makers
// adapt the logger to their sites. It hooks two of the logger's event
// chains. On ExceptionNotify it decides whether the logger takes an
// exception at all (an ignore list of exact classes) and, when it does,
// sets that exception's options (dialog, screenshot, report sections,
// terminate button, hang detection, zip password) and the delivery chosen
// by "ErrorReporting.ini" in the site's configuration folder. On
// WebFieldsRequest it adds the user and agency fields that identify the
// report's origin to every web upload.
//
// The unit starts last of the logger's units (BrevlundPallixProcs7Start)
// and stops first. The site values (upload endpoint, support mailbox,
// no-reply sender, mail relay) are one record that tests replace.
#pragma once

#include "rtl/Exceptions.h"
#include "rtl/Lists.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"

#include <typeinfo>

class TPallixExceptionInfo;
class TPallixModuleOptions;
class TPXWebSender;

// The validation error of the user-interface library's masked edit
// controls: a user's typing mistake, which the program handles itself and
// the logger must never report. This program has no such controls; the
// class stands in for the library's so that the ignore list can name it.
KVX_DECLARE_EXCEPTION(EDBEditError, Exception);

// --- site values ---------------------------------------------------------------

struct TBvSiteValues {
    const Char* ReportUploadURL; // where reports are uploaded by default
    const Char* SupportMailbox;  // the default recipient of mailed reports
    const Char* NoReplySender;   // the default sender of mailed reports
    const Char* MailRelayHost;   // the default relay of the SMTP-client method
};
extern const TBvSiteValues BvDefaultSiteValues;
// The values in use; a record given to SetBvSiteValues must outlive its
// use. nullptr goes back to the defaults.
const TBvSiteValues& GetBvSiteValues();
void SetBvSiteValues(const TBvSiteValues* values);

// The program's full file name: the folder the site INI search starts from
// and the name mail subjects carry. The executable's unless a test placed
// the program elsewhere (an empty name goes back to the executable's).
String GetBvProgramFileName();
void SetBvProgramFileName(const String& fileName);

// --- custom report fields ------------------------------------------------------

class TBvCustomErrorInfo : public TObject {
public:
    // Works on the given lists (item i of each is one field); does not own them.
    TBvCustomErrorInfo(TStrings* AFieldNames, TStrings* AFieldValues);
    // Creates and owns two lists of its own.
    TBvCustomErrorInfo();
    ~TBvCustomErrorInfo() override;
    String ClassName() const override { return u"TBvCustomErrorInfo"; }

    // True when the field is there with a value slot (its value may be empty).
    bool HasField(const String& AFieldName) const { return ValueIndex(AFieldName) >= 0; }
    // The value of the first field of that name; empty when there is none.
    String GetFieldValue(const String& AFieldName) const;
    // The value trimmed and, for a positive maximum, cut to that many
    // characters; replaces the field's value or appends the field.
    void SetFieldValue(const String& AFieldName, const String& AFieldValue, Integer AMaxLength);

    String GetPerNo() const { return GetFieldValue(u"BVPerNo"); }
    void SetPerNo(const String& value) { SetFieldValue(u"BVPerNo", value, 15); }
    String GetUserName() const { return GetFieldValue(u"BVUserName"); }
    void SetUserName(const String& value) { SetFieldValue(u"BVUserName", value, 20); }
    String GetFullName() const { return GetFieldValue(u"BVFullName"); }
    void SetFullName(const String& value) { SetFieldValue(u"BVFullName", value, 50); }
    String GetAgencyName() const { return GetFieldValue(u"BVAgencyName"); }
    void SetAgencyName(const String& value) { SetFieldValue(u"BVAgencyName", value, 50); }
    String GetAgencyAbbrev() const { return GetFieldValue(u"BVAgencyAbbrev"); }
    void SetAgencyAbbrev(const String& value) { SetFieldValue(u"BVAgencyAbbrev", value, 4); }
    String GetState() const { return GetFieldValue(u"BVState"); }
    void SetState(const String& value) { SetFieldValue(u"BVState", value, 2); }

    TStrings* GetFieldNames() const { return FFieldNames; }
    TStrings* GetFieldValues() const { return FFieldValues; }

private:
    // The index of the field's value, -1 when the field is missing or its
    // value list is too short to hold one.
    Integer ValueIndex(const String& AFieldName) const;

    bool FOwnFieldLists;
    TStrings* FFieldNames;
    TStrings* FFieldValues;
};

// The site's field holder: nullptr before start-up and after shutdown.
TBvCustomErrorInfo* GetBvCustomErrorInfo();

// --- the policy ----------------------------------------------------------------

// Adds a class to the ignore list unless it is there. Classes compare
// exactly: a class derived from an ignored one is still processed.
void AddIgnoredClass(const std::type_info& exceptionClass);
bool IsIgnoredClass(const std::type_info& exceptionClass);

// The folder (with a trailing delimiter) that holds the site INI, searched
// from the program's folder; EIniFileException when no candidate exists.
String FindSiteConfigFolder(const String& folder);

// Where the policy tells the operator of an "ErrorReporting.ini" whose
// delivery it cannot take as written (a Method that is no number or no
// method, a file without its section): once a process, since every report
// would say it again. By default the debug output; a program whose
// operator reads something else (a service's event log) sets its own.
// nullptr goes back to the default.
using TBvPolicyWarningSink = void (*)(const String& text);
void SetBvPolicyWarningSink(TBvPolicyWarningSink sink);
// Lets the next unusable setting be told again (tests).
void ResetBvPolicyWarning();

// The ExceptionNotify handler: declines ignored classes, otherwise sets the
// exception's options and its delivery. A site INI that cannot be found or
// an "ErrorReporting.ini" that cannot be read is written to the debug
// output and the report goes to the default upload: the handler never
// raises for the site's files, since the manager would drop the report.
void ConfigureErrorReport(TPallixExceptionInfo* info, bool& Handle, bool& CallNextHandler);
// Whether a report made now, from options whose stored delivery is
// Stored's, would reach anyone: a sender the site's delivery names, or the
// log file, as ConfigureErrorReport would set them. A message that nobody
// would receive need not have its report built (its call stack found).
// The answer is kept and used again while the program's name, the site
// values, Stored's delivery and the bytes of the site's
// "ErrorReporting.ini" stay as they were; the site's folder is searched
// again only after ForgetBvReportsReceived (the policy's start and stop,
// ResetBvPolicyWarning, and a service's each run).
bool BvReportsAreReceived(const TPallixModuleOptions& Stored);
void ForgetBvReportsReceived();
// How many answers BvReportsAreReceived has made (not taken from what it
// kept): each a search of the site's folder, a read of its file and a set
// of options built.
Cardinal BvReportDecisionsMade();
// The WebFieldsRequest handler: Fields becomes the "name=value" lines of
// the custom fields that are set.
void AddReportCustomFields(TPXWebSender* sender, TStrings* Fields, bool& CallNextHandler);

// Unit start-up: the field holder with user and agency "UNKNOWN", the
// program's base name, the two handlers first in their chains and the
// ignore list with EDBEditError. Shutdown undoes it all.
void BrevlundPallixProcs7Start();
void BrevlundPallixProcs7Stop();
