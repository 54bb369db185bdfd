// The exception filter list, its storage keys and the matching of an
// exception against it. See EFilters.h.
#include "pallixlog/EFilters.h"

#include "pallixlog/EConfig.h"
#include "pallixlog/ENameValue.h"
#include "rtl/Exceptions.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "rtl/Variant.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>

namespace {

// One view over the two kinds of key store: the value of a key, or none.
using TLookup = std::function<std::optional<String>(const String& key)>;

Int64 ReadNumber(const TLookup& get, const String& key, Int64 def)
{
    std::optional<String> v = get(key);
    Int64 n;
    return v && TryStrToInt64(Trim(*v), n) ? n : def;
}

String ReadText(const TLookup& get, const String& key)
{
    std::optional<String> v = get(key);
    return v ? *v : String();
}

String DialogFromCode(Int64 code)
{
    switch (code) {
    case 0: return String();
    case 1: return u" ";
    case 2: return u"TMessageBoxDialog";
    case 3: return u"TMSClassicDialog";
    case 4: return u"TPallixLogDialog";
    default: return String();
    }
}

String IndexedKey(const char16_t* pattern, Integer i)
{
    String key(pattern);
    key.replace(key.find(u"%d"), 2, IntToStr(i));
    return key;
}

// The message of the older layouts: "NM"+i lines under "M"+hex(i)+hex(j).
String ReadMessageLines(const TLookup& get, Integer i, Integer lines)
{
    String msg;
    for (Integer j = 0; j < lines; ++j) {
        if (j) msg += u"\r\n";
        msg += ReadText(get, u"M" + IntToHex(Cardinal(i) & 0xFF, 2) + IntToHex(Cardinal(j) & 0xFF, 2));
    }
    return msg;
}

// A stored count may be damaged; no list holds more entries than the store
// has lines, so that is as far as any count is followed.
Integer StoredCount(const TLookup& get, const String& key, Int64 def, Integer storeLines)
{
    const Int64 n = ReadNumber(get, key, def);
    return n < 0 ? -1 : static_cast<Integer>(std::min<Int64>(n, storeLines));
}

void ReadFilters(TPallixExceptionsFilters& list, const TLookup& get, Integer storeLines)
{
    list.Clear();
    const Integer newest = StoredCount(get, u"FiltersCount", -1, storeLines);
    if (newest >= 0) {
        for (Integer i = 0; i < newest; ++i) {
            auto key = [&](const char16_t* p) { return IndexedKey(p, i); };
            TPallixExceptionFilter f;
            f.Active = ReadNumber(get, key(u"Filters_%d_Active"), 1) != 0;
            f.ExceptionClassName = ReadText(get, key(u"Filters_%d_Type"));
            f.ExceptionMessage = ReadText(get, key(u"Filters_%d_Message"));
            f.ExceptionType = TFilterExceptionType(ReadNumber(get, key(u"Filters_%d_Handled"), 0));
            f.DialogType = ReadText(get, key(u"Filters_%d_Dialog"));
            f.HandlerType = TFilterHandlerType(ReadNumber(get, key(u"Filters_%d_Handler"), 2));
            f.ActionType = TFilterActionType(ReadNumber(get, key(u"Filters_%d_Action"), 3));
            f.SourceModule = ReadText(get, key(u"Filters_%d_Module"));
            f.SourceUnit = ReadText(get, key(u"Filters_%d_Unit"));
            f.SourceClass = ReadText(get, key(u"Filters_%d_Class"));
            f.SourceProcedure = ReadText(get, key(u"Filters_%d_Routine"));
            f.ExpectedContext = Integer(ReadNumber(get, key(u"Filters_%d_Context"), -1));
            f.ExpectedURL = ReadText(get, key(u"Filters_%d_URL"));
            f.ExpectedBugID = Cardinal(ReadNumber(get, key(u"Filters_%d_BugID"), 0));
            f.Properties = Trim(ReadText(get, key(u"Filters_%d_Properties")));
            list.Add(f);
        }
        return;
    }
    const Integer count = StoredCount(get, u"Count", 0, storeLines);
    for (Integer i = 0; i < count; ++i) {
        String n = IntToStr(i);
        TPallixExceptionFilter f;
        f.ExceptionClassName = ReadText(get, u"T" + n);
        const Integer lines = StoredCount(get, u"NM" + n, 0, storeLines);
        if (get(u"Act" + n)) {
            f.Active = ReadNumber(get, u"Act" + n, 1) != 0;
            f.ExceptionMessage = ReadMessageLines(get, i, lines);
            f.ExceptionType = TFilterExceptionType(ReadNumber(get, u"Z" + n, 2));
            f.DialogType = DialogFromCode(ReadNumber(get, u"D" + n, 4));
            f.HandlerType = TFilterHandlerType(ReadNumber(get, u"H" + n, 2));
            f.ActionType = TFilterActionType(ReadNumber(get, u"A" + n, 0));
        } else {
            // The oldest layout stores no flag; its filters were meant to
            // work, so they are read as active.
            f.Active = true;
            f.ExceptionMessage = lines > 0 ? ReadMessageLines(get, i, lines) : ReadText(get, u"M" + n);
            f.ExceptionType = fetUnhandled;
            f.DialogType = f.ExceptionMessage.empty() ? String() : String(u"TMessageBoxDialog");
            f.HandlerType = fhtNone;
            f.ActionType = fatNone;
        }
        list.Add(f);
    }
}

bool IsHexDigitChar(Char c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f'); }

// Keys of every generation of filter storage.
bool IsFilterKey(StringView name)
{
    if (name.size() >= 7 && SameText(name.substr(0, 7), u"Filters")) return true;
    static const char16_t* const prefixes[] = {u"Act", u"T", u"NM", u"M", u"Z", u"D", u"H", u"A"};
    for (const char16_t* p : prefixes) {
        StringView prefix(p);
        if (name.size() < prefix.size() || !SameText(name.substr(0, prefix.size()), prefix)) continue;
        StringView rest = name.substr(prefix.size());
        rest = rest.substr(0, rest.find(u'='));
        bool hex = true;
        for (Char c : rest) hex = hex && IsHexDigitChar(c);
        if (hex) return true;
    }
    return false;
}

// The fifteen newest-generation keys of a filter, in their stored order.
std::vector<std::pair<String, String>> FilterKeys(const TPallixExceptionFilter& f, Integer i)
{
    auto key = [&](const char16_t* p) { return IndexedKey(p, i); };
    return {
        {key(u"Filters_%d_Active"), f.Active ? u"1" : u"0"},
        {key(u"Filters_%d_Type"), f.ExceptionClassName},
        {key(u"Filters_%d_Message"), f.ExceptionMessage},
        {key(u"Filters_%d_Handled"), IntToStr(f.ExceptionType)},
        {key(u"Filters_%d_Dialog"), f.DialogType},
        {key(u"Filters_%d_Handler"), IntToStr(f.HandlerType)},
        {key(u"Filters_%d_Action"), IntToStr(f.ActionType)},
        {key(u"Filters_%d_Module"), f.SourceModule},
        {key(u"Filters_%d_Unit"), f.SourceUnit},
        {key(u"Filters_%d_Class"), f.SourceClass},
        {key(u"Filters_%d_Routine"), f.SourceProcedure},
        {key(u"Filters_%d_Context"), IntToStr(f.ExpectedContext)},
        {key(u"Filters_%d_URL"), f.ExpectedURL},
        {key(u"Filters_%d_BugID"), UIntToStr(f.ExpectedBugID)},
        {key(u"Filters_%d_Properties"), Trim(f.Properties)},
    };
}

TPallixExceptionFilter CodeFilter(const String& className, TFilterHandlerType handler, Integer context)
{
    TPallixExceptionFilter f;
    f.Active = true;
    f.ExceptionClassName = className;
    f.ExceptionType = fetAll;
    f.HandlerType = handler;
    f.ActionType = fatUnchanged;
    f.DialogType = u" ";
    f.ExpectedContext = context;
    return f;
}

// --- matching one filter ---------------------------------------------------------------

bool KindMatches(const TPallixExceptionFilter& f, const TExceptionData& data)
{
    switch (f.ExceptionType) {
    case fetAll: return true;
    case fetHandled: return data.ExceptionHandled;
    case fetUnhandled: return !data.ExceptionHandled;
    case fetSafeCall: return data._Optional;
    }
    return false;
}

// Unit names are compared as names: "Unit1.pas" and "Unit1" are the same unit.
String WithoutExtension(const String& name) { return ChangeFileExt(name, String()); }

bool SourceMatches(const TPallixExceptionFilter& f, const TExceptionData& data, const TPXLocationInfoProc& getLocation)
{
    if (f.SourceModule.empty() && f.SourceUnit.empty() && f.SourceClass.empty() && f.SourceProcedure.empty())
        return true;
    TPXLocationInfo info;
    if (getLocation) getLocation(data.ExceptionAddress, info);
    // Module file names compare as the system compares file names: without
    // regard to case.
    if (!f.SourceModule.empty() && !SameText(f.SourceModule, ExtractFileName(info.ModuleName))) return false;
    if (!f.SourceUnit.empty() && !SameText(WithoutExtension(f.SourceUnit), WithoutExtension(info.UnitName)))
        return false;
    if (!f.SourceClass.empty() && !SameText(f.SourceClass, info.ClassName)) return false;
    if (!f.SourceProcedure.empty() && !SameText(f.SourceProcedure, info.ProcedureName)) return false;
    return true;
}

bool ReaderAccepts(const TExceptionData& data)
{
    return data.ExceptionObject != 0 && data.ExceptionReaderClass != nullptr &&
           data.ExceptionReaderClass->CheckAndCreate(data.ExceptionObject, data.ExceptionAddress, nullptr) != nullptr;
}

// The class of the exception object as the registry knows it.
String FiltersObjectClassName(const TExceptionData& data)
{
    if (data.ExceptionObject == 0) return String();
    if (data.ExceptionNative) return ExceptionOfObject(data.ExceptionObject)->ClassName();
    if (data.ExceptionReaderClass) {
        auto reader = data.ExceptionReaderClass->CheckAndCreate(data.ExceptionObject, data.ExceptionAddress, nullptr);
        if (reader) return reader->GetExceptionType();
    }
    return data.ExceptionType;
}

bool PropertiesMatch(const TPallixExceptionFilter& f, const TExceptionData& data)
{
    if (f.Properties.empty()) return true;
    TStringList lines;
    // Any line-break form separates the lines.
    lines.SetText(f.Properties);
    bool checked = false;
    String className;
    for (Integer i = 0; i < lines.GetCount(); ++i) {
        const String line = lines.Get(i);
        std::size_t eq = line.find(u'=');
        String name = line.substr(0, eq);
        if (name.empty()) continue;
        String value = DecodeConfigValue(eq == String::npos ? StringView() : StringView(line).substr(eq + 1));
        if (!checked) {
            // Another module's object is read only once its reader vouches
            // for it.
            if (!data.ExceptionNative && !ReaderAccepts(data)) return false;
            if (data.ExceptionObject == 0) return false;
            className = FiltersObjectClassName(data);
            checked = true;
        }
        const TPublishedProperty* property = FindPublishedProperty(className, name);
        if (!property) return false;
        try {
            const void* instance = ExceptionOfObject(data.ExceptionObject);
            if (!(property->Getter(instance) == Variant(value))) return false;
        } catch (const EVariantError&) {
            // A value that cannot be compared with the property's is not equal.
            return false;
        }
    }
    return true;
}

bool FilterMatches(const TPallixExceptionFilter& f, const TExceptionData& data, const TPXLocationInfoProc& getLocation)
{
    if (!KindMatches(f, data) || !ExceptionDataIsClass(data, f.ExceptionClassName)) return false;
    return SourceMatches(f, data, getLocation) && PropertiesMatch(f, data);
}

// Applies the attributes of the class; true when it declared any.
bool ApplyAttributes(TPallixExceptionFilter& f, const String& className)
{
    const TTypeInfo* info = FindTypeInfo(className);
    if (!info) return false;
    bool found = false;
    for (const auto& attribute : info->Attributes) {
        if (auto* a = dynamic_cast<const PallixLogHandler*>(attribute.get())) {
            f.HandlerType = a->FHandler;
        } else if (auto* m = dynamic_cast<const PallixLogMessage*>(attribute.get())) {
            f.ExceptionMessage = m->FMessage;
        } else if (auto* c = dynamic_cast<const PallixLogAction*>(attribute.get())) {
            f.ActionType = c->FAction;
        } else if (auto* d = dynamic_cast<const PallixLogDialog*>(attribute.get())) {
            f.DialogType = d->FDialog;
        } else if (auto* e = dynamic_cast<const PallixLogExpected*>(attribute.get())) {
            f.ExpectedContext = e->FContext;
            f.ExpectedURL = e->FURL;
            f.ExpectedBugID = e->FBugID;
        } else {
            continue;
        }
        found = true;
    }
    return found;
}

} // namespace

const Exception* ExceptionOfObject(NativeUInt object)
{
    if (object == 0) return nullptr;
    // Where the raw header lies inside every exception: single inheritance
    // keeps it at the same offset from the Exception part.
    static const std::ptrdiff_t offset = [] {
        Exception probe{String()};
        return reinterpret_cast<const char*>(&probe.RawHeader()) - reinterpret_cast<const char*>(&probe);
    }();
    return reinterpret_cast<const Exception*>(object - static_cast<NativeUInt>(offset));
}

bool IsExceptionFilterKey(StringView name) { return IsFilterKey(name) || SameText(name, u"Count"); }

Integer TPallixExceptionsFilters::FindException(const TExceptionData& data, const TPXLocationInfoProc& getLocation)
{
    for (Integer i = 0; i < GetCount(); ++i) {
        const TPallixExceptionFilter& f = FList[static_cast<std::size_t>(i)];
        if (f.Active && FilterMatches(f, data, getLocation)) return i;
    }
    if (data.ExceptionObject == 0) return -1;
    if (data.ExceptionReaderClass && !ReaderAccepts(data)) return -1;
    TPallixExceptionFilter f;
    f.Active = true;
    f.ExceptionClassName = FiltersObjectClassName(data);
    f.ExceptionType = fetAll;
    f.HandlerType = fhtPallixLog;
    f.DialogType = u" ";
    f.ActionType = fatUnchanged;
    if (!ApplyAttributes(f, f.ExceptionClassName)) return -1;
    Add(f);
    // An equal filter already in the list was not added twice: answer its index.
    for (Integer i = GetCount() - 1; i >= 0; --i)
        if (FList[static_cast<std::size_t>(i)] == f) return i;
    return -1;
}

Integer TPallixExceptionsFilters::FindException(const String& className, bool handled, bool optional,
                                                const TPXLocationInfoProc& getLocation, NativeUInt exceptionObject,
                                                NativeUInt address)
{
    TExceptionData data;
    data.ExceptionAddress = address;
    data.ExceptionType = className;
    data.ExceptionHandled = handled;
    data.ExceptionObject = exceptionObject;
    data.ExceptionNative = true;
    data._Optional = optional;
    return FindException(data, getLocation);
}

void TPallixExceptionsFilters::CheckIndex(Integer index) const
{
    if (index < 0 || index >= GetCount()) throw EListError(u"List index out of bounds (%d)", {index});
}

void TPallixExceptionsFilters::Insert(Integer index, const TPallixExceptionFilter& filter)
{
    for (const TPallixExceptionFilter& f : FList)
        if (f == filter) return;
    if (index < 0 || index > GetCount()) throw EListError(u"List index out of bounds (%d)", {index});
    FList.insert(FList.begin() + index, filter);
}

void TPallixExceptionsFilters::Delete(Integer index)
{
    CheckIndex(index);
    FList.erase(FList.begin() + index);
}

void TPallixExceptionsFilters::Clear()
{
    while (!FList.empty()) Delete(0);
}

TPallixExceptionFilter TPallixExceptionsFilters::GetItem(Integer index) const
{
    CheckIndex(index);
    return FList[static_cast<std::size_t>(index)];
}

void TPallixExceptionsFilters::AddExpectedException(const String& className)
{
    Add(CodeFilter(className, fhtPallixLog, -1));
}

void TPallixExceptionsFilters::AddIgnoredException(const String& className) { Add(CodeFilter(className, fhtRTL, 0)); }

void TPallixExceptionsFilters::AddFullyIgnoredException(const String& className)
{
    Add(CodeFilter(className, fhtNone, 0));
}

void TPallixExceptionsFilters::Assign(const TPersistent* source)
{
    if (auto* other = dynamic_cast<const TPallixExceptionsFilters*>(source)) {
        if (other == this) return;
        Clear();
        for (const TPallixExceptionFilter& f : other->FList) Add(f);
        return;
    }
    if (auto* store = dynamic_cast<const TNameValueStorage*>(source)) {
        ReadFilters(
            *this,
            [store](const String& key) -> std::optional<String> {
                Integer i = store->IndexOfName(key);
                if (i < 0) return std::nullopt;
                return store->GetValueFromIndex(i);
            },
            store->GetCount());
        return;
    }
    TInterfacedPersistent::Assign(source);
}

void TPallixExceptionsFilters::Assign(const TStrings& source)
{
    ReadFilters(
        *this,
        [&source](const String& key) -> std::optional<String> {
            Integer i = source.IndexOfName(key);
            if (i < 0) return std::nullopt;
            return DecodeConfigValue(source.GetValueFromIndex(i));
        },
        source.GetCount());
}

void TPallixExceptionsFilters::AssignTo(TPersistent* dest) const
{
    auto* store = dynamic_cast<TNameValueStorage*>(dest);
    if (!store) {
        TInterfacedPersistent::AssignTo(dest);
        return;
    }
    store->SetValue(u"FiltersCount", u"0");
    if (store->IndexOfName(u"Count") >= 0) store->SetValue(u"Count", u"0");
    for (Integer i = store->GetCount() - 1; i >= 0; --i)
        if (IsFilterKey(store->GetName(i))) store->Delete(i);
    for (Integer i = 0; i < GetCount(); ++i)
        for (const auto& [key, value] : FilterKeys(FList[static_cast<std::size_t>(i)], i)) store->SetValue(key, value);
    store->SetValue(u"FiltersCount", IntToStr(GetCount()));
}

void TPallixExceptionsFilters::AssignTo(TStrings& dest) const
{
    dest.SetValue(u"FiltersCount", u"0");
    if (dest.IndexOfName(u"Count") >= 0) dest.SetValue(u"Count", u"0");
    for (Integer i = dest.GetCount() - 1; i >= 0; --i)
        if (IsFilterKey(dest.Get(i))) dest.Delete(i);
    // The filter keys were all removed above, so lines are appended: a
    // list that compares names without case could otherwise merge them.
    for (Integer i = 0; i < GetCount(); ++i)
        for (const auto& [key, value] : FilterKeys(FList[static_cast<std::size_t>(i)], i))
            dest.Add(key + u"=" + EncodeConfigValue(value));
    dest.Add(u"FiltersCount=" + IntToStr(GetCount()));
}
