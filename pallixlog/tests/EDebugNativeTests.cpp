// The logger's own debug-information source: the container reader with its
// version, size and inflation checks, the line-record forms, names with and
// without the password, table completion, and writer-to-reader round trips
// over the resource, file-tail and ".pxdbg" forms.
#include "pallixlog/EDebugNative.h"
#include "pallixlog/EDebugExports.h"
#include "pallixlog/EDebugInfo.h"
#include "pallixlog/EDebugJcl.h"
#include "LoggerTestSupport.h"
#include "PeTestImage.h"
#include "PxDebugTestWriter.h"
#include "pallixlog/EEncoding.h"
#include "pallixlog/EModules.h"
#include "windows/ImageHlp.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace nativetests {

using pxtest::TDebugData;
using pxtest::TRecord;
using pxtest::TUnit;

struct NativeLaidOut {
    explicit NativeLaidOut(const std::string& file) : Module(LoadImageLayout(petest::Local(file))) {}
    ~NativeLaidOut()
    {
        if (Module) FreeImageLayout(Module);
    }
    NativeUInt Handle() const { return reinterpret_cast<NativeUInt>(Module); }
    HMODULE Module;
};

struct SharedList {
    SharedList() { GetModulesList(); }
    ~SharedList() { FreeModulesList(); }
};

struct PasswordSlot {
    ~PasswordSlot() { SetDebugPasswordRequest(nullptr); }
};

// A small image; with a container, it lies in a resource.
std::vector<Byte> Image(const std::vector<Byte>& container = {})
{
    petest::TTestPe pe;
    pe.Sections.push_back({".text", 0x1000, std::vector<Byte>(0x1000, 0xC3), 0x60000020});
    if (!container.empty()) {
        std::vector<Byte> rsrc = pxtest::PXDataResourceSection(0x3000, container);
        pe.Sections.push_back({".rsrc", 0x3000, rsrc});
        pe.Directories[IMAGE_DIRECTORY_ENTRY_RESOURCE] = {0x3000, static_cast<Cardinal>(rsrc.size())};
    }
    return pe.Build();
}

// Two units: a class with two methods (the second by the leading-dot
// form) and a program block in the last unit.
TDebugData Sample(Word version)
{
    TDebugData d;
    d.Version = version;
    TUnit u1;
    u1.Name = "Unit1.pas|Unit1";
    u1.StartLine = 9;
    u1.StartAddr = 0xFF;
    u1.Records = {{0x100, 10, "TFoo.Bar"}, {0x105, 11, ""}, {0x120, 14, ""}, {0x140, 20, ".Baz"}, {0x141, 21, ""}};
    TUnit u2;
    u2.Name = "Unit2.pas|Unit2";
    u2.StartLine = 4;
    u2.StartAddr = 0x1FF;
    u2.Records = {{0x200, 5, "Unit2"}, {0x1600, 30050, ""}, {0x1610, 30047, ""}};
    d.Units = {u1, u2};
    return d;
}

const std::u16string kOptions = u"[Exception Log]\r\nTestKey=abc\r\n";

NativeUInt Code(NativeUInt module) { return module + 0x1000; }

void ExpectSampleLocations(TPXDebugInfoSource& src, NativeUInt module)
{
    TPXLocationInfo info;
    ASSERT_TRUE(src.GetLocationInfo(Code(module) + 0x107, info));
    EXPECT_EQ(info.UnitName, u"Unit1");
    EXPECT_EQ(info.SourceName, u"Unit1.pas");
    EXPECT_EQ(info.ProcedureName, u"TFoo.Bar");
    EXPECT_EQ(info.OffsetFromProcName, 7);
    EXPECT_EQ(info.LineNumber, 11);
    EXPECT_EQ(info.OffsetFromLineNumber, 2);
    EXPECT_EQ(info.ProcOffsetLine, 1);
    EXPECT_EQ(info.DebugInfo, &src);
    EXPECT_EQ(info.BinaryFileName, GetLoadedModuleFileName(module));
    ASSERT_TRUE(src.GetLocationInfo(Code(module) + 0x141, info));
    EXPECT_EQ(info.ProcedureName, u"TFoo.Baz");
    EXPECT_EQ(info.LineNumber, 21);
    ASSERT_TRUE(src.GetLocationInfo(Code(module) + 0x1608, info));
    EXPECT_EQ(info.UnitName, u"Unit2");
    EXPECT_EQ(info.ProcedureName, u"Initialization");
    EXPECT_EQ(info.LineNumber, 30050);
    ASSERT_TRUE(src.GetLocationInfo(Code(module) + 0x1612, info));
    EXPECT_EQ(info.LineNumber, 30047);
    EXPECT_EQ(src.GetUnitInfoByAddr(Code(module) + 0x1612), u"Unit2");
    // Before the first unit.
    EXPECT_FALSE(src.GetLocationInfo(Code(module) + 0x50, info));
    EXPECT_EQ(info.Address, Code(module) + 0x50);
}

// Raw unit tables through the external stream.
bool ExternalLocation(const std::vector<Byte>& tables, Cardinal offset, TPXLocationInfo& info, Word version = 7007)
{
    TBytesStream stream(tables);
    TPXDebugInfoNative src(0x400000);
    src.SetExternalStream(&stream, version, u"");
    if (!src.InitializeSource()) return false;
    return src.GetLocationInfo(0x401000 + offset, info);
}

// The tests live in the namespace too, so that its helpers win over
// those of other test files in a unity build.

TEST(DebugNative, LoadDataRefusesWhatDoesNotAddUp)
{
    TDebugData d = Sample(7007);
    std::vector<Byte> good = d.Container(kOptions);
    const std::size_t debugPart = TDebugData::Pack(d.SizedTables()).size() + 8;

    std::vector<Byte> tooNew = good;
    tooNew[4] = static_cast<Byte>(7008 & 0xFF);
    tooNew[5] = static_cast<Byte>(7008 >> 8);
    std::vector<Byte> empty(good.begin(), good.end() - static_cast<std::ptrdiff_t>(debugPart));
    std::vector<Byte> nothing = TDebugData::Pack({});
    TDebugData::Put32(empty, static_cast<Cardinal>(nothing.size()));
    TDebugData::Put32(empty, 0);
    empty.insert(empty.end(), nothing.begin(), nothing.end());
    std::vector<Byte> garbage(good.begin(), good.end() - static_cast<std::ptrdiff_t>(debugPart));
    TDebugData::Put32(garbage, 4);
    TDebugData::Put32(garbage, 100);
    garbage.insert(garbage.end(), {1, 2, 3, 4});
    std::vector<Byte> hugePacked = good;
    TDebugData::Put32(hugePacked, 0); // grow, then patch the packed size
    hugePacked.resize(good.size());
    std::memcpy(&hugePacked[good.size() - debugPart], "\xF0\xFF\xFF\x7F", 4);
    std::vector<Byte> hugePlain = good; // a declared plain size is only a hint
    std::memcpy(&hugePlain[good.size() - debugPart + 4], "\xF0\xFF\xFF\x7F", 4);
    std::vector<Byte> cut(good.begin(), good.end() - 10);
    std::vector<Byte> extension = good; // an extension length beyond the data
    std::memcpy(&extension[4 + 2 + 32 + 8 + 16 + 1], "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 8);

    struct Case {
        const char* Name;
        const std::vector<Byte>* Data;
        const char16_t* Message; // nullptr: loads
    };
    const Case cases[] = {
        {"good", &good, nullptr},
        {"plain size hint beyond reason", &hugePlain, nullptr},
        {"version 7008", &tooNew, u"Version 7008 is greater than current PallixLog version (7007)"},
        {"inflates to nothing", &empty, u"Wrong compressed data"},
        {"not zlib", &garbage, u"Wrong compressed data"},
        {"packed size beyond the data", &hugePacked, u"Unexpected end of debug information"},
        {"cut short", &cut, u"Unexpected end of debug information"},
        {"extension beyond the data", &extension, u"Unexpected end of debug information"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TBytesStream stream(*c.Data);
        Word version = 0;
        TDateTime date = 0;
        bool useMain = true, encrypted = true;
        Cardinal magic = 0;
        Integer loaded = -1;
        String options;
        auto setOptions = [&](TStream& s, Word, bool) {
            std::u16string text(static_cast<std::size_t>(s.GetSize() / 2), u'\0');
            s.Read(text.data(), static_cast<Integer>(text.size() * 2));
            options = text;
        };
        auto load = [&](TStream&, Integer size) { loaded = size; };
        if (c.Message) {
            try {
                TPXDebugInfoNative::_LoadData(stream, 0, setOptions, nullptr, load, version, date, useMain, magic,
                                              encrypted);
                ADD_FAILURE() << "no exception";
            } catch (const EInvalidDebugInformation& e) {
                EXPECT_EQ(e.GetMessage(), c.Message);
            }
            continue;
        }
        ASSERT_TRUE(TPXDebugInfoNative::_LoadData(stream, 0, setOptions, nullptr, load, version, date, useMain, magic,
                                                  encrypted));
        EXPECT_EQ(version, 7007);
        EXPECT_EQ(date, 45000.5);
        EXPECT_FALSE(useMain);
        EXPECT_FALSE(encrypted);
        EXPECT_EQ(magic, d.PasswordCheck());
        EXPECT_EQ(options, kOptions);
        EXPECT_EQ(loaded, static_cast<Integer>(d.Tables().size()));
    }
    // The typed exceptions sit under the general one.
    EXPECT_TRUE((std::is_base_of_v<EInvalidDebugInformation, EInvalidDebugInformationVersion>));
    EXPECT_TRUE((std::is_base_of_v<EInvalidDebugInformation, EDebugInfoWrongCompressedData>));
    EXPECT_TRUE((std::is_base_of_v<EPallixLogGeneralError, EInvalidDebugInformation>));
}

TEST(DebugNative, LoadDataOfVersion6002AndThePasswordWord)
{
    TDebugData d = Sample(6002);
    d.Password = "pw";
    std::vector<Byte> data = d.Container(kOptions, 44000.25, true);
    TBytesStream stream(data);
    Word version = 0, optionsVersion = 0;
    TDateTime date = 0;
    bool useMain = false, encrypted = false, optionsUseMain = false;
    Cardinal magic = 0;
    Integer loaded = -1;
    auto setOptions = [&](TStream&, Word v, bool u) {
        optionsVersion = v;
        optionsUseMain = u;
    };
    auto load = [&](TStream&, Integer size) { loaded = size; };
    ASSERT_TRUE(TPXDebugInfoNative::_LoadData(stream, 0, setOptions, nullptr, load, version, date, useMain, magic,
                                              encrypted));
    EXPECT_EQ(version, 6002); // the word 602 stands for 6002
    EXPECT_EQ(optionsVersion, 6002);
    EXPECT_TRUE(optionsUseMain);
    EXPECT_EQ(date, 44000.25);
    EXPECT_TRUE(useMain);
    // Written under "pw": the empty password does not open it.
    EXPECT_TRUE(encrypted);
    EXPECT_EQ(loaded, static_cast<Integer>(d.Tables().size()));
    // An asked password that opens it clears the flag.
    stream.Seek(0, soBeginning);
    auto ask = [](NativeUInt, Cardinal value) { return CheckPasswordValue(MakeCipherKey(u"pw"), value); };
    ASSERT_TRUE(TPXDebugInfoNative::_LoadData(stream, 0, nullptr, ask, nullptr, version, date, useMain, magic,
                                              encrypted));
    EXPECT_FALSE(encrypted);
}

TEST(DebugNative, LineRecordForms)
{
    TDebugData w; // only for its name encoding
    std::vector<Byte> recs;
    recs.push_back(0x01); // new procedure, address and line +1
    w.Name(recs, "Proc", false);
    TDebugData::Put32(recs, 1);
    recs.push_back(0x00);            // +1, +1
    TDebugData::Put32(recs, 0x002000FB); // 32-bit word: line +16, address +3
    TDebugData::Put32(recs, 0x001000FF); // 32-bit word, new procedure: line +16, address +2
    w.Name(recs, "Next", false);
    TDebugData::Put32(recs, 1);
    TDebugData::Put32(recs, 0xFFEFFFEB); // long steps: line first
    TDebugData::Put32(recs, 99);
    TDebugData::Put32(recs, 0x1FF);
    std::vector<Byte> tables;
    TDebugData::Put32(tables, 1);
    w.Name(tables, "Unit1.pas|Unit1", false);
    for (Cardinal v : {10u, 0x10u, 0u, 2u, 0u, static_cast<Cardinal>(recs.size())}) TDebugData::Put32(tables, v);
    tables.insert(tables.end(), recs.begin(), recs.end());

    struct Case {
        Cardinal Offset;
        const char16_t* Proc;
        Integer Line;
    };
    const Case cases[] = {{0x11, u"Proc", 11}, {0x12, u"Proc", 12}, {0x14, u"Proc", 12}, {0x15, u"Proc", 28},
                          {0x17, u"Next", 44}, {0x217, u"Next", 144}, {0x300, u"Next", 144}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Offset);
        TPXLocationInfo info;
        ASSERT_TRUE(ExternalLocation(tables, c.Offset, info));
        EXPECT_EQ(info.UnitName, u"Unit1");
        EXPECT_EQ(info.SourceName, u"Unit1.pas");
        EXPECT_EQ(info.ProcedureName, c.Proc);
        EXPECT_EQ(info.LineNumber, c.Line);
    }
}

TEST(DebugNative, MalformedTablesGiveNoLocation)
{
    TDebugData d = Sample(7007);
    std::vector<Byte> good = d.Tables();
    TPXLocationInfo info;
    ASSERT_TRUE(ExternalLocation(good, 0x107, info));

    auto patched = [&](std::size_t at, Cardinal v) {
        std::vector<Byte> t = good;
        std::memcpy(&t[at], &v, 4);
        return t;
    };
    // The first unit's name is "Unit1.pas|Unit1" (2 + 15 bytes) after the count.
    const std::size_t unit = 4 + 2 + 15;
    TDebugData reversed = d;
    std::swap(reversed.Units[0].StartAddr, reversed.Units[1].StartAddr);
    TDebugData negative = d;
    negative.Units[0].Records[1].Line = -3;
    struct Case {
        const char* Name;
        std::vector<Byte> Tables;
    };
    const Case cases[] = {
        {"unit count beyond the data", patched(0, 0x7FFFFFFF)},
        {"name length beyond the data", patched(4, 0x1FFF)},
        {"record length beyond the data", patched(unit + 20, 0x7FFFFFFF)},
        {"cut inside the records", std::vector<Byte>(good.begin(), good.end() - 3)},
        {"units going backwards", reversed.Tables()},
        {"a negative line", negative.Tables()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_FALSE(ExternalLocation(c.Tables, 0x107, info));
    }
}

TEST(DebugNative, NamesUnitsAndCompletion)
{
    TDebugData d = Sample(7007);
    TBytesStream stream(d.Tables());
    TPXDebugInfoNative src(0x400000);
    src.SetExternalStream(&stream, 0, u"");
    ASSERT_TRUE(src.InitializeSource());
    const TUnitList* units = src.GetScanner()->GetUnitList();
    ASSERT_NE(units, nullptr);
    ASSERT_EQ(units->GetCount(), 2);
    const TUnitRec& u1 = units->GetItem(0);
    EXPECT_EQ(u1.Name, u"Unit1");
    EXPECT_EQ(u1.FileName, u"Unit1.pas");
    EXPECT_EQ(u1.Size, 0x100u);
    ASSERT_EQ(u1.Procedures.GetCount(), 2);
    EXPECT_EQ(u1.Procedures.GetItem(0).Size, 0x40u);
    EXPECT_EQ(u1.Procedures.GetItem(1).Size, 0x1FFu - 0x140u); // the last reaches the unit's end
    const ::TLines& lines = u1.Procedures.GetItem(0).Lines;
    ASSERT_EQ(lines.GetCount(), 3);
    EXPECT_EQ(lines.GetItem(0).Size, 5u);
    EXPECT_EQ(lines.GetItem(2).Size, 0x20u);
    // The last unit reaches "everywhere".
    EXPECT_EQ(units->GetItem(1).Size, 0x7FFFFFFFu);
    EXPECT_EQ(units->FindUnit(u"C:\\src\\Unit2.pas"), &units->GetItem(1));
    EXPECT_EQ(units->FindUnit(u"unit1"), &units->GetItem(0));
    EXPECT_EQ(units->FindUnit(u"Unit1.inc"), &units->GetItem(0));
    EXPECT_EQ(units->FindUnit(u"None.pas"), nullptr);
    EXPECT_FALSE(src.GetHasEncryptedData());

    // Past the first growth of the procedure array, each line still lands
    // in its own procedure.
    TDebugData many;
    TUnit u;
    u.Name = "Many.pas|Many";
    for (Cardinal i = 0; i < 70; ++i) u.Records.push_back({0x10 * (i + 1), Integer(i + 1), "P" + std::to_string(i)});
    many.Units = {u};
    TPXLocationInfo info;
    ASSERT_TRUE(ExternalLocation(many.Tables(), 0x10 * 70 + 4, info));
    EXPECT_EQ(info.ProcedureName, u"P69");
    EXPECT_EQ(info.LineNumber, 70);
    ASSERT_TRUE(ExternalLocation(many.Tables(), 0x10 * 33 + 4, info));
    EXPECT_EQ(info.ProcedureName, u"P32");
    EXPECT_EQ(info.LineNumber, 33);
}

TEST(DebugNative, ProtectedNamesNeedThePassword)
{
    PasswordSlot slot;
    petest::TempDir dir;
    TDebugData d = Sample(7007);
    d.Password = "pw";
    d.Units[1].Protected = true;
    d.Units[1].Records[0].Proc = "TSecret.Run";
    d.Units[1].Records[0].Protected = true;
    std::string file = dir.Write("pxsecret.dll", Image());
    dir.Write("pxsecret.pxdbg", d.Standalone(u"pxsecret"));
    NativeLaidOut lib(file);
    ASSERT_NE(lib.Handle(), 0u);

    TPXDebugInfoNative src(lib.Handle());
    ASSERT_TRUE(src.InitializeSource());
    EXPECT_FALSE(src.GetIsValidEncryptPassword());
    TPXLocationInfo info;
    ASSERT_TRUE(src.GetLocationInfo(Code(lib.Handle()) + 0x1608, info));
    std::string unitBytes = "Unit2.pas|Unit2", procBytes = "TSecret.Run";
    EncryptBuffer(MakeCipherKey(u"pw"), unitBytes.data(), unitBytes.data(), unitBytes.size());
    EncryptBuffer(MakeCipherKey(u"pw"), procBytes.data(), procBytes.data(), procBytes.size());
    String unitText = u"?" + Base64EncodeString(unitBytes);
    EXPECT_EQ(info.UnitName, unitText.insert(1, u"p"));
    EXPECT_EQ(info.UnitName.substr(0, 2), u"?p");
    EXPECT_EQ(info.ProcedureName, u"?" + Base64EncodeString(procBytes));
    EXPECT_TRUE(src.GetHasEncryptedData());

    // Once the password is known, revalidation reads the names.
    SetDebugPasswordRequest([](NativeUInt) { return String(u"pw"); });
    src.Revalidate();
    EXPECT_TRUE(src.GetIsValidEncryptPassword());
    ASSERT_TRUE(src.GetLocationInfo(Code(lib.Handle()) + 0x1608, info));
    EXPECT_EQ(info.UnitName, u"Unit2");
    EXPECT_EQ(info.ProcedureName, u"TSecret.Run");
    EXPECT_TRUE(src.GetHasEncryptedData());
}

TEST(DebugNative, RoundTripThroughTheResource)
{
    petest::TempDir dir;
    SharedList list;
    TDebugData d = Sample(7007);
    std::string file = dir.Write("pxres.dll", Image(d.Container(kOptions)));
    NativeLaidOut lib(file);
    ASSERT_NE(lib.Handle(), 0u);
    ASSERT_TRUE(ModuleHasDataResource(lib.Handle()));
    TPXDebugInfoNative src(lib.Handle());
    EXPECT_FALSE(src.Heuristic());
    ASSERT_TRUE(src.InitializeSource());
    ExpectSampleLocations(src, lib.Handle());
    TPallixModuleInfoEx* rec = GetModulesList()->ModuleInfoByHandleEx(lib.Handle());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->ExtraInformation.PallixVersion, 7007);
    EXPECT_EQ(rec->ExtraInformation.CompilationDate, 45000.5);
    EXPECT_FALSE(rec->ExtraInformation.Encrypted);
    ASSERT_NE(rec->ExtraInformation.Options, nullptr);
    EXPECT_TRUE(rec->ExtraInformation.Options->GetLoaded());
    EXPECT_EQ(rec->ExtraInformation.Options->GetCustomField(u"TestKey"), u"abc");
}

// The tail's options are read either way; a tail without debug
// information (as the program's own build step writes it) leaves the module
// to another source (the symbol table, for a program of this platform)
// instead of one that names nothing.
TEST(DebugNative, RoundTripThroughTheFileTail)
{
    for (bool debugInfo : {true, false}) {
        SCOPED_TRACE(debugInfo ? "with debug information" : "options only");
        petest::TempDir dir;
        SharedList list;
        TDebugData d = Sample(7007);
        std::vector<Byte> bytes = Image(), tail = d.Tail(kOptions, 45000.5, debugInfo);
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        std::string file = dir.Write("pxtail.dll", bytes);
        NativeLaidOut lib(file);
        ASSERT_NE(lib.Handle(), 0u);
        TPXDebugInfoNative src(lib.Handle());
        ASSERT_EQ(src.InitializeSource(), debugInfo);
        if (debugInfo) ExpectSampleLocations(src, lib.Handle());
        TPallixModuleInfoEx* rec = GetModulesList()->ModuleInfoByHandleEx(lib.Handle());
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->ExtraInformation.CompilationDate, 45000.5);
        ASSERT_NE(rec->ExtraInformation.Options, nullptr);
        EXPECT_EQ(rec->ExtraInformation.Options->GetCustomField(u"TestKey"), u"abc");
    }
}

TEST(DebugNative, RoundTripThroughTheSideFile)
{
    petest::TempDir dir;
    TDebugData v6 = Sample(6002);
    // Below 7000 a name without an extension becomes a ".pas" file.
    v6.Units[1].Name = "Unit2";
    TDebugData v7 = Sample(7007);
    std::vector<Byte> damaged = v7.Standalone(u"pxside", true);
    damaged[30] ^= 1;
    struct Case {
        const char* Name;
        std::vector<Byte> Data;
        bool Usable;
    };
    std::vector<Byte> whole = v7.Standalone(u"pxside");
    const Case cases[] = {
        {"6002", v6.Standalone(u"pxside"), true},
        {"7007 with a checksum", v7.Standalone(u"PXSIDE", true), true},
        {"7007 with a damaged checksum", damaged, false},
        {"written for another module", v7.Standalone(u"other"), false},
        {"version 7008", [] { TDebugData x = Sample(7008); return x.Standalone(u"pxside"); }(), false},
        {"header only", std::vector<Byte>(whole.begin(), whole.begin() + 20), false},
    };
    std::string file = dir.Write("pxside.dll", Image());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        dir.Write("pxside.pxdbg", c.Data);
        NativeLaidOut lib(file);
        ASSERT_NE(lib.Handle(), 0u);
        TPXDebugInfoNative src(lib.Handle());
        ASSERT_EQ(src.InitializeSource(), c.Usable);
        if (c.Usable) ExpectSampleLocations(src, lib.Handle());
    }
    dir.Write("pxside.pxdbg", v6.Standalone(u"pxside"));
    NativeLaidOut lib(file);
    TPXDebugInfoNative src(lib.Handle());
    ASSERT_TRUE(src.InitializeSource());
    TPXLocationInfo info;
    ASSERT_TRUE(src.GetLocationInfo(Code(lib.Handle()) + 0x1608, info));
    EXPECT_EQ(info.SourceName, u"Unit2.pas");
    EXPECT_EQ(info.UnitName, u"Unit2");
    // No data at all: no source.
    ::unlink((dir.Path() + "/pxside.pxdbg").c_str());
    TPXDebugInfoNative none(lib.Handle());
    EXPECT_FALSE(none.InitializeSource());
    EXPECT_FALSE(none.GetLocationInfo(Code(lib.Handle()) + 0x107, info));
}

TEST(DebugNative, RegisteredFirstAndChosenForItsModules)
{
    // The sources register while modules start, as in a program's start-up.
    logtest::PhaseFlagsKept phases;
    SetLoggerInitialising();
    EDebugExportsStart();
    EDebugJclStart();
    EDebugNativeStart();
    std::vector<TPXDebugInfoSourceClass> classes = TPXDebugInfoList::RegisteredClasses();
    auto at = [&](TPXDebugInfoSourceClass c) { return std::find(classes.begin(), classes.end(), c) - classes.begin(); };
    const auto native = DebugInfoSourceClassOf<TPXDebugInfoNative>(), jcl = DebugInfoSourceClassOf<TPXDebugInfoJedi>(),
               exports = DebugInfoSourceClassOf<TPXDebugInfoExports>();
    // The own block is put first; exact sources are asked before the
    // heuristic export table whatever their places.
    ASSERT_LT(at(exports), static_cast<std::ptrdiff_t>(classes.size()));
    ASSERT_LT(at(jcl), static_cast<std::ptrdiff_t>(classes.size()));
    EXPECT_EQ(at(native), 0);
    EXPECT_FALSE(native->Heuristic);
    EXPECT_FALSE(jcl->Heuristic);
    EXPECT_TRUE(exports->Heuristic);

    {
        petest::TempDir dir;
        SharedList list;
        std::string file = dir.Write("pxreg.dll", Image(Sample(7007).Container(kOptions)));
        NativeLaidOut lib(file);
        ASSERT_NE(lib.Handle(), 0u);
        // The options factory loads a module's options by looking up an
        // address of its code, which makes its source read the container.
        TPallixModuleOptions* options = GetModuleOptions(lib.Handle());
        ASSERT_NE(options, nullptr);
        EXPECT_TRUE(options->GetLoaded());
        EXPECT_EQ(options->GetCustomField(u"TestKey"), u"abc");
        TPXDebugInfoSource* source = GetDebugInfoList()->GetItemFromModule(lib.Handle());
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(source->ClassName(), u"TPXDebugInfoNative");
        TPXLocationInfo info;
        ASSERT_TRUE(source->GetLocationInfo(Code(lib.Handle()) + 0x107, info));
        EXPECT_EQ(info.ProcedureName, u"TFoo.Bar");
        FreeDebugInfoList();
    }
    EDebugNativeStop();
    EDebugJclStop();
    EDebugExportsStop();
    classes = TPXDebugInfoList::RegisteredClasses();
    EXPECT_EQ(std::find(classes.begin(), classes.end(), native), classes.end());
}

} // namespace nativetests
