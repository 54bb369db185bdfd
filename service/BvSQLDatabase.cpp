// The site connection: the connection string comes from the configuration
// component at every connect, and the options store the provider in either
// of its two stored forms.
#include "service/BvSQLDatabase.h"

#include "rtl/StrUtils.h"

#include <iterator>

namespace {

// Identifiers of TOLEDBProvider in declaration order, as stored forms name
// them.
constexpr StringView BvProviderIdents[] = {u"prAuto", u"prSQL", u"prNativeClient", u"prCompact"};

bool IdentToBvProvider(const String& Text, TOLEDBProvider& Value)
{
    for (std::size_t I = 0; I < std::size(BvProviderIdents); ++I)
        if (SameText(Text, BvProviderIdents[I])) {
            Value = static_cast<TOLEDBProvider>(I);
            return true;
        }
    return false;
}

// Passes every declaration on to the real filer but one name: the options'
// inherited "Provider" reads identifiers only and would refuse a stored
// provider name, so its declaration is held back and the site options
// declare their own.
class THidePropertyFiler : public TFiler {
public:
    THidePropertyFiler(TFiler* Target, StringView Hidden) : FTarget(Target), FHidden(Hidden)
    {
        SetAncestor(Target->GetAncestor());
        SetRoot(Target->GetRoot());
    }

    void DefineProperty(const String& Name, TReaderProc ReadData, TWriterProc WriteData, bool HasData) override
    {
        if (!SameText(Name, FHidden))
            FTarget->DefineProperty(Name, std::move(ReadData), std::move(WriteData), HasData);
    }
    void DefineBinaryProperty(const String& Name, TStreamReadProc ReadData, TStreamWriteProc WriteData,
                              bool HasData) override
    {
        if (!SameText(Name, FHidden))
            FTarget->DefineBinaryProperty(Name, std::move(ReadData), std::move(WriteData), HasData);
    }

private:
    TFiler* FTarget;
    StringView FHidden;
};

}  // namespace

// ---------------------------------------------------------------------------
// TBvSQLDatabaseOptions

TBvSQLDatabaseOptions::TBvSQLDatabaseOptions(TCustomMSConnection* Owner) : TMSConnectionOptions(Owner)
{
    SetKeepDesignConnected(false);
    SetDefaultLockTimeout(-1);
}

void TBvSQLDatabaseOptions::DefineProperties(TFiler* Filer)
{
    THidePropertyFiler Inherited(Filer, u"Provider");
    TMSConnectionOptions::DefineProperties(&Inherited);
    Filer->DefineProperty(
        u"Provider", [this](TReader* R) { ReadProvider(R); }, [this](TWriter* W) { WriteProvider(W); },
        ProviderStored());
}

bool TBvSQLDatabaseOptions::ProviderStored() const
{
    if (FLoadedProviderValueType == TPropertyValue::vaString &&
        GetProviderName(GetProvider(), GetCompactVersion(), GetNativeClientVersion()) == FLoadedProviderText)
        return true;
    return GetProvider() != prAuto;
}

void TBvSQLDatabaseOptions::ReadProvider(TReader* Reader)
{
    const TPropertyValue& Value = Reader->ReadValue();
    if (Value.GetKind() == TPropertyValue::vaIdent) {
        FLoadedProviderValueType = TPropertyValue::vaIdent;
        FLoadedProviderText = Value.GetString();
        TOLEDBProvider Provider;
        if (!IdentToBvProvider(FLoadedProviderText, Provider))
            throw EReadError(u"Invalid property value");
        SetProvider(Provider);
        return;
    }
    // Anything else that is not a string is refused by ReadString.
    FLoadedProviderText = Reader->ReadString();
    FLoadedProviderValueType = TPropertyValue::vaString;
    SetProvider(::GetProvider(FLoadedProviderText));
    SetCompactVersion(::GetCompactVersion(FLoadedProviderText));
    SetNativeClientVersion(::GetNativeClientVersion(FLoadedProviderText, GetNativeClientVersion()));
}

void TBvSQLDatabaseOptions::WriteProvider(TWriter* Writer)
{
    if (FLoadedProviderValueType == TPropertyValue::vaString)
        Writer->WriteString(GetProviderName(GetProvider(), GetCompactVersion(), GetNativeClientVersion()));
    else
        Writer->WriteIdent(String(BvProviderIdents[GetProvider()]));
}

// ---------------------------------------------------------------------------
// TBvSQLDatabase

TBvSQLDatabase::TBvSQLDatabase(TComponent* AOwner) : TMSConnection(AOwner)
{
    SetOptionsObject(std::make_unique<TBvSQLDatabaseOptions>(this));
    ClearConnectString();
    FBvConfigInfo = nullptr;
    // A connection dropped onto a form in the designer takes the form's
    // configuration component.
    if (IsDesigning() && AOwner != nullptr)
        for (int I = 0; I < AOwner->GetComponentCount(); ++I)
            if (auto* Info = dynamic_cast<TBvCustomConfigInfo*>(AOwner->GetComponent(I))) {
                SetBvConfigInfo(Info);
                break;
            }
}

TBvSQLDatabase::~TBvSQLDatabase() = default;

TBvSQLDatabaseOptions* TBvSQLDatabase::GetOptions() const
{
    auto* O = dynamic_cast<TBvSQLDatabaseOptions*>(TCustomDAConnection::GetOptions());
    if (O == nullptr)
        throw EInvalidCast(u"Invalid class typecast");
    return O;
}

void TBvSQLDatabase::SetOptions(const TBvSQLDatabaseOptions* Value) { GetOptions()->Assign(Value); }

void TBvSQLDatabase::ApplyConfigInfo()
{
    // Without a program id there is nothing to look up, and the connection
    // keeps the settings it was given.
    if (FBvConfigInfo == nullptr || FProgramName.empty())
        return;
    SetConnectString(FBvConfigInfo->GetConnectString(FProgramName));
    SetLoginPrompt(false);
}

void TBvSQLDatabase::ClearConnectString()
{
    SetConnectString(String());
    SetLoginPrompt(false);
}

void TBvSQLDatabase::SetProgramName(const String& Value)
{
    const String Old = FProgramName;
    FProgramName = Value;
    if (!Value.empty())
        ApplyConfigInfo();
    else if (!Old.empty())
        ClearConnectString();
}

void TBvSQLDatabase::SetBvConfigInfo(TBvCustomConfigInfo* Value)
{
    FBvConfigInfo = Value;
    if (Value != nullptr) {
        if (Value->GetOwner() != GetOwner())
            Value->FreeNotification(this);
        if (!FProgramName.empty())
            ApplyConfigInfo();
    } else if (!FProgramName.empty()) {
        ClearConnectString();
    }
}

String TBvSQLDatabase::GetHelpFilePath() const
{
    return FBvConfigInfo != nullptr ? FBvConfigInfo->GetHelpPath(FProgramName) : String();
}

String TBvSQLDatabase::GetLogFilePath() const
{
    return FBvConfigInfo != nullptr ? FBvConfigInfo->GetLogPath(FProgramName) : String();
}

void TBvSQLDatabase::ConnectToServer()
{
    ApplyConfigInfo();
    try {
        TMSConnection::ConnectToServer();
    } catch (Exception& E) {
        NameServerInConnectError(*this, E);
        throw;
    }
}

void TBvSQLDatabase::Notification(TComponent* AComponent, TOperation Operation)
{
    TMSConnection::Notification(AComponent, Operation);
    // Forgotten at run time too: a configuration component freed first
    // would otherwise be called at the next connect.
    if (Operation == opRemove && AComponent != nullptr && AComponent == FBvConfigInfo)
        FBvConfigInfo = nullptr;
}

TBvMSQuery* TBvSQLDatabase::CreateDataSet(TComponent* AOwner)
{
    auto* DataSet = new TBvMSQuery(AOwner);
    if (IsDesigning())
        DataSet->SetDesigning(true, false);
    DataSet->SetConnection(this);
    return DataSet;
}

void TBvSQLDatabase::DefineProperties(TFiler* Filer)
{
    TMSConnection::DefineProperties(Filer);
    Filer->DefineProperty(
        u"ProgramName", [this](TReader* R) { SetProgramName(R->ReadString()); },
        [this](TWriter* W) { W->WriteString(FProgramName); }, !FProgramName.empty());
}
