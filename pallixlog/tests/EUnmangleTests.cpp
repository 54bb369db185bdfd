// Symbol unmangling: classification, the toolchain scheme and its split
// into unit-or-class and procedure, "?" undecoration and Itanium names.
#include "LoggerTestSupport.h"
#include "pallixlog/EDebugInfo.h"
#include "pallixlog/EUnmangle.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

TEST(Unmangle, ClassifiesTheFourForms)
{
    struct {
        const char16_t* Name;
        Integer Code;
    } const cases[] = {
        {u"", umNotMangled},         {u"?x", umDecorated},          {u"_Z3foov", umItanium},
        {u"_ZNK3Foo3barEv", umItanium}, {u"_ZdlPv", umItanium}, {u"_Z", umNotMangled},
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
    // The function's qualified name without return type and parameters;
    // what the reader cannot read stays as it is.
    struct {
        const char16_t* Name;
        const char16_t* Proc;
        bool Read = true;
    } const cases[] = {
        {u"_ZN3Foo3barE", u"Foo::bar"}, // data
        {u"_ZN3Foo3barEv", u"Foo::bar"},
        {u"_ZNK20TPallixModuleOptions12GetOptionIntERKNSt7__cxx1112basic_stringIDsSt11char_traitsIDsESaIDsEEEi",
         u"TPallixModuleOptions::GetOptionInt"}, // a const member
        {u"_ZN12_GLOBAL__N_19RaiseHereILi1EEEvv", u"(anonymous namespace)::RaiseHere<1>"}, // return type first
        {u"_ZNSt6vectorIiSaIiEE9push_backERKi", u"std::vector<int, std::allocator<int> >::push_back"},
        {u"_ZN3FooB5cxx113barEv", u"Foo[abi:cxx11]::bar"},
        {u"_ZZN1A1fEiENKUlvE_clEv", u"A::f(int)::{lambda()#1}::operator()"}, // a closure in a function with parameters
        {u"_ZZNK1A1fEvENKUlvE_clEv", u"A::f() const::{lambda()#1}::operator()"},
        {u"_ZZ1fvE1x", u"f()::x"},                   // local data: no parameter list to drop
        {u"_ZL6Staticv", u"Static"},                 // internal linkage
        {u"_ZN3FooC2Ev", u"Foo::Foo"},
        {u"_ZN3FooD1Ev", u"Foo::~Foo"},
        {u"_ZN3FooplERKS_", u"Foo::operator+"},
        {u"_ZN3FooltERKS_", u"Foo::operator<"},
        {u"_ZNKSt4lessIiEclERKiS2_", u"std::less<int>::operator()"},
        {u"_ZdlPvm", u"operator delete"},
        {u"_Znwm", u"operator new"},
        {u"_ZN1AcvPFivEEv", u"A::operator int (*)()"}, // a conversion keeps its type
        {u"_ZN12_GLOBAL__N_16LookupIPFvjEEET_PKc", u"(anonymous namespace)::Lookup<void (*)(unsigned int)>"},
        {u"_ZNSt11__copy_moveILb0ELb1ESt26random_access_iterator_tagE8__copy_mIPFvvEEEPT_PKS5_S8_S6_",
         u"std::__copy_move<false, true, std::random_access_iterator_tag>::__copy_m<void (*)()>"},
        // A return type that names an operator of its own.
        {u"_ZNKSt9_Any_data9_M_accessIZZ18GetModuleBuildTimemENKUlvE_clEvEUljjE_EERKT_v",
         u"std::_Any_data::_M_access<GetModuleBuildTime(unsigned long)::{lambda()#1}::operator()() const::"
         u"{lambda(unsigned int, unsigned int)#1}>"},
        {u"_ZN3Foo3barEv.constprop.0.isra.0", u"Foo::bar"},
        {u"_ZN3Foo3barE@@GLIBC_2.2", u"Foo::bar@@GLIBC_2.2"},
        {u"_ZThn8_N1D1fEv", u"non-virtual thunk to D::f()"}, // special names read whole
        {u"_ZGVZ4mainE1x", u"guard variable for main::x"},
        {u"_Z9", u"_Z9", false},
        {u"_ZN3Foo", u"_ZN3Foo", false},
    };
    for (const auto& c : cases) {
        String text;
        EXPECT_EQ(DemangleItanium(c.Name, text), c.Read) << StringToUTF8(c.Name);
        if (c.Read) {
            EXPECT_EQ(StringToUTF8(text), StringToUTF8(c.Proc)) << StringToUTF8(c.Name);
        }
        String unit, proc;
        UnmangleName(c.Name, unit, proc);
        EXPECT_EQ(unit, u"");
        EXPECT_EQ(StringToUTF8(proc), StringToUTF8(c.Proc)) << StringToUTF8(c.Name);
    }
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
         u"std::__cxx11::basic_string<char16_t, std::char_traits<char16_t>, std::allocator<char16_t> >::basic_string"},
        {u"_ZNSt6vector4sizeEv.isra.0", u"std::vector::size"},
        {u"_ZNSt6vector4sizeEv.cold", u"std::vector::size"},
        {u"_ZN3Foo3barEv.constprop.0.isra.0", u"Foo::bar"},
        {u"_Z9.part.0", u"_Z9"},
        {u"_ZN3Foo.cold", u"_ZN3Foo"},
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

namespace {

// c++filt writes some of the standard abbreviations out in full where the
// run time's demangler keeps them short ("std::ostream&" as a template
// argument); either names the same type.
std::string WithStandardAbbreviations(std::string name)
{
    static const std::pair<const char*, const char*> kLong[] = {
        {"std::basic_ostream<char, std::char_traits<char> >", "std::ostream"},
        {"std::basic_istream<char, std::char_traits<char> >", "std::istream"},
        {"std::basic_iostream<char, std::char_traits<char> >", "std::iostream"},
    };
    for (const auto& [full, shortName] : kLong)
        for (std::size_t at; (at = name.find(full)) != std::string::npos;) name.replace(at, std::strlen(full), shortName);
    return name;
}

} // namespace

// Every name of this program's symbol table (nm) against what c++filt
// reads for it without parameters, the form a report shows: templates, ABI
// tags, closures, const members, the standard library's names, operators,
// thunks and clones alike. A name c++filt leaves alone stays as it is.
TEST(Unmangle, EverySymbolOfAProgramReadsAsCxxfiltReadsIt)
{
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string nm = std::string("nm --defined-only '") + self + "'";
    std::istringstream symbols(logtest::ToolOutput(nm)), readings(logtest::ToolOutput(nm + " | c++filt -p")),
        wholeReadings(logtest::ToolOutput(nm + " | c++filt"));
    int itanium = 0, wrong = 0, refused = 0;
    for (std::string line, read, whole; std::getline(symbols, line) && std::getline(readings, read) &&
                                        std::getline(wholeReadings, whole);) {
        std::istringstream words(line), readWords(read);
        std::string value, type, name, readValue, readType, reading;
        if (!(words >> value >> type >> name)) continue;
        readWords >> readValue >> readType;
        std::getline(readWords >> std::ws, reading);
        ASSERT_EQ(readValue + readType, value + type) << "nm and c++filt out of step";
        if (name.rfind("_Z", 0) == 0) ++itanium;
        String unit, proc;
        UnmangleName(UTF8ToString(name), unit, proc);
        if (unit.empty() && WithStandardAbbreviations(StringToUTF8(proc)) == WithStandardAbbreviations(reading))
            continue;
        // c++filt's demangler is newer than the run time's, which refuses a
        // few expression forms (a member call inside decltype), and writes
        // a few others otherwise (a closure type returned by reference
        // takes the function into its own parameter list); such a name
        // stays as it is or reads as the run time writes it.
        int status = 0;
        std::unique_ptr<char, decltype(&std::free)> runTime(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                            &std::free);
        std::istringstream wholeWords(whole);
        std::string wholeValue, wholeType, wholeReading;
        wholeWords >> wholeValue >> wholeType;
        std::getline(wholeWords >> std::ws, wholeReading);
        // Both demanglers write a function that returns a closure type by
        // reference inside the closure's own parameter list
        // ("{lambda(int (*&f<...>(...))(int))#1}"), where c++filt -p reads
        // the function apart; the braces hide it from a split of the text.
        const std::size_t inWhole = wholeReading.find(reading + "(");
        const bool insideClosure =
            inWhole != std::string::npos &&
            std::count(wholeReading.begin(), wholeReading.begin() + long(inWhole), '{') >
                std::count(wholeReading.begin(), wholeReading.begin() + long(inWhole), '}');
        if (status == -2 || insideClosure ||
            (runTime && WithStandardAbbreviations(runTime.get()) != WithStandardAbbreviations(wholeReading))) {
            ++refused;
            continue;
        }
        if (++wrong <= 20) ADD_FAILURE() << name << " reads " << StringToUTF8(unit) << "|" << StringToUTF8(proc)
                                         << ", c++filt reads " << reading;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(itanium, 5000) << "too few names to tell";
    EXPECT_LT(refused, itanium / 100) << "the run time's demangler refuses or differs on too many names";
}

// A report splits a read name into class and procedure at its own
// segments only: the "::" and "." inside template arguments, parameter
// lists and an operator's symbol stay.
TEST(Unmangle, AReportSplitsAReadNameAtItsOwnSegments)
{
    struct {
        const char16_t* Name;
        const char16_t* Class;
        const char16_t* Proc;
    } const cases[] = {
        {u"_ZN12_GLOBAL__N_19RaiseHereILi1EEEvv", u"(anonymous namespace)", u"RaiseHere<1>"},
        {u"_ZNSt6vectorINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESaIS5_EE9push_backERKS5_", u"std",
         u"vector<std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >, "
         u"std::allocator<std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > > >."
         u"push_back"},
        {u"_ZN3FooltERKS_", u"Foo", u"operator<"},
        {u"_ZN3FoorsEi", u"Foo", u"operator>>"},
        {u"_ZZNK1A1fEvENKUlvE_clEv", u"A", u"f() const.{lambda()#1}.operator()"},
        {u"_ZNK20TPallixModuleOptions12GetOptionIntEv", u"TPallixModuleOptions", u"GetOptionInt"},
    };
    for (const auto& c : cases) {
        String unit, proc;
        UnmangleName(c.Name, unit, proc);
        TPXLocationInfo info;
        info.UnitName = unit;
        info.ProcedureName = proc;
        info.BinaryFileName = u"kvxrecimport";
        NormalizeLocationInfo(info);
        EXPECT_EQ(StringToUTF8(info.UnitName), "kvxrecimport") << StringToUTF8(c.Name);
        EXPECT_EQ(StringToUTF8(info.ClassName), StringToUTF8(c.Class)) << StringToUTF8(c.Name);
        EXPECT_EQ(StringToUTF8(info.ProcedureName), StringToUTF8(c.Proc)) << StringToUTF8(c.Name);
    }
}
