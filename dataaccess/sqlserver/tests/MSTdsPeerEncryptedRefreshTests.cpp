// A TMSQuery with an encrypted column, over the provider's real road
// (unixODBC and FreeTDS) against the scripted TDS responder: after a
// refresh has read the row again, the statements that find the row by that
// column bind the encrypted value the refresh read, not the one the query
// read when it opened. The encryption is salted, so the two differ for the
// same plain value, and a server holding the row re-encrypted matches only
// the newer one.
#include "MSTdsPeerSupport.h"
#include "OLEDBConnectionTestSupport.h"
#include "TdsPeer.h"

#include "sqlserver/MSAccess.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace MSTdsPeerEncryptedRefreshTest {

// The form the server holds of a text the encryptor encrypted once more.
std::string ServerForm(TCREncryptor& Enc, const String& Plain)
{
    Cardinal Length = static_cast<Cardinal>(Plain.size() * sizeof(Char));
    const Variant V = Enc.EncryptValue(reinterpret_cast<const AnsiChar*>(Plain.data()), dtWStr, Length);
    return StringToUTF8(V.AsString());
}

// The server: Items keyed by ID, one row (1, K1, n) whose CODE it held as
// Opened when the query read it and as Now since (another user wrote the
// row again). The row, read again by its key, comes back as Now. An UPDATE
// that finds the row by its whole old content (ID 1, CODE Now, NAME n)
// changes it, and the refreshing SELECT after it hands back the new
// values; one that searches CODE by any other value finds nothing (what it
// hands back then does not matter: the count fails the post).
std::string RefreshedRowScript(const std::string& Opened, const std::string& Now)
{
    const std::string cols = R"js([["ID", "int"], ["CODE", "nvarchar(200)"], ["NAME", "nvarchar(20)"]])js";
    const auto outputs = [](const std::string& Code) {
        return R"js({"returnstatus": 0},
            {"returnvalue": {"name": "@P5", "type": "int", "value": 1, "ordinal": 6}},
            {"returnvalue": {"name": "@P6", "type": "nvarchar(200)", "value": ")js" + Code + R"js(", "ordinal": 7}},
            {"returnvalue": {"name": "@P7", "type": "nvarchar(20)", "value": "m", "ordinal": 8}},
            {"doneproc": null})js";
    };
    return R"js({"rules": [
        {"match": "sp_pkeys", "reply": [{"rows": {
            "cols": [["TABLE_QUALIFIER", "nvarchar(128)"], ["TABLE_OWNER", "nvarchar(128)"],
                     ["TABLE_NAME", "nvarchar(128)"], ["COLUMN_NAME", "nvarchar(128)"], ["KEY_SEQ", "smallint"],
                     ["PK_NAME", "nvarchar(128)"]],
            "rows": [["CFG", "dbo", "Items", "ID", 1, "PK_Items"]]}}]},
        {"match": "^BATCH SELECT ID, CODE, NAME FROM dbo.Items$", "reply": [{"rows": {"updatable": true,
            "cols": )js" + cols + R"js(, "rows": [[1, ")js" + Opened + R"js(", "n"]]}}]},
        {"match": "^RPC sp_executesql @=N'SELECT ID AS _0, CODE AS _1, NAME AS _2 FROM dbo.Items", "reply": [{"rows": {
            "cols": [["_0", "int"], ["_1", "nvarchar(200)"], ["_2", "nvarchar(20)"]],
            "rows": [[1, ")js" + Now + R"js(", "n"]]}}]},
        {"match": "^RPC sp_executesql @=N'UPDATE .* @=N'm' @=1 @=N')js" + Now + R"js(' @=N'n' ",
         "reply": [{"doneinproc": 1}, {"doneinproc": 1}, )js" + outputs(Now) + R"js(]},
        {"match": "^RPC sp_executesql @=N'UPDATE ", "reply": [{"doneinproc": 0}, {"doneinproc": 0}, )js" +
           outputs(Opened) + R"js(]}
    ]})js";
}

// Read again on its own or before the edit, the row is then updated by the
// CODE the server holds now; with no row version, DMLRefresh and
// CheckRowVersion make the whole old row the UPDATE's condition.
TEST(MSTdsPeerEncryptedRefresh, AnEditAfterARefreshFindsTheRowByTheFormReadAgain)
{
    TCREncryptor enc(nullptr);
    enc.SetPassword(u"refreshed forms");
    const std::string opened = ServerForm(enc, u"K1");
    const std::string now = ServerForm(enc, u"K1");
    ASSERT_NE(opened, now);

    for (const bool beforeEdit : {false, true}) {
        SCOPED_TRACE(beforeEdit ? "refreshed before the edit" : "refreshed on its own");
        KVX_START_TDS_PEER(peer, RefreshedRowScript(opened, now));
        auto c = MSTdsPeerConnection(peer);
        c->Connect();
        TMSQuery q(nullptr);
        q.SetConnection(c.get());
        q.SetSQLText(u"SELECT ID, CODE, NAME FROM dbo.Items");
        q.GetEncryption()->SetEncryptor(&enc);
        q.GetEncryption()->SetFields(u"CODE");
        q.SetDMLRefresh(true);
        q.GetOptions()->SetCheckRowVersion(true);
        q.Open();
        EXPECT_EQ(StringToUTF8(q.FieldByName(u"CODE")->GetAsString()), "K1");
        if (beforeEdit)
            q.SetRefreshOptions({roBeforeEdit});
        else
            q.RefreshRecord();
        q.Edit();
        q.FieldByName(u"NAME")->SetAsString(u"m");
        EXPECT_NO_THROW(q.Post()) << peer.Dump();
        EXPECT_EQ(q.GetRowsAffected(), 1);
        EXPECT_EQ(StringToUTF8(q.FieldByName(u"NAME")->GetAsString()), "m");
        // The CODE the refreshing SELECT hands back is the server's form:
        // the record shows the plain value still.
        EXPECT_EQ(StringToUTF8(q.FieldByName(u"CODE")->GetAsString()), "K1");

        const std::vector<std::string> refreshes = peer.Requests("RPC sp_executesql @=N'SELECT");
        EXPECT_EQ(refreshes.size(), 1u) << peer.Dump();
        const std::vector<std::string> updates = peer.Requests("RPC sp_executesql @=N'UPDATE");
        ASSERT_EQ(updates.size(), 1u) << peer.Dump();
        // The CODE searched by, in the UPDATE and in the SELECT after it.
        const std::string search = "@=N'" + now + "' @=N'n'";
        EXPECT_NE(updates[0].find("@=1 " + search + " @ OUTPUT=1"), std::string::npos) << updates[0];
        EXPECT_NE(updates[0].find("@=1 " + search, updates[0].find("@ OUTPUT=N'm'")), std::string::npos)
            << updates[0];
        EXPECT_EQ(updates[0].find(opened), std::string::npos) << updates[0];
        q.Close();
    }
}

} // namespace MSTdsPeerEncryptedRefreshTest
