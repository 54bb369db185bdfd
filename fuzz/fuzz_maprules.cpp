// Data type map rule texts and macro references in SQL text, over any text.
//
// Rules: a text either adds its rules, each valid against both type
// registries (so the hand-over to a server object's rules accepts every
// one), or fails with a mapping error (or the lexer's error) and leaves
// the rules added before the failing one.
//
// Macros: a scan keeps one macro per name, letter case ignored; scanning
// again changes nothing and tells nobody; expanding each reference into
// itself gives a text with the same macros; and the older raw stored form
// over the same bytes either applies or stops with a read or lookup error.
#include "framework/DBAccess.h"

#include "classes/Component.h"
#include "db/DataSet.h"
#include "rtl/Exceptions.h"
#include "rtl/StrUtils.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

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

class TFuzzRules : public TDAMapRules {
public:
    TFuzzRules()
    {
        static const bool registered = [] {
            DBTypeInfos().Add(9901, u"varchar", true, false);
            DBTypeInfos().Add(9902, u"numeric", true, true);
            DBTypeInfos().Add(9903, u"int", false, false);
            return true;
        }();
        (void)registered;
    }
    Word GetDataType(TFieldType FieldType) const override
    {
        return TDAFieldTypeMap::ClassType()->GetDataType(FieldType);
    }
    TFieldTypeInfos* GetFieldTypeInfos() const override { return TDAFieldTypeMap::ClassType()->GetFieldTypeInfos(); }
    std::unique_ptr<EDataTypeMappingError> CheckRule(const String& FieldName, Word DBType, Integer DBLengthMin,
                                                     Integer DBLengthMax, Integer DBScaleMin, Integer DBScaleMax,
                                                     TFieldType FieldType, Integer FieldLength,
                                                     Integer FieldScale) const override
    {
        if (auto e = TDAMapRules::CheckRule(FieldName, DBType, DBLengthMin, DBLengthMax, DBScaleMin, DBScaleMax,
                                            FieldType, FieldLength, FieldScale))
            return e;
        return DBTypeInfos().Check(DBType, DBLengthMin, DBLengthMax, DBScaleMin, DBScaleMax, FieldName.empty());
    }
    void RulesChanged() override { ++Changes; }
    int Changes = 0;
};

void FuzzRules(const String& Text, bool Ignore)
{
    TFuzzRules rules;
    rules.SetIgnoreInvalidRules(Ignore);
    try {
        rules.AddRules(Text);
    } catch (const EDataTypeMappingError&) {
    } catch (const Exception& e) {
        Check(LexerError(e));
    }
    Check(rules.Changes == rules.GetCount());
    for (int i = 0; i < rules.GetCount(); ++i) {
        const TDAMapRule* r = rules.GetItem(i);
        Check(!r->GetFieldName().empty() || r->GetDBType() != 0);
        Check(rules.GetFieldTypeInfos()->Check(r->GetFieldType(), r->GetFieldLength(), r->GetFieldScale()) ==
              nullptr);
    }
    TCRMapRules server;
    rules.WriteToRules(&server);
    Check(server.GetCount() == rules.GetCount());
}

void FuzzMacros(const String& SQL, const TBytes& Raw)
{
    auto owner = std::make_unique<TComponent>(nullptr);
    TMacros macros(owner.get());
    int told = 0;
    macros.SetOnChanged([&](TMacros*, TMacro*) { ++told; });
    try {
        macros.Scan(SQL);
    } catch (const Exception& e) {
        Check(LexerError(e));
        return;
    }
    for (int i = 0; i < macros.GetCount(); ++i)
        for (int j = i + 1; j < macros.GetCount(); ++j)
            Check(!AnsiSameText(macros[i]->GetName(), macros[j]->GetName()));

    told = 0;
    macros.Scan(SQL);
    Check(told == 0);

    for (int i = 0; i < macros.GetCount(); ++i)
        macros[i]->SetValue(MacroChar + macros[i]->GetName());
    String expanded = SQL;
    macros.Expand(expanded);
    TMacros again(nullptr);
    again.Scan(expanded);
    Check(again.GetCount() == macros.GetCount());
    for (int i = 0; i < again.GetCount(); ++i)
        Check(AnsiSameText(again[i]->GetName(), macros[i]->GetName()));

    try {
        macros.ReadData(Raw);
    } catch (const EReadError&) {
    } catch (const EDatabaseError&) {
    }
    for (int i = 0; i < macros.GetCount(); ++i)
        Check(macros[i]->GetValue().size() <= 1000 || macros[i]->GetValue() == MacroChar + macros[i]->GetName());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte chooses what to fuzz; the rest maps onto characters one
    // to one (Latin-1) and, for macros, is also the raw stored image.
    const std::uint8_t mode = data[0];
    String text;
    text.reserve(size - 1);
    for (std::size_t i = 1; i < size; ++i)
        text += static_cast<Char>(data[i]);
    if ((mode & 1) == 0)
        FuzzRules(text, (mode & 2) != 0);
    else
        FuzzMacros(text, TBytes(data + 1, data + size));
    return 0;
}
