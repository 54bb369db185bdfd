// Long columns of many pieces read into the record set's blobs, with the
// length the provider reports (an updatable record set) and without it (a
// read-only one, whose stream is read to its end).
#include "OLEDBRecordSetTestSupport.h"

#include <gtest/gtest.h>

using namespace OLEDBRSTest;

TEST(OLEDBLongColumnsPg, ValuesOfManyPiecesArriveWhole)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenRSPg(cluster, u"oledblong");
    c->ExecSQL(u"DROP TABLE IF EXISTS LongValues");
    c->ExecSQL(u"CREATE TABLE LongValues (ID INT PRIMARY KEY, Note TEXT, Data BYTEA)");
    // Longer than the first piece and the pieces after it; no two pieces
    // alike, so a lost or repeated piece shows.
    c->ExecSQL(u"INSERT INTO LongValues SELECT 1, string_agg(lpad(g::text, 7, '0'), '' ORDER BY g), "
               u"decode(string_agg(lpad(to_hex(g % 256), 2, '0'), '' ORDER BY g), 'hex') "
               u"FROM generate_series(1, 30000) AS g");

    for (bool readOnly : {false, true}) {
        TTestRecordSet rs;
        rs.SetConnection(c.get());
        rs.FReadOnly = readOnly;
        rs.SetSQL(u"SELECT ID, Note, Data FROM LongValues");
        rs.Open();
        void* rec = nullptr;
        rs.AllocRecBuf(rec);
        rs.SetToBegin();
        rs.GetNextRecord(rec);
        ASSERT_FALSE(rs.GetEof());

        const TBytes note = rs.GetBlob(rs.FieldByName(u"Note"), rec)->GetAsBytes();
        const TBytes data = rs.GetBlob(rs.FieldByName(u"Data"), rec)->GetAsBytes();
        // The text may arrive as one or two bytes a character.
        const std::size_t width = note.size() / 210000;
        ASSERT_TRUE(width == 1 || width == 2) << note.size() << " read only " << readOnly;
        ASSERT_EQ(note.size(), 210000 * width) << readOnly;
        ASSERT_EQ(data.size(), 30000u) << readOnly;
        for (std::size_t g = 1; g <= 30000; ++g) {
            // The last digit of each seven-digit number, and the byte g % 256.
            const std::size_t at = (g * 7 - 1) * width;
            ASSERT_EQ(note[at], static_cast<Byte>('0' + g % 10)) << g << " read only " << readOnly;
            ASSERT_EQ(data[g - 1], static_cast<Byte>(g % 256)) << g << " read only " << readOnly;
        }
        rs.FreeRecBuf(rec);
        rs.Close();
    }
}
