// Export of the memory dataset as an XML rowset. Every document is checked
// by xmllint and read back by a namespace-aware reader (Python's minidom).
#include "MemDSFixture.h"

#include "store/CRXml.h"

#include "rtl/DateUtils.h"
#include "rtl/FormatSettings.h"
#include "rtl/Streams.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {
// CTest runs each test as a process of its own, several at a time, so every
// scratch file carries the process id.
std::string TempName(const std::string& stem, const std::string& ext)
{
    return ::testing::TempDir() + stem + "_" + std::to_string(::getpid()) + ext;
}
} // namespace

using namespace dbconsts;

namespace {

TField* XmlF(TDataSet& ds, const Char* Name) { return ds.FieldByName(Name); }

std::string Run(const std::string& Command, int& Status)
{
    std::string out;
    if (std::FILE* p = popen((Command + " 2>&1").c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        Status = pclose(p);
    }
    else
        Status = -1;
    return out;
}

// The namespace-aware reading of the document: the four namespace URIs of
// the root, the schema's column names, then each row's attributes (name and
// value), as one JSON text.
constexpr const char* Reader = R"PY(
import json, sys, xml.dom.minidom as m
d = m.parse(sys.argv[1])
root = d.documentElement
ns = [root.getAttribute('xmlns:' + p) for p in ('s', 'dt', 'rs', 'z')]
cols = [[a.getAttribute('name'), a.getAttribute('rs:name')]
        for a in d.getElementsByTagNameNS('uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882', 'AttributeType')]
data = d.getElementsByTagNameNS('urn:schemas-microsoft-com:rowset', 'data')
rows = [sorted(r.attributes.items()) for r in d.getElementsByTagNameNS('#RowsetSchema', 'row')]
print(json.dumps({'ns': ns, 'cols': cols, 'data': len(data), 'rows': rows}, sort_keys=True))
)PY";

// The document checked by xmllint and read back; fails the test clearly when
// either tool is missing.
std::string CheckAndRead(const std::string& File)
{
    int status = 0;
    Run("command -v xmllint", status);
    if (status != 0) {
        ADD_FAILURE() << "xmllint not found on PATH: install libxml2-utils (scripts/deps.sh)";
        return std::string();
    }
    Run("command -v python3", status);
    if (status != 0) {
        ADD_FAILURE() << "python3 not found on PATH";
        return std::string();
    }
    const std::string lint = Run("xmllint --noout '" + File + "'", status);
    EXPECT_EQ(status, 0) << lint;
    EXPECT_EQ(lint, "");
    const std::string script = TempName("kvx_memds_rowset_reader", ".py");
    std::ofstream(script) << Reader;
    std::string json = Run("python3 '" + script + "' '" + File + "'", status);
    EXPECT_EQ(status, 0) << json;
    std::remove(script.c_str());
    while (!json.empty() && (json.back() == '\n' || json.back() == '\r'))
        json.pop_back();
    return json;
}

std::string ReadFile(const std::string& File)
{
    std::ifstream in(File, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

constexpr const char* Namespaces =
    R"("ns": ["uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882", "uuid:C2F41010-65B3-11d1-A29F-00AA00C14882", )"
    R"("urn:schemas-microsoft-com:rowset", "#RowsetSchema"])";

std::vector<FieldInfo> Columns()
{
    return {{u"ID", dtInt32},    {u"Order Date", dtDate}, {u"AMOUNT", dtFloat, 15}, {u"WHEN", dtDateTime},
            {u"NOTE", dtAStr, 40}, {u"c1", dtInt32},        {u"FLAG", dtBool},        {u"BIN", dtVarBytes, 4}};
}

class MemDSXml : public ::testing::Test {
protected:
    void SetUp() override { saved = FormatSettings(); }
    void TearDown() override { SetFormatSettings(saved); }
    TFormatSettings saved;
};

} // namespace

TEST_F(MemDSXml, RowsetCarriesSchemaAliasesAndValueTexts)
{
    TFormatSettings comma = saved;
    comma.DecimalSeparator = u',';
    SetFormatSettings(comma);

    TTestMemDataSet ds(Columns());
    ds.Open();
    const TDateTime day = EncodeDate(2015, 2, 2);
    ds.Append();
    XmlF(ds, u"ID")->SetAsInteger(1);
    XmlF(ds, u"Order Date")->SetAsDateTime(day);
    XmlF(ds, u"AMOUNT")->SetAsFloat(1.5);
    XmlF(ds, u"WHEN")->SetAsDateTime(day + EncodeTime(9, 5, 7, 250));
    XmlF(ds, u"NOTE")->SetAsString(u"a\r\nb\tc & <d> 'e'");
    XmlF(ds, u"c1")->SetAsInteger(7);
    XmlF(ds, u"FLAG")->SetAsBoolean(true);
    XmlF(ds, u"BIN")->SetAsBytes(TBytes{0x0A, 0xFF});
    ds.Post();
    ds.AddRow({Variant(2)});  // the rest null: left out
    ds.First();
    ds.Next();

    const std::string file = TempName("kvx_memds_rowset", ".xml");
    ds.SaveToXML(String(file.begin(), file.end()));
    const std::string text = ReadFile(file);
    // The position is kept; the name with a blank gets the alias c2, as c1
    // is a real field's name.
    EXPECT_EQ(XmlF(ds, u"ID")->GetAsInteger(), 2);
    EXPECT_NE(text.find("<s:AttributeType name='c2' rs:name='Order Date' rs:number='2'"), std::string::npos) << text;
    EXPECT_NE(text.find("<s:datatype dt:type='date' dt:maxLength='8' rs:scale='0' rs:precision='0' />"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<s:datatype dt:type='int' dt:maxLength='4' rs:precision='10' />"), std::string::npos);
    EXPECT_NE(text.find("\r\n    <z:row ID='2' />"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("<xml xmlns:s=", 0), 0u);  // no declaration, no byte-order mark

    const std::string json = CheckAndRead(file);
    EXPECT_EQ(json,
              std::string("{\"cols\": [[\"ID\", \"\"], [\"c2\", \"Order Date\"], [\"AMOUNT\", \"\"], [\"WHEN\", \"\"], "
                          "[\"NOTE\", \"\"], [\"c1\", \"\"], [\"FLAG\", \"\"], [\"BIN\", \"\"]], \"data\": 1, ") +
                  Namespaces +
                  ", \"rows\": [[[\"AMOUNT\", \"1.5\"], [\"BIN\", \"0AFF\"], [\"FLAG\", \"True\"], [\"ID\", \"1\"], "
                  "[\"NOTE\", \"a\\r\\nb\\tc & <d> 'e'\"], [\"WHEN\", \"2015-02-02T09:05:07\"], [\"c1\", \"7\"], "
                  "[\"c2\", \"2015-02-02\"]], [[\"ID\", \"2\"]]]}");
    std::remove(file.c_str());
}

TEST_F(MemDSXml, ClosedAndEmptyDataSetsGiveTheSchemaAndNoRows)
{
    TTestMemDataSet ds({{u"ID", dtInt32}, {u"xmlns", dtWStr, 5}});
    TBytesStream out;
    ds.SaveToXML(&out);
    EXPECT_FALSE(ds.GetActive());  // opened for the export, closed again

    const std::string file = TempName("kvx_memds_rowset_empty", ".xml");
    {
        std::ofstream f(file, std::ios::binary);
        f.write(reinterpret_cast<const char*>(out.GetMemory()), static_cast<std::streamsize>(out.GetSize()));
    }
    const std::string text = ReadFile(file);
    EXPECT_NE(text.find("<rs:data>\r\n  </rs:data>\r\n</xml>"), std::string::npos) << text;
    EXPECT_NE(text.find("<s:extends type='rs:rowbase' />\r\n    </s:ElementType>\r\n  </s:Schema>"),
              std::string::npos)
        << text;
    // "xmlns" would declare a namespace: it gets an alias.
    EXPECT_EQ(CheckAndRead(file), std::string("{\"cols\": [[\"ID\", \"\"], [\"c1\", \"xmlns\"]], \"data\": 1, ") +
                                      Namespaces + ", \"rows\": []}");
    std::remove(file.c_str());
}

TEST_F(MemDSXml, EmptyColumnNameGetsAnAliasInSchemaAndRows)
{
    // The store names its columns, but a server may report an empty one;
    // it once became an attribute without a name.
    TTestMemDataSet ds({{u"ID", dtInt32}, {u"X", dtInt32}});
    ds.Open();
    ds.AddRow({Variant(1), Variant(5)});
    ds.GetData()->GetFields()[1]->SetName(String());
    const std::string file = TempName("kvx_memds_rowset_noname", ".xml");
    ds.SaveToXML(String(file.begin(), file.end()));
    EXPECT_TRUE(ds.GetActive());
    EXPECT_EQ(CheckAndRead(file), std::string("{\"cols\": [[\"ID\", \"\"], [\"c1\", \"\"]], \"data\": 1, ") +
                                      Namespaces + ", \"rows\": [[[\"ID\", \"1\"], [\"c1\", \"5\"]]]}");
    std::remove(file.c_str());
}

TEST_F(MemDSXml, UnsupportedTypeStopsTheExportAndRestoresTheDataSet)
{
    TTestMemDataSet ds({{u"ID", dtInt32}});
    ds.Open();
    ds.AddRow({Variant(1)});
    ds.AddRow({Variant(2)});
    ds.Last();
    ds.GetData()->GetFields()[0]->PutDataType(dtCursor);
    TBytesStream out;
    EXPECT_EQ(RaisedMessage([&] { ds.SaveToXML(&out); }), SDataTypeNotSupported);
    ds.GetData()->GetFields()[0]->PutDataType(dtInt32);
    EXPECT_TRUE(ds.GetActive());
    EXPECT_EQ(XmlF(ds, u"ID")->GetAsInteger(), 2);
}

TEST_F(MemDSXml, CodeUnitsXmlCannotCarryAreWrittenAsEscapedText)
{
    // A C0 control, U+FFFE, U+FFFF and a lone surrogate would make the
    // document one that no parser accepts; each goes out as the text
    // "&#x..;" (our reader's escape), the characters XML carries as they are.
    TTestMemDataSet ds({{u"ID", dtInt32}, {u"W", dtWStr, 40}, {u"S", dtAStr, 20}});
    ds.Open();
    ds.Append();
    XmlF(ds, u"ID")->SetAsInteger(1);
    XmlF(ds, u"W")->SetAsString(
        String(u"a\x01" u"b\x1f" u"c\uFFFE" u"d\uFFFF" u"e\xD800" u"f\t" u"\u00e9\xD83D\xDE00", 15));
    XmlF(ds, u"S")->SetAsString(u"x\x02" u"y\x0b" u"z");
    ds.Post();

    const std::string file = TempName("kvx_memds_rowset_uncarried", ".xml");
    ds.SaveToXML(String(file.begin(), file.end()));
    EXPECT_EQ(CheckAndRead(file),
              std::string("{\"cols\": [[\"ID\", \"\"], [\"W\", \"\"], [\"S\", \"\"]], \"data\": 1, ") + Namespaces +
                  ", \"rows\": [[[\"ID\", \"1\"], [\"S\", \"x&#x2;y&#xb;z\"], "
                  "[\"W\", \"a&#x1;b&#x1f;c&#xfffe;d&#xffff;e&#xd800;f\\t\\u00e9\\ud83d\\ude00\"]]]}");
    // Our reader gives the original code units back.
    EXPECT_EQ(XmlUnescape(u"a&amp;#x1;b&amp;#xd800;c&amp;#x41;"), String(u"a\x01" u"b\xD800" u"c&#x41;", 11));
    std::remove(file.c_str());
}
