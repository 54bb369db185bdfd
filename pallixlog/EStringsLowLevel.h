// Text routines and lists for the logger's lowest modules (the memory
// filter, code hooks, resource tracker), which start before the run-time
// string and class services and run inside the memory manager itself.
//
// They behave like the usual run-time lists, with two differences: errors
// end the process with a run-time error (201 for an index or count out of
// range, 207 for an operation the list forbids) instead of raising, since
// raising may need the very memory manager being filtered; and the pointer
// list and the text buffers take their memory from the run time's
// memory-manager table.
#pragma once

#include "rtl/Lists.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"

#include <cstdint>
#include <functional>
#include <vector>

// Ends the process with "Runtime error <code>" on standard error.
[[noreturn]] void LowLevelRunError(Byte code);
constexpr Byte RE_RANGE_ERROR = 201;
constexpr Byte RE_INVALID_OP = 207;

// --- null-terminated texts -------------------------------------------------

struct TByteSet {
    std::uint32_t Bits[8];
};
bool BitInSet(Byte bit, const TByteSet& set);
bool CharInSet(Char c, const TByteSet& set);
// The lead bytes of the process ANSI code page (built at module start).
const TByteSet& LeadBytes();

std::size_t StrLenA(const AnsiChar* text);
std::size_t LowStrLenW(const Char* text);
Char* StrEndW(const Char* text);
Char* StrMoveW(Char* dest, const Char* source, std::size_t count);
int StrLCompW(const Char* a, const Char* b, std::size_t maxLen);
Char* StrScanW(const Char* text, Char c);
Char* StrPosW(const Char* text, const Char* sub);
Char* StrAllocW(std::size_t length);
Char* StrNewW(const Char* text);
void StrDisposeW(Char* text);
std::size_t StrBufSizeW(const Char* text);
String AnsiQuotedStrW(StringView text, Char quote);
String AnsiExtractQuotedStrW(const Char*& cursor, Char quote);
Integer PosW(StringView sub, StringView text);
int LowCompareStrW(StringView a, StringView b);
int LowCompareTextW(StringView a, StringView b);
int CompareStrOrdinal(StringView a, StringView b);

// --- pointer list ------------------------------------------------------------

// TListNotification and TDuplicates are the runtime's (rtl/Lists.h): one
// type per name in the program.
enum class TDirection { FromBeginning, FromEnd };
enum TListAssignOp : int { laCopy = 0, laAnd = 1, laOr = 2, laXor = 3, laSrcUnique = 4, laDestUnique = 5 };

class TListLowLevel {
public:
    using TCompare = std::function<int(void* a, void* b)>;
    TListLowLevel() = default;
    TListLowLevel(const TListLowLevel&) = delete;
    TListLowLevel& operator=(const TListLowLevel&) = delete;
    virtual ~TListLowLevel();

    virtual void Grow();
    virtual void Notify(void* item, TListNotification action);
    virtual void Clear();
    virtual void Delete(Integer index);

    Integer Add(void* item);
    void Insert(Integer index, void* item);
    Integer Remove(void* item);
    Integer RemoveItem(void* item, TDirection direction);
    void* Extract(void* item);
    void* ExtractItem(void* item, TDirection direction);
    void Exchange(Integer a, Integer b);
    void Move(Integer from, Integer to);
    Integer IndexOf(void* item) const;
    Integer IndexOfItem(void* item, TDirection direction) const;
    void* First() const;
    void* Last() const;
    void Pack();
    void Sort(const TCompare& compare);
    // Operators as TListAssignOp; with listB, the list becomes a copy of
    // source and the operator applies with listB.
    void Assign(const TListLowLevel& source, TListAssignOp op = laCopy, const TListLowLevel* listB = nullptr);
    void* Get(Integer index) const;
    void Put(Integer index, void* item);
    Integer Count() const { return FCount; }
    void SetCount(Integer count);
    Integer Capacity() const { return FCapacity; }
    void SetCapacity(Integer capacity);

protected:
    void** FList = nullptr;
    Integer FCount = 0;
    Integer FCapacity = 0;
};

// The growth step of both lists.
Integer LowLevelGrowDelta(Integer capacity);

// --- string lists --------------------------------------------------------------

class TStringsLowLevel {
public:
    TStringsLowLevel() = default;
    TStringsLowLevel(const TStringsLowLevel&) = delete;
    TStringsLowLevel& operator=(const TStringsLowLevel&) = delete;
    virtual ~TStringsLowLevel() = default;

    virtual String Get(Integer index) const = 0;
    virtual Integer GetCapacity() const { return GetCount(); }
    virtual Integer GetCount() const = 0;
    virtual TObject* GetObject(Integer) const { return nullptr; }
    virtual String GetTextStr() const;
    virtual void Put(Integer index, const String& s);
    virtual void PutObject(Integer, TObject*) {}
    virtual void SetCapacity(Integer) {}
    virtual void SetTextStr(const String& text);
    virtual void SetUpdateState(bool) {}
    virtual int CompareStrings(const String& a, const String& b) const;
    virtual Integer Add(const String& s);
    virtual Integer AddObject(const String& s, TObject* object);
    virtual void AddStrings(const TStringsLowLevel& strings);
    virtual void Clear() = 0;
    virtual void Delete(Integer index) = 0;
    virtual void Exchange(Integer a, Integer b);
    virtual String GetText() const { return GetTextStr(); }
    virtual Integer IndexOf(const String& s) const;
    virtual Integer IndexOfName(const String& name) const;
    virtual Integer IndexOfObject(TObject* object) const;
    virtual void Insert(Integer index, const String& s) = 0;
    virtual void InsertObject(Integer index, const String& s, TObject* object);
    virtual void Move(Integer from, Integer to);
    virtual void SetText(const String& text) { SetTextStr(text); }

    void Append(const String& s) { Add(s); }
    void Assign(const TStringsLowLevel& source);
    void BeginUpdate();
    void EndUpdate();
    bool Equals(const TStringsLowLevel& other) const;
    String GetName(Integer index) const;
    String GetValue(const String& name) const;
    void SetValue(const String& name, const String& value);
    String GetValueFromIndex(Integer index) const;
    void SetValueFromIndex(Integer index, const String& value);
    void SetDelimitedText(const String& text);
    Integer Count() const { return GetCount(); }

    Char GetDelimiter() const { return FDelimiter; }
    void SetDelimiter(Char c) { FDelimiter = c; }
    const String& GetLineBreak() const { return FLineBreak; }
    void SetLineBreak(const String& s) { FLineBreak = s; }
    Char GetQuoteChar() const { return FQuoteChar; }
    void SetQuoteChar(Char c) { FQuoteChar = c; }
    Char GetNameValueSeparator() const { return FNameValueSeparator; }
    void SetNameValueSeparator(Char c) { FNameValueSeparator = c; }
    bool GetStrictDelimiter() const { return FStrictDelimiter; }
    void SetStrictDelimiter(bool b) { FStrictDelimiter = b; }

protected:
    Char FDelimiter = u',';
    String FLineBreak = u"\r\n";
    Char FQuoteChar = u'"';
    Char FNameValueSeparator = u'=';
    bool FStrictDelimiter = false;
    Integer FUpdateCount = 0;
};

class TStringListLowLevel : public TStringsLowLevel {
public:
    using TNotifyEvent = std::function<void(TStringListLowLevel* sender)>;
    using TCompare = std::function<int(TStringListLowLevel& list, Integer a, Integer b)>;

    TStringListLowLevel() = default;
    explicit TStringListLowLevel(bool ownsObjects) : FOwnsObject(ownsObjects) {}
    ~TStringListLowLevel() override;

    String Get(Integer index) const override;
    Integer GetCapacity() const override { return FCapacity; }
    Integer GetCount() const override { return FCount; }
    TObject* GetObject(Integer index) const override;
    void Put(Integer index, const String& s) override;
    void PutObject(Integer index, TObject* object) override;
    void SetCapacity(Integer capacity) override;
    void SetUpdateState(bool updating) override;
    int CompareStrings(const String& a, const String& b) const override;
    Integer Add(const String& s) override;
    Integer AddObject(const String& s, TObject* object) override;
    void Clear() override;
    void Delete(Integer index) override;
    void Exchange(Integer a, Integer b) override;
    Integer IndexOf(const String& s) const override;
    void Insert(Integer index, const String& s) override;
    void InsertObject(Integer index, const String& s, TObject* object) override;

    virtual void Changed();
    virtual void Changing();
    virtual void InsertItem(Integer index, const String& s, TObject* object);
    virtual bool Find(const String& s, Integer& index) const;
    virtual void Sort();
    virtual void CustomSort(const TCompare& compare);

    bool GetSorted() const { return FSorted; }
    void SetSorted(bool value);
    TDuplicates GetDuplicates() const { return FDuplicates; }
    void SetDuplicates(TDuplicates value) { FDuplicates = value; }
    bool GetCaseSensitive() const { return FCaseSensitive; }
    void SetCaseSensitive(bool value);
    bool GetOwnsObjects() const { return FOwnsObject; }
    TNotifyEvent OnChange;
    TNotifyEvent OnChanging;

private:
    struct TStringItem {
        String FString;
        TObject* FObject;
    };
    void Grow();
    void QuickSort(Integer l, Integer r, const TCompare& compare);
    void CheckIndex(Integer index) const;

    std::vector<TStringItem> FList; // FCapacity slots, FCount in use
    Integer FCount = 0;
    Integer FCapacity = 0;
    bool FSorted = false;
    TDuplicates FDuplicates = TDuplicates::dupIgnore;
    bool FCaseSensitive = false;
    bool FOwnsObject = false;
};

void EStringsLowLevelStart();
void EStringsLowLevelStop();
