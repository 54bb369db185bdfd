// Symbol unmangling: classification, the toolchain scheme and its split
// into unit-or-class and procedure, "?" undecoration and Itanium names.
#include "pallixlog/EDebugInfo.h"
#include "pallixlog/EUnmangle.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

TEST(Unmangle, ClassifiesTheFourForms)
{
    struct {
        const char16_t* Name;
        Integer Code;
    } const cases[] = {
        {u"", umNotMangled},         {u"?x", umDecorated},          {u"_Z3foov", umItanium},
        {u"_ZNK3Foo3barEv", umNotMangled}, // neither the third nor the fourth character is a digit
        {u"_ZN3Foo3barEv", umItanium},     {u"#x", umError},        {u"plain_name", umNotMangled},
        {u"@Unit@Proc$qqrv", umDemangled}, {u"@Unit@Tail@123", umNotMangled},
    };
    for (const auto& c : cases) {
        String full, qual, proc;
        Cardinal kind;
        EXPECT_EQ(UnmangleSymbol(c.Name, full, qual, true, kind, proc), c.Code) << StringToUTF8(c.Name);
    }
}

TEST(Unmangle, SplitsToolchainNames)
{
    struct {
        const char16_t* Name;
        const char16_t* Unit;
        const char16_t* Proc;
    } const cases[] = {
        // Three qualifiers, none a known unit: two stay, the third joins the name.
        {u"@q1@q2@q3@proc$qqrv", u"q1.q2", u"q3.proc"},
        {u"@Unit@Proc$qqrv", u"Unit", u"Proc"},
        {u"@Unit@TFoo@Method$qqrii", u"Unit", u"TFoo.Method"},
        // A known unit ends where its table entry ends; the shorter entry wins.
        {u"@Fmx@Platform@Win@TWinWindow@Show$qqrv", u"Fmx.Platform", u"Win.TWinWindow.Show"},
        {u"@System@Sysutils@Exception@$bctr$qqrx20System@UnicodeString", u"System.Sysutils",
         u"Exception.Exception.Create"},
        {u"@System@Classes@TList@$bdtr$qqrv", u"System.Classes", u"TList.~TList.Destroy"},
        {u"@Unit@TFoo@$badd$qqrii", u"Unit", u"TFoo.operator +"},
        // Data: a name without parameters.
        {u"@Unit@GlobalVar", u"Unit", u"GlobalVar"},
        // Malformed after the name: the parts found so far.
        // (the output ending in "::" gives the procedure part a trailing "::" too)
        {u"@Unit@TFoo@$bzzz$qqrv", u"Unit", u"TFoo."},
        {u"@Unit@TFoo@Method$qqrQ", u"Unit", u"TFoo.Method"},
    };
    for (const auto& c : cases) {
        String unit, proc;
        UnmangleName(c.Name, unit, proc);
        EXPECT_EQ(StringToUTF8(unit), StringToUTF8(c.Unit)) << StringToUTF8(c.Name);
        EXPECT_EQ(StringToUTF8(proc), StringToUTF8(c.Proc)) << StringToUTF8(c.Name);
    }
}

TEST(Unmangle, ToolchainKindsArgumentsAndLimits)
{
    String full, qual, proc;
    Cardinal kind;
    EXPECT_EQ(UnmangleSymbol(u"@Unit@TFoo@Method$qqrpcix20System@UnicodeString", full, qual, true, kind, proc),
              umDemangled);
    EXPECT_EQ(full, u"Unit::TFoo::Method(char *, int, const System::UnicodeString)");
    EXPECT_EQ(kind & umkKindMask, Cardinal(umkFunction));
    EXPECT_TRUE(kind & umfQualified);
    EXPECT_EQ(UnmangleSymbol(u"@Unit@Proc$qqrit1", full, qual, true, kind, proc), umDemangled);
    EXPECT_EQ(full, u"Unit::Proc(int, int)");
    EXPECT_EQ(UnmangleSymbol(u"@Unit@Var", full, qual, true, kind, proc), umDemangled);
    EXPECT_EQ(kind & umkKindMask, Cardinal(umkData));
    EXPECT_EQ(UnmangleSymbol(u"@$xp$4TFoo", full, qual, true, kind, proc), umDemangled);
    EXPECT_EQ(kind & umkKindMask, Cardinal(umkTypeDescriptor));
    EXPECT_EQ(full, u"__tpdsc__ TFoo");
    EXPECT_EQ(UnmangleSymbol(u"@Unit@TFoo@$bunknown$qv", full, qual, true, kind, proc), umDemangled);
    EXPECT_EQ(full, u"Unit::TFoo::...");
    EXPECT_EQ(qual, u"Unit");
    EXPECT_EQ(proc, u"TFoo::");

    // 256 characters: invalid and handed back whole; 254: read up to 250.
    String longName = u"@" + String(255, u'a');
    EXPECT_EQ(UnmangleSymbol(longName, full, qual, true, kind, proc), umError);
    String unit;
    UnmangleName(longName, unit, proc);
    EXPECT_EQ(unit, u"");
    EXPECT_EQ(proc, longName);
    String cut = u"@Unit@Proc$qqr" + String(240, u'i');
    ASSERT_EQ(cut.size(), 254u);
    EXPECT_EQ(UnmangleSymbol(cut, full, qual, true, kind, proc), umCutShort);
    EXPECT_TRUE(kind & umfInputTruncated);
    EXPECT_EQ(full.substr(full.size() - 3), u"...");

    // The last part all digits: plain, handed back unchanged.
    UnmangleName(u"@Unit@Proc@42", unit, proc);
    EXPECT_EQ(proc, u"@Unit@Proc@42");
    EXPECT_EQ(unit, u"");
}

TEST(Unmangle, DecoratedNames)
{
    struct {
        const char16_t* Name;
        const char16_t* Unit;
        const char16_t* Proc;
    } const cases[] = {
        {u"?func@@YAHH@Z", u"", u"func"},
        {u"?method@Widget@ns@@QAEXXZ", u"ns", u"Widget.method"},
        {u"??0Widget@@QAE@XZ", u"Widget", u"Widget"},
        {u"??1Widget@@UAE@XZ", u"Widget", u"~Widget"},
        {u"??HWidget@@QBE?AV0@ABV0@@Z", u"Widget", u"operator+"},
        {u"?get@?$vector@H@std@@QAEXXZ", u"", u"?get@?$vector@H@std@@QAEXXZ"}, // a template: not read
        {u"  ?broken", u"", u"  ?broken"},
    };
    for (const auto& c : cases) {
        String unit, proc;
        UnmangleName(c.Name, unit, proc);
        EXPECT_EQ(StringToUTF8(unit), StringToUTF8(c.Unit)) << StringToUTF8(c.Name);
        EXPECT_EQ(StringToUTF8(proc), StringToUTF8(c.Proc)) << StringToUTF8(c.Name);
    }
}

TEST(Unmangle, ItaniumNames)
{
    struct {
        const char16_t* Name;
        const char16_t* Proc;
        bool Complete;
        bool Classified = true; // the third or fourth character is a digit
    } const cases[] = {
        {u"_ZN3Foo3barE", u"Foo::bar", true},          // data
        {u"_ZN3Foo3barEv", u"Foo::bar", false},        // parameters stay unread
        {u"_ZN3Foo3barEi", u"Foo::bar", false},
        {u"_ZN12_GLOBAL__N_13fooEv", u"(anonymous namespace)::foo", false},
        {u"_ZNSt6vector4sizeEv", u"std::vector::size", false, false},
        {u"_ZN3FooC2Ev", u"Foo::Foo", false},
        {u"_ZN3FooD1Ev", u"Foo::~Foo", false},
        {u"_ZN3FooplERKS_", u"Foo::operator+", false},
        {u"_ZN3FoonwEm", u"Foo::operator new", false},
        {u"_ZN3Foo3barE.constprop.0", u"Foo::bar", true},
        {u"_ZN3Foo3barE@@GLIBC_2.2", u"Foo::bar@@GLIBC_2.2", true},
        {u"_ZGVZ4mainE1x", u"guard variable for main::x", true, false},
    };
    for (const auto& c : cases) {
        String text;
        EXPECT_EQ(DemangleItanium(c.Name, text), c.Complete) << StringToUTF8(c.Name);
        EXPECT_EQ(StringToUTF8(text), StringToUTF8(c.Proc)) << StringToUTF8(c.Name);
        String unit, proc;
        UnmangleName(c.Name, unit, proc);
        EXPECT_EQ(unit, u"");
        EXPECT_EQ(StringToUTF8(proc), StringToUTF8(c.Classified ? c.Proc : c.Name)) << StringToUTF8(c.Name);
    }
    // No text at all: the name as received.
    String unit, proc;
    UnmangleName(u"_Z9", unit, proc);
    EXPECT_EQ(proc, u"_Z9");
}

TEST(Unmangle, ACloneReadsAsTheFunctionItWasMadeFrom)
{
    // Names the reader leaves unread keep no clone suffix, so a report
    // never takes its dots for unit and class separators.
    struct {
        const char16_t* Name;
        const char16_t* Proc;
    } const cases[] = {
        {u"_ZNSt7__cxx1112basic_stringIDsSt11char_traitsIDsESaIDsEEC2ERKS4_.part.0",
         u"_ZNSt7__cxx1112basic_stringIDsSt11char_traitsIDsESaIDsEEC2ERKS4_"},
        {u"_ZNSt6vector4sizeEv.isra.0", u"_ZNSt6vector4sizeEv"},
        {u"_ZNSt6vector4sizeEv.cold", u"_ZNSt6vector4sizeEv"},
        {u"_ZN3Foo3barEv.constprop.0.isra.0", u"Foo::bar"},
        {u"_Z9.part.0", u"_Z9"},
        {u"not.a.clone", u"not.a.clone"}, // only a mangled name loses its suffix
    };
    for (const auto& c : cases) {
        String unit, proc;
        UnmangleName(c.Name, unit, proc);
        EXPECT_EQ(unit, u"") << StringToUTF8(c.Name);
        EXPECT_EQ(StringToUTF8(proc), StringToUTF8(c.Proc)) << StringToUTF8(c.Name);
        TPXLocationInfo info;
        info.ProcedureName = proc;
        info.BinaryFileName = u"kvxrecimport";
        NormalizeLocationInfo(info);
        // The frame's procedure is the whole name, no class taken from it.
        if (c.Name[0] == u'_' && String(c.Proc).find(u"::") == String::npos) {
            EXPECT_EQ(info.ClassName, u"") << StringToUTF8(c.Name);
            EXPECT_EQ(StringToUTF8(info.ProcedureName), StringToUTF8(c.Proc)) << StringToUTF8(c.Name);
        }
    }
}
