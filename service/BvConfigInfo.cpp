// Per-program lookups in the configuration database's ConnectLib table.
//
// Every lookup makes a connection of its own from the INI's connection
// string, reads one row and frees both objects again: nothing is cached, so
// a change of ConnectLib is seen by the next connect of any program.
#include "service/BvConfigInfo.h"

#include "sqlserver/MSAccess.h"

#include "rtl/StrUtils.h"

#include <atomic>
#include <memory>

namespace {

// Shared by every instance for the life of the process; only a designer
// ever sets it.
std::atomic<bool> SkipLookupsFlag{false};

// Components are freed through Free, so that partners see them whole.
struct TComponentFree {
    void operator()(TComponent* C) const { TComponent::Free(C); }
};
template <class T>
using TOwnedComponent = std::unique_ptr<T, TComponentFree>;

// Where the site's connection string comes from, for the messages of a
// mistake in it: the operator must know which file and key to mend.
String IniKeyText(const TBrevlundIni& Ini)
{
    return Ini.GetBrevlundIni() + u", section DataProvider, key ConnStr";
}

// The connection of one lookup: no lock time-out, no login dialog.
TOwnedComponent<TMSConnection> LookupConnection(const String& ConnectString, bool NoLoginPrompt,
                                                const TBrevlundIni& Ini)
{
    TOwnedComponent<TMSConnection> Connection(new TMSConnection(nullptr));
    Connection->GetOptions()->SetDefaultLockTimeout(-1);
    try {
        Connection->SetConnectString(ConnectString);
    } catch (Exception& E) {
        E.SetMessage(E.GetMessage() + u" (in the connection string of " + IniKeyText(Ini) + u")");
        throw;
    }
    if (NoLoginPrompt)
        Connection->SetLoginPrompt(false);
    return Connection;
}

TOwnedComponent<TCustomDADataSet> ReadOnlyQuery(TMSConnection& Connection, const String& SQL)
{
    try {
        Connection.Connect();
    } catch (Exception& E) {
        NameServerInConnectError(Connection, E);
        throw;
    }
    TOwnedComponent<TCustomDADataSet> DataSet(Connection.CreateDataSet(nullptr));
    DataSet->SetReadOnly(true);
    DataSet->SetSQLText(SQL);
    return DataSet;
}

// A lookup that fails once connected most often reads a catalog that is
// not the site's configuration database (a mistyped Initial Catalog): the
// server's words ("relation ... does not exist") must say which it read.
void OpenNamingCatalog(TCustomDADataSet& DataSet, const TMSConnection& Connection, const TBrevlundIni& Ini)
{
    try {
        DataSet.Open();
    } catch (Exception& E) {
        const String Catalog = Connection.GetDatabase();
        E.SetMessage(E.GetMessage() + u" (reading ConnectLib in " +
                     (Catalog.empty() ? String(u"the login's default catalog") : u"catalog " + Catalog) +
                     u", as " + IniKeyText(Ini) + u" names it)");
        throw;
    }
}

// Set once, before the program connects; read by every connect error.
String& RedirectTarget()
{
    static String Target;
    return Target;
}

}  // namespace

void SetConnectionsSentTo(const String& Where) { RedirectTarget() = Where; }

String ConnectionTargetText(const TMSConnection& Connection)
{
    const String Server = Connection.GetServer();
    // The server the settings name is not where the connection goes when
    // all are sent elsewhere: naming only it (and its port) would send the
    // operator to the wrong machine.
    if (!RedirectTarget().empty())
        return RedirectTarget() + (Server.empty() ? String() : u", in place of server " + Server);
    if (Server.empty())
        return String();
    const std::size_t Comma = Server.find(u',');
    if (Comma != String::npos)
        return u"server " + Trim(Server.substr(0, Comma)) + u", port " + Trim(Server.substr(Comma + 1));
    if (Server.find(u'\\') != String::npos)
        return u"server " + Server; // a named instance's port is the server's to tell
    return u"server " + Server + u", port " + IntToStr(Connection.GetPort());
}

void NameServerInConnectError(const TMSConnection& Connection, Exception& E)
{
    const String Server = Connection.GetServer();
    if (RedirectTarget().empty() && (Server.empty() || E.GetMessage().find(Server) != String::npos))
        return;
    const String Where = ConnectionTargetText(Connection);
    if (!Where.empty())
        E.SetMessage(E.GetMessage() + u" (" + Where + u")");
}

// ---------------------------------------------------------------------------
// TBvCustomConfigInfo

String TBvCustomConfigInfo::GetConnectString(const String& AProgramID)
{
    const String Initial = GetConnectionString();
    if (Initial.empty() || AProgramID.empty())
        return String();
    String Result;
    LookupProgramValue(AProgramID, u"ConnString", Result, Initial);
    if (Result.empty()) {
        if (GetSkipLookups())
            return Result;
        throw Exception(u"No connection string is configured for program ID %s in ConnectLib",
                        {QuotedStr(AProgramID)});
    }
    // Applied again, to a row's own string as well as to the INI's.
    return ApplyConnectionStringOverlay(Result, GetConnectionStringOverlay());
}

String TBvCustomConfigInfo::GetHelpPath(const String& AProgramID)
{
    String Result;
    if (GetConnectionString().empty() || AProgramID.empty())
        return Result;
    LookupProgramValue(AProgramID, u"HelpFile", Result, GetHelpFilePath());
    return Result;
}

String TBvCustomConfigInfo::GetLogPath(const String& AProgramID)
{
    String Result;
    if (GetConnectionString().empty() || AProgramID.empty())
        return Result;
    LookupProgramValue(AProgramID, u"LogFile", Result, GetLogFilePath());
    return Result;
}

bool TBvCustomConfigInfo::GetSkipLookups() const { return IsDesigning() && SkipLookupsFlag.load(); }

void TBvCustomConfigInfo::SetSkipLookups(bool Value)
{
    if (IsDesigning())
        SkipLookupsFlag.store(Value);
}

// ---------------------------------------------------------------------------
// TBvConfigInfo

void TBvConfigInfo::LookupProgramValue(const String& AProgramID, const String& AColumnName, String& AResult,
                                       const String& ADefault)
{
    if (GetSkipLookups())
        return;
    try {
        auto Connection = LookupConnection(GetConnectionString(), true, *this);
        // The column name goes in as given: callers name columns, never
        // users. The id is user data and is quoted.
        auto DataSet = ReadOnlyQuery(*Connection, u"SELECT " + AColumnName + u", UseInitial " +
                                                      u"FROM ConnectLib (readuncommitted) WHERE ProgramID = " +
                                                      QuotedStr(AProgramID));
        OpenNamingCatalog(*DataSet, *Connection, *this);
        if (DataSet->IsEmpty())
            AResult.clear();
        else if (DataSet->GetFields()[1]->GetAsBoolean())
            AResult = ADefault;
        else
            AResult = DataSet->GetFields()[0]->GetAsString();
        DataSet->Close();
    } catch (const Exception& E) {
        if (!HandleLookupError(E))
            throw;
    }
}

void TBvConfigInfo::GetProgramList(TStrings* APrograms)
{
    if (GetSkipLookups())
        return;
    try {
        auto Connection = LookupConnection(GetConnectionString(), false, *this);
        auto DataSet =
            ReadOnlyQuery(*Connection, u"SELECT ProgramID FROM ConnectLib (readuncommitted) ORDER BY ProgramID");
        OpenNamingCatalog(*DataSet, *Connection, *this);
        APrograms->Clear();
        for (; !DataSet->GetEof(); DataSet->Next())
            APrograms->Add(DataSet->GetFields()[0]->GetAsString());
        DataSet->Close();
    } catch (const Exception& E) {
        if (!HandleLookupError(E))
            throw;
    }
}

bool TBvConfigInfo::HandleLookupError(const Exception& E)
{
    (void)E;
    return false;
}
