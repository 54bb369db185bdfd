// The dispatcher of CLR user-defined type columns over a scripted proxy:
// member look-up, calls with their arguments and results, the proxy's error
// chains, the proxy's creation and registration, and the descriptor's hold.
#include "OLEDBConnectionTestSupport.h"

#include "sqlserver/MSAccess.h"
#include "sqlserver/MSUDT.h"

#include "windows/Registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace {

// The platform's OLE error: its class's header cannot share a unit with the
// OLE DB headers, so it is checked by name and code.
void ExpectOleError(const Exception& E, Cardinal Code)
{
    EXPECT_EQ(E.ClassName(), u"EOleSysError");
    EXPECT_EQ(E.GetMessage(), u"OLE error " + IntToHex(static_cast<Integer>(Code), 8));
}

Char* LocalText(const String& s)
{
    auto* p = static_cast<Char*>(LocalAlloc(LMEM_FIXED, (s.size() + 1) * sizeof(Char)));
    std::copy(s.begin(), s.end(), p);
    p[s.size()] = 0;
    return p;
}

// One record of a chain, in local-heap memory as the proxy hands it over.
TExceptionData* LocalRecord(HRESULT Code, const String& Message, const String& Source, const String& Stack,
                            const String& Help, TExceptionData* Inner)
{
    auto* d = static_cast<TExceptionData*>(LocalAlloc(LMEM_ZEROINIT, sizeof(TExceptionData)));
    d->HResult = Code;
    d->Message = LocalText(Message);
    d->Source = LocalText(Source);
    d->StackTrace = LocalText(Stack);
    d->HelpLink = LocalText(Help);
    d->InnerException = Inner;
    return d;
}

// The outer error "Call failed" wrapping the inner "Bad point".
TExceptionData* TwoLevelChain()
{
    TExceptionData* inner = LocalRecord(MakeHResult(0x80131500), u"Bad point", u"Geo", u"at Point.Shift",
                                        u"help:inner", nullptr);
    return LocalRecord(MakeHResult(0x80131604), u"Call failed", u"mscorlib", u"at Invoke", u"help:outer", inner);
}

String ValueText(const VARIANT& v)
{
    switch (v.vt) {
    case VT_BSTR:
        return u"s:" + BStrToString(v.bstrVal);
    case VT_I4:
        return u"i:" + IntToStr(v.lVal);
    default:
        return u"vt:" + IntToStr(v.vt);
    }
}

// A proxy whose members, answers and failures the test sets, and which
// notes what it was asked.
class TScriptedProxy final : public TComObject<IUDTProxy> {
public:
    explicit TScriptedProxy(int& Alive) : FAlive(Alive) { ++FAlive; }

    std::set<String> Members;
    HRESULT Failure = S_OK;
    bool WithChain = false;
    VARIANT Answer{};

    std::vector<String> MemberAsks;
    WORD LastFlags = 0;
    std::vector<String> LastArgs;
    int Invokes = 0;

    // The value it holds (nullopt: a null instance), the types it loaded,
    // and what a successful member call does to the value.
    std::optional<std::vector<Byte>> Value;
    std::vector<String> LoadedTypes;
    std::function<void(std::optional<std::vector<Byte>>&)> Change;

    HRESULT LoadType(BSTR Name, TExceptionData**) override
    {
        LoadedTypes.push_back(BStrToString(Name));
        return S_OK;
    }
    HRESULT SetValue(SAFEARRAY* Bytes, TExceptionData**) override
    {
        Value.reset();
        if (Bytes) {
            const auto* p = static_cast<const Byte*>(Bytes->pvData);
            Value.emplace(p, p + Bytes->rgsabound[0].cElements);
        }
        return S_OK;
    }
    HRESULT GetValue(SAFEARRAY** Bytes, TExceptionData**) override
    {
        *Bytes = nullptr;
        if (Value) {
            *Bytes = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(Value->size()));
            std::copy(Value->begin(), Value->end(), static_cast<Byte*>((*Bytes)->pvData));
        }
        return S_OK;
    }
    HRESULT IsMember(BSTR Name, VARIANT_BOOL* Result, TExceptionData** Error) override
    {
        MemberAsks.push_back(BStrToString(Name));
        if (FAILED(Failure))
            return Fail(Error);
        *Result = Members.count(BStrToString(Name)) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT Invoke(WORD Flags, SAFEARRAY* Args, SAFEARRAY** Result, TExceptionData** Error) override
    {
        ++Invokes;
        LastFlags = Flags;
        LastArgs.clear();
        const auto* items = static_cast<const VARIANT*>(Args->pvData);
        for (ULONG i = 0; i < Args->rgsabound[0].cElements; ++i)
            LastArgs.push_back(ValueText(items[i]));
        if (FAILED(Failure))
            return Fail(Error);
        if (Change)
            Change(Value);
        *Result = SafeArrayCreateVector(VT_VARIANT, 0, 1);
        VariantCopy(static_cast<VARIANT*>((*Result)->pvData), &Answer);
        return S_OK;
    }

private:
    ~TScriptedProxy() override
    {
        VariantClear(&Answer);
        --FAlive;
    }
    HRESULT Fail(TExceptionData** Error)
    {
        *Error = WithChain ? TwoLevelChain() : nullptr;
        return Failure;
    }
    int& FAlive;
};

class MSUDT : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kvxudtXXXXXX";
        FDir = ::mkdtemp(tmpl);
        ::setenv("KVX_REGISTRY", (FDir + "/registry.txt").c_str(), 1);
        ResetRegistry();
        CoRegisterClass(CLSID_UDTProxy, [this](REFIID riid, void** ppv) {
            ++Creations;
            auto* p = new TScriptedProxy(Alive);
            Proxy = p;
            Script(*p);
            return p->QueryInterface(riid, ppv);
        });
    }
    void TearDown() override
    {
        CoUnregisterClass(CLSID_UDTProxy);
        ::unsetenv("KVX_REGISTRY");
        ResetRegistry();
        std::filesystem::remove_all(FDir);
    }

    // Members Shift and X, answering 7.
    static void Script(TScriptedProxy& P)
    {
        P.Members = {u"Shift", u"X"};
        P.Answer.vt = VT_I4;
        P.Answer.lVal = 7;
    }

    HRESULT Lookup(TMSUDTDispatcher& D, const String& Name, DISPID& Id)
    {
        String copy = Name;
        LPOLESTR names[] = {copy.data()};
        return D.GetDispatch()->GetIDsOfNames(IID_NULL, names, 1, 0, &Id);
    }

    std::string FDir;
    int Creations = 0;
    int Alive = 0;
    TScriptedProxy* Proxy = nullptr;
};

TEST_F(MSUDT, MemberLookupAsksTheProxyOnce)
{
    auto d = TMSUDTDispatcher::Create();
    struct Case {
        const Char* Name;
        HRESULT Result;
        DISPID Id;
    };
    for (const Case& c : {Case{u"Shift", S_OK, 1}, Case{u"X", S_OK, 1}, Case{u"Nope", DISP_E_UNKNOWNNAME, -1},
                          Case{u"", DISP_E_UNKNOWNNAME, -1}}) {
        DISPID id = 99;
        EXPECT_EQ(Lookup(*d, c.Name, id), c.Result) << String(c.Name).size();
        EXPECT_EQ(id, c.Id);
    }
    EXPECT_EQ(Creations, 1);
    ASSERT_NE(Proxy, nullptr);
    EXPECT_EQ(Proxy->MemberAsks, (std::vector<String>{u"Shift", u"X", u"Nope", u""}));

    UINT count = 5;
    EXPECT_EQ(d->GetDispatch()->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
}

TEST_F(MSUDT, InvokePassesArgumentsInSourceOrderAndCopiesTheResult)
{
    auto d = TMSUDTDispatcher::Create();
    int after = 0;
    d->SetAfterInvoke([&] { ++after; });

    // IDispatch order: the last argument first.
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = VT_I4;
    args[0].lVal = 2;
    args[1].vt = VT_BSTR;
    args[1].bstrVal = SysAllocString(StringView(u"first"));
    DISPPARAMS params{args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(d->GetDispatch()->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
    ASSERT_NE(Proxy, nullptr);
    EXPECT_EQ(Proxy->LastArgs, (std::vector<String>{u"s:first", u"i:2"}));
    EXPECT_EQ(Proxy->LastFlags, DISPATCH_METHOD);
    EXPECT_EQ(ValueText(result), u"i:7");
    EXPECT_EQ(after, 1);

    // No result wanted, no arguments: still one call, still written back.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(d->GetDispatch()->Invoke(1, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_TRUE(Proxy->LastArgs.empty());
    EXPECT_EQ(after, 2);

    // Only the null interface id is accepted; the proxy is not called.
    const int invokes = Proxy->Invokes;
    EXPECT_EQ(d->GetDispatch()->Invoke(1, IID_IUnknown, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
              DISP_E_UNKNOWNINTERFACE);
    EXPECT_EQ(Proxy->Invokes, invokes);
    EXPECT_EQ(after, 2);
    VariantClear(&result);
    VariantClear(&args[0]);
    VariantClear(&args[1]);
}

TEST_F(MSUDT, FailedInvokeFillsTheErrorInnerFirst)
{
    auto d = TMSUDTDispatcher::Create();
    int after = 0;
    d->SetAfterInvoke([&] { ++after; });
    d->InitUDTProxy();
    ASSERT_NE(Proxy, nullptr);
    Proxy->Failure = DISP_E_EXCEPTION;
    Proxy->WithChain = true;

    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO info{};
    EXPECT_EQ(d->GetDispatch()->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &none, &result, &info, nullptr),
              DISP_E_EXCEPTION);
    EXPECT_EQ(info.scode, MakeHResult(0x80131500));
    EXPECT_EQ(BStrToString(info.bstrDescription), u"Bad point\r\nCall failed");
    EXPECT_EQ(BStrToString(info.bstrSource), u"[Geo]at Point.Shift\r\n[mscorlib]at Invoke");
    EXPECT_EQ(BStrToString(info.bstrHelpFile), u"help:inner\r\nhelp:outer");
    EXPECT_EQ(info.dwHelpContext, 0u);
    EXPECT_EQ(result.vt, VT_EMPTY);
    EXPECT_EQ(after, 0);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrHelpFile);

    // Without exception information the code alone comes back, and the
    // chain is still freed (the leak checker watches).
    EXPECT_EQ(d->GetDispatch()->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
              DISP_E_EXCEPTION);
}

TEST_F(MSUDT, FailedLookupRaises)
{
    auto d = TMSUDTDispatcher::Create();
    d->InitUDTProxy();
    ASSERT_NE(Proxy, nullptr);
    Proxy->Failure = E_FAIL;
    Proxy->WithChain = true;
    DISPID id = 0;
    try {
        Lookup(*d, u"X", id);
        FAIL() << "no error";
    } catch (const EMSUDTError& e) {
        EXPECT_EQ(e.GetMessage(), u"Call failed");
        EXPECT_EQ(e.GetHResult(), MakeHResult(0x80131604));
        EXPECT_EQ(e.GetSource(), u"mscorlib");
        EXPECT_EQ(e.GetStackTrace(), u"at Invoke");
        EXPECT_EQ(e.GetHelpLink(), u"help:outer");
        ASSERT_NE(e.GetInnerException(), nullptr);
        EXPECT_EQ(e.GetInnerException()->GetMessageWide(), u"Bad point");
        EXPECT_EQ(e.GetInnerException()->GetInnerException(), nullptr);
    }

    Proxy->WithChain = false;
    try {
        Lookup(*d, u"X", id);
        FAIL() << "no error";
    } catch (const EMSUDTError&) {
        FAIL() << "chain without records";
    } catch (const Exception& e) {
        ExpectOleError(e, 0x80004005);
    }
}

TEST_F(MSUDT, ProxyIsMadeOnceAndReleasedWithTheDescriptor)
{
    std::weak_ptr<TUDTDispatcher> watch;
    {
        TOLEDBFieldDesc field(nullptr);
        struct Case {
            const Char* Name;
            const Char* Assembly;
            bool Dispatcher;
        };
        for (const Case& c : {Case{u"", u"Geo.Point", false}, Case{u"Point", u"", false},
                              Case{u"Point", u"Geo.Point", true}}) {
            field.FUDTName = c.Name;
            field.FAssemblyTypename = c.Assembly;
            DescribeUDTField(&field);
            EXPECT_EQ(field.FUDTDispatcher != nullptr, c.Dispatcher) << String(c.Name).size();
        }
        auto* d = dynamic_cast<TMSUDTDispatcher*>(field.FUDTDispatcher.get());
        ASSERT_NE(d, nullptr);
        IUDTProxy* p = d->InitUDTProxy();
        EXPECT_EQ(d->InitUDTProxy(), p);
        EXPECT_EQ(Creations, 1);
        EXPECT_EQ(Alive, 1);
        watch = field.FUDTDispatcher;
        // A late-bound caller still holding the dispatcher keeps it.
        d->GetDispatch()->AddRef();
        field.FUDTDispatcher.reset();
        EXPECT_EQ(Alive, 1);
        d->ReleaseUDTProxy();
        EXPECT_EQ(Alive, 0);
        d->GetDispatch()->Release();
    }
    EXPECT_TRUE(watch.expired());

    // The descriptor lets the proxy go when it is destroyed.
    {
        TOLEDBFieldDesc field(nullptr);
        field.FUDTName = u"Point";
        field.FAssemblyTypename = u"Geo.Point";
        DescribeUDTField(&field);
        dynamic_cast<TMSUDTDispatcher&>(*field.FUDTDispatcher).InitUDTProxy();
        EXPECT_EQ(Alive, 1);
    }
    EXPECT_EQ(Alive, 0);
}

TEST_F(MSUDT, UnregisteredProxyIsRegisteredAndTriedOnceMore)
{
    // The class appears only after the first attempt, as after registration.
    int attempts = 0;
    CoRegisterClass(CLSID_UDTProxy, [&](REFIID riid, void** ppv) -> HRESULT {
        if (++attempts == 1)
            return REGDB_E_CLASSNOTREG;
        auto* p = new TScriptedProxy(Alive);
        return p->QueryInterface(riid, ppv);
    });
    auto d = TMSUDTDispatcher::Create();
    EXPECT_NE(d->InitUDTProxy(), nullptr);
    EXPECT_EQ(attempts, 2);

    HKEY key = nullptr;
    const String k = u"CLSID\\{67B585B0-589C-3168-AD3F-FCA62F2CD42E}";
    struct Case {
        String Key;
        const Char* Name;
        String Value;
    };
    for (const Case& c : {Case{k, u"", u"Kavdor.Zarv.UDTProxy"},
                          Case{k + u"\\InprocServer32", u"", u"mscoree.dll"},
                          Case{k + u"\\InprocServer32", u"threadingmodel", u"Both"},
                          Case{k + u"\\InprocServer32", u"Assembly", UDTProxyAssemblyName},
                          Case{k + u"\\InprocServer32", u"RuntimeVersion", u"v2.0.50727"},
                          Case{k + u"\\InprocServer32\\1.0.0.0", u"Class", u"Kavdor.Zarv.UDTProxy"},
                          Case{k + u"\\ProgId", u"", u"Kavdor.Zarv.UDTProxy"}}) {
        ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, c.Key, 0, KEY_READ, key), 0u) << c.Key.size();
        String value;
        EXPECT_TRUE(RegQueryStringValue(key, c.Name, value));
        EXPECT_EQ(value, c.Value);
        RegCloseKey(key);
    }
    // The category key exists without a value.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, k + u"\\Implemented Categories\\{62C8FE65-4EBB-45E7-B440-6E39B2CDBF29}",
                            0, KEY_READ, key),
              0u);
    String value;
    EXPECT_FALSE(RegQueryStringValue(key, u"", value));
    RegCloseKey(key);
}

TEST_F(MSUDT, ProxyThatCannotBeMadeRaisesTheOleError)
{
    CoUnregisterClass(CLSID_UDTProxy);
    auto d = TMSUDTDispatcher::Create();
    try {
        d->InitUDTProxy();
        FAIL() << "no error";
    } catch (const Exception& e) {
        ExpectOleError(e, 0x80040154);
    }
    EXPECT_EQ(d->GetUDTProxy(), nullptr);
    // A second registration rewrites the same values instead of adding any.
    EXPECT_THROW(d->InitUDTProxy(), Exception);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{67B585B0-589C-3168-AD3F-FCA62F2CD42E}\\ProgId", 0,
                            KEY_READ, key),
              0u);
    String value;
    EXPECT_TRUE(RegQueryStringValue(key, u"", value));
    EXPECT_EQ(value, u"Kavdor.Zarv.UDTProxy");
    RegCloseKey(key);
}

// Late-bound arguments travel in arrays of values: copying such an array
// copies each value, and destroying it releases each.
TEST(MSUDTValues, ArraysOfValuesOwnTheirElements)
{
    VARIANT a;
    VariantInit(&a);
    a.vt = VT_ARRAY | VT_VARIANT;
    a.parray = SafeArrayCreateVector(VT_VARIANT, 0, 3);
    ASSERT_NE(a.parray, nullptr);
    auto* items = static_cast<VARIANT*>(a.parray->pvData);
    EXPECT_EQ(items[0].vt, VT_EMPTY);
    items[0].vt = VT_BSTR;
    items[0].bstrVal = SysAllocString(StringView(u"text"));
    items[1].vt = VT_ARRAY | VT_UI1;
    items[1].parray = SafeArrayCreateVector(VT_UI1, 0, 4);
    items[2].vt = VT_I4;
    items[2].lVal = 5;

    VARIANT b;
    VariantInit(&b);
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    VariantClear(&a);
    const auto* copied = static_cast<const VARIANT*>(b.parray->pvData);
    EXPECT_EQ(b.parray->rgsabound[0].cElements, 3u);
    EXPECT_EQ(BStrToString(copied[0].bstrVal), u"text");
    EXPECT_EQ(copied[1].parray->rgsabound[0].cElements, 4u);
    EXPECT_EQ(copied[2].lVal, 5);
    VariantClear(&b);
}

}  // namespace

// ---------------------------------------------------------------------------
// The UDT field of a query: its bytes go into the proxy, and a member call
// that changes the value writes it back only while the row is edited.

TEST_F(MSUDT, FieldLoadsItsValueIntoTheProxyAndWritesChangesBack)
{
    auto server = OLEDBConnTest::NewScriptedServer();
    OLEDBConnTest::ServeUDTColumn(*server, u"FROM Shapes", {TBytes{1, 2, 3}, std::nullopt});
    OLEDBConnTest::RegisterScripted(server);
    {
        TMSConnection c(nullptr);
        c.SetServer(u"srv");
        c.SetLoginPrompt(false);
        TMSQuery q(nullptr);
        q.SetConnection(&c);
        q.SetSQLText(u"SELECT Pt FROM Shapes");
        q.Open();
        auto* f = dynamic_cast<TMSUDTField*>(q.FieldByName(u"Pt"));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->GetUDTName(), u"Point");
        EXPECT_EQ(f->GetUDTSchemaname(), u"dbo");
        EXPECT_EQ(f->GetUDTCatalogname(), u"geo");
        EXPECT_EQ(f->GetAssemblyTypename(), u"Geo.Point, Geo");

        const Variant v = f->GetAsUDT();
        ASSERT_EQ(VarType(v), varDispatch);
        ASSERT_NE(Proxy, nullptr);
        EXPECT_EQ(Proxy->LoadedTypes, std::vector<String>{u"Geo.Point, Geo"});
        EXPECT_EQ(Proxy->Value, (std::vector<Byte>{1, 2, 3}));
        IDispatch* d = std::static_pointer_cast<TDispatchRef>(v.AsInterface())->GetDispatch();

        // A shorter serialization replaces the whole value.
        Proxy->Change = [](std::optional<std::vector<Byte>>& Value) { Value = std::vector<Byte>{9}; };
        auto callShift = [&] {
            DISPID id = 0;
            ASSERT_EQ(Lookup(*dynamic_cast<TMSUDTDispatcher*>(d), u"Shift", id), S_OK);
            DISPPARAMS none{};
            VARIANT result{};
            ASSERT_EQ(d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
            VariantClear(&result);
        };
        callShift();
        EXPECT_EQ(f->GetAsBytes(), (TBytes{1, 2, 3})) << "browsing: nothing written";
        q.Edit();
        callShift();
        EXPECT_EQ(f->GetAsBytes(), TBytes{9});
        q.Cancel();

        // A null value: the proxy holds a null instance.
        q.Next();
        ASSERT_TRUE(f->GetIsNull());
        f->GetAsUDT();
        EXPECT_FALSE(Proxy->Value.has_value());
        EXPECT_EQ(Creations, 1);
        q.Close();
    }
    OLEDBConnTest::UnregisterSqlServerClasses();
}

