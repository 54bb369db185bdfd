// The component layer of the database-access library: the objects that
// applications and the site's own components work with (parameters, macros,
// data-type map rules, and, as the layer grows, the connection, dataset,
// SQL, transaction and metadata components). Components never talk to a
// provider: they drive the server objects of CRAccess.h.
//
// The header is organised by section; each section names its source file.
//   Process-wide settings ........... DBAccessParams.cpp, DBAccessMacros.cpp
//   Parameters ...................... DBAccessParams.cpp
//   Macros .......................... DBAccessMacros.cpp
//   Field types and map rules ....... DBAccessTypeRules.cpp
//   Connection ...................... DBAccessConnection.cpp
//   Transaction component ........... DBAccessTransaction.cpp
#pragma once

#include "framework/CRAccess.h"

#include "store/CRParser.h"
#include "store/MemDS.h"
#include "store/MemDataBlob.h"
#include "store/MemDataHeap.h"

#include "typemap/CRDataTypeMap.h"

#include "classes/Collection.h"
#include "classes/Filer.h"
#include "db/Connection.h"
#include "db/DataSource.h"
#include "db/Fields.h"
#include "db/Params.h"
#include "rtl/Exceptions.h"
#include "rtl/Lists.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"
#include "rtl/Streams.h"
#include "rtl/Variant.h"

#include <cassert>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

// ===========================================================================
// Process-wide settings

// The character that introduces a macro reference in SQL text ("&Table").
// The clause routines receive it too, so that a keyword written as a macro
// name is not taken for a clause.
extern String MacroChar;
// Bound of every new parameter.
extern bool DefaultParamBound;
// When set, AsString assignments to parameters go through the ANSI setter.
extern bool ParamStringAsAnsiString;

// ===========================================================================
// Parameters (DBAccessParams.cpp)

// Who changed a parameter list last: the SQL scan that generated it, the
// user, or the user while the updater watches for changes.
enum TParamsChangeType { ctGenerated, ctUsers, ctUserChecked };

// A statement or stored-procedure parameter. Large-object values (the five
// object data types) live in a reference-counted TBlob, the value object,
// instead of the variant; two parameters may share one value object after
// Assign. A provider may also hand over a shared object of its own (a
// server cursor).
class TDAParam : public TParam {
public:
    explicit TDAParam(TCollection* Collection);
    ~TDAParam() override;
    String ClassName() const override { return u"TDAParam"; }

    // Another TDAParam: its settings, and its value object shared; a
    // platform parameter, a field, a string list (as memo text), or the
    // platform's assignment.
    void Assign(const TPersistent* Source) override;
    void AssignParam(const TParam* Source);
    // Type by the field-to-parameter rules, value, and the field's name.
    void AssignField(const TField* Field);
    virtual void AssignFieldValue(const TField* Field, const Variant& Value);
    void LoadFromFile(const String& FileName, TFieldType BlobType);
    // Exception "Data type is not supported" for a type that is no
    // large-object type.
    virtual void LoadFromStream(TStream* Stream, TFieldType BlobType);
    void SetBlobData(const void* Buffer, Integer Size);
    // Stores every byte, zero bytes included.
    void SetBlobData(const TBytes& Buffer);
    void Clear() override;

    // The value object, made on demand for an object data type (the variant
    // value moves into it); nil otherwise.
    TSharedObject* GetParamObject();
    // Shares Value (a reference is taken); nil drops the current object.
    void SetParamObject(TSharedObject* Value);
    virtual TSharedObject* GetNativeParamObject() { return GetParamObject(); }
    TCRCursor* GetAsCursor();

    virtual bool IsObjectDataType(TFieldType DataType) const;
    bool IsObjectDataType() const { return IsObjectDataType(GetDataType()); }
    virtual bool IsBlobDataType(TFieldType DataType) const;
    virtual bool IsBlob() const { return IsBlobDataType(GetDataType()); }

    void SetDataType(TFieldType Value) override;
    // The parameter's own size, independent of the platform's size field.
    int GetSize() const override { return FSize; }
    void SetSize(int Value) override { FSize = Value; }
    Word GetSubDataType() const { return FSubDataType; }
    void SetSubDataType(Word Value) { FSubDataType = Value; }
    bool GetNational() const { return FNational; }
    virtual void SetNational(bool Value) { FNational = Value; }
    const TEncryptionMethod& GetEncryptor() const { return FEncryptor; }
    void SetEncryptor(TEncryptionMethod Value) { FEncryptor = std::move(Value); }

    bool GetIsNull() const override;
    Variant GetValue() const override;
    // GetValue's answer for a parameter that is no object, as it is held:
    // read in place by what copies it on.
    const Variant& HeldValue() const
    {
        assert(!IsObjectDataType());
        return GetVariantValue();
    }
    void SetValue(const Variant& Value) override;
    String GetAsString() const override { return GetAsWideString(); }
    void SetAsString(const String& Value) override;
    AnsiString GetAsAnsiString() const override;
    void SetAsAnsiString(const AnsiString& Value) override;
    String GetAsWideString() const override;
    void SetAsWideString(const String& Value) override;
    TBytes GetAsBytes() const override;
    void SetAsBytes(const TBytes& Value) override;
    void SetAsInteger(Integer Value) override;
    void SetAsSmallInt(Integer Value) override;
    void SetAsWord(Integer Value) override;
    void SetAsShortInt(Integer Value) override;
    void SetAsByte(Integer Value) override;
    void SetAsLargeInt(Int64 Value) override;
    void SetAsFloat(double Value) override;
    void SetAsSingle(double Value) override;
    void SetAsCurrency(Currency Value) override;
    void SetAsBCD(const TBcd& Value) override;
    void SetAsFMTBCD(const TBcd& Value) override;
    void SetAsBoolean(bool Value) override;
    void SetAsDateTime(TDateTime Value) override;
    void SetAsDate(TDateTime Value) override;
    void SetAsTime(TDateTime Value) override;
    void SetAsSQLTimeStamp(const TSQLTimeStamp& Value) override;
    TBytes GetAsBlob() const override { return GetAsBytes(); }
    void SetAsBlob(const TBytes& Value) override;
    String GetAsMemo() const override { return GetAsString(); }
    void SetAsMemo(const String& Value) override;
    String GetText() const override { return GetAsString(); }
    void SetText(const String& Value) override;
    TBlob* GetAsBlobRef();
    void SetAsBlobRef(TBlob* Value);
    TBlob* GetAsMemoRef();
    void SetAsMemoRef(TBlob* Value);

    // The platform's properties plus "ExtDataType", which carries a
    // provider data type (above the platform's last) in place of "DataType".
    void DefineProperties(TFiler* Filer) override;

protected:
    virtual void CreateParamObject();
    virtual void FreeParamObject();

private:
    // Switches the type through SetDataType before a platform setter stores
    // a scalar, so that a value object of the old type is released.
    void PrepareScalar(TFieldType Type);
    // The blob of an object data type, nil when the value object is
    // something else.
    TBlob* Blob() const;

    friend class TDAParams;
    Integer FSize = 0;
    Word FSubDataType = 0;
    TSharedObject* FParamObject = nullptr;
    bool FNational = false;
    TEncryptionMethod FEncryptor;
};

class TDAParams : public TParams {
public:
    explicit TDAParams(TPersistent* Owner);
    String ClassName() const override { return u"TDAParams"; }

    TDAParam* GetItem(int Index) const { return static_cast<TDAParam*>(TParams::GetItem(Index)); }
    TDAParam* operator[](int Index) const { return GetItem(Index); }
    void SetItem(int Index, const TDAParam* Value) { TCollection::SetItem(Index, Value); }
    TDAParam* ParamByName(StringView Value) const { return static_cast<TDAParam*>(TParams::ParamByName(Value)); }
    TDAParam* FindParam(StringView Value) const { return static_cast<TDAParam*>(TParams::FindParam(Value)); }
    // Made untyped, then typed through SetDataType so that an object data
    // type gets its value object.
    TDAParam* CreateParam(TFieldType FldType, const String& ParamName, TParamType ParamType);
    // Every value object drops what it holds of the server.
    void Disconnect();

    bool GetNeedsUpdateItem() const { return FNeedsUpdateItem; }
    void SetNeedsUpdateItem(bool Value) { FNeedsUpdateItem = Value; }
    TParamsChangeType GetParamsChangeType() const { return FParamsChangeType; }
    void SetParamsChangeType(TParamsChangeType Value) { FParamsChangeType = Value; }

protected:
    // For a provider's collection of its own parameter class.
    TDAParams(TPersistent* Owner, TCollectionItemClass ItemClass) : TParams(Owner, std::move(ItemClass)) {}
    void Update(TCollectionItem* Item) override;

private:
    bool FNeedsUpdateItem = true;
    TParamsChangeType FParamsChangeType = ctGenerated;
};

// Gives every parameter's name a string of its own before generated
// statements run (their names must not alias the field names they came
// from).
void ReassignParamNames(TDAParams* Params);

// ===========================================================================
// Macros (DBAccessMacros.cpp)

class TMacros;

// A named piece of SQL text that replaces "&Name" references when the final
// statement is built.
class TMacro : public TCollectionItem {
public:
    explicit TMacro(TCollection* Collection);
    String ClassName() const override { return u"TMacro"; }

    const String& GetName() const { return FName; }
    void SetName(const String& Value) { FName = Value; }
    const String& GetValue() const { return FValue; }
    // Tells the collection when the text changes.
    void SetValue(const String& Value);
    bool GetActive() const { return FActive; }
    void SetActive(bool Value);
    void Clear() { SetValue(String()); }
    bool IsEqual(const TMacro* Macro) const;
    String GetDisplayName() const override;

    // Typed views of the text. AsString treats the value as a SQL string
    // literal: written quoted with inner apostrophes doubled, read without
    // its quotes.
    String GetAsString() const;
    void SetAsString(const String& Value);
    TDateTime GetAsDateTime() const;
    void SetAsDateTime(TDateTime Value);
    double GetAsFloat() const;
    void SetAsFloat(double Value);
    Integer GetAsInteger() const;
    void SetAsInteger(Integer Value);

    // "Name", and "Value" and "Active" when not default.
    void DefineProperties(TFiler* Filer) override;

protected:
    void AssignTo(TPersistent* Dest) const override;

private:
    void NotifyCollection();

    String FName;
    String FValue;
    bool FActive = true;
};

// Told when a macro's value or active flag, or the collection, changes;
// Item is nil for a change of the whole collection. The owning dataset or
// SQL component installs it to rebuild its final SQL.
using TMacrosChangeEvent = std::function<void(TMacros* Sender, TMacro* Item)>;

class TMacros : public TCollection {
public:
    explicit TMacros(TPersistent* Owner);
    String ClassName() const override { return u"TMacros"; }

    TMacro* GetItem(int Index) const { return CollectionItemAs<TMacro>(*this, Index); }
    TMacro* operator[](int Index) const { return GetItem(Index); }
    void SetItem(int Index, const TMacro* Value) { TCollection::SetItem(Index, Value); }

    TSQLParserClass GetParserClass() const { return FParserClass; }
    void SetParserClass(TSQLParserClass Value) { FParserClass = Value; }

    // Letter case ignored; nil when missing.
    TMacro* FindMacro(StringView Value) const;
    // EDatabaseError "Macro %s not found" (for the owner) when missing.
    TMacro* MacroByName(StringView Value) const;

    // Keeps one macro per distinct reference of SQL, in text order; values
    // of macros that stay are kept, and nothing is told when the list does
    // not change.
    void Scan(const String& SQL);
    // Replaces every reference by its macro's value (empty when inactive);
    // references to unknown names are dropped; everything else is copied
    // exactly.
    void Expand(String& SQL) const;
    void AssignValues(const TMacros* Value);
    bool IsEqual(const TMacros* Value) const;
    // The value used for a reference: the text when active, else empty.
    virtual void GetMacroValue(const TMacro* Macro, String& Value) const;

    const TMacrosChangeEvent& GetOnChanged() const { return FOnChanged; }
    void SetOnChanged(TMacrosChangeEvent Value) { FOnChanged = std::move(Value); }

    // Reads the older raw "Data" form (never written); see the source.
    void DefineProperties(TFiler* Filer) override;
    // Applies an older "Data" image to the macros already present.
    void ReadData(const TBytes& Data);

protected:
    friend class TMacro;
    void AssignTo(TPersistent* Dest) const override;
    void Update(TCollectionItem* Item) override;
    void NotifyChanged(TMacro* Item);

private:
    TSQLParserClass FParserClass;
    TMacrosChangeEvent FOnChanged;
};

// ===========================================================================
// Field types and data type map rules (DBAccessTypeRules.cpp)

// A client field type that mapping rules may name, and whether a rule may
// give it a length or a scale.
class TFieldTypeInfo : public TObject {
public:
    TFieldTypeInfo(TFieldType FieldType, const String& Name, bool Length, bool Scale)
        : FFieldType(FieldType), FName(Name), FLength(Length), FScale(Scale)
    {
    }
    String ClassName() const override { return u"TFieldTypeInfo"; }

    TFieldType GetFieldType() const { return FFieldType; }
    const String& GetName() const { return FName; }
    bool GetLength() const { return FLength; }
    bool GetScale() const { return FScale; }

private:
    TFieldType FFieldType;
    String FName;
    bool FLength;
    bool FScale;
};

class TFieldTypeInfos : public TObject {
public:
    TFieldTypeInfos() = default;
    String ClassName() const override { return u"TFieldTypeInfos"; }

    void Add(TFieldType FieldType, const String& Name, bool Length, bool Scale);
    void Delete(Integer Index);
    void Clear() { FTypeInfos.clear(); }
    Integer GetCount() const { return static_cast<Integer>(FTypeInfos.size()); }
    // EListError for a bad index.
    TFieldTypeInfo* GetTypeInfo(Integer Index) const;

    // The first entry of the type / of the name (blanks around it and letter
    // case ignored); nil when none.
    TFieldTypeInfo* FindTypeInfo(TFieldType FieldType) const;
    TFieldTypeInfo* FindTypeInfo(const String& Name) const;

    // The field-type half of a mapping rule: the first problem, as an
    // exception for the caller to raise or drop, or nil. -1 is "not given".
    std::unique_ptr<EInvalidFieldTypeMapping> Check(TFieldType FieldType, Integer Length, Integer Scale) const;

private:
    std::vector<std::unique_ptr<TFieldTypeInfo>> FTypeInfos;
};

// The field types every component's rules may name; filled on first use and
// only read afterwards.
TFieldTypeInfos& DAFieldTypeInfos();

// The component layer's field type map: the store's map plus the field
// types its rules may name. Providers derive their own.
class TDAFieldTypeMap : public TFieldTypeMap {
public:
    virtual TFieldTypeInfos* GetFieldTypeInfos() const { return &DAFieldTypeInfos(); }
    static const TDAFieldTypeMap* ClassType();
};

class TDAMapRule : public TMapRule {
public:
    explicit TDAMapRule(TCollection* Owner) : TMapRule(Owner) {}
    String ClassName() const override { return u"TDAMapRule"; }

    TFieldType GetFieldType() const { return FFieldType; }
    void SetFieldType(TFieldType Value) { FFieldType = Value; }

    // The rule's settings that differ from their defaults.
    void DefineProperties(TFiler* Filer) override;

protected:
    // Into another TDAMapRule, whose collection is then told its rules
    // changed.
    void AssignTo(TPersistent* Dest) const override;

private:
    TFieldType FFieldType = ftUnknown;
};

// The user's rules of a connection or dataset. The owner's class answers
// the internal data types and field types and closes the owner when the
// rules change.
class TDAMapRules : public TMapRules {
public:
    TDAMapRules() : TMapRules(CollectionItemClass<TDAMapRule>()) {}
    String ClassName() const override { return u"TDAMapRules"; }

    TDAMapRule* GetItem(int Index) const { return CollectionItemAs<TDAMapRule>(*this, Index); }
    void SetItem(int Index, const TDAMapRule* Value) { TCollection::SetItem(Index, Value); }

    bool GetIgnoreInvalidRules() const { return FIgnoreInvalidRules; }
    void SetIgnoreInvalidRules(bool Value) { FIgnoreInvalidRules = Value; }

    virtual Word GetDataType(TFieldType FieldType) const = 0;
    virtual TFieldTypeInfos* GetFieldTypeInfos() const = 0;
    // Nil for a valid rule; otherwise the exception describing the first
    // problem. Here the field-type half only; owners add the server types.
    virtual std::unique_ptr<EDataTypeMappingError> CheckRule(const String& FieldName, Word DBType,
                                                             Integer DBLengthMin, Integer DBLengthMax,
                                                             Integer DBScaleMin, Integer DBScaleMax,
                                                             TFieldType FieldType, Integer FieldLength,
                                                             Integer FieldScale) const;
    virtual void RulesChanged() = 0;

    // Appends a valid rule. An invalid one raises its CheckRule exception,
    // or is skipped (nil) under IgnoreInvalidRules.
    TDAMapRule* AddRule(const String& FieldName, Word DBType, Integer DBLengthMin, Integer DBLengthMax,
                        Integer DBScaleMin, Integer DBScaleMax, TFieldType FieldType, Integer FieldLength,
                        Integer FieldScale, bool IgnoreErrors);
    // One rule read from text (see the source for the grammar); empty text
    // adds nothing. Syntax errors raise EInvalidMapRuleExpression whatever
    // IgnoreInvalidRules says.
    void AddRule(const String& Rule);
    // Rules separated by ";".
    void AddRules(const String& Rules);

    TDAMapRule* AddDBTypeRule(Word DBType, TFieldType FieldType, bool IgnoreErrors = false);
    TDAMapRule* AddDBTypeRule(Word DBType, TFieldType FieldType, Integer FieldLength, bool IgnoreErrors = false);
    TDAMapRule* AddDBTypeRule(Word DBType, TFieldType FieldType, Integer FieldLength, Integer FieldScale,
                              bool IgnoreErrors = false);
    TDAMapRule* AddDBTypeRule(Word DBType, Integer DBLengthMin, Integer DBLengthMax, TFieldType FieldType,
                              bool IgnoreErrors = false);
    TDAMapRule* AddDBTypeRule(Word DBType, Integer DBLengthMin, Integer DBLengthMax, TFieldType FieldType,
                              Integer FieldLength, bool IgnoreErrors = false);
    TDAMapRule* AddDBTypeRule(Word DBType, Integer DBLengthMin, Integer DBLengthMax, Integer DBScaleMin,
                              Integer DBScaleMax, TFieldType FieldType, bool IgnoreErrors = false);
    TDAMapRule* AddDBTypeRule(Word DBType, Integer DBLengthMin, Integer DBLengthMax, Integer DBScaleMin,
                              Integer DBScaleMax, TFieldType FieldType, Integer FieldLength, Integer FieldScale,
                              bool IgnoreErrors = false);
    TDAMapRule* AddFieldNameRule(const String& FieldName, TFieldType FieldType, bool IgnoreErrors = false);
    TDAMapRule* AddFieldNameRule(const String& FieldName, TFieldType FieldType, Integer FieldLength,
                                 bool IgnoreErrors = false);
    TDAMapRule* AddFieldNameRule(const String& FieldName, TFieldType FieldType, Integer FieldLength,
                                 Integer FieldScale, bool IgnoreErrors = false);

    // The hand-over to a server object: Rules is cleared, takes
    // IgnoreInvalidRules and every rule in order with its internal type.
    void WriteToRules(TCRMapRules* Rules) const;

protected:
    void Update(TCollectionItem* Item) override;

private:
    // Reads one rule from Parser; false at the end of the text.
    bool ParseRule(TParser& Parser);

    bool FIgnoreInvalidRules = false;
};

class TCustomDAConnection;

// The rules of a connection component: checked against the field types of
// the connection's field type map and the server types; a change
// disconnects the connection.
class TDAConnectionMapRules : public TDAMapRules {
public:
    explicit TDAConnectionMapRules(TCustomDAConnection* Connection) : FConnection(Connection) {}
    String ClassName() const override { return u"TDAConnectionMapRules"; }

    TCustomDAConnection* GetConnection() const { return FConnection; }
    Word GetDataType(TFieldType FieldType) const override;
    TFieldTypeInfos* GetFieldTypeInfos() const override;
    std::unique_ptr<EDataTypeMappingError> CheckRule(const String& FieldName, Word DBType, Integer DBLengthMin,
                                                     Integer DBLengthMax, Integer DBScaleMin, Integer DBScaleMax,
                                                     TFieldType FieldType, Integer FieldLength,
                                                     Integer FieldScale) const override;
    void RulesChanged() override;

private:
    TCustomDAConnection* FConnection;
};

// Raises the exception a CheckRule answered, as its own class.
[[noreturn]] void RaiseMappingError(const EDataTypeMappingError& Error);

// The check of a connection's or dataset's rules: the field-type half of
// Rules, then the server type registry's (a rule without a field name must
// name a server type).
std::unique_ptr<EDataTypeMappingError> CheckComponentMapRule(const TDAMapRules& Rules, const String& FieldName,
                                                             Word DBType, Integer DBLengthMin, Integer DBLengthMax,
                                                             Integer DBScaleMin, Integer DBScaleMax,
                                                             TFieldType FieldType, Integer FieldLength,
                                                             Integer FieldScale);

// ===========================================================================
// Connection: stored password (DBAccessConnection.cpp)
//
// A connection's stored form keeps its password under "EncryptedPassword"
// (nothing is written for an empty password); the connect dialog remembers
// passwords the same way. The form is the UTF-16 LE bytes, each
// complemented, as upper-case hex: obfuscation against a casual glance,
// not protection. Settings already stored rely on the format.

// Complements every byte in place.
void EncryptBytes(std::vector<Byte>& Bytes);
void DecryptBytes(std::vector<Byte>& Bytes);
// "abc" -> "9EFF9DFF9CFF".
String EncryptPassword(const String& Password);
// Reads hex pairs (either case) up to the first pair that is not hex; an
// odd trailing byte is dropped, since UTF-16 needs two per character.
String DecryptPassword(const String& Text);

// ===========================================================================
// Connection component (DBAccessConnection.cpp)
//
// The object application code holds: it makes a server connection object of
// the provider's class, pushes its settings into it and routes connect and
// disconnect through it. ConnectCount counts the users that need the
// connection open: the open itself plus every implicit operation; in
// disconnected mode the last implicit user outside a transaction closes.

class TCustomDAConnection;
class TDATransaction;
class TCRIOHandler;

// What a connection and its transactions ask of the components that use
// them: datasets and metadata components (client datasets of the
// connection) and SQL components. Those classes are declared in
// DBAccessDataSet.h, which builds on this header; they implement this view,
// and the connection reaches its clients only through it. The defaults
// answer for a client that holds no server object.
enum TDAClientKind { ckDataSet, ckMetaData, ckSQL };

class TDAConnectionClient {
public:
    virtual ~TDAConnectionClient() = default;

    virtual TDAClientKind GetClientKind() const = 0;
    // Sets the component's Connection to nil (the connection goes away).
    virtual void DetachConnection() = 0;
    // The component's own Transaction property, nil when none is set.
    virtual TDATransaction* GetClientTransaction() const { return nullptr; }
    virtual void SetClientTransaction(TDATransaction* Value) { (void)Value; }
    // The transaction its statements run in (the dataset's or SQL
    // component's UsedTransaction).
    virtual TDATransaction* GetClientUsedTransaction() { return nullptr; }
    // The connection installed another server connection object (or none):
    // a SQL component's server command, or a dataset's server record set,
    // when it has one, takes Value as its connection.
    virtual void ServerConnectionChanged(TCRConnection* Value) { (void)Value; }

    // Failover questions. Prepared: the statement is prepared on the server.
    virtual bool GetClientPrepared() { return false; }
    // A dataset that is open, does not fetch all rows at once and has not
    // fetched them all yet.
    virtual bool GetClientHasRowsToFetch() { return false; }
    // A dataset whose statement returns rows (IsQuery).
    virtual bool GetClientIsQuery() { return true; }
    // A SQL component in the middle of an execution.
    virtual bool GetClientExecuting() { return false; }
    // The connection is lost: a dataset drops its record set's server
    // state (record set Disconnect); a SQL component unprepares (one owned
    // by a dataset closes that dataset).
    virtual void DisconnectForFailOver() {}
    // A commit or rollback on a connection with several transactions ends
    // this client's work: it handles a connection close (a dataset closes,
    // or only disconnects when working disconnected).
    virtual void TransactionClosing() {}
};

// The SQL monitor's class methods: what connections, transactions, datasets
// and SQL components report. The monitor component derives its own class
// object; the default one listens to nothing. MessageID links the before-
// and after-events of one operation.
class TDASQLMonitorClass {
public:
    virtual ~TDASQLMonitorClass() = default;
    virtual bool HasMonitor() const { return false; }
    virtual void SQLPrepare(TObject* /*Obj*/, const String& /*SQL*/, TDAParams* /*Params*/, Cardinal& /*MessageID*/,
                            bool /*BeforeEvent*/) {}
    virtual void SQLUnprepare(TObject* /*Obj*/, const String& /*SQL*/, TDAParams* /*Params*/,
                              Cardinal& /*MessageID*/, bool /*BeforeEvent*/) {}
    virtual void SQLExecute(TObject* /*Obj*/, const String& /*SQL*/, TDAParams* /*Params*/, const String& /*Caption*/,
                            Cardinal& /*MessageID*/, bool /*BeforeEvent*/) {}
    virtual void DBConnect(TCustomDAConnection* /*Connection*/, Cardinal& /*MessageID*/, bool /*BeforeEvent*/) {}
    virtual void DBDisconnect(TCustomDAConnection* /*Connection*/, Cardinal& /*MessageID*/, bool /*BeforeEvent*/) {}
    virtual void TRStart(TObject* /*Obj*/, Cardinal& /*MessageID*/, bool /*BeforeEvent*/) {}
    virtual void TRCommit(TObject* /*Obj*/, Cardinal& /*MessageID*/, bool /*BeforeEvent*/) {}
    virtual void TRRollback(TObject* /*Obj*/, Cardinal& /*MessageID*/, bool /*BeforeEvent*/) {}
    virtual void TRCommitRetaining(TObject* /*Obj*/, Cardinal& /*MessageID*/, bool /*BeforeEvent*/) {}
    virtual void TRRollbackRetaining(TObject* /*Obj*/, Cardinal& /*MessageID*/, bool /*BeforeEvent*/) {}
    virtual void TRSavepoint(TObject* /*Obj*/, const String& /*Savepoint*/, Cardinal& /*MessageID*/,
                             bool /*BeforeEvent*/) {}
    virtual void TRReleaseSavepoint(TObject* /*Obj*/, const String& /*Savepoint*/, Cardinal& /*MessageID*/,
                                    bool /*BeforeEvent*/) {}
    virtual void TRRollbackToSavepoint(TObject* /*Obj*/, const String& /*Savepoint*/, Cardinal& /*MessageID*/,
                                       bool /*BeforeEvent*/) {}
    virtual void DBError(Exception& /*E*/) {}
    virtual void CustomMessage(TObject* /*Obj*/, const String& /*Msg*/) {}
    virtual void ObjectDestroyed(TObject* /*Obj*/) {}
};

// The class object connections and transactions report to unless a
// provider names its own: the monitor component's base class
// (DASQLMonitor.h), which has no current instance.
TDASQLMonitorClass* DefaultSQLMonitorClass();

// A database error of the access library: the server's error number and the
// component in whose work it arose (set by whoever raises).
class EDAError : public EDatabaseError {
public:
    EDAError(Integer ErrorCode, const String& Msg) : EDatabaseError(Msg), FErrorCode(ErrorCode) {}
    String ClassName() const override { return u"EDAError"; }

    Integer GetErrorCode() const { return FErrorCode; }
    TObject* GetComponent() const { return FComponent; }
    void SetComponent(TObject* Value) { FComponent = Value; }
    // Whether the error means that the server connection is lost.
    virtual bool IsFatalError() const { return false; }
    virtual bool IsKeyViolation() const { return false; }

protected:
    Integer FErrorCode;
    TObject* FComponent = nullptr;
};

// What the user chooses when a connection is lost (OnConnectionLost).
enum TRetryMode { rmRaise, rmReconnect, rmReconnectExecute };

// An operation in progress that a reconnect may run again.
struct TFailOverOperation {
    TConnLostCause Operation;
    bool AllowFailOver;
};

using TDAConnectionErrorEvent = std::function<void(TObject* Sender, EDAError& E, bool& Fail)>;
using TConnectionLostEvent =
    std::function<void(TObject* Sender, TObject* Component, TConnLostCause ConnLostCause, TRetryMode& RetryMode)>;

class TDAConnectionOptions : public TPersistent {
public:
    explicit TDAConnectionOptions(TCustomDAConnection* Owner) : FOwner(Owner) {}
    String ClassName() const override { return u"TDAConnectionOptions"; }

    bool GetKeepDesignConnected() const { return FKeepDesignConnected; }
    void SetKeepDesignConnected(bool Value) { FKeepDesignConnected = Value; }
    bool GetDisconnectedMode() const { return FDisconnectedMode; }
    // A change closes the owner first.
    void SetDisconnectedMode(bool Value);
    bool GetLocalFailover() const { return FLocalFailover; }
    void SetLocalFailover(bool Value) { FLocalFailover = Value; }
    TSortType GetDefaultSortType() const { return FDefaultSortType; }
    void SetDefaultSortType(TSortType Value);
    bool GetEnableBCD() const { return FEnableBCD; }
    void SetEnableBCD(bool Value);
    bool GetEnableFMTBCD() const { return FEnableFMTBCD; }
    void SetEnableFMTBCD(bool Value);
    bool GetAllowImplicitConnect() const { return FAllowImplicitConnect; }
    void SetAllowImplicitConnect(bool Value) { FAllowImplicitConnect = Value; }
    TCustomDAConnection* GetOwner() const { return FOwner; }

protected:
    void AssignTo(TPersistent* Dest) const override;

private:
    TCustomDAConnection* FOwner;
    bool FKeepDesignConnected = true;
    bool FDisconnectedMode = false;
    bool FLocalFailover = false;
    TSortType FDefaultSortType = stCaseSensitive;
    bool FEnableBCD = false;
    bool FEnableFMTBCD = false;
    bool FAllowImplicitConnect = true;
};

// Plain stored values; the provider copies them into the pool key.
class TPoolingOptions : public TPersistent {
public:
    explicit TPoolingOptions(TCustomDAConnection* Owner) : FOwner(Owner) {}
    String ClassName() const override { return u"TPoolingOptions"; }

    TCustomDAConnection* FOwner;
    Integer MaxPoolSize = 100;
    Integer MinPoolSize = 0;
    Integer ConnectionLifetime = 0;  // milliseconds; 0 = unlimited
    bool Validate = false;

protected:
    void AssignTo(TPersistent* Dest) const override;
};

// The connections of a transaction and the transactions of a connection;
// neither list owns its items.
class TDAConnections : public TList {
public:
    String ClassName() const override { return u"TDAConnections"; }
    TCustomDAConnection* GetItems(Integer Index) const { return static_cast<TCustomDAConnection*>(Get(Index)); }
};

class TDATransactions : public TList {
public:
    String ClassName() const override { return u"TDATransactions"; }
    TDATransaction* GetItems(Integer Index) const { return static_cast<TDATransaction*>(Get(Index)); }
};

using TDAConnectionLoginEvent = std::function<void(TCustomDAConnection* Connection, TStrings* LoginParams)>;

class TCustomDASQL;
class TCustomDADataSet;
class TDAMetaData;
class TCustomConnectionStringBuilder;
// The login dialog a connection may show (framework/DBAccessConnectDialog.h),
// and the maker of a provider's own dialog when none is set.
class TCustomConnectDialog;
using TConnectDialogClass = TCustomConnectDialog* (*)();

// Frees the internal SQL component of a connection (DBAccessSQL.cpp), so
// that this header needs no complete class.
struct TCustomDASQLDeleter {
    void operator()(TCustomDASQL* SQL) const;
};

class TCustomDAConnection : public TCustomConnection {
public:
    explicit TCustomDAConnection(TComponent* Owner);
    // Then ConnectString := the text (this class's keys: a provider's
    // component sets its own string after construction).
    TCustomDAConnection(TComponent* Owner, const String& ConnectString);
    // Closes, detaches its components and transactions, then gives the
    // server connection object back to its pool or frees it.
    ~TCustomDAConnection() override;
    String ClassName() const override { return u"TCustomDAConnection"; }

    bool GetConnected() const override { return FIConnection != nullptr && FIConnection->GetConnected(); }
    void SetConnected(bool Value) override;
    void Connect() { SetConnected(true); }
    void Connect(const String& ConnectString)
    {
        SetConnectString(ConnectString);
        Connect();
    }
    void Disconnect() { SetConnected(false); }
    // The settings as one connection string, read and written through the
    // builder of CreateConnectionStringBuilder. A text the builder refuses
    // leaves the settings as they were.
    String GetConnectString();
    void SetConnectString(const String& Value);
    // Bracket implicit work (datasets, SQL components, transactions).
    void InternalConnect();
    void InternalDisconnect();
    // Shares Source's server connection; not with pooling on either side.
    void AssignConnect(TCustomDAConnection* Source);
    // Makes the next disconnect free a pooled object instead of returning it.
    void RemoveFromPool();
    // Asks the server whether the connection is alive (opening it
    // implicitly when needed).
    void Ping();
    // A free text for the SQL monitor.
    void MonitorMessage(const String& Msg);
    // The open itself, without login prompt: what a connect dialog calls
    // (Retry: BeforeConnect does not fire again).
    virtual void PerformConnect(bool Retry);

    // Opens when the stored form said Connected and the component may stay
    // connected (KeepDesignConnected, or being designed).
    void Loaded() override;
    // The published settings ("Username", "Server", "LoginPrompt",
    // "AutoCommit", and "Connected" when IsConnectedStored); "Password" is
    // only read; "EncryptedPassword" is written for a non-empty password
    // and read back.
    void DefineProperties(TFiler* Filer) override;
    // Connected, unless disconnected mode would close it again anyway.
    virtual bool IsConnectedStored() const { return GetConnected() && !FOptions->GetDisconnectedMode(); }

    // Datasets, metadata components and SQL components register as clients
    // (under the client lock; they may do so from other threads). A client
    // that implements TDAConnectionClient is reached through that view; a
    // SQL component is also kept in the SQL component list.
    void RegisterClient(TObject* Client, TConnectChangeEvent Event = nullptr) override;
    void UnRegisterClient(TObject* Client) override;
    Integer GetSQLCount() const;
    TDAConnectionClient* GetSQL(Integer Index) const;

    const String& GetUsername() const { return FUsername; }
    void SetUsername(const String& Value);
    const String& GetPassword() const { return FPassword; }
    void SetPassword(const String& Value);
    const String& GetServer() const { return FServer; }
    virtual void SetServer(const String& Value);
    bool GetPooling() const { return FPooling; }
    void SetPooling(bool Value);
    bool GetAutoCommit() const { return FAutoCommit; }
    void SetAutoCommit(bool Value);
    bool GetConvertEOL() const { return FConvertEOL; }
    void SetConvertEOL(bool Value);
    bool GetDebug() const { return FDebug; }
    void SetDebug(bool Value) { FDebug = Value; }
    Integer GetConnectCount() const { return FConnectCount; }
    bool GetShouldShowPrompt() const { return FShouldShowPrompt; }
    bool GetLockLoginPrompt() const { return FLockLoginPrompt; }
    void SetLockLoginPrompt(bool Value) { FLockLoginPrompt = Value; }
    TDAConnectionOptions* GetOptions() const { return FOptions.get(); }
    TPoolingOptions* GetPoolingOptions() const { return FPoolingOptions.get(); }
    // The user's mapping rules of every dataset on this connection; copied
    // to the server connection object at each connect. Changing them
    // disconnects.
    TDAMapRules* GetDataTypeMap();
    void SetDataTypeMap(const TDAMapRules* Value) { GetDataTypeMap()->Assign(Value); }
    // The field types the rules may name and their internal types.
    virtual TFieldTypeMapClass GetFieldTypeMapClass() const { return TDAFieldTypeMap::ClassType(); }
    TCRConnection* GetIConnection() const { return FIConnection; }
    TCRIOHandler* GetIOHandler() const { return FIOHandler; }
    // Closes, moves from the old handler's clients to the new one's and
    // hands the handler to the server connection object.
    void SetIOHandler(TCRIOHandler* Value);
    // The connection-string builder's access to the settings: this class
    // answers the negative codes (pooling and login prompt); providers
    // answer theirs and pass the rest here. Unknown codes raise
    // "Connection parameter is unknown".
    virtual void GetConnectionStringParam(Integer Code, Variant& Value);
    virtual void SetConnectionStringParam(Integer Code, const Variant& Value);
    // "SERVER", "USERNAME" and "PASSWORD" as name=value lines.
    virtual void GetLoginParams(TStrings* List);
    virtual void SetLoginParams(TStrings* List);
    // The monitor class this connection reports to. Kept as a value, not
    // answered by a virtual, so that the report of the destruction still
    // reaches the provider's monitor from this class's destructor.
    TDASQLMonitorClass* SQLMonitorClass() const { return FSQLMonitorClass; }

    // Transactions bound to this connection, the internal default one
    // included. Commands without a transaction of their own run in the
    // default transaction: the user's DefaultTransaction, else the
    // connection's internal one (which shares the server connection's own
    // transaction).
    Integer GetTransactionsCount() const { return FTransactions->GetCount(); }
    TDATransaction* GetTransaction(Integer Index) const { return FTransactions->GetItems(Index); }
    virtual void AddTransaction(TDATransaction* Transaction);
    virtual void RemoveTransaction(TDATransaction* Transaction);
    TDATransaction* GetDefaultTransaction() const;
    void SetDefaultTransaction(TDATransaction* Value);
    // The connection's own default transaction, made on first use.
    TDATransaction* GetInternalTransaction() const;
    // The transaction an operation without its own uses: without multiple
    // transactions the first bound one that is active, else the default.
    virtual TDATransaction* UsedTransaction();
    virtual bool IsMultipleTransactionsSupported() { return false; }
    // Whether a bound transaction is in a transaction (the internal one is
    // asked with CheckDefault).
    virtual bool DetectInTransaction(bool CheckDefault = false);
    bool GetInTransaction() { return DetectInTransaction(false); }
    // The server connection's auto-commit off while a transaction runs, and
    // back to AutoCommit afterwards.
    void SuppressAutoCommit();
    void RestoreAutoCommit();
    // A new transaction without owner whose DefaultConnection is this
    // connection; the caller frees it.
    virtual TDATransaction* CreateTransaction();
    // The default transaction's operations.
    virtual void StartTransaction();
    virtual void Commit();
    virtual void Rollback();
    virtual void CommitRetaining();
    virtual void RollbackRetaining();
    virtual void Savepoint(const String& Name);
    virtual void RollbackToSavepoint(const String& Name);
    virtual void ReleaseSavepoint(const String& Name);

    // ---- Statement services (DBAccessSQL.cpp; the component classes are
    // declared in DBAccessDataSet.h)
    // The server object classes the provider makes; answered by the server
    // connection object when one exists, else nil. A provider's component
    // answers them without connecting.
    virtual const TCRCommandClass* GetICommandClass();
    virtual TCRRecordSetClass GetIRecordSetClass();
    // The internal SQL component, made on demand.
    TCustomDASQL* GetCommand();
    // The internal SQL component's parameter (EDatabaseError when missing).
    TDAParam* ParamByName(const String& Name);
    // Positional values; the result parameter's value, Null without one.
    Variant ExecSQL(const String& Text);
    Variant ExecSQL(const String& Text, const std::vector<Variant>& Params);
    // Name/value pairs; Unassigned without a result parameter.
    Variant ExecSQLEx(const String& Text, const std::vector<Variant>& Params);
    Variant ExecProc(const String& Name, const std::vector<Variant>& Params);
    Variant ExecProcEx(const String& Name, const std::vector<Variant>& Params);
    // Applies the cached updates of the datasets in one transaction pass.
    void ApplyUpdates(const std::vector<TCustomDADataSet*>& DataSets);
    void ApplyUpdates();
    virtual TCustomDASQL* CreateSQL();
    virtual TCustomDADataSet* CreateDataSet(TComponent* AOwner = nullptr);

    // ---- Server object names (DBAccessMetaData.cpp). Each list is read
    // through a metadata component; names are quoted where the dialect
    // needs it.
    // A new metadata component without owner on this connection.
    virtual TDAMetaData* CreateMetaData();
    // Tables (and views unless OnlyTables) of the current scope, or of every
    // schema with AllTables (then schema- and catalog-qualified).
    void GetTableNames(TStrings* List, bool AllTables = false, bool OnlyTables = false);
    void GetDatabaseNames(TStrings* List);
    void GetStoredProcNames(TStrings* List, bool AllProcs = false);
    void GetFieldNames(const String& TableName, TStrings* List);
    // The columns of the table's primary key; none without one.
    void GetKeyFieldNames(const String& TableName, TStrings* List);
    // The schema whose tables are listed without prefix; none here.
    virtual String GetCurrentSchema() const { return String(); }
    // Rewrites every row of the table so that Fields (a ";"-separated list)
    // are stored encrypted by Encryptor, in one transaction.
    void EncryptTable(const String& TableName, TCREncryptor* Encryptor, const String& Fields);
    // The provider's server metadata object (nil when it has none); the
    // metadata component lists server objects through it.
    virtual std::unique_ptr<TCRMetaData> CreateIMetaData() { return nullptr; }

    // Failover. Operations that a reconnect may run again bracket
    // themselves with Push/PopOperation (recorded only with LocalFailover);
    // the cause of a lost connection is the largest operation in progress.
    Integer PushOperation(TConnLostCause Operation, bool AllowFailOver = true);
    TConnLostCause PopOperation();
    Integer GetOperationsStackLen() const { return FOperationsStackLen; }
    virtual TConnLostCause DetectConnLostCause(TObject* Component);
    // The server connection object's error handler: decides whether to
    // reconnect and whether to run the failed operation again.
    virtual void ProcessError(Exception& E, bool& Fail, bool& Reconnect, bool& Reexecute, Integer ReconnectAttempt,
                              TConnLostCause& ConnLostCause);
    // False when a bound transaction is in a transaction that its server
    // object cannot restore after a reconnect.
    virtual bool IsFailOverAllowed();
    // Every bound transaction saves what it must restore and closes.
    virtual void ResetTransactions();
    // Every bound transaction restarts as it was before the reconnect.
    virtual void RestoreAfterFailOver();

    TDAConnectionErrorEvent OnError;
    TConnectionLostEvent OnConnectionLost;
    TDAConnectionLoginEvent OnLogin;
    // The connect dialog of the login prompt road: shown with this
    // connection, it connects by itself and answers whether it did. Not
    // owned; forgotten when it goes away.
    TCustomConnectDialog* GetConnectDialog() const { return FConnectDialog; }
    void SetConnectDialog(TCustomConnectDialog* Value);

protected:
    // Another TCustomDAConnection: the settings, options and events.
    void AssignTo(TPersistent* Dest) const override;
    void Notification(TComponent* AComponent, TOperation Operation) override;
    // Providers make their server connection object here (pooled or not).
    virtual void CreateIConnection() { SetIConnection(nullptr); }
    // A TDAConnectionMapRules of this connection; made on first use.
    virtual std::unique_ptr<TDAMapRules> CreateDataTypeMap();
    // A builder over GetConnectionStringParam and SetConnectionStringParam;
    // providers answer one that knows their keys too.
    virtual std::unique_ptr<TCustomConnectionStringBuilder> CreateConnectionStringBuilder();
    // Installs Value (owned unless it belongs to a pool) and hands it to the
    // SQL components and datasets; does not free the previous object.
    void SetIConnection(TCRConnection* Value);
    void FreeIConnection();
    virtual String GetServerName() { return FServer; }
    virtual bool IsLoginPromptNeeded();
    void ConnectToServer() override;
    void DisconnectFromServer() override;
    // Closes every bound transaction and detaches their server objects.
    virtual void DisconnectTransaction();
    // Sets Connection to nil on every SQL component, dataset and metadata
    // component.
    virtual void DetachComponents();
    void AssignConnectParams(TCustomDAConnection* Source);
    // Providers name their monitor class in their constructor.
    void SetSQLMonitorClass(TDASQLMonitorClass* Value) { FSQLMonitorClass = Value; }
    // Providers install their own options class in their constructor (the
    // base's options object is replaced before anyone holds it).
    void SetOptionsObject(std::unique_ptr<TDAConnectionOptions> Value) { FOptions = std::move(Value); }
    // The dialog made for a login prompt when no ConnectDialog is set. None
    // here: there is no dialog window on this platform, and a dialog that
    // can only cancel would abort every prompting connect.
    virtual TConnectDialogClass ConnectDialogClass() const { return nullptr; }

private:
    friend class TDATransaction;
    // The clients that implement the component view, in client order; kinds
    // filter them.
    std::vector<TDAConnectionClient*> ClientsOf(std::initializer_list<TDAClientKind> Kinds) const;
    // The bound transactions drop (shared) or detach their server objects.
    void ReleaseServerTransactions();

    TCRConnection* FIConnection = nullptr;
    String FUsername;
    String FPassword;
    String FServer;
    bool FPooling = false;
    bool FAutoCommit = true;
    bool FConvertEOL = false;
    bool FDebug = false;
    bool FLockLoginPrompt = false;
    Integer FConnectCount = 0;
    bool FShouldShowPrompt = true;
    bool FInProcessError = false;
    std::vector<TFailOverOperation> FOperationsStack;
    Integer FOperationsStackLen = 0;
    std::unique_ptr<TDAConnectionOptions> FOptions;
    std::unique_ptr<TPoolingOptions> FPoolingOptions;
    std::unique_ptr<TDAMapRules> FDataTypeMap;
    std::unique_ptr<TDATransactions> FTransactions;
    TDATransaction* FInternalTransaction = nullptr;  // owned
    TDATransaction* FDefaultTransaction = nullptr;
    TCRIOHandler* FIOHandler = nullptr;
    TCustomConnectDialog* FConnectDialog = nullptr;
    TDASQLMonitorClass* FSQLMonitorClass = DefaultSQLMonitorClass();
    // The object is kept beside its view: a component freed without
    // unregistering is recognised by its identity alone.
    struct TSQLEntry {
        TObject* Object;
        TDAConnectionClient* View;
    };
    std::vector<TSQLEntry> FSQLs;
    mutable std::recursive_mutex FClientLock;
    // Last, so that it goes first: it is a client of this connection.
    std::unique_ptr<TCustomDASQL, TCustomDASQLDeleter> FCommand;
};

// ===========================================================================
// Transaction component (DBAccessTransaction.cpp)
//
// Groups connection components under one server transaction object. Besides
// explicit starts, datasets and SQL components that run without a
// transaction of their own bracket each statement with GainTransaction,
// AutoCommitTransaction and ReleaseTransaction: the start count says how
// many users hold the transaction, so the last one commits or closes it.

enum TTransactionType { ttNative, ttMTS };

using TDATransactionErrorEvent = std::function<void(TObject* Sender, EDAError& E, bool& Fail)>;

class TDATransaction : public TComponent {
public:
    explicit TDATransaction(TComponent* AOwner);
    // Closes an active transaction by DefaultCloseAction (a fatal error of
    // that close is swallowed), unbinds every connection and the components
    // that name this transaction.
    ~TDATransaction() override;
    String ClassName() const override { return u"TDATransaction"; }

    void Loaded() override;

    // Explicit use. Start: "Can't perform operation on active transaction";
    // "No connection is bound to the transaction"; "Multiple transactions
    // are not supported by the database" when a connection without them is
    // in another transaction. Commit and Rollback end the transaction and
    // release the implicit opens.
    virtual void StartTransaction();
    virtual void Commit();
    virtual void Rollback();
    // "Can't perform operation on inactive transaction" when not active.
    virtual void CommitRetaining();
    virtual void RollbackRetaining();
    virtual void Savepoint(const String& Name);
    virtual void ReleaseSavepoint(const String& Name);
    virtual void RollbackToSavepoint(const String& Name);

    // Implicit use by datasets and SQL components.
    virtual void GainTransaction();
    virtual void AutoCommitTransaction(bool NeedCommit);
    virtual void ReleaseTransaction();
    // Commits or rolls back an active transaction by DefaultCloseAction;
    // with Force errors end in a reset of the server transaction instead.
    virtual void CloseTransaction(bool Force = false);
    virtual bool CanAutoCommitExplicit() { return true; }

    // Failover, called through the connection: save the start count and
    // close; restart and restore it after the reconnect.
    virtual void ResetTransaction();
    virtual void RestoreAfterFailOver();

    // Asks the server transaction each time.
    bool GetActive() { return DetectInTransaction(false); }
    virtual bool DetectInTransaction(bool Flag = false);
    void CheckActive();
    void CheckInactive();

    TCustomDAConnection* GetDefaultConnection() const { return FDefaultConnection; }
    void SetDefaultConnection(TCustomDAConnection* Value);
    // DefaultConnection, else the first connection, else nil.
    virtual TCustomDAConnection* UsedConnection() const;
    Integer GetConnectionCount() const { return FConnections.GetCount(); }
    TCustomDAConnection* GetConnection(Integer Index) const { return FConnections.GetItems(Index); }
    // Binding in both directions: the connection lists this transaction too.
    virtual void DoAddConnection(TCustomDAConnection* Connection);
    virtual void DoRemoveConnection(TCustomDAConnection* Connection);
    // This side only (the connection's AddTransaction/RemoveTransaction call
    // these). Adding to an active native transaction closes it first; an
    // MTS transaction enlists the new connection instead.
    void AddConnection(TCustomDAConnection* Connection);
    void RemoveConnection(TCustomDAConnection* Connection);

    TCRTransactionAction GetDefaultCloseAction() const { return FDefaultCloseAction; }
    void SetDefaultCloseAction(TCRTransactionAction Value) { FDefaultCloseAction = Value; }
    TCRIsolationLevel GetIsolationLevel() const { return FIsolationLevel; }
    // Not while active.
    void SetIsolationLevel(TCRIsolationLevel Value);
    bool GetReadOnly() const { return FReadOnly; }
    TTransactionType GetTransactionType() const { return FTransactionType; }
    TCRTransaction* GetITransaction() const { return FITransaction; }
    // The server transaction is the default connection's own (the
    // connection's internal default transaction): never freed here.
    bool GetShareTransaction() const { return FShareTransaction; }
    void SetShareTransaction(bool Value) { FShareTransaction = Value; }

    Integer GetTrStartCount() const { return FTrStartCount; }
    Integer GetUnCommitedStatementCount() const { return FUnCommitedStatementCount; }
    bool GetExplicitlyStarted() const { return FExplicitlyStarted; }
    bool GetPrepared() const { return FPrepared; }
    bool GetDisconnectedMode() const { return FDisconnectedMode; }
    Integer GetFailOverStatus() const { return FFailOverSatus; }
    // Made in the designer (cleared once loaded from a stored form).
    bool GetDesignCreate() const { return FDesignCreate; }

    TDATransactionErrorEvent OnError;
    TNotifyEvent OnStart, OnCommit, OnRollback, OnCommitRetaining, OnRollbackRetaining;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;
    // ttMTS: the distributed transaction; ttNative: the used connection's
    // server transaction class (the base class when there is none).
    virtual TCRTransactionClass GetITransactionClass();
    // As the connection's: a value that a derived class sets when made.
    TDASQLMonitorClass* SQLMonitorClass() const { return FSQLMonitorClass; }
    void SetSQLMonitorClass(TDASQLMonitorClass* Value) { FSQLMonitorClass = Value; }
    void SetTransactionType(TTransactionType Value) { FTransactionType = Value; }
    void SetReadOnly(bool Value) { FReadOnly = Value; }
    // Frees the current server transaction (unless shared) and installs
    // Value with this component's settings and error handler.
    void SetITransaction(TCRTransaction* Value);
    void FreeITransaction();
    // Makes sure the server transaction fits the transaction type: the
    // connection's own when shared, else a new one.
    void CheckITransaction();
    // Opens the connections that work disconnected and joins every one to
    // the server transaction; CheckOnly only checks that they are open.
    // "One of the connections in the transaction is not active".
    void PrepareTransaction(bool CheckOnly = false);
    void UnPrepareTransaction();
    // The server transaction's error handler.
    void DoError(Exception& E, bool& Fail);

private:
    friend class TCustomDAConnection;
    // Tells every component of the connections that uses this transaction
    // that its work ends (connections with several transactions only).
    void CloseDataSets();
    void EndTransaction(bool Commit);
    void ClearRefs();

    bool FDesignCreate = false;
    TCustomDAConnection* FDefaultConnection = nullptr;
    Integer FTrStartCount = 0;
    Integer FUnCommitedStatementCount = 0;
    bool FExplicitlyStarted = false;
    bool FDisconnectedMode = false;
    Integer FFailOverSatus = 0;
    bool FPrepared = false;
    TTransactionType FTransactionType = ttNative;
    TCRTransactionAction FDefaultCloseAction = taRollback;
    TCRIsolationLevel FIsolationLevel = ilReadCommitted;
    bool FReadOnly = false;
    bool FInProcessError = false;
    TCRTransaction* FITransaction = nullptr;  // owned unless FShareTransaction
    bool FShareTransaction = false;
    TDAConnections FConnections;
    TDASQLMonitorClass* FSQLMonitorClass = DefaultSQLMonitorClass();
};

// The framework's data source: remembers whether the designer made it, and
// copies its settings into another data source.
class TCRDataSource : public TDataSource {
public:
    explicit TCRDataSource(TComponent* AOwner) : TDataSource(AOwner), FDesignCreate(IsDesigning()) {}
    String ClassName() const override { return u"TCRDataSource"; }

    void Loaded() override;
    bool GetDesignCreate() const { return FDesignCreate; }

protected:
    // DataSet, AutoEdit and Enabled into another data source.
    void AssignTo(TPersistent* Dest) const override;

private:
    bool FDesignCreate;
};
