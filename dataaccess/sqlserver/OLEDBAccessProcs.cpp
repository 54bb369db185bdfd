// Stored-procedure calls: the server is asked which parameters a procedure
// has (the procedure-parameters schema row set, or on SQL Azure the managed
// catalog procedure), the command's descriptors are rebuilt from the
// answer, and two call texts are made: the ODBC call escape with "?"
// markers that the provider executes, and the same call with ":name"
// labels that components show and keep.
//
// System procedures (sp_, xp_) live in master and temporary ones (#p) in
// tempdb, so a lookup in the current database that finds nothing is
// repeated there.
#include "sqlserver/OLEDBAccess.h"
#include "sqlserver/OLEDBAccessRecordSet.h"

#include "rtl/Format.h"
#include "rtl/StrUtils.h"

#include <cassert>
#include <memory>

namespace {

// CHARACTER_OCTET_LENGTH of a (max) or legacy long type.
constexpr Int64 LongOctetLength = 0x7FFFFFFE;

bool IsBlobKind(Word DataType)
{
    return DataType == dtBlob || DataType == dtMemo || DataType == dtWideMemo;
}

}  // namespace

String TOLEDBCommand::SplitOverload(String& Name)
{
    const std::size_t semi = Name.rfind(u';');
    if (semi == String::npos || semi + 1 >= Name.size())
        return String();
    for (std::size_t i = semi + 1; i < Name.size(); ++i)
        if (Name[i] < u'0' || Name[i] > u'9')
            return String();
    String number = Name.substr(semi + 1);
    Name.erase(semi);
    return number;
}

void TOLEDBCommand::SplitProcName(const String& ProcName, bool UseMaster, String& Catalog, String& Schema,
                                  String& Name) const
{
    const TOLEDBSQLInfo& info = OLEDBSQLInfo();
    String database;
    info.SplitObjectName(ProcName, database, Name, Schema);
    Schema = info.NormalizeName(Schema, false, true);
    Name = info.NormalizeName(Name, false, true);
    if (!database.empty())
        Catalog = info.NormalizeName(database, false, true);
    else if (UseMaster)
        Catalog = u"master";
    else
        Catalog = FConnection->GetDatabase();
}

void TOLEDBCommand::DescribeProcParams(const String& ProcName, bool UseMaster)
{
    String catalog, schema, name;
    SplitProcName(ProcName, UseMaster, catalog, schema, name);
    const bool azure = FConnection->IsSQLAzureEdition();
    if (!azure && name.size() >= 2 && name[0] == u'#')
        catalog = u"tempdb";
    // The switches that choose the parameters' internal types belong to
    // the key: another command may map the same procedure otherwise.
    const Char sep = u'\x1';
    const String key = catalog + sep + schema + sep + name + sep + (azure ? u"A" : u"-") +
                       (FConnection->GetWideMemos() ? u"W" : u"-") + (EnableFMTBCD() ? u"F" : u"-") +
                       (EnableBCD() ? u"B" : u"-");
    if (const TOLEDBConnection::TProcParamInfos* known = FConnection->FindProcParams(key)) {
        SetProcParams(*known);
        return;
    }

    auto recordSet = std::make_unique<TOLEDBRecordSet>();
    recordSet->SetConnection(FConnection);
    recordSet->SetProp(propFetchAll, Variant(true));
    if (azure) {
        String number = SplitOverload(name);
        if (number.empty())
            number = u"1";
        recordSet->SetSQL(Format(u"exec sys.sp_procedure_params_managed N'%s', %s, N'%s', NULL",
                                 {name, number, schema}));
    } else {
        const std::vector<Variant> restrictions{Variant(catalog), Variant(schema), Variant(name)};
        ComPtr<IRowset> rowset = FConnection->GetSchemaRowset(DBSCHEMA_PROCEDURE_PARAMETERS, restrictions);
        recordSet->SetIRowset(rowset.Get());
    }
    struct TCloser {
        TOLEDBRecordSet* RS;
        ~TCloser()
        {
            try {
                RS->Close();
                RS->UnPrepare();
            } catch (const Exception&) {
                // The description's own error, if any, is the one to see.
            }
        }
    };
    recordSet->Open();
    TCloser closer{recordSet.get()};
    FParams.Clear();
    TOLEDBConnection::TProcParamInfos params = ReadProcParamInfos(recordSet.get());
    SetProcParams(params);
    // A procedure the server does not know (yet) is asked about again.
    if (!params.empty())
        FConnection->KeepProcParams(key, std::move(params));
}

void TOLEDBCommand::ReadProcParams(TOLEDBRecordSet* RecordSet) { SetProcParams(ReadProcParamInfos(RecordSet)); }

void TOLEDBCommand::SetProcParams(const TOLEDBConnection::TProcParamInfos& Params)
{
    FParams.Clear();
    for (const TOLEDBConnection::TProcParamInfo& info : Params) {
        TParamDesc* param = AddParam();
        param->SetParamType(info.Direction);
        param->SetDataType(info.DataType);
        if (info.DataType == dtTable)
            static_cast<TOLEDBParamDesc*>(param)->SetTableTypeName(info.TableTypeName);
        param->SetName(info.Name);
        if (info.HasDefault)
            param->SetValue(info.Default);
        param->SetSize(info.Size);
    }
}

TOLEDBConnection::TProcParamInfos TOLEDBCommand::ReadProcParamInfos(TOLEDBRecordSet* RecordSet)
{
    TOLEDBConnection::TProcParamInfos params;
    auto field = [RecordSet](const char16_t* Name) -> TFieldDesc* {
        TFieldDescs& fields = RecordSet->GetFields();
        for (Integer i = 0; i < fields.GetCount(); ++i)
            if (fields[i]->GetName() == Name)
                return fields[i];
        throw Exception(Format(u"Field \"%s\" not found", {String(Name)}));
    };
    TFieldDesc* fName = field(u"PARAMETER_NAME");
    TFieldDesc* fTypeName = field(u"TYPE_NAME");
    TFieldDesc* fType = field(u"PARAMETER_TYPE");
    TFieldDesc* fHasDefault = field(u"PARAMETER_HASDEFAULT");
    TFieldDesc* fDefault = field(u"PARAMETER_DEFAULT");
    TFieldDesc* fDataType = field(u"DATA_TYPE");
    TFieldDesc* fOctetLength = field(u"CHARACTER_OCTET_LENGTH");
    TFieldDesc* fMaxLength = field(u"CHARACTER_MAXIMUM_LENGTH");

    const Integer serverVer = FConnection->GetDBMSPrimaryVer();
    const Integer providerVer = FConnection->GetProviderPrimaryVer();
    std::vector<Byte> buf(static_cast<std::size_t>(RecordSet->GetRecordSize() + RecordSet->GetCalcRecordSize()) +
                          16);
    void* rec = buf.data();
    auto value = [&](TFieldDesc* F) {
        Variant v;
        if (!RecordSet->GetNull(F, rec))
            RecordSet->GetFieldAsVariant(F, rec, v);
        return v;
    };
    auto asInt = [&](TFieldDesc* F) -> Int64 {
        const Variant v = value(F);
        if (v.IsEmpty() || v.IsNull())
            return 0;
        if (v.VarType() == varBoolean)
            return v.AsBoolean() ? 1 : 0;
        return v.AsInt64();
    };

    RecordSet->SetToBegin();
    for (;;) {
        RecordSet->GetNextRecord(rec);
        if (RecordSet->GetEof())
            break;
        const Variant typeNameValue = value(fTypeName);
        const String typeName = typeNameValue.IsEmpty() || typeNameValue.IsNull() ? String() : typeNameValue.AsString();
        const Int64 octets = asInt(fOctetLength);
        const bool isLong = octets == 0 || octets >= LongOctetLength;
        const Int64 dbType = asInt(fDataType);
        Word dataType = 0;
        if (dbType < 0 || dbType > 65535 ||
            !GetInternalType(static_cast<DBTYPE>(dbType), isLong, typeName != u"varbinary", serverVer, dataType,
                             FConnection->GetWideMemos(), true, 0, 0, false, EnableFMTBCD(), EnableBCD()))
            throw Exception(Format(u"Unknown field type \"%s\" (OLE DB code = %Xh)",
                                   {typeName, static_cast<Integer>(dbType)}));

        TParamDirection direction = pdUnknown;
        switch (asInt(fType)) {
        case DBPARAMTYPE_INPUT:
            direction = pdInput;
            break;
        case DBPARAMTYPE_INPUTOUTPUT:
            direction = pdInputOutput;
            break;
        case DBPARAMTYPE_OUTPUT:
            direction = pdOutput;
            break;
        case DBPARAMTYPE_RETURNVALUE:
            direction = pdResult;
            break;
        default:
            break;
        }
        // Old servers and providers cannot return long values.
        if (IsBlobKind(dataType) && (direction == pdOutput || direction == pdInputOutput || direction == pdResult) &&
            !(serverVer >= 9 && providerVer > 8))
            direction = pdInput;

        TOLEDBConnection::TProcParamInfo& param = params.emplace_back();
        param.Direction = direction;
        param.DataType = dataType;
        param.TableTypeName = typeName;
        const Variant nameValue = value(fName);
        String name = nameValue.IsEmpty() || nameValue.IsNull() ? String() : nameValue.AsString();
        if (!name.empty() && name[0] == u'@')
            name.erase(0, 1);
        param.Name = name;
        if (asInt(fHasDefault) != 0) {
            const Variant def = value(fDefault);
            param.HasDefault = true;
            param.Default = def.IsEmpty() || def.IsNull() ? def : Variant(def.AsString());
        }
        param.Size = static_cast<Integer>(asInt(fMaxLength));
    }
    return params;
}

String TOLEDBCommand::CreateProcCall(const String& Name, bool NeedDescribe, bool /*IsQuery*/)
{
    if (!FConnection)
        throw Exception(u"Connection is not defined");
    FConnection->Connect(String());
    if (NeedDescribe) {
        DescribeProcParams(Name, false);
        if (FParams.GetCount() == 0) {
            const String prefix = LowerCase(Name.substr(0, 3));
            if (prefix == u"sp_" || prefix == u"xp_")
                DescribeProcParams(Name, true);
        }
    }
    String name = Name;
    const String number = SplitOverload(name);
    name = OLEDBSQLInfo().NormalizeName(name, u'"', u'"', false, false);

    String call = u"CALL " + name;
    if (!number.empty())
        call += u";" + number;
    String user = call;
    bool anyParam = false;
    for (Integer i = 0; i < FParams.GetCount(); ++i) {
        const TParamDesc* param = FParams.GetItems(i);
        const String label = param->GetName().empty() ? String(u"?") : u":" + param->GetName();
        if (param->GetParamType() == pdResult) {
            call = u"? = " + call;
            user = label + u" = " + user;
        } else if (!anyParam) {
            call += u" (?";
            user += u" (" + label;
            anyParam = true;
        } else {
            call += u", ?";
            user += u", " + label;
        }
    }
    if (anyParam) {
        call += u")";
        user += u")";
    }
    FIsSProc = true;
    FSQL = u"{" + call + u"}";
    FUserSQL = u"{" + user + u"}";
    return FUserSQL;
}
