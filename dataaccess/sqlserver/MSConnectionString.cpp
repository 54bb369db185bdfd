// SQL Server connection-string keys. Each key table row lists the spellings
// a string may use; the first one is the one written back. Values reach the
// connection only through its callbacks, as property codes, so the builder
// never depends on the component class.
#include "sqlserver/MSConnectionString.h"

#include "sqlserver/MSAccess.h"

#include "framework/CRAccess.h"
#include "rtl/Exceptions.h"
#include "rtl/StrUtils.h"

namespace {

enum class TKind { Text, Integer, Boolean, BooleanText };

// A key of a server connection: its spellings, code, kind and the text of
// its default (not written). Rows are in writing order.
struct TKey {
    std::initializer_list<StringView> Names;
    Integer Code;
    TKind Kind;
    const Char* Default;
};

const TKey ServerKeys[] = {
    {{u"Port"}, propPort, TKind::Integer, u"1433"},
    {{u"User ID", u"User", u"UID", u"User Name", u"UserName"}, propUsername, TKind::Text, u""},
    {{u"Connection Timeout", u"Connect Timeout", u"ConnectTimeout", u"ConnectionTimeout"}, propConnectionTimeout,
     TKind::Integer, u"15"},
    {{u"Current Language", u"Language"}, propLanguage, TKind::Text, u""},
    {{u"Persist Security Info", u"PersistSecurityInfo"}, propPersistSecurityInfo, TKind::Boolean, u"False"},
    // Passed as text: the component turns it into a Boolean.
    {{u"Auto Translate", u"AutoTranslate"}, propAutoTranslate, TKind::BooleanText, u"True"},
    {{u"Network Library", u"Network", u"NetworkLibrary", u"NetLibrary", u"Net"}, propNetworkLibrary, TKind::Text,
     u""},
    {{u"Application Name", u"ApplicationName", u"AppName"}, propApplicationName, TKind::Text, u""},
    {{u"Workstation ID", u"WorkstationID", u"WSID"}, propWorkstationID, TKind::Text, u""},
    {{u"Packet Size", u"PacketSize"}, propPacketSize, TKind::Integer, u"4096"},
    {{u"AttachDBFileName", u"InitialFileName", u"InitFileName", u"Initial File Name"}, propInitialFileName,
     TKind::Text, u""},
    {{u"MultipleActiveResultSets", u"Multiple Active Result Sets", u"MARS Connection", u"MARS"},
     propMultipleActiveResultSets, TKind::Boolean, u"False"},
    {{u"Failover Partner", u"FailoverPartner", u"Failover_Partner"}, propFailoverPartner, TKind::Text, u""},
    {{u"Trust Server Certificate", u"TrustServerCertificate"}, propTrustServerCertificate, TKind::Boolean,
     u"False"},
};

constexpr std::initializer_list<StringView> IntegratedSecurityNames = {u"Integrated Security",
                                                                      u"Trusted_Connection"};
constexpr std::initializer_list<StringView> ApplicationIntentNames = {u"Application Intent", u"ApplicationIntent"};
constexpr std::initializer_list<StringView> PasswordNames = {u"Password", u"PWD"};
constexpr std::initializer_list<StringView> ProviderNames = {u"Provider", u"OLEDBProvider"};
constexpr std::initializer_list<StringView> DataSourceNames = {u"Data Source", u"Host",    u"Server",
                                                              u"Address",     u"Addr",    u"Network Address"};
constexpr std::initializer_list<StringView> DatabaseNames = {u"Initial Catalog", u"Database"};
constexpr std::initializer_list<StringView> EncryptNames = {u"Use Encryption for Data", u"Encryption", u"Encrypt"};
constexpr std::initializer_list<StringView> ForceCreateNames = {u"Force Create Database", u"ForceCreateDatabase"};
// Keys of other clients' strings that change nothing here.
constexpr std::initializer_list<StringView> IgnoredNames = {u"Use Procedure for Prepare", u"Asynchronous Connection",
                                                           u"Client Failover",
                                                           u"Tag with column collation when possible"};

// The OLE DB provider names a string may give, upper-cased.
constexpr StringView ProviderNameList[] = {
    u"SQLOLEDB.1",
    u"SQLNCLI.1",
    u"SQLNCLI10.1",
    u"SQLNCLI11.1",
    u"MICROSOFT.SQLSERVER.MOBILE.OLEDB.3.0",
    u"MICROSOFT.SQLSERVER.MOBILE.OLEDB.3.5",
    u"MICROSOFT.SQLSERVER.MOBILE.OLEDB.4.0",
};

// The characters an unquoted value may hold (passwords aside).
bool PlainChar(Char C)
{
    return C == u' ' || (C >= u'!' && C <= u'9') || (C >= u'@' && C <= u'Z') || (C >= u'a' && C <= u'z') ||
           C == u'\\' || C == u'_' || C == u'|';
}

// A value as written: in double quotes when it holds a character that an
// unquoted value may not, so that every string written reads back (a path
// such as "C:\data\x.mdf" would otherwise be refused for its ":").
String Quoted(const String& Value)
{
    for (Char C : Value)
        if (!PlainChar(C))
            return u"\"" + Value + u"\"";
    return Value;
}

[[noreturn]] void BadValue(const String& Name, const String& Value)
{
    throw Exception(u"Bad connection parameter value: %s=%s", {Name, Value});
}

bool MatchName(std::initializer_list<StringView> Names, StringView Name)
{
    for (StringView N : Names)
        if (SameText(N, Name))
            return true;
    return false;
}

String PropText(const Variant& V, TKind Kind)
{
    switch (Kind) {
    case TKind::Integer: return IntToStr(V.AsInteger());
    case TKind::Boolean:
    case TKind::BooleanText: return BoolToStr(V.AsBoolean(), true);
    case TKind::Text: break;
    }
    return Quoted(V.AsString());
}

}  // namespace

// ---------------------------------------------------------------------------
// TCustomMSConnectionStringBuilder

void TCustomMSConnectionStringBuilder::InitOptions()
{
    TConnectionStringBuilder::InitOptions();
    SetProp(propPassword, Variant(String()));
    SetProp(propDatabase, Variant(String()));
    SetProp(propEncrypt, Variant(false));
    SetProp(propForceCreateDatabase, Variant(true));
}

bool TCustomMSConnectionStringBuilder::ReadParam(const String& Name, const String& Value)
{
    if (MatchName(PasswordNames, Name))
        SetProp(propPassword, Variant(Value));
    else if (MatchName(ProviderNames, Name)) {
        const String Upper = UpperCase(Value);
        bool Known = false;
        for (StringView N : ProviderNameList)
            Known = Known || Upper == N;
        if (!Known)
            BadValue(Name, Value);
        SetProp(propProvider, Variant(static_cast<Integer>(GetProvider(Upper))));
        const auto Provider = static_cast<TOLEDBProvider>(GetProp(propProvider).AsInteger());
        if (Provider == prNativeClient) {
            const auto Current = static_cast<TNativeClientVersion>(GetProp(propNativeClientVersion).AsInteger());
            SetProp(propNativeClientVersion, Variant(static_cast<Integer>(GetNativeClientVersion(Upper, Current))));
        } else if (Provider == prCompact)
            SetProp(propCompactVersion, Variant(static_cast<Integer>(GetCompactVersion(Upper))));
    } else if (MatchName(DataSourceNames, Name)) {
        // A Compact connection's data source is its database file.
        if (GetProp(propProvider).AsInteger() == prCompact)
            SetProp(propDatabase, Variant(Value));
        else
            SetProp(propServer, Variant(Value));
    } else if (MatchName(DatabaseNames, Name))
        SetProp(propDatabase, Variant(Value));
    else if (MatchName(EncryptNames, Name))
        SetProp(propEncrypt, Variant(StrToBool(Value)));
    else if (MatchName(ForceCreateNames, Name))
        SetProp(propForceCreateDatabase, Variant(StrToBool(Value)));
    else if (MatchName(IgnoredNames, Name))
        return true;
    else
        return TConnectionStringBuilder::ReadParam(Name, Value);
    return true;
}

void TCustomMSConnectionStringBuilder::WriteParams(String& Value)
{
    TConnectionStringBuilder::WriteParams(Value);
    WriteParamIfNotDefault(Value, u"Password", String(), Quoted(GetProp(propPassword).AsString()));
    if (GetProp(propProvider).AsInteger() == prCompact)
        WriteParamIfNotDefault(Value, u"Data Source", u"\"\"", u"\"" + GetProp(propDatabase).AsString() + u"\"");
    else {
        WriteParamIfNotDefault(Value, u"Data Source", String(), Quoted(GetProp(propServer).AsString()));
        WriteParamIfNotDefault(Value, u"Initial Catalog", String(), Quoted(GetProp(propDatabase).AsString()));
    }
    WriteParamIfNotDefault(Value, u"Use Encryption for Data", u"False",
                           BoolToStr(GetProp(propEncrypt).AsBoolean(), true));
    WriteParamIfNotDefault(Value, u"Force Create Database", u"True",
                           BoolToStr(GetProp(propForceCreateDatabase).AsBoolean(), true));
}

// ---------------------------------------------------------------------------
// TMSConnectionStringBuilder

void TMSConnectionStringBuilder::CheckParamValue(const String& Name, const String& Value, bool Quoted)
{
    if (Quoted || MatchName(PasswordNames, Name))
        return;
    for (Char C : Value) {
        if (!PlainChar(C))
            throw Exception(u"Invalid character '%s' in non-quoted connection parameter value", {String(1, C)});
    }
}

void TMSConnectionStringBuilder::ParseConnectionString(const String& Value)
{
    TCustomMSConnectionStringBuilder::ParseConnectionString(Value);
    if (FIntegratedSecuritySSPI)
        SetProp(propAuthentication, Variant(static_cast<Integer>(auWindows)));
}

void TMSConnectionStringBuilder::InitOptions()
{
    TCustomMSConnectionStringBuilder::InitOptions();
    SetProp(propPort, Variant(Integer(1433)));
    SetProp(propServer, Variant(String()));
    SetProp(propUsername, Variant(String()));
    SetProp(propProvider, Variant(static_cast<Integer>(prAuto)));
    SetProp(propConnectionTimeout, Variant(Integer(15)));
    SetProp(propAuthentication, Variant(static_cast<Integer>(auServer)));
    FIntegratedSecuritySSPI = false;
    SetProp(propLanguage, Variant(String()));
    SetProp(propPersistSecurityInfo, Variant(false));
    SetProp(propAutoTranslate, Variant(true));
    SetProp(propNetworkLibrary, Variant(String()));
    SetProp(propPacketSize, Variant(Integer(4096)));
    SetProp(propInitialFileName, Variant(String()));
    SetProp(propMultipleActiveResultSets, Variant(false));
    SetProp(propFailoverPartner, Variant(String()));
    SetProp(propTrustServerCertificate, Variant(false));
    SetProp(propApplicationIntent, Variant(static_cast<Integer>(aiReadWrite)));
}

bool TMSConnectionStringBuilder::ReadParam(const String& Name, const String& Value)
{
    for (const TKey& Key : ServerKeys) {
        if (!MatchName(Key.Names, Name))
            continue;
        switch (Key.Kind) {
        case TKind::Integer: SetProp(Key.Code, Variant(StrToInt(Value))); break;
        case TKind::Boolean: SetProp(Key.Code, Variant(StrToBool(Value))); break;
        case TKind::BooleanText:
        case TKind::Text: SetProp(Key.Code, Variant(Value)); break;
        }
        return true;
    }
    if (MatchName(IntegratedSecurityNames, Name)) {
        bool Flag = false;
        if (Value == u"SSPI")
            Flag = true;
        else if (!TryStrToBool(Value, Flag))
            BadValue(Name, Value);
        FIntegratedSecuritySSPI = Flag;
        return true;
    }
    if (MatchName(ApplicationIntentNames, Name)) {
        // The builder refuses a name that is no intent: the component
        // would otherwise receive no valid value at all.
        TApplicationIntent Intent;
        if (!IdentToApplicationIntent(Value, Intent))
            BadValue(Name, Value);
        SetProp(propApplicationIntent, Variant(static_cast<Integer>(Intent)));
        return true;
    }
    return TCustomMSConnectionStringBuilder::ReadParam(Name, Value);
}

void TMSConnectionStringBuilder::WriteParams(String& Value)
{
    TCustomMSConnectionStringBuilder::WriteParams(Value);
    const auto Provider = static_cast<TOLEDBProvider>(GetProp(propProvider).AsInteger());
    if (Provider != prAuto) {
        const auto Compact = static_cast<TCompactVersion>(GetProp(propCompactVersion).AsInteger());
        const auto Native = static_cast<TNativeClientVersion>(GetProp(propNativeClientVersion).AsInteger());
        AppendParam(Value, u"OLEDBProvider=" + GetProviderName(Provider, Compact, Native));
    }
    for (const TKey& Key : ServerKeys)
        WriteParamIfNotDefault(Value, String(*Key.Names.begin()), Key.Default,
                               PropText(GetProp(Key.Code), Key.Kind));
    WriteParamIfNotDefault(
        Value, u"Application Intent", u"aiReadWrite",
        ApplicationIntentToIdent(static_cast<TApplicationIntent>(GetProp(propApplicationIntent).AsInteger())));
    // Appended as it is, also to an empty text: strings written so far
    // begin with the separator then, and read back the same.
    if (GetProp(propAuthentication).AsInteger() == auWindows)
        Value += u";Integrated Security=SSPI";
}
