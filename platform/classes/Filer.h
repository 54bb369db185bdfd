// The stored form of components: a filer lets an object declare extra named
// properties (DefineProperties) that a reader fills from, and a writer puts
// into, a store of named values.
#pragma once

#include "rtl/Exceptions.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"

#include <functional>
#include <utility>
#include <vector>

class TCollection;
class TComponent;
class TPropertyStore;
class TReader;
class TWriter;

// One stored value.
class TPropertyValue {
public:
    enum TValueKind { vaNull, vaInt, vaBool, vaFloat, vaString, vaIdent, vaBinary, vaCollection };

    TPropertyValue();
    ~TPropertyValue();
    TPropertyValue(const TPropertyValue&);
    TPropertyValue& operator=(const TPropertyValue&);
    TPropertyValue(TPropertyValue&&) noexcept;
    TPropertyValue& operator=(TPropertyValue&&) noexcept;

    static TPropertyValue Int(Int64 v);
    static TPropertyValue Bool(bool v);
    static TPropertyValue Float(double v);
    static TPropertyValue Str(const String& v);
    static TPropertyValue Ident(const String& v);
    static TPropertyValue Binary(const TBytes& v);
    static TPropertyValue Collection(std::vector<TPropertyStore> items);

    TValueKind GetKind() const { return kind_; }
    Int64 GetInt() const { return int_; }
    double GetFloat() const { return float_; }
    const String& GetString() const { return str_; }
    const TBytes& GetBytes() const { return bytes_; }
    // The stored items of a collection value.
    const std::vector<TPropertyStore>& GetItems() const { return items_; }

    bool operator==(const TPropertyValue& other) const;

private:
    TValueKind kind_ = vaNull;
    Int64 int_ = 0;
    double float_ = 0;
    String str_;
    TBytes bytes_;
    std::vector<TPropertyStore> items_;
};

// Named values in the order they were written.
class TPropertyStore {
public:
    // The value stored under name (case-insensitive), nullptr when absent.
    const TPropertyValue* Find(StringView name) const;
    // Replaces the value of name, or appends it.
    void Set(const String& name, const TPropertyValue& value);
    bool Remove(StringView name);
    int Count() const { return static_cast<int>(entries_.size()); }
    const String& NameAt(int index) const { return entries_.at(index).first; }
    const TPropertyValue& ValueAt(int index) const { return entries_.at(index).second; }
    void Clear() { entries_.clear(); }
    bool operator==(const TPropertyStore& other) const;

private:
    std::vector<std::pair<String, TPropertyValue>> entries_;
};

class TFiler : public TObject {
public:
    using TReaderProc = std::function<void(TReader* reader)>;
    using TWriterProc = std::function<void(TWriter* writer)>;
    // Raw-data properties exchange the bytes of the property as a whole.
    using TStreamReadProc = std::function<void(const TBytes& data)>;
    using TStreamWriteProc = std::function<void(TBytes& data)>;

    String ClassName() const override { return u"TFiler"; }

    // Declares a property of the stored form. A reader calls readData when
    // the store holds the name; a writer calls writeData when hasData. Either
    // proc may be empty: a read-only legacy name has no writeData.
    virtual void DefineProperty(const String& name, TReaderProc readData, TWriterProc writeData,
                                bool hasData) = 0;
    virtual void DefineBinaryProperty(const String& name, TStreamReadProc readData,
                                      TStreamWriteProc writeData, bool hasData) = 0;

    // The object this one is compared with when deciding what differs
    // (nullptr: no ancestor, so anything non-default is written).
    TPersistent* GetAncestor() const { return ancestor_; }
    void SetAncestor(TPersistent* value) { ancestor_ = value; }
    TComponent* GetRoot() const { return root_; }
    void SetRoot(TComponent* value) { root_ = value; }

private:
    TPersistent* ancestor_ = nullptr;
    TComponent* root_ = nullptr;
};

class TReader : public TFiler {
public:
    explicit TReader(const TPropertyStore& store);
    String ClassName() const override { return u"TReader"; }

    void DefineProperty(const String& name, TReaderProc readData, TWriterProc writeData,
                        bool hasData) override;
    void DefineBinaryProperty(const String& name, TStreamReadProc readData,
                              TStreamWriteProc writeData, bool hasData) override;

    // Readers of the current property's value (inside a readData proc).
    // A value of another kind raises EReadError "Invalid property value".
    const TPropertyValue& ReadValue();
    String ReadString();
    Int64 ReadInt64();
    Integer ReadInteger();
    bool ReadBoolean();
    double ReadFloat();
    String ReadIdent();
    // Clears the collection and adds one item per stored item, each filled
    // through the item's DefineProperties.
    void ReadCollection(TCollection* collection);

    // Reads a whole component: csLoading and csReading around its ReadState,
    // then Loaded.
    void ReadComponent(TComponent* component);

    const TPropertyStore& GetStore() const { return store_; }

private:
    const TPropertyStore& store_;
    const TPropertyValue* current_ = nullptr;
};

class TWriter : public TFiler {
public:
    explicit TWriter(TPropertyStore& store);
    String ClassName() const override { return u"TWriter"; }

    void DefineProperty(const String& name, TReaderProc readData, TWriterProc writeData,
                        bool hasData) override;
    void DefineBinaryProperty(const String& name, TStreamReadProc readData,
                              TStreamWriteProc writeData, bool hasData) override;

    // Writers of the current property's value (inside a writeData proc); the
    // last value written is the one stored.
    void WriteValue(const TPropertyValue& value);
    void WriteString(const String& value);
    void WriteInteger(Int64 value);
    void WriteBoolean(bool value);
    void WriteFloat(double value);
    void WriteIdent(const String& value);
    // One stored item per collection item, each written through the item's
    // DefineProperties.
    void WriteCollection(const TCollection* collection);

    // Writes a whole component under csWriting through its WriteState.
    void WriteComponent(TComponent* component);

    TPropertyStore& GetStore() { return store_; }

private:
    TPropertyStore& store_;
    TPropertyValue* current_ = nullptr;
};
