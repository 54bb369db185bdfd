// The component-object core: interface lookup and lifetime, the class
// registry, length-prefixed strings, task memory and the value record.
#include "oledb/OleDbIntf.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A command-like object: two listed interfaces plus ICommand, which it
// reaches through ICommandText.
class TProbeCommand final : public TComObject<ICommandText, ICommandPrepare> {
public:
    explicit TProbeCommand(bool* destroyed) : FDestroyed(destroyed) {}
    ~TProbeCommand() override { *FDestroyed = true; }

    HRESULT Cancel() override { return S_OK; }
    HRESULT Execute(IUnknown*, REFIID, DBPARAMS*, DBROWCOUNT*, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetDBSession(REFIID, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetCommandText(GUID*, LPOLESTR*) override { return E_NOTIMPL; }
    HRESULT SetCommandText(REFGUID, LPCOLESTR) override { return S_OK; }
    HRESULT Prepare(ULONG) override { return S_OK; }
    HRESULT Unprepare() override { return S_OK; }

protected:
    void* QueryOther(REFIID riid) override
    {
        return riid == IID_ICommand ? static_cast<ICommand*>(static_cast<ICommandText*>(this)) : nullptr;
    }

private:
    bool* FDestroyed;
};

}  // namespace

TEST(ComObjects, QueryInterfaceAndLifetime)
{
    bool destroyed = false;
    ComPtr<ICommandText> text = MakeComObject<TProbeCommand, ICommandText>(&destroyed);
    ASSERT_TRUE(text);

    ComPtr<ICommand> command = text.As<ICommand>();
    ComPtr<ICommandPrepare> prepare = text.As<ICommandPrepare>();
    ASSERT_TRUE(command && prepare);
    EXPECT_EQ(command->Cancel(), S_OK);

    // Identity: IUnknown is the same pointer whichever interface asks.
    EXPECT_EQ(text.As<IUnknown>().Get(), prepare.As<IUnknown>().Get());

    // What the object does not offer answers E_NOINTERFACE and a null pointer.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(text->QueryInterface(IID_ITransactionJoin, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(text->QueryInterface(IID_ICommand, nullptr), E_POINTER);
    EXPECT_FALSE(text.As<IDBDataSourceAdmin>());

    // The last release frees the object, whichever interface holds it.
    text = nullptr;
    command = nullptr;
    EXPECT_FALSE(destroyed);
    IUnknown* raw = prepare.Detach();
    EXPECT_EQ(raw->Release(), 0u);
    EXPECT_TRUE(destroyed);
}

TEST(ComObjects, SmartPointerCountsEveryCopy)
{
    bool destroyed = false;
    ComPtr<ICommandText> a = MakeComObject<TProbeCommand, ICommandText>(&destroyed);
    auto* obj = static_cast<TProbeCommand*>(a.Get());
    EXPECT_EQ(obj->GetRefCount(), 1u);
    {
        ComPtr<ICommandText> b = a;
        ComPtr<ICommandText> c;
        c = b;
        EXPECT_EQ(obj->GetRefCount(), 3u);
        ComPtr<ICommandText> d = std::move(c);
        EXPECT_EQ(obj->GetRefCount(), 3u);
        d = d;  // self-assignment keeps the count
        EXPECT_EQ(obj->GetRefCount(), 3u);
    }
    EXPECT_EQ(obj->GetRefCount(), 1u);
    // Attach adopts a reference a call returned without counting again.
    ICommandText* out = nullptr;
    ASSERT_EQ(a->QueryInterface(IID_ICommandText, reinterpret_cast<void**>(&out)), S_OK);
    EXPECT_EQ(obj->GetRefCount(), 2u);
    ComPtr<ICommandText> adopted = ComPtr<ICommandText>::Attach(out);
    EXPECT_EQ(obj->GetRefCount(), 2u);
    adopted.Reset();
    a.Reset();
    EXPECT_TRUE(destroyed);
}

TEST(ComObjects, ClassRegistryAnswers)
{
    const CLSID probe = GuidFromText("6F1B2C3D-0000-4000-8000-00000000AB01");
    bool destroyed = false;
    CoRegisterClass(probe, [&](REFIID riid, void** ppv) {
        ComPtr<IUnknown> o = MakeComObject<TProbeCommand>(&destroyed);
        return o->QueryInterface(riid, ppv);
    });

    struct Case {
        CLSID Class;
        bool WithOuter;
        DWORD Context;
        IID Interface;
        HRESULT Expected;
    } cases[] = {
        {probe, false, CLSCTX_INPROC_SERVER, IID_ICommandText, S_OK},
        {probe, false, CLSCTX_INPROC_SERVER, IID_IDBInitialize, E_NOINTERFACE},
        {probe, true, CLSCTX_INPROC_SERVER, IID_ICommandText, CLASS_E_NOAGGREGATION},
        {probe, false, 0x4 /* a local server */, IID_ICommandText, REGDB_E_CLASSNOTREG},
        {CLSID_SQLNCLI10, false, CLSCTX_INPROC_SERVER, IID_IDBInitialize, REGDB_E_CLASSNOTREG},
    };
    for (const Case& c : cases) {
        IUnknown* got = reinterpret_cast<IUnknown*>(1);
        ComPtr<ICommandText> outer;
        if (c.WithOuter)
            outer = MakeComObject<TProbeCommand, ICommandText>(&destroyed);
        HRESULT hr = CoCreateInstance(c.Class, outer.Get(), c.Context, c.Interface, reinterpret_cast<void**>(&got));
        EXPECT_EQ(hr, c.Expected) << "case " << (&c - cases);
        if (hr == S_OK) {
            ASSERT_NE(got, nullptr);
            got->Release();
        } else {
            EXPECT_EQ(got, nullptr);
        }
    }
    CoUnregisterClass(probe);
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(probe, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
}

TEST(ComStrings, LengthPrefixedAndZeroTerminated)
{
    const Char text[] = {u'a', 0, u'b'};
    BSTR b = SysAllocStringLen(text, 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 3u);
    EXPECT_EQ(SysStringByteLen(b), 6u);
    EXPECT_EQ(b[3], 0);
    EXPECT_EQ(BStrToString(b), String(text, 3));  // the embedded zero is kept
    SysFreeString(b);

    // Null is the empty string everywhere.
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(BStrToString(nullptr), u"");
    SysFreeString(nullptr);
    TBStr owned(u"Käse");
    EXPECT_EQ(owned.ToString(), u"Käse");
    TBStr moved = std::move(owned);
    EXPECT_EQ(owned.Get(), nullptr);
    EXPECT_EQ(moved.ToString(), u"Käse");
}

TEST(ComStrings, TaskAllocatorKeepsSizesAndContents)
{
    IMalloc* m = nullptr;
    ASSERT_EQ(CoGetMalloc(1, &m), S_OK);
    auto* p = static_cast<char*>(m->Alloc(5));
    std::memcpy(p, "abcde", 5);
    EXPECT_EQ(m->GetSize(p), 5u);
    p = static_cast<char*>(m->Realloc(p, 4096));
    EXPECT_EQ(std::memcmp(p, "abcde", 5), 0);
    EXPECT_EQ(m->GetSize(p), 4096u);
    m->Free(p);
    EXPECT_EQ(CoGetMalloc(0, &m), E_INVALIDARG);

    LPOLESTR s = CoTaskStrDup(u"name");
    EXPECT_EQ(String(s), u"name");
    CoTaskMemFree(s);
}

TEST(ComValues, RoundTripThroughTheRecord)
{
    const Variant values[] = {
        Variant(),
        Variant(static_cast<short>(-12)),
        Variant(123456),
        Variant(static_cast<long long>(-5000000000LL)),
        Variant(static_cast<unsigned long long>(18000000000000000000ULL)),
        Variant(static_cast<unsigned char>(200)),
        Variant(static_cast<unsigned short>(65000)),
        Variant(4000000000u),
        Variant(2.5),
        Variant(1.5f),
        Variant(true),
        Variant(Currency::FromScaled(123456789)),
        Variant::FromDateTime(45000.25),
        Variant(u"text with ümlaut"),
        Variant(TBytes{1, 2, 0, 255}),
    };
    for (const Variant& v : values) {
        VARIANT r;
        VariantInit(&r);
        ASSERT_EQ(VariantFromValue(v, &r), S_OK) << v.VarType();
        Variant back = VariantToValue(r);
        EXPECT_EQ(back.VarType() == varOleStr ? varUString : back.VarType(),
                  v.VarType() == varOleStr ? varUString : v.VarType());
        if (v.IsArray()) {
            EXPECT_EQ(back.AsBytes(), v.AsBytes());
        } else if (!v.IsEmpty()) {
            EXPECT_EQ(back.AsString(), v.AsString());
        }
        VariantClear(&r);
    }
    VARIANT n;
    VariantInit(&n);
    ASSERT_EQ(VariantFromValue(VarAsType(Variant(), varNull), &n), S_OK);
    EXPECT_EQ(n.vt, VT_NULL);
    EXPECT_TRUE(VariantToValue(n).IsNull());
}

TEST(ComValues, CopyAndClearOwnTheirContents)
{
    bool destroyed = false;
    VARIANT a, b;
    VariantInit(&a);
    VariantInit(&b);
    a.vt = VT_BSTR;
    a.bstrVal = SysAllocString(StringView(u"owned"));
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    EXPECT_NE(a.bstrVal, b.bstrVal);  // a new string, freed on its own
    VariantClear(&a);
    EXPECT_EQ(BStrToString(b.bstrVal), u"owned");

    // Copying over a string frees it; an interface is counted once more.
    a.vt = VT_UNKNOWN;
    a.punkVal = MakeComObject<TProbeCommand>(&destroyed).Detach();
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    EXPECT_EQ(b.punkVal, a.punkVal);
    VariantClear(&a);
    EXPECT_FALSE(destroyed);
    VariantClear(&b);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(b.vt, VT_EMPTY);

    // Arrays are copied element by element.
    a.vt = VT_ARRAY | VT_UI2;
    a.parray = SafeArrayCreateVector(VT_UI2, 0, 3);
    static_cast<USHORT*>(a.parray->pvData)[2] = 7;
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    VariantClear(&a);
    ASSERT_EQ(b.parray->rgsabound[0].cElements, 3u);
    EXPECT_EQ(static_cast<USHORT*>(b.parray->pvData)[2], 7);
    VariantClear(&b);

    // A kind with no counterpart is refused rather than guessed.
    VARIANT c;
    VariantInit(&c);
    EXPECT_EQ(VariantFromValue(VarSQLTimeStampCreate(45000.0), &c), DISP_E_BADVARTYPE);
    EXPECT_EQ(c.vt, VT_EMPTY);
}
