// Connection strings and the dialect's statement parsers over any text.
//
// Connection strings: a text either applies, and then the string written
// back applies to a fresh builder with the same settings, or it fails with
// an Exception and leaves the settings the builder had before.
//
// Statements: the FROM-clause and select-list parsers, name normalising
// and splitting either finish or stop with the lexer's error; every table
// found has its position as index and is found again by name and alias.
#include "framework/CRAccessSQLInfo.h"
#include "framework/CRConnectionString.h"

#include "rtl/Exceptions.h"
#include "rtl/StrUtils.h"
#include "rtl/Variant.h"

#include <cstdint>
#include <cstdlib>
#include <map>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

bool LexerError(const Exception& e)
{
    return e.GetMessage().rfind(u"Parser: The unknown symbol '", 0) == 0;
}

using Settings = std::map<Integer, String>;

struct Store {
    std::map<Integer, Variant> Props;
    Settings Snapshot() const
    {
        Settings s;
        for (const auto& [code, value] : Props)
            s[code] = VarToStr(value);
        return s;
    }
};

// The generic keys plus one text key, so that free-form values (quotes,
// separators, comments, blanks) reach the parser and the writer.
constexpr Integer propText = 1024;

class TFuzzBuilder : public TConnectionStringBuilder {
public:
    explicit TFuzzBuilder(Store& S)
        : TConnectionStringBuilder([&S](Integer Code) { return S.Props[Code]; },
                                   [&S](Integer Code, const Variant& Value) { S.Props[Code] = Value; })
    {
    }

protected:
    void InitOptions() override
    {
        TConnectionStringBuilder::InitOptions();
        SetProp(propText, String());
    }
    bool ReadParam(const String& Name, const String& Value) override
    {
        if (MatchParamName({u"Text"}, Name)) {
            SetProp(propText, Value);
            return true;
        }
        return TConnectionStringBuilder::ReadParam(Name, Value);
    }
    void WriteParams(String& Value) override
    {
        TConnectionStringBuilder::WriteParams(Value);
        // Written last and always in double quotes; a value that holds a
        // double quote itself has no faithful written form.
        const String text = VarToStr(GetProp(propText));
        if (!text.empty())
            AppendParam(Value, u"Text=\"" + text + u"\"");
    }
};

void FuzzConnectionString(const String& Text)
{
    Store store;
    TFuzzBuilder builder(store);
    builder.SetConnectionString(u"Pooling=True;Text=seed");
    const Settings before = store.Snapshot();
    try {
        builder.SetConnectionString(Text);
    } catch (const Exception&) {
        Check(store.Snapshot() == before);
        return;
    }
    const Settings applied = store.Snapshot();
    const String written = builder.GetConnectionString();

    Store again;
    TFuzzBuilder reread(again);
    try {
        reread.SetConnectionString(written);
    } catch (const Exception&) {
        Check(VarToStr(store.Props[propText]).find(u'"') != String::npos);
        return;
    }
    Settings rereadSettings = again.Snapshot();
    Settings expected = applied;
    if (expected[propText].find(u'"') != String::npos) {
        rereadSettings.erase(propText);
        expected.erase(propText);
    }
    Check(rereadSettings == expected);
}

class TUpperSQLInfo : public TSQLInfo {
public:
    using TSQLInfo::TSQLInfo;
    TIdentCase IdentCase() const override { return icUpper; }
};

void FuzzStatement(const String& SQL, bool Upper)
{
    static const TUpperSQLInfo upper(nullptr);
    const TSQLInfo& info = Upper ? static_cast<const TSQLInfo&>(upper) : DefaultSQLInfo();

    TSQLObjectInfo object;
    info.SplitObjectName(SQL, object);
    info.NormalizeName(SQL, false, false);
    info.NormalizeName(SQL, true, false);
    info.NormalizeName(SQL, false, true);

    TCRTablesInfo tables;
    try {
        info.ParseTablesInfo(SQL, &tables);
    } catch (const Exception& e) {
        Check(LexerError(e));
    }
    for (Integer i = 0; i < tables.GetCount(); ++i) {
        const TCRTableInfo* t = tables.GetItem(i);
        Check(t->GetIndex() == i);
        Check(tables.FindByNameAndAlias(t->GetTableName(), t->GetTableAlias()) != nullptr);
        Check(tables.IndexByName(t->GetTableName()) >= 0);
    }

    TColumnsInfo columns;
    try {
        info.ParseColumnsInfo(SQL, &columns);
    } catch (const Exception& e) {
        Check(LexerError(e));
    }
    for (Integer i = 0; i < columns.GetCount(); ++i) {
        const TColumnInfo* c = columns.GetItem(i);
        Check(c->TableIndex == -1);
        Check(c->Expr.empty() || (c->Name.empty() && c->Table.empty()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte chooses what to fuzz; the rest maps onto characters one
    // to one (Latin-1).
    const std::uint8_t mode = data[0];
    String text;
    text.reserve(size - 1);
    for (std::size_t i = 1; i < size; ++i)
        text += static_cast<Char>(data[i]);

    if ((mode & 1) == 0)
        FuzzConnectionString(text);
    else
        FuzzStatement(text, (mode & 2) != 0);
    return 0;
}
