// The provider against a real SQL Server through FreeTDS, when KVX_MSSQL
// holds an ODBC connection string for one ("Driver=libtdsodbc.so;Server=
// host;Port=1433;UID=...;PWD=...;TDS_Version=7.4;"). Without it the suite
// is skipped with a message.
#include "ProviderTestSupport.h"

#include "rtl/Utf.h"

#include <cstdlib>

using namespace ProviderTest;

namespace {

String LiveConnectionString()
{
    const char* cs = std::getenv("KVX_MSSQL");
    return cs && *cs ? UTF8ToString(cs) : String();
}

}  // namespace

TEST(ProviderMssql, CallSequenceOnALiveServer)
{
    const String cs = LiveConnectionString();
    if (cs.empty())
        GTEST_SKIP() << "KVX_MSSQL is not set: no live SQL Server to run the provider against";
    RegisterOleDbProvider();
    ComPtr<IDBInitialize> ds;
    ASSERT_EQ(CoCreateInstance(CLSID_SQLOLEDB, nullptr, CLSCTX_INPROC_SERVER, IID_IDBInitialize, ds.PutVoid()), S_OK);
    ASSERT_EQ(SetProps(ds.As<IDBProperties>().Get(), DBPROPSET_DBINIT, {{DBPROP_INIT_PROVIDERSTRING, cs, true}}), S_OK);
    ASSERT_EQ(ds->Initialize(), S_OK);
    ComPtr<IDBCreateCommand> session;
    ASSERT_EQ(ds.As<IDBCreateSession>()->CreateSession(nullptr, IID_IDBCreateCommand,
                                                       reinterpret_cast<IUnknown**>(session.Put())),
              S_OK);
    auto exec = [&](const String& sql, ComPtr<IUnknown>* rs = nullptr) {
        ComPtr<ICommandText> cmd;
        session->CreateCommand(nullptr, IID_ICommandText, reinterpret_cast<IUnknown**>(cmd.Put()));
        cmd->SetCommandText(DBGUID_DEFAULT, sql.c_str());
        return rs ? cmd->Execute(nullptr, IID_IRowset, nullptr, nullptr, rs->Put())
                  : cmd->Execute(nullptr, IID_NULL, nullptr, nullptr, nullptr);
    };
    ASSERT_EQ(exec(u"CREATE TABLE #t (ID INT PRIMARY KEY, Name NVARCHAR(20))"), S_OK);
    ASSERT_EQ(exec(u"INSERT INTO #t VALUES (1, N'a'), (2, N'b')"), S_OK);
    ComPtr<IUnknown> rs;
    ASSERT_EQ(exec(u"SELECT ID, Name FROM #t ORDER BY ID", &rs), S_OK);
    EXPECT_EQ(ReadAll(rs.Get()), (std::vector<std::vector<String>>{{u"1", u"a"}, {u"2", u"b"}}));
    rs.Reset();
    EXPECT_EQ(exec(u"INSERT INTO #t VALUES (1, N'again')"), DB_E_INTEGRITYVIOLATION);
    EXPECT_EQ(TakeServerError().first, 2627);
}
