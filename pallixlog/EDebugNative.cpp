// The logger's own debug-information source (see EDebugNative.h).
//
// Where the data comes from, in the order tried: an external stream of raw
// unit tables; the module's "PXDATA" resource; a container appended to the
// module's file; a ".pxdbg" file beside the module. The first two forms
// bring the module's options as well. The unit tables are decoded on the
// first look-up.
//
// Every size, length, count and offset read from the data is checked
// against what is left before it is used to skip, allocate or read; a
// failed check raises EInvalidDebugInformation, which the source turns
// into "no data here".
#include "pallixlog/EDebugNative.h"

#include "pallixlog/ECallStack.h"
#include "pallixlog/EDebugInfo.h"
#include "pallixlog/EEncoding.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/ETexts.h"
#include "pallixlog/EZLib.h"
#include "rtl/HoldOff.h"
#include "windows/ImageHlp.h"
#include "rtl/Format.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <mutex>

namespace {

const Char* const kShortData = u"Unexpected end of debug information";
constexpr Cardinal kPasswordSignature = 0x700FAB10;
// Names below version 500 are stored XORed with one byte.
constexpr Byte kOldNameMask = 0x5A;
// zlib cannot expand by more than about 1032 to 1; a declared plain size
// beyond that is not believed.
constexpr Int64 kMaxInflateRatio = 1032;
constexpr std::size_t kStandaloneHeader = 23;

THoldOffMutex GPasswordLock;
TDebugPasswordRequest GPasswordRequest;

[[noreturn]] void ThrowInvalidDebugInfo(const String& text) { throw EInvalidDebugInformation(text); }

// A read-only stream over bytes that stay where they are (a resource).
class TPointerStream : public TStream {
public:
    TPointerStream(const Byte* data, Int64 size) : FData(data), FSize(size) {}
    String ClassName() const override { return u"TPointerStream"; }
    Integer Read(void* buffer, Integer count) override
    {
        if (count <= 0 || FPos >= FSize) return 0;
        Int64 n = std::min<Int64>(count, FSize - FPos);
        std::memcpy(buffer, FData + FPos, static_cast<std::size_t>(n));
        FPos += n;
        return static_cast<Integer>(n);
    }
    Integer Write(const void*, Integer) override { throw EWriteError(u"Stream write error"); }
    Int64 Seek(Int64 offset, TSeekOrigin origin) override
    {
        Int64 base = origin == soBeginning ? 0 : origin == soCurrent ? FPos : FSize;
        FPos = std::clamp<Int64>(base + offset, 0, FSize);
        return FPos;
    }
    Int64 GetSize() override { return FSize; }
    void SetSize(Int64) override { throw EWriteError(u"Stream write error"); }

private:
    const Byte* FData;
    Int64 FSize;
    Int64 FPos = 0;
};

void ReadExact(TStream& stream, void* buffer, Int64 count)
{
    if (count < 0 || stream.Read(buffer, static_cast<Integer>(count)) != count) ThrowInvalidDebugInfo(kShortData);
}

template <class T>
T ReadValue(TStream& stream)
{
    T v;
    ReadExact(stream, &v, sizeof v);
    return v;
}

Int64 Remaining(TStream& stream) { return stream.GetSize() - stream.GetPosition(); }

void Skip(TStream& stream, UInt64 count)
{
    if (count > static_cast<UInt64>(Remaining(stream))) ThrowInvalidDebugInfo(kShortData);
    stream.Seek(static_cast<Int64>(count), soCurrent);
}

TBytes ReadBytes(TStream& stream, UInt64 count)
{
    if (count > static_cast<UInt64>(Remaining(stream))) ThrowInvalidDebugInfo(kShortData);
    TBytes out(static_cast<std::size_t>(count));
    ReadExact(stream, out.data(), static_cast<Int64>(count));
    return out;
}

// Inflates one packed block; the plain size is only a hint and is believed
// only within what zlib can produce from the packed bytes.
TBytes Inflate(const TBytes& packed, Int64 plainHint)
{
    TBytes out;
    Integer outBytes = 0;
    Int64 bound = static_cast<Int64>(packed.size()) * kMaxInflateRatio + 1024;
    Integer estimate = plainHint > 0 && plainHint <= bound && plainHint < 0x7FFFFFFF ? static_cast<Integer>(plainHint) : 0;
    try {
        DecompressBuffer(packed.data(), static_cast<Integer>(packed.size()), out, estimate, outBytes);
    } catch (const EZLibError&) {
        outBytes = 0;
    }
    if (outBytes <= 0) throw EDebugInfoWrongCompressedData(TranslateText(u"Wrong compressed data"));
    out.resize(static_cast<std::size_t>(outBytes));
    return out;
}

NativeUInt ExeModule() { return reinterpret_cast<NativeUInt>(GetExeModuleHandle()); }

// Makes the module's debug-information source, which reads the module's
// container and with it the options. Asking the registry for the module
// directly, rather than for an address in its code, also reaches images
// that the system's address look-up does not know.
void LoadModuleData(NativeUInt module)
{
    try {
        if (TPXDebugInfoList* list = GetDebugInfoList()) list->GetItemFromModule(module);
    } catch (const std::exception&) {
        // No source: the options keep their defaults.
    }
}

bool EmptyPasswordOpens(Cardinal value) { return CheckPasswordValue(MakeCipherKey(StringView()), value); }

Cardinal RotateRight8(Cardinal v) { return (v >> 8) | (v << 24); }

// --- the unit tables ---------------------------------------------------------------------

// A bounded cursor over the decompressed data.
struct TTableReader {
    const Byte* Data;
    std::size_t Size;
    std::size_t Pos;

    void Need(std::size_t n) const
    {
        if (n > Size - Pos) ThrowInvalidDebugInfo(kShortData);
    }
    Byte U8()
    {
        Need(1);
        return Data[Pos++];
    }
    Word U16()
    {
        Need(2);
        Word v;
        std::memcpy(&v, Data + Pos, 2);
        Pos += 2;
        return v;
    }
    Cardinal U32()
    {
        Need(4);
        Cardinal v;
        std::memcpy(&v, Data + Pos, 4);
        Pos += 4;
        return v;
    }
    std::string Bytes(std::size_t n)
    {
        Need(n);
        std::string s(reinterpret_cast<const char*>(Data + Pos), n);
        Pos += n;
        return s;
    }
};

struct TNameContext {
    Word Version;
    bool PasswordValid;
    TCipherKey PasswordKey;
    TCipherKey EmptyKey;
    TPXDebugInfoNative* Source;
};

String ProtectedText(const std::string& bytes) { return u"?" + Base64EncodeString(bytes); }

String ReadName(TTableReader& r, const TNameContext& ctx)
{
    String result;
    if (ctx.Version >= 7000) {
        bool leadingDot = false, first = true;
        for (;;) {
            Word w = r.U16();
            bool continued = (w & 0x8000) != 0, isProtected = (w & 0x4000) != 0;
            if (first) leadingDot = (w & 0x2000) != 0;
            std::string bytes = r.Bytes(w & 0x1FFF);
            String part;
            if (isProtected && ctx.Source) ctx.Source->SetHasEncryptedData();
            if (!bytes.empty()) {
                if (isProtected && !ctx.PasswordValid) {
                    part = ProtectedText(bytes);
                } else {
                    DecryptBuffer(isProtected ? ctx.PasswordKey : ctx.EmptyKey, bytes.data(), bytes.data(), bytes.size());
                    part = UTF8OrAnsiToString(bytes);
                }
            }
            result += first ? part : u"." + part;
            first = false;
            if (!continued) break;
        }
        return leadingDot ? u"." + result : result;
    }
    bool first = true;
    for (;;) {
        Byte len = r.U8();
        bool continued = false;
        if (ctx.Version > 501) {
            continued = (len & 0x80) != 0;
            len &= 0x7F;
        }
        std::string bytes = r.Bytes(len);
        String part;
        if (ctx.Version < 500) {
            for (char& c : bytes) c = static_cast<char>(static_cast<Byte>(c) ^ kOldNameMask);
            part = UTF8OrAnsiToString(bytes);
        } else if (!ctx.PasswordValid) {
            part = bytes.empty() ? String() : ProtectedText(bytes);
        } else {
            DecryptBuffer(ctx.PasswordKey, bytes.data(), bytes.data(), bytes.size());
            part = UTF8OrAnsiToString(bytes);
        }
        result += first ? part : u"." + part;
        first = false;
        if (!continued) break;
    }
    return result;
}

[[noreturn]] void LineOverflow(const TUnitRec& unit, Integer line, Integer step, Cardinal addr)
{
    if (IsDebuggerAttached()) BreakToDebugger();
    ThrowInvalidDebugInfo(Format(u"[LineNo >= 0] Integer overflow on line count. Exe file may be too large.\r\nUnit: %s(%s)\r\n"
                   u"LineNo: %d\r\nLineDiff: %d\r\nLineAddr: %u",
                   {unit.Name, unit.FileName, static_cast<Int64>(line), static_cast<Int64>(step),
                    static_cast<Int64>(addr)}));
}

void ReadLineRecords(TTableReader& r, std::size_t end, TUnitRec& unit, Integer startLine, const TNameContext& ctx)
{
    const Word v = ctx.Version;
    Cardinal addr = unit.Addr;
    Integer line = startLine;
    // An index, not a pointer: adding a procedure may move the others.
    Integer proc = -1;
    Integer procLines = 0;
    String lastClass;
    // The records of this unit end at `end`; a record may not run past it.
    TTableReader rec{r.Data, end, r.Pos};
    while (rec.Pos < end) {
        Byte f = rec.Data[rec.Pos];
        Cardinal a = 0;
        Integer d = 0;
        bool newProc = false;
        if ((f & 1) == 0) {
            rec.Pos++;
            a = ((f >> 1) & 0x1F) + 1;
            d = ((f >> 6) & 3) + 1;
        } else if ((f & 3) == 1) {
            rec.Pos++;
            a = ((f >> 2) & 7) + 1;
            d = ((f >> 5) & 7) + 1;
            newProc = true;
        } else if ((f & 8) == 0) {
            Word w = rec.U16();
            newProc = (w & 4) != 0;
            a = ((w >> 4) & 0x7F) + 1;
            d = ((w >> 11) & 0x1F) + 1;
        } else {
            Cardinal w = rec.U32();
            newProc = (w & 4) != 0;
            if ((w & ~Cardinal(4)) == 0xFFEFFFEB && v > 422) {
                if (v < 7000) {
                    Word ld = rec.U16(), la = rec.U16();
                    d = ld == 0xFFFF ? 0 : static_cast<int16_t>(ld) + 1;
                    a = la == 0xFFFF ? 0 : Cardinal(la) + 1;
                } else {
                    d = static_cast<Integer>(rec.U32() + 1);
                    a = rec.U32() + 1;
                }
            } else {
                Cardinal lb = (w >> 4) & 0xFFFF, ab = w >> 20;
                if (lb == 0xFFFF) d = 0;
                else d = v < 7000 ? static_cast<int16_t>(lb) + 1 : static_cast<Integer>(lb) + 1;
                a = ab == 0xFFF ? 0 : ab + 1;
            }
        }
        addr += a;
        Int64 next = Int64(line) + d;
        if (next < 0 || next > 0x7FFFFFFF) LineOverflow(unit, static_cast<Integer>(next), d, addr);
        line = static_cast<Integer>(next);
        if (newProc) {
            String name = ReadName(rec, ctx);
            procLines = v >= 7000 ? static_cast<Integer>(rec.U32()) : 0;
            String className, method;
            if (!name.empty() && name[0] == u'.') {
                className = lastClass;
                method = name.substr(1);
            } else {
                method = TPallixBaseStackList::ParseClassName(unit.Name, name, className);
            }
            if (!method.empty() && method[0] == u'@') method[0] = u'_';
            if (!className.empty()) lastClass = className;
            String full = className.empty() ? method : className + u"." + method;
            Integer count = unit.Procedures.GetCount();
            bool repeat = count > 0 && unit.Procedures.GetItem(count - 1).Name == full &&
                          unit.Procedures.GetItem(count - 1).Addr == addr;
            if (repeat) {
                proc = count - 1;
            } else if (!full.empty() || addr != 0) {
                unit.Procedures.Add(full, addr);
                proc = unit.Procedures.GetCount() - 1;
            }
        }
        if (proc >= 0 && (procLines > 0 || (v < 7000 && line > 0))) {
            TLines& lines = unit.Procedures.Item(proc).Lines;
            Integer n = lines.GetCount();
            if (n == 0 || lines.GetItem(n - 1).No != line || lines.GetItem(n - 1).Addr != addr) lines.Add(line, addr);
        }
    }
    r.Pos = end;
}

std::unique_ptr<TUnitList> DecodeUnitTables(const Byte* data, std::size_t size, std::size_t dataStart,
                                            const TNameContext& ctx)
{
    if (dataStart > size) ThrowInvalidDebugInfo(kShortData);
    const Word v = ctx.Version;
    TTableReader r{data, size, dataStart};
    if (v >= 405 && v <= 499) {
        Cardinal skip = r.U32();
        r.Need(skip);
        r.Pos += skip;
    }
    Cardinal count = r.U32();
    // Each unit record takes at least a name length and four words, so a
    // count beyond what is left is damage, not a reason to allocate.
    if (count > (r.Size - r.Pos) / 17) ThrowInvalidDebugInfo(kShortData);
    auto list = std::make_unique<TUnitList>(v);
    for (Cardinal i = 0; i < count; ++i) {
        TUnitRec& unit = list->Add();
        String name = ReadName(r, ctx);
        Integer startLine = static_cast<Integer>(r.U32());
        unit.Addr = r.U32();
        unit.AbsAddr = unit.Addr;
        if (v >= 7000) {
            unit.Size = r.U32();
            r.U32(); // procedure count: the records bring each procedure
        }
        r.U32();
        Cardinal length = r.U32();
        r.Need(length);
        std::size_t pos = name.find(u'|');
        if (pos != String::npos) {
            unit.FileName = name.substr(0, pos);
            unit.Name = name.substr(pos + 1);
        } else {
            unit.FileName = name;
            unit.Name = ctx.PasswordValid ? ChangeFileExt(name, u"") : name;
            if (v < 7000 && ctx.PasswordValid && name.find(u'.') == String::npos) unit.FileName = name + u".pas";
        }
        if (!ctx.PasswordValid && !unit.Name.empty()) unit.Name.insert(1, u"p");
        ReadLineRecords(r, r.Pos + length, unit, startLine, ctx);
    }
    list->Complete();
    return list;
}

} // namespace

// --- the tables --------------------------------------------------------------------------------

namespace {

// Arrays grow to 32 entries, then double.
template <class T>
void Grow(std::vector<T>& list)
{
    if (list.size() == list.capacity()) list.reserve(list.capacity() < 32 ? 32 : list.capacity() * 2);
}

bool Holds(Cardinal start, Cardinal size, Cardinal addr) { return addr >= start && UInt64(addr) < UInt64(start) + size; }

} // namespace

void TLines::Add(Integer no, Cardinal addr)
{
    Grow(FList);
    FList.push_back(TLineRec{no, addr, 0});
}

const TLineRec* TLines::FindLine(Cardinal addr) const
{
    for (const auto& l : FList)
        if (Holds(l.Addr, l.Size, addr)) return &l;
    return nullptr;
}

void TLines::Sort()
{
    std::stable_sort(FList.begin(), FList.end(), [](const TLineRec& a, const TLineRec& b) { return a.Addr < b.Addr; });
}

TProcRec& TProcedures::Add(const String& name, Cardinal addr)
{
    Grow(FList);
    FList.push_back(TProcRec{name, addr, 0, TLines()});
    return FList.back();
}

const TProcRec* TProcedures::FindProc(Cardinal addr) const
{
    for (const auto& p : FList)
        if (Holds(p.Addr, p.Size, addr)) return &p;
    return nullptr;
}

void TProcedures::Sort()
{
    std::stable_sort(FList.begin(), FList.end(), [](const TProcRec& a, const TProcRec& b) { return a.Addr < b.Addr; });
}

TUnitRec& TUnitList::Add()
{
    Grow(FList);
    FList.emplace_back();
    return FList.back();
}

const TUnitRec* TUnitList::FindUnit(Cardinal address) const
{
    for (auto it = FList.rbegin(); it != FList.rend(); ++it)
        if (Holds(it->Addr, it->Size, address)) return &*it;
    return nullptr;
}

const TUnitRec* TUnitList::FindUnit(const String& source) const
{
    String file = ExtractFileName(source);
    for (const auto& u : FList)
        if (SameText(ExtractFileName(u.FileName), file)) return &u;
    for (const auto& u : FList)
        if (SameText(u.Name, file)) return &u;
    String bare = ChangeFileExt(file, u"");
    for (const auto& u : FList)
        if (SameText(u.Name, bare)) return &u;
    return nullptr;
}

void TUnitList::Complete()
{
    auto unexpected = [](const char16_t* what) {
        ThrowInvalidDebugInfo(String(u"[") + what + u" >= 0] Unexpected or unsupported data in .map file.");
    };
    if (FPXVer < 7000) {
        std::stable_sort(FList.begin(), FList.end(), [](const TUnitRec& a, const TUnitRec& b) {
            if (a.SegmentInd != b.SegmentInd) return a.SegmentInd < b.SegmentInd;
            if (a.Addr != b.Addr) return a.Addr < b.Addr;
            return a.FileName < b.FileName;
        });
        for (auto& u : FList) {
            u.Procedures.Sort();
            for (Integer i = 0; i < u.Procedures.GetCount(); ++i) u.Procedures.Item(i).Lines.Sort();
        }
    }
    const std::size_t n = FList.size();
    // 1. Units: the distance to the next; the last one reaches "everywhere".
    for (std::size_t i = 0; i < n; ++i) {
        TUnitRec& u = FList[i];
        if (u.Size != 0) continue;
        if (i + 1 == n) {
            u.Size = 0x7FFFFFFF;
            continue;
        }
        const TUnitRec& next = FList[i + 1];
        Int64 size = next.SegmentInd == u.SegmentInd ? Int64(next.Addr) - u.Addr : Int64(next.AbsAddr) - u.AbsAddr;
        if (size < 0) unexpected(u"UnitRec^.Size");
        u.Size = static_cast<Cardinal>(size);
    }
    // 2. Procedures, 3. lines.
    for (std::size_t ui = 0; ui < n; ++ui) {
        TUnitRec& u = FList[ui];
        TProcedures& procs = u.Procedures;
        for (Integer pi = 0; pi < procs.GetCount(); ++pi) {
            TProcRec& p = procs.Item(pi);
            bool last = pi + 1 == procs.GetCount();
            if (p.Size == 0 && !last) {
                Int64 size = Int64(procs.GetItem(pi + 1).Addr) - p.Addr;
                if (size < 0) unexpected(u"ProcRec^.Size");
                p.Size = static_cast<Cardinal>(size);
            } else if (p.Size == 0) {
                if (FPXVer < 7000 && UInt64(u.Addr) + u.Size <= p.Addr) {
                    // The unit ends before its last procedure starts: reach to
                    // the first later unit that starts beyond it.
                    for (std::size_t k = ui + 1; k < n; ++k)
                        if (FList[k].Addr > p.Addr) {
                            u.Size = FList[k].Addr - u.Addr;
                            break;
                        }
                }
                Int64 size = Int64(u.Addr) + u.Size - p.Addr;
                if (size < 0) unexpected(u"ProcRec^.Size");
                p.Size = static_cast<Cardinal>(size);
            }
        }
        for (Integer pi = 0; pi < procs.GetCount(); ++pi) {
            TProcRec& p = procs.Item(pi);
            TLines& lines = p.Lines;
            bool dropped = false;
            for (Integer li = 0; li < lines.GetCount(); ++li) {
                TLineRec& l = lines.Item(li);
                if (l.Size != 0) continue;
                if (li + 1 < lines.GetCount()) {
                    Int64 size = Int64(lines.GetItem(li + 1).Addr) - l.Addr;
                    if (size < 0) unexpected(u"LineRec.Size");
                    l.Size = static_cast<Cardinal>(size);
                    continue;
                }
                Int64 size = p.Addr != 0 && p.Size != 0 ? Int64(p.Addr) + p.Size - l.Addr : 0;
                if (size < 0) {
                    if (pi + 1 < procs.GetCount()) size = Int64(procs.GetItem(pi + 1).Addr) - l.Addr;
                    else if (ui + 1 < n) size = Int64(FList[ui + 1].Addr) - l.Addr;
                }
                if (size < 0) {
                    // Addresses only grow along the records, so this is the
                    // procedure being completed: it goes.
                    procs.Delete(procs.GetCount() - 1);
                    dropped = true;
                    break;
                }
                l.Size = static_cast<Cardinal>(size);
            }
            if (dropped) break;
        }
    }
}

// --- the scanner ---------------------------------------------------------------------------------

TPXDebugScanner::TPXDebugScanner(TPXDebugInfoNative* debugInfo) : FDebugInfo(debugInfo)
{
    TStream* stream = FDebugInfo->GetStream();
    if (!stream) return;
    if (TPallixModuleInfoEx* rec = FDebugInfo->GetModuleInfo()) {
        FPXVer = rec->ExtraInformation.PallixVersion;
        NormalizeDataVersion(FPXVer);
        FDataStart = 0;
        FModuleName = FDebugInfo->ModuleFileName();
        FValidFormat = FPXVer != 0 && FPXVer <= PallixDataVersion;
        return;
    }
    auto* mem = dynamic_cast<TMemoryStream*>(stream);
    if (!mem) return;
    const Byte* data = static_cast<const Byte*>(mem->GetMemory());
    const std::size_t size = static_cast<std::size_t>(mem->GetSize());
    if (!data || size < kStandaloneHeader || std::memcmp(data, "JDBG", 4) != 0) return;
    TTableReader r{data, size, 4};
    try {
        FPXVer = r.U16();
        if (FPXVer > PallixDataVersion) return;
        FDataStart = static_cast<Integer>(r.U32());
        r.U32(); // the password word
        Cardinal stored = r.U32();
        if (r.U8() != 0) {
            Cardinal sum = 0;
            for (std::size_t i = 0; i + 4 <= size; i += 4) {
                Cardinal v;
                std::memcpy(&v, data + i, 4);
                sum += v;
            }
            if (RotateRight8(sum - stored) != stored) return;
        }
        Cardinal nameLength = r.U32();
        if (nameLength > (size - r.Pos) / 2) return;
        FModuleName.resize(nameLength);
        std::memcpy(FModuleName.data(), data + r.Pos, nameLength * 2);
        r.Pos += nameLength * 2;
        if (FPXVer >= 405 && FPXVer <= 499) {
            Cardinal skip = r.U32();
            r.Need(skip);
            r.Pos += skip;
        }
        Integer first = static_cast<Integer>(r.U32());
        FValidFormat = first > 0 && FDataStart >= 0 && static_cast<std::size_t>(FDataStart) <= size;
    } catch (const EInvalidDebugInformation&) {
        FValidFormat = false;
    }
}

void TPXDebugScanner::ClearCache()
{
    FUnitList.reset();
    FCached = false;
}

void TPXDebugScanner::DecodeTables()
{
    if (FCached) return;
    FCached = true;
    FUnitList.reset();
    if (!FValidFormat) return;
    auto* mem = dynamic_cast<TMemoryStream*>(FDebugInfo->GetStream());
    if (!mem) return;
    TNameContext ctx{FPXVer, FDebugInfo->GetIsValidEncryptPassword(), MakeCipherKey(FDebugInfo->GetEncryptPassword()),
                     MakeCipherKey(StringView()), FDebugInfo};
    try {
        FUnitList = DecodeUnitTables(static_cast<const Byte*>(mem->GetMemory()), static_cast<std::size_t>(mem->GetSize()),
                                     static_cast<std::size_t>(FDataStart), ctx);
    } catch (const EInvalidDebugInformation&) {
        FUnitList.reset();
    }
}

const TUnitList* TPXDebugScanner::GetUnitList()
{
    DecodeTables();
    return FUnitList.get();
}

Cardinal TPXDebugScanner::ModuleStartFromAddr(Cardinal addr)
{
    const TUnitList* list = GetUnitList();
    const TUnitRec* u = list ? list->FindUnit(addr) : nullptr;
    return u ? u->Addr : 0xFFFFFFFF;
}

String TPXDebugScanner::ModuleNameFromAddr(Cardinal addr)
{
    return ModuleStartFromAddr(addr) != 0xFFFFFFFF ? FModuleName : String();
}

String TPXDebugScanner::UnitNameFromAddr(Cardinal addr)
{
    const TUnitList* list = GetUnitList();
    const TUnitRec* u = list ? list->FindUnit(addr) : nullptr;
    return u ? u->Name : String();
}

String TPXDebugScanner::SourceNameFromAddr(Cardinal addr)
{
    const TUnitList* list = GetUnitList();
    const TUnitRec* u = list ? list->FindUnit(addr) : nullptr;
    return u ? u->FileName : String();
}

String TPXDebugScanner::ProcNameFromAddr(Cardinal addr, Integer& offset)
{
    offset = 0;
    const TUnitList* list = GetUnitList();
    const TUnitRec* u = list ? list->FindUnit(addr) : nullptr;
    const TProcRec* p = u ? u->Procedures.FindProc(addr) : nullptr;
    if (!p) return String();
    offset = static_cast<Integer>(addr - p->Addr);
    return p->Name;
}

Integer TPXDebugScanner::LineNumberFromAddr(Cardinal addr, Integer& offset)
{
    offset = 0;
    const TUnitList* list = GetUnitList();
    const TUnitRec* u = list ? list->FindUnit(addr) : nullptr;
    const TProcRec* p = u ? u->Procedures.FindProc(addr) : nullptr;
    const TLineRec* l = p ? p->Lines.FindLine(addr) : nullptr;
    if (!l) return 0;
    offset = static_cast<Integer>(addr - l->Addr);
    return l->No;
}

bool TPXDebugScanner::IsModuleNameValid(const String& name)
{
    return SameText(ChangeFileExt(ExtractFileName(FModuleName), u""), ChangeFileExt(ExtractFileName(name), u""));
}

// --- the source ------------------------------------------------------------------------------------

void SetDebugPasswordRequest(TDebugPasswordRequest request)
{
    std::lock_guard<THoldOffMutex> guard(GPasswordLock);
    GPasswordRequest = std::move(request);
}

TPXDebugInfoNative::TPXDebugInfoNative(NativeUInt module) : TPXDebugInfoSource(module) {}

TPXDebugInfoNative::~TPXDebugInfoNative() = default;

String TPXDebugInfoNative::ModuleFileName() const
{
    String name = FileName();
    return name.empty() ? GetLoadedModuleFileName(FModule) : name;
}

void TPXDebugInfoNative::SetExternalStream(TStream* stream, Word version, const String& password)
{
    FExternalStream = stream;
    FExternalStreamVersion = version;
    FEncryptPassword = password;
}

bool TPXDebugInfoNative::AskPassword(NativeUInt module, Cardinal value)
{
    FEncryptPassword.clear();
    bool ok = EmptyPasswordOpens(value);
    if (!ok) {
        TDebugPasswordRequest request;
        {
            std::lock_guard<THoldOffMutex> guard(GPasswordLock);
            request = GPasswordRequest;
        }
        String answer = request ? request(module) : String();
        if (answer != FEncryptPassword) {
            FEncryptPassword = answer;
            ok = CheckPasswordValue(MakeCipherKey(FEncryptPassword), value);
        }
    }
    FIsValidEncryptPassword = ok;
    return ok;
}

bool TPXDebugInfoNative::_LoadData(TStream& stream, NativeUInt module, const TSetOptionsProc& setOptions,
                                   const TAskPasswordProc& askPassword, const TLoadDebugInfoProc& loadDebugInfo,
                                   Word& pallixVersion, TDateTime& compilationDate, bool& useMainModuleOptions,
                                   Cardinal& encryptedMagicCode, bool& encrypted)
{
    pallixVersion = 0;
    compilationDate = 0;
    useMainModuleOptions = false;
    encryptedMagicCode = 0;
    encrypted = false;

    if (!IsPXDataMagic(ReadValue<Cardinal>(stream))) ThrowInvalidDebugInfo(u"Not a PallixLog data block");
    Word version = ReadValue<Word>(stream);
    NormalizeDataVersion(version);
    if (version > PallixDataVersion)
        throw EInvalidDebugInformationVersion(
            Format(TranslateText(u"Version %d is greater than current PallixLog version (%d)"),
                   {static_cast<Integer>(version), static_cast<Integer>(PallixDataVersion)}));
    pallixVersion = version;
    if (version >= 7000) {
        Skip(stream, 32);
        compilationDate = ReadValue<double>(stream);
        Skip(stream, 16);
        useMainModuleOptions = ReadValue<Byte>(stream) != 0;
        Skip(stream, ReadValue<UInt64>(stream));
    } else if (version >= 6000) {
        compilationDate = ReadValue<double>(stream);
        ReadValue<Byte>(stream); // the leak-check flag, read by the memory filter
        useMainModuleOptions = ReadValue<Byte>(stream) != 0;
    } else {
        compilationDate = ReadValue<double>(stream);
    }

    if (version >= 500) {
        Skip(stream, ReadValue<Cardinal>(stream)); // known procedures
        Cardinal packed = ReadValue<Cardinal>(stream);
        Cardinal plain = version >= 7000 ? ReadValue<Cardinal>(stream) : 0;
        TBytes options = ReadBytes(stream, packed);
        if (setOptions) {
            TBytesStream optionsStream(Inflate(options, plain));
            setOptions(optionsStream, version, useMainModuleOptions);
        }
        encryptedMagicCode = ReadValue<Cardinal>(stream);
        bool ok = askPassword ? askPassword(module, encryptedMagicCode) : EmptyPasswordOpens(encryptedMagicCode);
        if (!ok && module != ExeModule())
            ok = askPassword ? askPassword(ExeModule(), encryptedMagicCode) : EmptyPasswordOpens(encryptedMagicCode);
        encrypted = !ok;
    }

    if (!loadDebugInfo) return true;
    TBytes debug;
    if (version >= 7000) {
        Cardinal packed = ReadValue<Cardinal>(stream);
        Cardinal plain = ReadValue<Cardinal>(stream);
        debug = Inflate(ReadBytes(stream, packed), plain);
    } else {
        TBytes rest = ReadBytes(stream, static_cast<UInt64>(Remaining(stream)));
        debug = version >= 450 ? Inflate(rest, 0) : std::move(rest);
    }
    TBytesStream debugStream(std::move(debug));
    if (version < 500) {
        if (!setOptions) ThrowInvalidDebugInfo(u"Unable to load old settings without ASetOptions set");
        setOptions(debugStream, version, useMainModuleOptions);
    }
    Integer size = ReadValue<Integer>(debugStream);
    if (size > 0 && size > Remaining(debugStream)) ThrowInvalidDebugInfo(kShortData);
    loadDebugInfo(debugStream, size);
    return true;
}

bool TPXDebugInfoNative::LoadFromResource()
{
    Cardinal size = 0;
    const Byte* data = static_cast<const Byte*>(GetModuleResource(FModule, u"PXDATA", RT_RCDATA, size));
    if (!data) return false;
    TPointerStream stream(data, size);
    TPallixModuleInfoEx* rec = FModuleInfo;
    auto setOptions = [this, rec](TStream& options, Word version, bool useMain) {
        TPallixModulesListEx* list = PeekModulesList();
        if (!list || !rec->ExtraInformation.Options) return;
        TPallixModuleOptions* opts = rec->ExtraInformation.Options;
        list->Lock();
        try {
            opts->LoadFromStreamOnce(options, version);
        } catch (...) {
            list->Unlock();
            throw;
        }
        list->Unlock();
        NativeUInt exe = ExeModule();
        if ((useMain || opts->GetboUseMainModuleOptions()) && exe != reinterpret_cast<NativeUInt>(GetMainModuleHandle()) &&
            exe != FModule) {
            TPallixModuleInfoEx* exeRec = list->ModuleInfoByHandleEx(exe);
            if (exeRec && exeRec->ExtraInformation.Options) {
                if (!exeRec->ExtraInformation.Options->GetLoaded()) LoadModuleData(exe);
                opts->Assign(exeRec->ExtraInformation.Options);
            }
        }
    };
    auto ask = [this](NativeUInt module, Cardinal value) { return AskPassword(module, value); };
    auto load = [this](TStream& debug, Integer bytes) {
        auto out = std::make_unique<TMemoryStream>();
        if (bytes > 0) {
            out->SetSize(bytes);
            ReadExact(debug, out->GetMemory(), bytes);
        }
        FStream = std::move(out);
    };
    Word version = 0;
    TDateTime date = 0;
    bool useMain = false, encrypted = false;
    _LoadData(stream, FModule, setOptions, ask, load, version, date, useMain, FEncryptedMagicCode, encrypted);
    if (version != 0) rec->ExtraInformation.PallixVersion = version;
    if (date != 0) {
        rec->ExtraInformation.CompilationDate = date;
        rec->ExtraInformation.Encrypted = encrypted;
    }
    return FStream != nullptr;
}

// The container appended to the file: the data block, its length L and a
// signature. The block: version word, compilation date, the options as a
// length and that many bytes, then the length N of the debug information
// and N bytes.
bool TPXDebugInfoNative::LoadFromTail()
{
    String name = ModuleFileName();
    if (name.empty()) return false;
    TFileStream file(name, fmOpenRead | fmShareDenyNone);
    Int64 size = file.GetSize();
    if (size < 8) return false;
    file.Seek(size - 8, soBeginning);
    Cardinal length = ReadValue<Cardinal>(file);
    if (!IsPXDataMagic(ReadValue<Cardinal>(file))) return false;
    if (Int64(length) > size - 8 || length < 10) ThrowInvalidDebugInfo(kShortData);
    Int64 start = size - 8 - length;
    file.Seek(start, soBeginning);
    TBytesStream block(ReadBytes(file, length));
    Word version = ReadValue<Word>(block);
    TDateTime date = ReadValue<double>(block);
    TPallixModuleInfoEx* rec = FModuleInfo;
    Word normalized = version;
    NormalizeDataVersion(normalized);
    if (normalized > PallixDataVersion)
        throw EInvalidDebugInformationVersion(
            Format(TranslateText(u"Version %d is greater than current PallixLog version (%d)"),
                   {static_cast<Integer>(normalized), static_cast<Integer>(PallixDataVersion)}));
    rec->ExtraInformation.PallixVersion = normalized;
    rec->ExtraInformation.CompilationDate = date;
    TBytes options = ReadBytes(block, ReadValue<Cardinal>(block));
    if (rec->ExtraInformation.Options) {
        TBytesStream optionsStream(std::move(options));
        rec->ExtraInformation.Options->LoadFromStreamOnce(optionsStream, normalized);
    }
    Cardinal bytes = ReadValue<Cardinal>(block);
    // A block without debug information (the program's own build step
    // writes none) leaves no stream, as the resource form does: an empty one
    // would make this the module's source, which names nothing, and keep
    // the symbol table from naming the program's code.
    if (bytes == 0) return false;
    auto out = std::make_unique<TMemoryStream>();
    TBytes debug = ReadBytes(block, bytes);
    out->Write(debug.data(), static_cast<Integer>(debug.size()));
    FStream = std::move(out);
    // The tail carries no password word: its names open with the empty password.
    FIsValidEncryptPassword = true;
    return true;
}

bool TPXDebugInfoNative::LoadStandalone(const String& fileName)
{
    TFileStream file(fileName, fmOpenRead | fmShareDenyNone);
    TBytes bytes(static_cast<std::size_t>(file.GetSize()));
    ReadExact(file, bytes.data(), static_cast<Int64>(bytes.size()));
    return UseStandaloneData(bytes);
}

bool TPXDebugInfoNative::UseStandaloneData(const TBytes& bytes)
{
    FScanner.reset();
    FModuleInfo = nullptr;
    auto out = std::make_unique<TMemoryStream>();
    out->Write(bytes.data(), static_cast<Integer>(bytes.size()));
    // The password word of the header decides whether names can be read.
    if (bytes.size() >= 14) {
        Cardinal check;
        std::memcpy(&check, bytes.data() + 10, 4);
        FEncryptedMagicCode = check;
        AskPassword(FModule, check);
    }
    FStream = std::move(out);
    FScanner = std::make_unique<TPXDebugScanner>(this);
    if (!FScanner->GetValidFormat()) FScanner.reset();
    return FScanner != nullptr;
}

bool TPXDebugInfoNative::InitializeSource()
{
    FScanner.reset();
    FStream.reset();
    FModuleInfo = nullptr;
    FFromSideFile = false;
    if (FExternalStream) {
        // A standalone header in front of the given tables.
        auto out = std::make_unique<TMemoryStream>();
        Word version = FExternalStreamVersion != 0 ? FExternalStreamVersion : PallixDataVersion;
        Cardinal dataStart = kStandaloneHeader;
        Cardinal check = MakePasswordCheck(MakeCipherKey(FEncryptPassword), kPasswordSignature);
        Cardinal zero = 0;
        Byte notValid = 0;
        out->Write("JDBG", 4);
        out->Write(&version, 2);
        out->Write(&dataStart, 4);
        out->Write(&check, 4);
        out->Write(&zero, 4);
        out->Write(&notValid, 1);
        out->Write(&zero, 4);
        FExternalStream->Seek(0, soBeginning);
        out->CopyFrom(FExternalStream, 0);
        FStream = std::move(out);
        FIsValidEncryptPassword = true;
    } else if (TPallixModulesListEx* list = PeekModulesList(); list && FModule != 0) {
        FModuleInfo = list->ModuleInfoByHandleEx(FModule);
        if (FModuleInfo) {
            try {
                if (ModuleHasDataResource(FModule)) LoadFromResource();
                else if (ModuleHasDataTail(FModule)) LoadFromTail();
            } catch (const std::exception&) {
                FStream.reset();
            }
        }
    }
    if (!FStream) {
        FModuleInfo = nullptr;
        String name = ModuleFileName();
        String side = name.empty() ? String() : ChangeFileExt(name, u".pxdbg");
        if (!side.empty() && FileExists(side)) {
            try {
                FFromSideFile = LoadStandalone(side);
            } catch (const std::exception&) {
                FStream.reset();
            }
        }
    }
    if (!FStream) return false;
    FScanner = std::make_unique<TPXDebugScanner>(this);
    bool ok = FScanner->GetValidFormat();
    if (ok && FFromSideFile) ok = FScanner->IsModuleNameValid(ModuleFileName());
    if (!ok) FScanner.reset();
    return ok;
}

bool TPXDebugInfoNative::GetLocationInfo(NativeUInt address, TPXLocationInfo& info)
{
    info = TPXLocationInfo();
    info.Address = address;
    if (!FScanner) return false;
    Cardinal offset = static_cast<Cardinal>(AddressToOffset(address));
    const TUnitList* list = FScanner->GetUnitList();
    const TUnitRec* unit = list ? list->FindUnit(offset) : nullptr;
    if (!unit) return false;
    info.UnitName = unit->Name;
    info.SourceName = unit->FileName;
    info.DebugInfo = this;
    info.BinaryFileName = ModuleFileName();
    if (const TProcRec* proc = unit->Procedures.FindProc(offset)) {
        info.ProcedureName = proc->Name;
        info.OffsetFromProcName = static_cast<Integer>(offset - proc->Addr);
        if (const TLineRec* line = proc->Lines.FindLine(offset)) {
            info.LineNumber = line->No;
            info.OffsetFromLineNumber = static_cast<Integer>(offset - line->Addr);
            info.ProcOffsetLine = proc->Lines.GetCount() > 0 ? line->No - proc->Lines.GetItem(0).No : 0;
        }
    }
    return true;
}

String TPXDebugInfoNative::GetUnitInfoByAddr(NativeUInt address)
{
    return FScanner ? FScanner->UnitNameFromAddr(static_cast<Cardinal>(AddressToOffset(address))) : String();
}

void TPXDebugInfoNative::Revalidate()
{
    if (FScanner) FScanner->ClearCache();
    AskPassword(FModule, FEncryptedMagicCode);
    if (TPallixModulesListEx* list = PeekModulesList()) {
        list->Lock();
        if (auto* rec = static_cast<TPallixModuleInfoEx*>(list->FindModuleInfoByHandle(FModule)))
            rec->ExtraInformation.Encrypted = !FIsValidEncryptPassword;
        list->Unlock();
    }
}

// --- unit start and stop -------------------------------------------------------------------------

namespace {

TModuleOptionsFactory GPreviousFactory = nullptr;

// A module's options, loaded from its data on first use by looking up an
// address in its code.
TPallixModuleOptions* NativeOptionsFactory(NativeUInt module)
{
    TPallixModulesListEx* list = GetModulesList();
    if (!list) return nullptr;
    TPallixModuleInfoEx* rec = list->ModuleInfoByHandleEx(module);
    if (!rec || !rec->ExtraInformation.Options) return nullptr;
    if (!rec->ExtraInformation.Options->GetLoaded()) LoadModuleData(module);
    return rec->ExtraInformation.Options;
}

} // namespace

void EDebugNativeStart()
{
    ECipherStart();
    RegisterDebugInfoSourceFirst(DebugInfoSourceClassOf<TPXDebugInfoNative>());
    GPreviousFactory = GetModuleOptionsFactory();
    SetModuleOptionsFactory(NativeOptionsFactory);
}

void EDebugNativeStop()
{
    SetModuleOptionsFactory(GPreviousFactory);
    UnRegisterDebugInfoSource(DebugInfoSourceClassOf<TPXDebugInfoNative>());
}
