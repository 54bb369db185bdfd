// The JCL-format debug-information source (see EDebugJcl.h).
//
// Header of the data (little-endian): "JDBG", version byte 1, the offsets
// of the units, source-names, symbols and line-numbers tables and of the
// words area, the module name's name offset, a checksum and its "valid"
// byte. Tables hold unsigned values in 7-bit groups (low group first, bit 7
// on every byte but the last); each value is a delta added to its column's
// running sum, and 0x7FFFFFFF ends the table.
#include "pallixlog/EDebugJcl.h"

#include "pallixlog/EDebugInfo.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EPeImage.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "rtl/Utf.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

constexpr std::size_t kHeaderSize = 35;
constexpr Cardinal kTableEnd = 0x7FFFFFFF;
constexpr Cardinal kNoUnit = 0xFFFFFFFF;
constexpr std::size_t kMaxNameChars = 255;

enum : std::size_t {
    hUnits = 5, hSourceNames = 9, hSymbols = 13, hLineNumbers = 17, hWords = 21, hModuleName = 25,
    hChecksum = 29, hChecksumValid = 33,
};

Cardinal LoadLE(const Byte* p)
{
    Cardinal v;
    std::memcpy(&v, p, 4);
    return v;
}

Cardinal JclRotateRight8(Cardinal v) { return (v >> 8) | (v << 24); }

// "0".."9", "A".."Z", "a".."z", "_" for the values 1..63.
Char PackedChar(unsigned v)
{
    if (v <= 10) return static_cast<Char>(u'0' + v - 1);
    if (v <= 36) return static_cast<Char>(u'A' + v - 11);
    if (v <= 62) return static_cast<Char>(u'a' + v - 37);
    return u'_';
}

} // namespace

String DecodePackedJclName(const Byte* p, const Byte* end, std::size_t maxChars)
{
    // Four 6-bit characters in three bytes; a byte past the end reads as 0,
    // which ends the name.
    String out;
    auto at = [&](std::size_t i) -> unsigned { return p + i < end ? p[i] : 0u; };
    for (std::size_t i = 0; out.size() < maxChars; i += 3) {
        unsigned b0 = at(i), b1 = at(i + 1), b2 = at(i + 2);
        unsigned chars[4] = {b0 & 0x3F, (b0 >> 6) | ((b1 & 0x0F) << 2), (b1 >> 4) | ((b2 & 0x03) << 4), b2 >> 2};
        for (unsigned c : chars) {
            if (c == 0 || out.size() >= maxChars) return out;
            out += PackedChar(c);
        }
        if (p + i + 3 >= end) break;
    }
    return out;
}

// A cursor over one table: values past the data or an over-long group
// sequence end the table like its terminator does.
struct TPXJediDebugScanner::TReader {
    const Byte* Data;
    std::size_t Size;
    std::size_t Pos;

    bool ReadValue(Cardinal& value)
    {
        Cardinal v = 0;
        for (int shift = 0; shift < 35; shift += 7) {
            if (Pos >= Size) return false;
            Byte b = Data[Pos++];
            v |= Cardinal(b & 0x7F) << shift;
            if ((b & 0x80) == 0) {
                value = v;
                return v != kTableEnd;
            }
        }
        return false;
    }
};

TPXJediDebugScanner::TPXJediDebugScanner(const Byte* data, std::size_t size, bool cacheData)
    : FData(data), FSize(size), FCacheData(cacheData)
{
    if (!FData || FSize < kHeaderSize || FSize % 4 != 0) return;
    if (std::memcmp(FData, "JDBG", 4) != 0 || FData[4] != 1) return;
    if (FData[hChecksumValid] != 0) {
        Cardinal sum = 0;
        for (std::size_t i = 0; i < FSize; i += 4) sum += LoadLE(FData + i);
        Cardinal stored = LoadLE(FData + hChecksum);
        if (JclRotateRight8(sum - stored) != stored) return;
    }
    FValidFormat = true;
}

Cardinal TPXJediDebugScanner::HeaderValue(std::size_t at) const
{
    assert(FValidFormat);
    return LoadLE(FData + at);
}

String TPXJediDebugScanner::DataToStr(Integer nameOffset)
{
    if (!FValidFormat || nameOffset == 0) return String();
    // The name lies at words area + offset - 1; both come from the data.
    Int64 at = Int64(HeaderValue(hWords)) + Int64(static_cast<Cardinal>(nameOffset)) - 1;
    if (at < 0 || at >= Int64(FSize)) return String();
    const Byte* p = FData + at;
    const Byte* end = FData + FSize;
    switch (*p) {
    case 1: {
        // Plain UTF-8 with every byte but 0xAA XORed with 0xAA (a stored
        // 0xAA would otherwise turn into the terminator).
        std::string bytes;
        for (++p; p < end && *p != 0; ++p) bytes += static_cast<char>(*p == 0xAA ? 0xAA : (*p ^ 0xAA));
        return UTF8ToString(bytes);
    }
    case 2:
        return u"@" + DecodePackedJclName(p + 1, end, kMaxNameChars - 1);
    default:
        return DecodePackedJclName(p, end, kMaxNameChars);
    }
}

bool TPXJediDebugScanner::IsModuleNameValid(const String& name) { return SameText(GetModuleName(), name); }

String TPXJediDebugScanner::GetModuleName()
{
    return FValidFormat ? DataToStr(static_cast<Integer>(HeaderValue(hModuleName))) : String();
}

Cardinal TPXJediDebugScanner::ModuleStartFromAddr(Cardinal addr)
{
    if (!FValidFormat) return kNoUnit;
    TReader r{FData, FSize, HeaderValue(hUnits)};
    Cardinal start = 0, found = kNoUnit, d = 0, ignored = 0;
    while (r.ReadValue(d)) {
        start += d;
        if (start > addr) break;
        found = start;
        if (!r.ReadValue(ignored)) break;
    }
    return found;
}

String TPXJediDebugScanner::ModuleNameFromAddr(Cardinal addr)
{
    if (!FValidFormat) return String();
    TReader r{FData, FSize, HeaderValue(hUnits)};
    Cardinal start = 0, name = 0, d = 0;
    Integer found = 0;
    while (r.ReadValue(d)) {
        start += d;
        if (start > addr) break;
        if (!r.ReadValue(d)) break;
        name += d;
        found = static_cast<Integer>(name);
    }
    return DataToStr(found);
}

String TPXJediDebugScanner::SourceNameFromAddr(Cardinal addr)
{
    if (!FValidFormat) return String();
    Cardinal unitStart = ModuleStartFromAddr(addr);
    TReader r{FData, FSize, HeaderValue(hSourceNames)};
    Cardinal start = 0, name = 0, d = 0;
    bool have = false;
    Cardinal foundStart = 0;
    Integer found = 0;
    // The entry counts only when a further entry follows it: the last
    // entry of the table marks the end of the code.
    while (r.ReadValue(d)) {
        start += d;
        if (start > addr) {
            if (have && unitStart != kNoUnit && foundStart >= unitStart) return DataToStr(found);
            return String();
        }
        if (!r.ReadValue(d)) break;
        name += d;
        have = true;
        foundStart = start;
        found = static_cast<Integer>(name);
    }
    return String();
}

void TPXJediDebugScanner::CacheProcNames()
{
    if (FProcNamesCached) return;
    FProcNamesCached = FCacheData;
    FProcNames.clear();
    if (!FValidFormat) return;
    // Grows by a quarter from 64, as the table has no count.
    FProcNames.reserve(64);
    TReader r{FData, FSize, HeaderValue(hSymbols)};
    TPXBinDbgNameCache cur;
    Cardinal d = 0;
    for (;;) {
        if (!r.ReadValue(d)) break;
        cur.Addr += d;
        if (!r.ReadValue(d)) break;
        cur.FirstWord = static_cast<Integer>(static_cast<Cardinal>(cur.FirstWord) + d);
        if (!r.ReadValue(d)) break;
        cur.SecondWord = static_cast<Integer>(static_cast<Cardinal>(cur.SecondWord) + d);
        if (FProcNames.size() == FProcNames.capacity()) FProcNames.reserve(FProcNames.size() + FProcNames.size() / 4);
        FProcNames.push_back(cur);
    }
}

void TPXJediDebugScanner::CacheLineNumbers()
{
    if (FLineNumbersCached) return;
    FLineNumbersCached = FCacheData;
    FLineNumbers.clear();
    if (!FValidFormat) return;
    FLineNumbers.reserve(64);
    TReader r{FData, FSize, HeaderValue(hLineNumbers)};
    Cardinal va = 0, line = 0, d = 0;
    for (;;) {
        if (!r.ReadValue(d)) break;
        va += d;
        if (!r.ReadValue(d)) break;
        line += d;
        if (FLineNumbers.size() == FLineNumbers.capacity())
            FLineNumbers.reserve(FLineNumbers.size() + FLineNumbers.size() / 4);
        FLineNumbers.push_back(TPXMapLineNumber{0, va, static_cast<Integer>(line)});
    }
}

String TPXJediDebugScanner::ProcNameFromAddr(Cardinal addr, Integer& offset)
{
    offset = 0;
    if (!FValidFormat) return String();
    Cardinal unitStart = ModuleStartFromAddr(addr);
    if (unitStart == kNoUnit) return String();
    CacheProcNames();
    for (auto it = FProcNames.rbegin(); it != FProcNames.rend(); ++it) {
        if (it->Addr > addr) continue;
        if (it->Addr < unitStart) break;
        offset = static_cast<Integer>(addr - it->Addr);
        String first = DataToStr(it->FirstWord);
        String second = it->SecondWord != 0 ? DataToStr(it->SecondWord) : String();
        return !first.empty() && !second.empty() ? first + u"." + second : first;
    }
    return String();
}

Integer TPXJediDebugScanner::LineNumberFromAddr(Cardinal addr, Integer& offset)
{
    offset = 0;
    if (!FValidFormat) return 0;
    Cardinal unitStart = ModuleStartFromAddr(addr);
    if (unitStart == kNoUnit) return 0;
    CacheLineNumbers();
    for (auto it = FLineNumbers.rbegin(); it != FLineNumbers.rend(); ++it) {
        if (it->VA > addr) continue;
        if (it->VA < unitStart) break;
        offset = static_cast<Integer>(addr - it->VA);
        return it->LineNumber;
    }
    return 0;
}

// --- the source ----------------------------------------------------------------------

TPXDebugInfoJedi::TPXDebugInfoJedi(NativeUInt module) : TPXDebugInfoSource(module) {}

TPXDebugInfoJedi::~TPXDebugInfoJedi() = default;

bool TPXDebugInfoJedi::InitializeSource()
{
    FScanner.reset();
    FStream.reset();
    const Byte* data = nullptr;
    std::size_t size = 0;
    bool fromFile = false;
    if (FModule != 0) {
        if (const IMAGE_SECTION_HEADER* section =
                LoadedModuleFindSection(reinterpret_cast<const void*>(FModule), u"JCLDEBUG")) {
            size = std::min(section->SizeOfRawData, section->VirtualSize);
            data = reinterpret_cast<const Byte*>(FModule) + section->VirtualAddress;
            // The section header is file data: the bytes must be there.
            if (size == 0 || !IsReadableMemory(data, size)) data = nullptr;
        }
    }
    if (!data) {
        String name = DebugSourceFileName(*this);
        if (name.empty()) return false;
        String jdbg = ChangeFileExt(name, u".jdbg");
        if (!FileExists(jdbg)) return false;
        try {
            auto stream = std::make_unique<TMemoryStream>();
            TFileStream file(jdbg, fmOpenRead | fmShareDenyNone);
            stream->LoadFromStream(&file);
            FStream = std::move(stream);
        } catch (const Exception&) {
            return false;
        }
        data = static_cast<const Byte*>(FStream->GetMemory());
        size = static_cast<std::size_t>(FStream->GetSize());
        fromFile = true;
    }
    FScanner = std::make_unique<TPXJediDebugScanner>(data, size, true);
    bool ok = FScanner->GetValidFormat();
    // A file beside the module may have been written for another build.
    if (ok && fromFile) ok = FScanner->IsModuleNameValid(ChangeFileExt(ExtractFileName(DebugSourceFileName(*this)), u""));
    if (!ok) {
        FScanner.reset();
        FStream.reset();
    }
    return ok;
}

bool TPXDebugInfoJedi::GetLocationInfo(NativeUInt address, TPXLocationInfo& info)
{
    info = TPXLocationInfo();
    if (!FScanner) return false;
    Cardinal offset = static_cast<Cardinal>(AddressToOffset(address));
    String unit = FScanner->ModuleNameFromAddr(offset);
    if (unit.empty()) return false;
    info.Address = address;
    info.UnitName = unit;
    Integer procOffset = 0, lineOffset = 0, ignored = 0;
    String proc = FScanner->ProcNameFromAddr(offset, procOffset);
    if (StartsStr(unit + u".", proc)) proc.erase(0, unit.size() + 1);
    if (proc == unit) proc = u"Initialization";
    info.ProcedureName = proc;
    info.OffsetFromProcName = procOffset;
    info.LineNumber = FScanner->LineNumberFromAddr(offset, lineOffset);
    info.OffsetFromLineNumber = lineOffset;
    info.ProcOffsetLine =
        info.LineNumber - FScanner->LineNumberFromAddr(offset - static_cast<Cardinal>(procOffset), ignored);
    info.SourceName = FScanner->SourceNameFromAddr(offset);
    info.DebugInfo = this;
    info.BinaryFileName = DebugSourceFileName(*this);
    return true;
}

String TPXDebugInfoJedi::GetUnitInfoByAddr(NativeUInt address)
{
    return FScanner ? FScanner->ModuleNameFromAddr(static_cast<Cardinal>(AddressToOffset(address))) : String();
}

void EDebugJclStart() { RegisterDebugInfoSource(DebugInfoSourceClassOf<TPXDebugInfoJedi>()); }

void EDebugJclStop() { UnRegisterDebugInfoSource(DebugInfoSourceClassOf<TPXDebugInfoJedi>()); }
