// The SQL Server provider registration of the record import executable,
// apart from the program block because the provider's headers and the
// dataset framework's cannot share one source file.
//
// KVX_SQLSERVER_PG: an ODBC connection string of a PostgreSQL server; when
// set, every SQL Server connection of the program goes to that server (the
// demo site and the end-to-end tests run the executable this way).
// Otherwise the provider reaches SQL Server through FreeTDS.

#include "oledb/Provider.h"
#include "rtl/Utf.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

// Connect errors name where connections go (BvConfigInfo.h).
void SetConnectionsSentTo(const String& Where);

namespace {

std::string TrimmedOdbcText(std::string Text)
{
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    Text.erase(Text.begin(), std::find_if_not(Text.begin(), Text.end(), blank));
    Text.erase(std::find_if_not(Text.rbegin(), Text.rend(), blank).base(), Text.end());
    if (Text.size() >= 2 && Text.front() == '{' && Text.back() == '}')
        Text = Text.substr(1, Text.size() - 2);
    return Text;
}

// The server and port of a PostgreSQL ODBC connection string, for the
// operator; nothing else of it (it may hold a password).
std::string PgServerOf(const std::string& Odbc)
{
    std::string host;
    std::string port;
    std::size_t at = 0;
    while (at <= Odbc.size()) {
        std::size_t end = at;
        // A braced value may hold ';'.
        bool braced = false;
        while (end < Odbc.size() && (braced || Odbc[end] != ';')) {
            if (Odbc[end] == '{' || Odbc[end] == '}')
                braced = Odbc[end] == '{';
            ++end;
        }
        const std::string item = Odbc.substr(at, end - at);
        at = end + 1;
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = TrimmedOdbcText(item.substr(0, eq));
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        const std::string value = TrimmedOdbcText(item.substr(eq + 1));
        if (key == "servername" || key == "server" || key == "host")
            host = value;
        else if (key == "port")
            port = value;
    }
    return "the PostgreSQL server at " + (host.empty() ? std::string("localhost") : host) + ", port " +
           (port.empty() ? std::string("5432") : port) + ", that KVX_SQLSERVER_PG names";
}

} // namespace

void RegisterRecordImportProviders()
{
    const char* pg = std::getenv("KVX_SQLSERVER_PG");
    if (pg != nullptr && *pg != 0) {
        RegisterOleDbProviderOverPg(
            {CLSID_SQLOLEDB, CLSID_SQLNCLI, CLSID_SQLNCLI10, CLSID_SQLNCLI11}, UTF8ToString(pg));
        SetConnectionsSentTo(UTF8ToString(PgServerOf(pg)));
    } else
        RegisterOleDbProvider();
}
