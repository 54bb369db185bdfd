// The logger's base classes: misuse checks of reference-counted objects,
// debug-information sources, the module image stream and formatters.

#include "pallixlog/EClasses.h"

#include "pallixlog/EReportText.h"
#include "rtl/CodePages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

int g_destroyed = 0;

class TCounted : public TInterfacedPersistent {
public:
    String ClassName() const override { return u"TCounted"; }
    ~TCounted() override { ++g_destroyed; }
};

class TPlain : public TCheckedInterfacedObject {
public:
    String ClassName() const override { return u"TPlain"; }
};

String NameOf(const void* object, const String& cls) { return u"[$" + AddrToHex(reinterpret_cast<NativeUInt>(object)) + u"] " + cls; }

} // namespace

TEST(CheckedObjects, LastReleaseDestroysOnce)
{
    g_destroyed = 0;
    auto* object = CreateChecked<TCounted>();
    EXPECT_EQ(object->RefCount(), 0);
    EXPECT_EQ(AnsiToString(object->GetName()), NameOf(object, u"TCounted"));
    EXPECT_EQ(object->_AddRef(), 1);
    EXPECT_EQ(object->_AddRef(), 2);
    EXPECT_EQ(object->_Release(), 1);
    EXPECT_EQ(g_destroyed, 0);
    EXPECT_EQ(object->_Release(), 0);
    EXPECT_EQ(g_destroyed, 1);
}

TEST(CheckedObjects, MisuseIsRefusedWithWords)
{
    auto* object = CreateChecked<TPlain>();
    const String name = NameOf(object, u"TPlain");
    object->_AddRef();
    try {
        object->Destroy();
        FAIL();
    } catch (const ECheckedInterfacedObjectDeleteError& e) {
        EXPECT_EQ(e.GetMessage(), u"Attempt to free object " + name +
                                      u" while holding active interface reference to it; reference counter: 1");
    }
    EXPECT_EQ(object->RefCount(), 1); // left as it was

    void* itf = nullptr;
    EXPECT_EQ(object->QueryInterface(IID_IInterface, &itf), S_OK);
    EXPECT_EQ(itf, object);
    EXPECT_EQ(object->RefCount(), 2);
    TGUID other = IID_IInterface;
    other.D1 = 1;
    EXPECT_EQ(object->QueryInterface(other, &itf), E_NOINTERFACE);
    EXPECT_EQ(itf, nullptr);
    EXPECT_EQ(object->_Release(), 1);
    EXPECT_EQ(object->_Release(), 0); // destroyed and deleted
}

TEST(CheckedObjects, DestroyedObjectsRefuseEverything)
{
    std::unique_ptr<TCounted> object(CreateChecked<TCounted>());
    const String name = NameOf(object.get(), u"TCounted");
    object->Destroy();
    EXPECT_EQ(object->RefCount(), 0);
    try {
        object->Destroy();
        FAIL();
    } catch (const ECheckedInterfacedObjectDoubleFreeError& e) {
        EXPECT_EQ(e.GetMessage(), u"Attempt to double-free already deleted object " + name);
        EXPECT_NE(dynamic_cast<const EPallixLogGeneralError*>(&e), nullptr);
    }
    try {
        object->_AddRef();
        FAIL();
    } catch (const ECheckedInterfacedObjectUseDeletedError& e) {
        EXPECT_EQ(e.GetMessage(), u"Attempt to use already deleted object " + name);
    }
    object->SetName(String(150, u'n'));
    EXPECT_EQ(object->GetName().size(), 99u);
}

namespace {

class TSource : public TPXDebugInfoSource {
public:
    using TPXDebugInfoSource::TPXDebugInfoSource;
    bool InitializeSource() override { return true; }
    bool GetLocationInfo(NativeUInt address, TPXLocationInfo& info) override
    {
        if (address != 0x5000) return false;
        info.UnitName = u"EConfig";
        return true;
    }
    void ForgetName() { FLastFileName.clear(); }
};

} // namespace

TEST(DebugSources, OffsetsUnitsAndDeletion)
{
    NativeUInt base = reinterpret_cast<NativeUInt>(GetExeModuleHandle());
    TPXDebugInfoSource* deleted = nullptr;
    auto* source = new TSource(base);
    source->_NotifyDelete = [&](TPXDebugInfoSource* s) { deleted = s; };
    EXPECT_EQ(source->AddressToOffset(base + 0x1000), 0u);
    EXPECT_EQ(source->AddressToOffset(base + 0x1234), 0x234u);
    EXPECT_EQ(source->GetUnitInfoByAddr(0x5000), u"EConfig");
    EXPECT_EQ(source->GetUnitInfoByAddr(0x6000), u"");
    EXPECT_FALSE(source->FileName().empty());
    EXPECT_TRUE(source->StillLoaded());
    source->ForgetName();
    EXPECT_TRUE(source->StillLoaded());
    EXPECT_TRUE(source->Heuristic());
    source->DestroySource();
    EXPECT_EQ(deleted, source);

    TSource none(0);
    EXPECT_EQ(none.FileName(), u"");
}

TEST(ModuleStream, SecureReadStopsAtTheImageEnd)
{
    // A two-page "image" whose second page is not mapped readable.
    const long page = ::sysconf(_SC_PAGESIZE);
    void* mem = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    std::memset(mem, 0xAB, page);
    ASSERT_EQ(::mprotect(static_cast<Byte*>(mem) + page, page, PROT_NONE), 0);
    {
        THModuleStream stream(reinterpret_cast<NativeUInt>(mem), 2 * page);
        EXPECT_EQ(stream.GetSize(), 2 * page);
        Byte buf[16];
        stream.SetPosition(page - 16);
        EXPECT_TRUE(stream.SecureRead(buf, 16));
        EXPECT_EQ(buf[0], 0xAB);
        EXPECT_EQ(stream.GetPosition(), page);
        stream.SetPosition(page - 8);
        std::memset(buf, 0xFF, sizeof buf);
        EXPECT_FALSE(stream.SecureRead(buf, 16));
        for (Byte b : buf)
            EXPECT_EQ(b, 0);
        EXPECT_FALSE(stream.SecureRead(buf, 0));
        EXPECT_THROW(stream.Write(buf, 1), EWriteError);
    }
    ::munmap(mem, 2 * page);

    // Without a size, the module's file gives it.
    THModuleStream exe(reinterpret_cast<NativeUInt>(GetExeModuleHandle()), 0);
    EXPECT_GT(exe.GetSize(), 4096);
    EXPECT_NE(exe.GetSize(), 0x7FFFFFFF);
}

namespace {

class TLines : public TBaseFormatter {
public:
    String ClassName() const override { return u"TLines"; }
    String GetItemText(Integer index) override { return u"line " + String(1, static_cast<Char>(u'0' + index)); }
    void SetText(const String&) override { throw EAssertionFailed(u"Unsuppported"); }
    TStrings* GetAsStrings() override
    {
        if (!FStr) {
            FStr = std::make_unique<TStringList>();
            for (Integer i = 0; i < 2; ++i)
                FStr->Add(GetItemText(i));
            Calculate();
        }
        return FStr.get();
    }
};

class TOtherPersistent : public TPersistent {
public:
    String ClassName() const override { return u"TOtherPersistent"; }
};

} // namespace

TEST(Formatters, ChangedDropsTheCachedText)
{
    std::unique_ptr<TLines> f(CreateChecked<TLines>());
    EXPECT_EQ(f->ToString(), u"line 0\r\nline 1\r\n");
    EXPECT_TRUE(f->GetCalculated());
    std::unique_ptr<TLines> g(CreateChecked<TLines>());
    f->Assign(g.get());
    EXPECT_TRUE(f->GetModified());
    EXPECT_FALSE(f->GetCalculated());
    f->Assign(nullptr);
    TOtherPersistent other;
    EXPECT_THROW(f->Assign(&other), EConvertError);
    EXPECT_THROW(f->SetText(u"x"), EAssertionFailed);
    f->Destroy();
    g->Destroy();
}
