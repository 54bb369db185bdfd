// Parameters the OLE DB command binds as VARIANT: what each execution puts
// into the buffer is released with it, and a kind that has no VARIANT of
// its own (an exact decimal) still carries its value.
#include "OLEDBConnectionTestSupport.h"

#include "rtl/Bcd.h"
#include "rtl/FormatSettings.h"

#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using namespace OLEDBConnTest;

namespace {

class TVariantParamsCommand : public TOLEDBCommand {
public:
    using TOLEDBCommand::FreeParamsAccessor;
};

TParamDesc* AddVariantParam(TOLEDBCommand& Command, const String& Name, Word DataType, const Variant& Value)
{
    TParamDesc* p = Command.AddParam();
    p->SetName(Name);
    p->SetDataType(DataType);
    p->SetParamType(pdInput);
    p->SetValue(Value);
    return p;
}

}  // namespace

TEST(OLEDBVariantParams, BufferValuesAreReleasedAtEveryExecution)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs LeakSanitizer to count what is left";
#else
    auto server = NewScriptedServer();
    auto c = OpenScripted(server);
    TVariantParamsCommand cmd;
    cmd.SetConnection(c.get());
    cmd.SetProp(propDisableParamScan, Variant(true));
    cmd.SetSQL(u"INSERT INTO t VALUES (?, ?, ?)");
    AddVariantParam(cmd, u"a", dtVariant, Variant(String(u"a text the VARIANT owns")));
    AddVariantParam(cmd, u"b", dtUnknown, Variant(String(u"another one")));
    AddVariantParam(cmd, u"c", dtVariant, Variant(TBytes{1, 2, 3}));
    cmd.QueryIntf(false);
    for (int run = 0; run < 3; ++run) {
        cmd.CreateParamAccessor();
        ASSERT_TRUE(cmd.GetParamsAccessorDataAvaible());
        const auto& b = cmd.GetParamsAccessorData().rgBindings;
        ASSERT_EQ(b.size(), 3u);
        VARIANT held;
        std::memcpy(&held, cmd.GetParamsBuffer().data() + b[0].obValue, sizeof held);
        ASSERT_EQ(held.vt, VT_BSTR);
        EXPECT_EQ(BStrToString(held.bstrVal), u"a text the VARIANT owns");
        cmd.FreeParamsAccessor();
    }
    cmd.ReleaseIntf();
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST(OLEDBVariantParams, DecimalValueGoesAsItsText)
{
    auto server = NewScriptedServer();
    auto c = OpenScripted(server);
    TVariantParamsCommand cmd;
    cmd.SetConnection(c.get());
    cmd.SetProp(propDisableParamScan, Variant(true));
    cmd.SetSQL(u"INSERT INTO t VALUES (?)");
    AddVariantParam(cmd, u"a", dtVariant, VarFMTBcdCreate(StrToBcd(u"12.345", TFormatSettings::Invariant())));
    cmd.QueryIntf(false);
    cmd.CreateParamAccessor();
    const auto& b = cmd.GetParamsAccessorData().rgBindings;
    ASSERT_EQ(b.size(), 1u);
    VARIANT held;
    std::memcpy(&held, cmd.GetParamsBuffer().data() + b[0].obValue, sizeof held);
    ASSERT_EQ(held.vt, VT_BSTR);
    EXPECT_EQ(BStrToString(held.bstrVal), u"12.345");
    cmd.FreeParamsAccessor();
    cmd.ReleaseIntf();
}
