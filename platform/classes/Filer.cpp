#include "classes/Filer.h"

#include "classes/Collection.h"
#include "classes/Component.h"

#include <algorithm>
#include <limits>

namespace {

bool SameNameText(StringView a, StringView b)
{
    auto fold = [](Char c) { return (c >= u'a' && c <= u'z') ? Char(c - 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](Char x, Char y) {
               return fold(x) == fold(y);
           });
}

[[noreturn]] void InvalidValue()
{
    throw EReadError(u"Invalid property value");
}

}  // namespace

// ---- TPropertyValue ----

TPropertyValue::TPropertyValue() = default;
TPropertyValue::~TPropertyValue() = default;
TPropertyValue::TPropertyValue(const TPropertyValue&) = default;
TPropertyValue& TPropertyValue::operator=(const TPropertyValue&) = default;
TPropertyValue::TPropertyValue(TPropertyValue&&) noexcept = default;
TPropertyValue& TPropertyValue::operator=(TPropertyValue&&) noexcept = default;

TPropertyValue TPropertyValue::Int(Int64 v)
{
    TPropertyValue r;
    r.kind_ = vaInt;
    r.int_ = v;
    return r;
}

TPropertyValue TPropertyValue::Bool(bool v)
{
    TPropertyValue r;
    r.kind_ = vaBool;
    r.int_ = v ? 1 : 0;
    return r;
}

TPropertyValue TPropertyValue::Float(double v)
{
    TPropertyValue r;
    r.kind_ = vaFloat;
    r.float_ = v;
    return r;
}

TPropertyValue TPropertyValue::Str(const String& v)
{
    TPropertyValue r;
    r.kind_ = vaString;
    r.str_ = v;
    return r;
}

TPropertyValue TPropertyValue::Ident(const String& v)
{
    TPropertyValue r;
    r.kind_ = vaIdent;
    r.str_ = v;
    return r;
}

TPropertyValue TPropertyValue::Binary(const TBytes& v)
{
    TPropertyValue r;
    r.kind_ = vaBinary;
    r.bytes_ = v;
    return r;
}

TPropertyValue TPropertyValue::Collection(std::vector<TPropertyStore> items)
{
    TPropertyValue r;
    r.kind_ = vaCollection;
    r.items_ = std::move(items);
    return r;
}

bool TPropertyValue::operator==(const TPropertyValue& other) const
{
    return kind_ == other.kind_ && int_ == other.int_ && float_ == other.float_ && str_ == other.str_ &&
           bytes_ == other.bytes_ && items_ == other.items_;
}

// ---- TPropertyStore ----

const TPropertyValue* TPropertyStore::Find(StringView name) const
{
    for (auto& e : entries_)
        if (SameNameText(e.first, name))
            return &e.second;
    return nullptr;
}

void TPropertyStore::Set(const String& name, const TPropertyValue& value)
{
    for (auto& e : entries_)
        if (SameNameText(e.first, name)) {
            e.second = value;
            return;
        }
    entries_.emplace_back(name, value);
}

bool TPropertyStore::Remove(StringView name)
{
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](auto& e) { return SameNameText(e.first, name); });
    if (it == entries_.end())
        return false;
    entries_.erase(it);
    return true;
}

bool TPropertyStore::operator==(const TPropertyStore& other) const
{
    return entries_ == other.entries_;
}

// ---- TReader ----

TReader::TReader(const TPropertyStore& store) : store_(store)
{
}

void TReader::DefineProperty(const String& name, TReaderProc readData, TWriterProc, bool)
{
    const TPropertyValue* value = store_.Find(name);
    if (value == nullptr || !readData)
        return;
    const TPropertyValue* saved = current_;
    current_ = value;
    try {
        readData(this);
    } catch (...) {
        current_ = saved;
        throw;
    }
    current_ = saved;
}

void TReader::DefineBinaryProperty(const String& name, TStreamReadProc readData, TStreamWriteProc, bool)
{
    const TPropertyValue* value = store_.Find(name);
    if (value == nullptr || !readData)
        return;
    if (value->GetKind() != TPropertyValue::vaBinary)
        InvalidValue();
    readData(value->GetBytes());
}

const TPropertyValue& TReader::ReadValue()
{
    if (current_ == nullptr)
        throw EReadError(u"Stream read error");
    return *current_;
}

String TReader::ReadString()
{
    const TPropertyValue& v = ReadValue();
    if (v.GetKind() != TPropertyValue::vaString)
        InvalidValue();
    return v.GetString();
}

Int64 TReader::ReadInt64()
{
    const TPropertyValue& v = ReadValue();
    if (v.GetKind() != TPropertyValue::vaInt)
        InvalidValue();
    return v.GetInt();
}

Integer TReader::ReadInteger()
{
    Int64 v = ReadInt64();
    if (v < std::numeric_limits<Integer>::min() || v > std::numeric_limits<Integer>::max())
        InvalidValue();
    return static_cast<Integer>(v);
}

bool TReader::ReadBoolean()
{
    const TPropertyValue& v = ReadValue();
    if (v.GetKind() != TPropertyValue::vaBool)
        InvalidValue();
    return v.GetInt() != 0;
}

double TReader::ReadFloat()
{
    const TPropertyValue& v = ReadValue();
    if (v.GetKind() == TPropertyValue::vaInt)
        return static_cast<double>(v.GetInt());
    if (v.GetKind() != TPropertyValue::vaFloat)
        InvalidValue();
    return v.GetFloat();
}

String TReader::ReadIdent()
{
    const TPropertyValue& v = ReadValue();
    if (v.GetKind() != TPropertyValue::vaIdent)
        InvalidValue();
    return v.GetString();
}

void TReader::ReadCollection(TCollection* collection)
{
    const TPropertyValue& v = ReadValue();
    if (v.GetKind() != TPropertyValue::vaCollection)
        InvalidValue();
    collection->BeginUpdate();
    try {
        collection->Clear();
        for (const TPropertyStore& stored : v.GetItems()) {
            TReader itemReader(stored);
            itemReader.SetRoot(GetRoot());
            collection->Add()->DefineProperties(&itemReader);
        }
    } catch (...) {
        collection->EndUpdate();
        throw;
    }
    collection->EndUpdate();
}

void TReader::ReadComponent(TComponent* component)
{
    if (GetRoot() == nullptr)
        SetRoot(component);
    component->Loading();
    component->SetReading(true);
    try {
        component->ReadState(this);
    } catch (...) {
        component->SetReading(false);
        component->state_.Exclude(csLoading);
        throw;
    }
    component->SetReading(false);
    component->Loaded();
}

// ---- TWriter ----

TWriter::TWriter(TPropertyStore& store) : store_(store)
{
}

void TWriter::DefineProperty(const String& name, TReaderProc, TWriterProc writeData, bool hasData)
{
    if (!hasData || !writeData)
        return;
    TPropertyValue value;
    TPropertyValue* saved = current_;
    current_ = &value;
    try {
        writeData(this);
    } catch (...) {
        current_ = saved;
        throw;
    }
    current_ = saved;
    store_.Set(name, value);
}

void TWriter::DefineBinaryProperty(const String& name, TStreamReadProc, TStreamWriteProc writeData, bool hasData)
{
    if (!hasData || !writeData)
        return;
    TBytes data;
    writeData(data);
    store_.Set(name, TPropertyValue::Binary(data));
}

void TWriter::WriteValue(const TPropertyValue& value)
{
    if (current_ == nullptr)
        throw EWriteError(u"Stream write error");
    *current_ = value;
}

void TWriter::WriteString(const String& value)
{
    WriteValue(TPropertyValue::Str(value));
}

void TWriter::WriteInteger(Int64 value)
{
    WriteValue(TPropertyValue::Int(value));
}

void TWriter::WriteBoolean(bool value)
{
    WriteValue(TPropertyValue::Bool(value));
}

void TWriter::WriteFloat(double value)
{
    WriteValue(TPropertyValue::Float(value));
}

void TWriter::WriteIdent(const String& value)
{
    WriteValue(TPropertyValue::Ident(value));
}

void TWriter::WriteCollection(const TCollection* collection)
{
    std::vector<TPropertyStore> items;
    if (collection != nullptr) {
        for (int i = 0; i < collection->GetCount(); ++i) {
            TPropertyStore stored;
            TWriter itemWriter(stored);
            itemWriter.SetRoot(GetRoot());
            collection->GetItem(i)->DefineProperties(&itemWriter);
            items.push_back(std::move(stored));
        }
    }
    WriteValue(TPropertyValue::Collection(std::move(items)));
}

void TWriter::WriteComponent(TComponent* component)
{
    if (GetRoot() == nullptr)
        SetRoot(component);
    component->SetWriting(true);
    try {
        component->WriteState(this);
    } catch (...) {
        component->SetWriting(false);
        throw;
    }
    component->SetWriting(false);
}
