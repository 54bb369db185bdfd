// Export of a memory dataset as an XML rowset: a schema section describing
// each column with its data type, then one z:row element per record whose
// attributes are the non-null values (see MemDS.h). The dataset service does
// the work so that the framework layer can add attributes of its own.
//
// The envelope goes through the XML writer. The rows are written straight to
// the stream writer, in the writer's own layout, for two reasons: they are
// streamed one by one (the writer buffers text it might still insert
// attributes into), and attribute values need CR, LF and TAB written as
// character references, which readers would otherwise normalise to blanks.
#include "store/MemDS.h"

#include "store/CLRClasses.h"
#include "store/CRXml.h"

#include "db/DbConsts.h"
#include "rtl/Bcd.h"
#include "rtl/Currency.h"
#include "rtl/DateUtils.h"
#include "rtl/FormatSettings.h"
#include "rtl/StrUtils.h"

#include <memory>
#include <set>

using namespace dbconsts;

namespace {

constexpr const Char* SchemaNs = u"uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882";
constexpr const Char* DataTypeNs = u"uuid:C2F41010-65B3-11d1-A29F-00AA00C14882";
constexpr const Char* RowsetNs = u"urn:schemas-microsoft-com:rowset";
constexpr const Char* RowNs = u"#RowsetSchema";

// A name the rows can carry as it is: ASCII letters, underscores and digits
// (not first). The empty name and "xmlns" (a namespace declaration) are not.
bool IsUsableName(const String& Name)
{
    if (Name.empty() || Name == u"xmlns")
        return false;
    for (std::size_t i = 0; i < Name.size(); ++i) {
        const Char c = Name[i];
        const bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
        const bool digit = c >= u'0' && c <= u'9';
        if (!letter && !(digit && i > 0))
            return false;
    }
    return true;
}

// Attribute value text: the writer's escapes plus character references for
// the white space that attribute normalisation would lose.
String EscapeAttribute(const String& S)
{
    String r;
    r.reserve(S.size());
    // Runs between the white space go to XmlEscape whole, so that a
    // surrogate pair stays together.
    std::size_t start = 0;
    for (std::size_t i = 0; i < S.size(); ++i) {
        const Char c = S[i];
        if (c != u'\r' && c != u'\n' && c != u'\t')
            continue;
        r += XmlEscape(S.substr(start, i - start));
        r += c == u'\r' ? u"&#13;" : c == u'\n' ? u"&#10;" : u"&#9;";
        start = i + 1;
    }
    r += XmlEscape(S.substr(start));
    return r;
}

String Hex(const Byte* Data, std::size_t Count)
{
    static constexpr Char digits[] = u"0123456789ABCDEF";
    String r;
    r.reserve(Count * 2);
    for (std::size_t i = 0; i < Count; ++i) {
        r += digits[Data[i] >> 4];
        r += digits[Data[i] & 15];
    }
    return r;
}

String Pad(Word Value, int Digits)
{
    String s = IntToStr(Value);
    while (static_cast<int>(s.size()) < Digits)
        s.insert(s.begin(), u'0');
    return s;
}

String DateText(TDateTime Value)
{
    Word y, m, d;
    DecodeDate(Value, y, m, d);
    return Pad(y, 4) + u"-" + Pad(m, 2) + u"-" + Pad(d, 2);
}

String TimeText(TDateTime Value)
{
    Word h, n, s, ms;
    DecodeTime(Value, h, n, s, ms);
    return Pad(h, 2) + u":" + Pad(n, 2) + u":" + Pad(s, 2);
}

String WithPoint(String Text)
{
    const Char sep = FormatSettings().DecimalSeparator;
    if (sep != u'.')
        for (Char& c : Text)
            if (c == sep)
                c = u'.';
    return Text;
}

// The fields the export covers: data fields with a store descriptor.
bool Exported(TMemDataSet* DataSet, TField* Field, TFieldDesc*& Desc)
{
    Desc = nullptr;
    if (Field->GetFieldKind() == fkCalculated || Field->GetFieldKind() == fkLookup)
        return false;
    Desc = DataSet->GetFieldDesc(Field);
    return Desc != nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// Column attributes, data types and values

void TDataSetService::WriteFieldXMLAttributes(TField* Field, TFieldDesc* FieldDesc, XmlTextWriter& Writer,
                                              const String& Alias)
{
    if (!Alias.empty()) {
        Writer.WriteAttributeString(u"name", Alias);
        Writer.WriteAttributeString(u"rs:name", FieldDesc->GetName());
    }
    else
        Writer.WriteAttributeString(u"name", FieldDesc->GetName());
    Writer.WriteAttributeString(u"rs:number", IntToStr(FieldDesc->GetFieldNo()));
    if (!Field->GetRequired() && !Field->GetReadOnly())
        Writer.WriteAttributeString(u"rs:nullable", u"true");
    if (!Field->GetReadOnly())
        Writer.WriteAttributeString(u"rs:writeunknown", u"true");
    if (!FieldDesc->GetActualName().empty())
        Writer.WriteAttributeString(u"rs:basecolumn", FieldDesc->GetActualName());
    if (FieldDesc->GetIsKey())
        Writer.WriteAttributeString(u"rs:keycolumn", u"true");
    if (TFieldDesc* desc = FDataSet->GetFieldDesc(Field); desc && desc->GetIsAutoIncrement())
        Writer.WriteAttributeString(u"rs:autoincrement", u"true");
}

void TDataSetService::WriteFieldXMLDataType(TField* Field, TFieldDesc* FieldDesc, XmlTextWriter& Writer,
                                            const String& /*Alias*/)
{
    const Word type = FieldDesc->GetDataType();
    const String size = IntToStr(FieldDesc->GetSize());
    const String length = IntToStr(FieldDesc->GetLength());
    const String scale = IntToStr(FieldDesc->GetScale());
    const bool isLong = Field->IsBlob() && !FieldDesc->GetFixed();
    auto attr = [&Writer](const Char* Name, const String& Value) { Writer.WriteAttributeString(Name, Value); };
    // Each numeric type: its name, the size and a precision.
    auto sized = [&](const Char* Name, const String& Precision) {
        attr(u"dt:type", Name);
        attr(u"dt:maxLength", size);
        attr(u"rs:precision", Precision);
    };
    auto dated = [&](const Char* Name, const Char* DbType) {
        attr(u"dt:type", Name);
        if (DbType)
            attr(u"rs:dbtype", DbType);
        attr(u"dt:maxLength", size);
        attr(u"rs:scale", scale);
        attr(u"rs:precision", length);
    };

    switch (type) {
    case dtUnknown:
    case dtVariant:
        attr(u"dt:type", u"string");
        break;
    case dtAStr:
    case dtMemo:
    case dtExtAStr:
    case dtWStr:
    case dtExtWStr:
    case dtWideMemo:
        attr(u"dt:type", u"string");
        attr(u"dt:maxLength", type == dtMemo || type == dtWideMemo ? String(u"2147483647") : length);
        if (type != dtWStr && type != dtExtWStr && type != dtWideMemo)
            attr(u"rs:dbtype", u"str");
        if (isLong)
            attr(u"rs:long", u"true");
        break;
    case dtInt8: sized(u"i1", length); break;
    case dtInt16: sized(u"i2", u"5"); break;
    case dtInt32: sized(u"int", u"10"); break;
    case dtFloat:
    case dtSingle:
        if (FieldDesc->GetLength() > 7) {
            attr(u"dt:type", u"float");
            attr(u"dt:maxLength", size);
        }
        else {
            attr(u"dt:type", u"r4");
            attr(u"dt:maxLength", u"4");
        }
        attr(u"rs:precision", length);
        break;
    case dtDate: dated(u"date", nullptr); break;
    case dtTime: dated(u"time", nullptr); break;
    case dtDateTime: dated(u"datetime", u"variantdate"); break;
    case dtUInt16: sized(u"ui2", length); break;
    case dtBool:
        attr(u"dt:type", u"boolean");
        attr(u"dt:maxLength", size);
        break;
    case dtInt64: sized(u"i8", u"19"); break;
    case dtCurrency:
    case dtBCD:
        attr(u"dt:type", u"number");
        attr(u"rs:dbtype", u"currency");
        attr(u"dt:maxLength", size);
        attr(u"rs:precision", length);
        break;
    case dtBlob:
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes:
        attr(u"dt:type", u"bin.hex");
        attr(u"dt:maxLength", type == dtBlob ? String(u"2147483647") : length);
        if (isLong)
            attr(u"rs:long", u"true");
        break;
    case dtUInt32: sized(u"ui4", length); break;
    case dtFMTBCD: dated(u"number", u"numeric"); break;
    case dtGuid:
        attr(u"dt:type", u"uuid");
        attr(u"dt:maxLength", u"38");
        break;
    case dtSQLTimeStamp: dated(u"datetime", u"timestamp"); break;
    case dtUInt8: sized(u"ui1", length); break;
    case dtUInt64: sized(u"ui8", u"19"); break;
    default:
        DatabaseError(SDataTypeNotSupported, FDataSet);
    }
    if (FieldDesc->GetFixed() && type != dtUnknown && type != dtVariant)
        attr(u"rs:fixedlength", u"true");
    if (Field->GetRequired() && !Field->GetReadOnly())
        attr(u"rs:maybenull", u"false");
}

void TDataSetService::GetFieldXMLValue(TField* Field, TFieldDesc* FieldDesc, String& Value)
{
    switch (FieldDesc->GetDataType()) {
    case dtInt8:
    case dtInt16:
    case dtInt32:
    case dtUInt16:
    case dtInt64:
    case dtUInt32:
    case dtUInt8:
    case dtUInt64:
        Value = Field->GetAsString();
        break;
    case dtFloat:
        Value = WithPoint(FloatToStrF(Field->GetAsFloat(), ffGeneral, 15, 0));
        break;
    case dtSingle:
        Value = WithPoint(FloatToStrF(Field->GetAsSingle(), ffGeneral, 15, 0));
        break;
    case dtCurrency:
    case dtBCD:
        Value = WithPoint(CurrToStr(Field->GetAsCurrency()));
        break;
    case dtFMTBCD:
        Value = BcdToStr(Field->GetAsBCD());
        break;
    case dtDate:
        Value = DateText(Field->GetAsDateTime());
        break;
    case dtTime:
        Value = TimeText(Field->GetAsDateTime());
        break;
    case dtDateTime:
    case dtSQLTimeStamp: {
        const TDateTime v = Field->GetAsDateTime();
        Value = DateText(v) + u"T" + TimeText(v);
        break;
    }
    case dtBool:
        Value = Field->GetAsBoolean() ? u"True" : u"False";
        break;
    case dtBlob: {
        // Piece by piece, as the blob keeps it.
        Value.clear();
        TBlob* blob = FDataSet->GetBlob(Field);
        if (!blob)
            break;
        std::unique_ptr<TStream> s(FDataSet->CreateBlobStream(Field, bmRead));
        Byte buf[4096];
        for (Integer n; (n = s->Read(buf, sizeof buf)) > 0;)
            Value += Hex(buf, static_cast<std::size_t>(n));
        break;
    }
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes: {
        const TBytes b = Field->GetAsBytes();
        Value = Hex(b.data(), b.size());
        break;
    }
    default:
        Value = Field->GetAsString();
        break;
    }
}

// ---------------------------------------------------------------------------
// The document

void TDataSetService::SaveToXML(TStream* Destination)
{
    TMemDataSet* ds = FDataSet;
    const bool wasActive = ds->GetActive();
    ds->DisableControls();
    TBookmark bookmark;
    auto restore = [&] {
        ds->SetActive(wasActive);
        if (wasActive && !bookmark.empty() && ds->BookmarkValid(bookmark))
            ds->GotoBookmark(bookmark);
        ds->EnableControls();
    };
    try {
        ds->SetActive(true);
        bookmark = ds->GetBookmark();

        StreamWriter out(Destination, Encoding::UTF8());
        XmlTextWriter xml(&out);
        xml.SetQuoteChar(u'\'');
        xml.SetFormatting(fmtIndented);
        xml.SetIndentation(2);
        xml.SetIndentChar(u' ');

        // The exported fields with the attribute name each row uses.
        struct Column {
            TField* Field;
            TFieldDesc* Desc;
            String Alias;
        };
        std::vector<Column> columns;
        std::set<String> usable;
        for (TField* f : ds->GetFields()) {
            TFieldDesc* desc;
            if (!Exported(ds, f, desc))
                continue;
            columns.push_back({f, desc, String()});
            if (IsUsableName(desc->GetName()))
                usable.insert(desc->GetName());
        }
        // Aliases count the unusable names in order; one that a real field
        // already carries is skipped, so no two attributes share a name.
        Integer aliasNo = 0;
        std::set<String> taken = usable;
        for (Column& c : columns) {
            if (IsUsableName(c.Desc->GetName()))
                continue;
            do
                c.Alias = u"c" + IntToStr(++aliasNo);
            while (!taken.insert(c.Alias).second);
        }

        xml.WriteStartElement(u"xml");
        xml.WriteAttributeString(u"xmlns:s", SchemaNs);
        xml.WriteAttributeString(u"xmlns:dt", DataTypeNs);
        xml.WriteAttributeString(u"xmlns:rs", RowsetNs);
        xml.WriteAttributeString(u"xmlns:z", RowNs);

        xml.WriteStartElement(u"s:Schema");
        xml.WriteAttributeString(u"id", u"RowsetSchema");
        xml.WriteStartElement(u"s:ElementType");
        xml.WriteAttributeString(u"name", u"row");
        xml.WriteAttributeString(u"content", u"eltOnly");
        xml.WriteAttributeString(u"rs:updatable", u"true");
        for (const Column& c : columns) {
            xml.WriteStartElement(u"s:AttributeType");
            WriteFieldXMLAttributes(c.Field, c.Desc, xml, c.Alias);
            xml.WriteStartElement(u"s:datatype");
            WriteFieldXMLDataType(c.Field, c.Desc, xml, c.Alias);
            xml.WriteEndElement();
            xml.WriteFullEndElement();
        }
        xml.WriteStartElement(u"s:extends");
        xml.WriteAttributeString(u"type", u"rs:rowbase");
        xml.WriteEndElement();
        xml.WriteFullEndElement();
        xml.WriteFullEndElement();  // s:Schema; the writer's text is out

        // rs:data at depth 1, its rows at depth 2, laid out as the writer
        // lays out elements.
        out.Write(u"\r\n  <rs:data>");
        ds->First();
        String value;
        while (!ds->GetEof()) {
            String row = u"\r\n    <z:row";
            for (const Column& c : columns) {
                if (c.Field->IsNull())
                    continue;
                GetFieldXMLValue(c.Field, c.Desc, value);
                row += u" ";
                row += c.Alias.empty() ? c.Desc->GetName() : c.Alias;
                row += u"='";
                row += EscapeAttribute(value);
                row += u"'";
            }
            row += u" />";
            out.Write(row);
            ds->Next();
        }
        out.Write(u"\r\n  </rs:data>");
        xml.WriteFullEndElement();  // xml
        xml.Close();
    } catch (...) {
        try {
            restore();
        } catch (...) {
            // The export's own error is the one to report.
        }
        throw;
    }
    restore();
}

void TMemDataSet::SaveToXML(TStream* Destination)
{
    CheckDataSetService();
    FDataSetService->SaveToXML(Destination);
}

void TMemDataSet::SaveToXML(const String& FileName)
{
    TFileStream file(FileName, fmCreate);
    SaveToXML(&file);
}
