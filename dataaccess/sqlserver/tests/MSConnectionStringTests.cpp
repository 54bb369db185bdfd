// SQL Server connection-string keys read into and written from a
// TMSConnection: aliases, value checks, provider names, Compact data
// sources and the writing order.
#include "sqlserver/MSAccess.h"

#include "rtl/Exceptions.h"

#include <gtest/gtest.h>

namespace {

String ErrorOf(TMSConnection& C, const String& Text)
{
    try {
        C.SetConnectString(Text);
    } catch (const Exception& E) {
        return E.GetMessage();
    }
    return u"(no error)";
}

TEST(MSConnectionString, ServerDatabaseAndIntegratedSecurity)
{
    TMSConnection c(nullptr);
    c.SetConnectString(u"Data Source=s;Initial Catalog=d;Integrated Security=SSPI");
    EXPECT_EQ(c.GetServer(), u"s");
    EXPECT_EQ(c.GetDatabase(), u"d");
    EXPECT_EQ(c.GetAuthentication(), auWindows);

    // Aliases of other clients' strings.
    TMSConnection m(nullptr);
    m.SetConnectString(u"Server=h;Database=x;Trusted_Connection=True;MARS Connection=True;UID=u;PWD=p;"
                       u"Use Procedure for Prepare=1");
    EXPECT_EQ(m.GetServer(), u"h");
    EXPECT_EQ(m.GetDatabase(), u"x");
    EXPECT_EQ(m.GetAuthentication(), auWindows);
    EXPECT_TRUE(m.GetOptions()->GetMultipleActiveResultSets());
    EXPECT_EQ(m.GetUsername(), u"u");
    EXPECT_EQ(m.GetPassword(), u"p");

    // A later string without the key is server authentication again.
    m.SetConnectString(u"Server=h");
    EXPECT_EQ(m.GetAuthentication(), auServer);
    EXPECT_EQ(m.GetDatabase(), u"");
}

TEST(MSConnectionString, RefusedValues)
{
    struct TCase {
        const Char* Text;
        const Char* Message;
    } cases[] = {
        {u"Integrated Security=sspi", u"Bad connection parameter value: Integrated Security=sspi"},
        {u"Application Name=a=b", u"Invalid character '=' in non-quoted connection parameter value"},
        {u"Workstation ID=w?", u"Invalid character '?' in non-quoted connection parameter value"},
        {u"Provider=SQLOLEDB", u"Bad connection parameter value: Provider=SQLOLEDB"},
        {u"Application Intent=aiSometimes", u"Bad connection parameter value: Application Intent=aiSometimes"},
        {u"Server=a;server=b", u"Connection parameter cannot be added twice: server"},
        {u"Colour=blue", u"Connection parameter name is unknown: Colour"},
    };
    for (const TCase& t : cases) {
        TMSConnection c(nullptr);
        c.SetServer(u"before");
        EXPECT_EQ(ErrorOf(c, t.Text), t.Message) << String(t.Text).size();
        // A failed string leaves the settings as they were.
        EXPECT_EQ(c.GetServer(), u"before");
    }
    TMSConnection c(nullptr);
    EXPECT_THROW(c.SetConnectString(u"Port=abc"), EConvertError);
    // Quoted values and passwords skip the character check.
    c.SetConnectString(u"Application Name=\"a=b;c\";Password=p=q");
    EXPECT_EQ(c.GetOptions()->GetApplicationName(), u"a=b;c");
    EXPECT_EQ(c.GetPassword(), u"p=q");
}

TEST(MSConnectionString, ProviderNamesAndCompactDataSource)
{
    TMSConnection c(nullptr);
    c.SetConnectString(u"Provider=sqloledb.1");
    EXPECT_EQ(c.GetOptions()->GetProvider(), prSQL);

    c.SetConnectString(u"OLEDBProvider=SQLNCLI10.1;Server=s");
    EXPECT_EQ(c.GetOptions()->GetProvider(), prNativeClient);
    EXPECT_EQ(c.GetOptions()->GetNativeClientVersion(), nc2008);
    EXPECT_NE(c.GetConnectString().find(u"OLEDBProvider=SQLNCLI10.1"), String::npos);

    // The data source of a Compact connection is its database file, but
    // only once the provider is known.
    TMSConnection k(nullptr);
    k.SetConnectString(u"Provider=Microsoft.SQLSERVER.MOBILE.OLEDB.3.5;Data Source=f.sdf");
    EXPECT_EQ(k.GetOptions()->GetProvider(), prCompact);
    EXPECT_EQ(k.GetOptions()->GetCompactVersion(), cv35);
    EXPECT_EQ(k.GetDatabase(), u"f.sdf");
    EXPECT_EQ(k.GetServer(), u"");
    EXPECT_NE(k.GetConnectString().find(u"Data Source=\"f.sdf\""), String::npos);

    TMSConnection r(nullptr);
    r.SetConnectString(u"Data Source=f.sdf;Provider=Microsoft.SQLSERVER.MOBILE.OLEDB.3.5");
    EXPECT_EQ(r.GetServer(), u"f.sdf");
    EXPECT_EQ(r.GetDatabase(), u"");
}

TEST(MSConnectionString, WritingOrderDefaultsAndRoundTrip)
{
    TMSConnection c(nullptr);
    EXPECT_EQ(c.GetConnectString(), u"");
    c.SetAuthentication(auWindows);
    EXPECT_EQ(c.GetConnectString(), u";Integrated Security=SSPI");

    TMSConnection f(nullptr);
    f.SetServer(u"srv");
    f.SetDatabase(u"db");
    f.SetUsername(u"me");
    f.SetPassword(u"pw");
    f.SetPort(1500);
    f.SetConnectionTimeout(30);
    f.GetOptions()->SetEncrypt(true);
    f.GetOptions()->SetLanguage(u"us_english");
    f.GetOptions()->SetAutoTranslate(false);
    f.GetOptions()->SetPacketSize(8192);
    f.GetOptions()->SetInitialFileName(u"C:\\data\\x.mdf");
    f.GetOptions()->SetMultipleActiveResultSets(true);
    f.GetOptions()->SetFailoverPartner(u"mirror");
    f.GetOptions()->SetApplicationIntent(aiReadOnly);
    const String text = f.GetConnectString();
    EXPECT_EQ(text, u"Password=pw;Data Source=srv;Initial Catalog=db;Use Encryption for Data=True;Port=1500;"
                    u"User ID=me;Connection Timeout=30;Current Language=us_english;Auto Translate=False;"
                    u"Packet Size=8192;AttachDBFileName=\"C:\\data\\x.mdf\";MultipleActiveResultSets=True;"
                    u"Failover Partner=mirror;Application Intent=aiReadOnly");

    // A value the reader would refuse unquoted (the ":" of the path) is
    // written quoted, so the text reads back.
    TMSConnection g(nullptr);
    g.SetConnectString(text);
    EXPECT_EQ(g.GetConnectString(), text);
    EXPECT_EQ(g.GetPort(), 1500);
    EXPECT_EQ(g.GetOptions()->GetPacketSize(), 8192);
    EXPECT_FALSE(g.GetOptions()->GetAutoTranslate());
    EXPECT_EQ(g.GetOptions()->GetApplicationIntent(), aiReadOnly);
}

}  // namespace
