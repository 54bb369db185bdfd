// The decoder reads at most a small window of bytes through the view once
// per instruction (a guarded read), then decodes from that copy: prefixes,
// opcode map, ModRM/SIB, displacement and immediate, then the validity
// rules, the branch rules and the operand adjustments. Running out of the
// window counts as a fault and leaves a one-byte invalid record.
//
// Mnemonics are resolved into a fixed buffer, since the decoder is called
// from stack walks that may run inside the memory manager.
#include "pallixlog/EDisAsm.h"

#include "pallixlog/Common/EDisAsmTables.h"
#include "pallixlog/ELowLevel.h"
#include "rtl/HoldOff.h"
#include "windows/CodeView.h"
#include "windows/ProcessModules.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <sys/mman.h>

namespace {

using namespace disasm_attr;

// No valid instruction is longer; the window leaves room for a run of
// prefixes that will be refused anyway.
constexpr unsigned kWindow = 24;

std::atomic<TAddressNameHook> g_codeNameHook{nullptr};
std::atomic<TAddressNameHook> g_dataNameHook{nullptr};
std::atomic<TAddressNameHook> g_reportCodeHook{nullptr};
std::atomic<TAddressNameHook> g_reportDataHook{nullptr};
std::atomic<TAddressNameHook> g_previousCodeHook{nullptr};
std::atomic<TAddressNameHook> g_previousDataHook{nullptr};
std::atomic<bool> g_executeOnlyReadable{false};
std::atomic<unsigned> g_decoded{0};

bool IsProcess(const TCodeView& view) { return &view == &ProcessCodeView(); }

// The regions of this process the decoder asked about for bytes that need
// only be readable, kept while one search runs (or, through
// TDisasmRegionScope, one whole stack walk): a code listing decodes a few
// hundred bytes around an address, and each region query reads the whole
// memory map. Between scopes they are forgotten, since protections change
// (code hooks, freed memory); within one, a stale answer costs at most a
// failed read, as every read of this process is fault-free. Whether a byte
// is code the executable probe answers, from the code regions it keeps
// while no module changes.
struct TRegionCache {
    struct TEntry {
        NativeUInt Low = 0;
        NativeUInt High = 0;
        Cardinal Protect = 0;
        bool Committed = false;
    };
    static constexpr int kEntries = 16;
    TEntry Entries[kEntries];
    int Count = 0;
    int Next = 0;
    int Depth = 0;
};
thread_local TRegionCache t_region;

} // namespace

TDisasmRegionScope::TDisasmRegionScope()
{
    if (t_region.Depth++ == 0) t_region.Count = t_region.Next = 0;
}

TDisasmRegionScope::~TDisasmRegionScope() { --t_region.Depth; }

namespace {

using TRegionScope = TDisasmRegionScope;

bool CodeByteAllowed(NativeUInt address, bool anyReadable, const TCodeView& view)
{
    if (!anyReadable) return IsExecutableMemory(address, 1, view);
    if (!IsProcess(view) || t_region.Depth == 0 || GetReadableMemoryHook()) return IsReadableMemory(address, 1, view);
    if (!IsPlausibleAddress(address)) return false;
    const TRegionCache::TEntry* region = nullptr;
    for (int i = 0; i < t_region.Count && region == nullptr; ++i)
        if (address >= t_region.Entries[i].Low && address < t_region.Entries[i].High) region = &t_region.Entries[i];
    if (region == nullptr) {
        TMemoryBasicInformation info;
        if (!view.Query(address, info)) return false;
        TRegionCache::TEntry& entry = t_region.Entries[t_region.Next];
        t_region.Next = (t_region.Next + 1) % TRegionCache::kEntries;
        if (t_region.Count < TRegionCache::kEntries) ++t_region.Count;
        entry.Low = info.BaseAddress;
        entry.High = info.BaseAddress + info.RegionSize;
        entry.Protect = info.Protect;
        entry.Committed = info.State == MEM_COMMIT;
        region = &entry;
    }
    if (!region->Committed) return false;
    Cardinal mask = READABLE_PROTECTION_MASK;
    if (g_executeOnlyReadable.load(std::memory_order_relaxed)) mask |= PAGE_EXECUTE;
    return (region->Protect & mask) != 0;
}

NativeUInt WrapAddress(NativeUInt address, Byte mode) { return mode == 32 ? (address & 0xFFFFFFFFu) : address; }

class TCursor {
public:
    TCursor(const TCodeView& view, NativeUInt start) : start_(start)
    {
        if (view.Read(start, buf_, kWindow)) {
            avail_ = kWindow;
        } else {
            while (avail_ < kWindow && view.Read(start + avail_, buf_ + avail_, 1)) ++avail_;
        }
    }
    unsigned Available() const { return avail_; }
    Byte First() const { return buf_[0]; }
    unsigned Pos() const { return pos_; }
    NativeUInt Position() const { return start_ + pos_; }
    bool Next(Byte& b)
    {
        if (pos_ >= avail_) return false;
        b = buf_[pos_++];
        return true;
    }
    bool Little(unsigned count, UInt64& value)
    {
        if (pos_ + count > avail_) return false;
        value = 0;
        for (unsigned i = 0; i < count; ++i) value |= UInt64(buf_[pos_ + i]) << (8 * i);
        pos_ += count;
        return true;
    }

private:
    NativeUInt start_;
    Byte buf_[kWindow] = {};
    unsigned avail_ = 0;
    unsigned pos_ = 0;
};

// The opcodes a LOCK prefix may stand before.
constexpr Word kLockAllowed[] = {0x00, 0x01, 0x08, 0x09, 0x10, 0x11, 0x18, 0x19, 0x20, 0x21, 0x28, 0x29, 0x30, 0x31,
                      0x80, 0x81, 0x82, 0x83, 0x86, 0x87, 0x0FAB, 0x0FB0, 0x0FB1, 0x0FB3, 0x0FBA,
                      0x0FBB, 0x0FC0, 0x0FC1, 0x0FC7};

bool In(Byte b, std::initializer_list<Byte> set)
{
    for (Byte x : set)
        if (x == b) return true;
    return false;
}

bool Needs66(Byte map, Byte b)
{
    if (map == 2)
        return b == 0x10 || b == 0x14 || b == 0x15 || b == 0x17 || (b >= 0x20 && b <= 0x25) ||
               (b >= 0x28 && b <= 0x2B) || (b >= 0x30 && b <= 0x35) || (b >= 0x37 && b <= 0x41) || b == 0x80 ||
               b == 0x81;
    return (b >= 0x08 && b <= 0x0E) || (b >= 0x14 && b <= 0x17) || (b >= 0x20 && b <= 0x22) ||
           (b >= 0x40 && b <= 0x42) || (b >= 0x60 && b <= 0x63);
}

// One-byte opcodes that long mode refuses.
bool InvalidInLongMode(Byte b)
{
    return In(b, {0x06, 0x07, 0x0E, 0x16, 0x17, 0x1E, 0x1F, 0x27, 0x2F, 0x37, 0x3F, 0x60, 0x61, 0x62, 0x82, 0x9A,
                  0xC4, 0xC5, 0xD4, 0xD5, 0xD6, 0xEA});
}

bool ValidityRules(const TInstruction& in)
{
    const int reps = int(in.Lock) + int(in.RepNE) + int(in.Rep);
    const Byte b = in.OpcodeByte;
    const bool reg = !in.IsMemory;
    const Byte r = in.Reg & 7;
    if (in.Map >= 2 && Needs66(in.Map, b) && !in.OperandSizePrefix) return false;
    if (in.Lock) {
        bool ok = false;
        for (Word op : kLockAllowed) ok = ok || op == in.Opcode;
        if (!ok) return false;
    }
    if (in.Map >= 2) return reps <= 1;
    if (in.Map == 1) {
        switch (b) {
        case 0x00: return r < 6;
        case 0x01: return r != 5 && !(reg && r <= 3);
        case 0x0D: return !reg && r < 2;
        case 0x18: return !reg && r <= 3;
        case 0x20: case 0x21: case 0x22: case 0x23: return reg;
        case 0x6C: case 0x6D: return in.OperandSizePrefix;
        case 0x71: case 0x72: return reg && (r == 2 || r == 4 || r == 6);
        case 0x73: return reg && (r == 2 || r == 3 || r == 6 || r == 7);
        case 0x7C: case 0x7D: case 0xD0: return in.OperandSizePrefix || in.RepNE;
        case 0xAE: return r == 7 || (r <= 3 && !reg) || (r >= 5 && reg);
        case 0xB2: case 0xB4: case 0xB5: case 0xC3: case 0xC7: return !reg;
        case 0xBA: return r >= 4;
        case 0xD6: case 0xE6: return in.OperandSizePrefix || in.RepNE || in.Rep;
        case 0xF0: return in.RepNE;
        default: return reps <= 1;
        }
    }
    switch (b) {
    case 0x62: case 0x8D: case 0xC4: case 0xC5: return !reg;
    case 0x8C: case 0x8E: return r < 6;
    case 0xD9: return !(reg && (In(in.ModRM, {0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xE2, 0xE3, 0xE6, 0xE7, 0xEF})));
    case 0xDA: return !(reg && (in.ModRM == 0xE8 || (in.ModRM >= 0xEA && in.ModRM <= 0xEF)));
    case 0xDB: return !(reg && in.ModRM >= 0xE5 && in.ModRM <= 0xE7);
    case 0xDF: return !(reg && in.ModRM >= 0xE1 && in.ModRM <= 0xE7);
    case 0xFE: return r < 2;
    case 0xFF: return r != 7 && !(reg && (r == 3 || r == 5));
    default: return reps <= 1;
    }
}

// --- mnemonics ---------------------------------------------------------------

struct TMnemonic {
    char Text[48];
    std::size_t Length = 0;
    void Add(char c)
    {
        if (Length + 1 < sizeof(Text)) Text[Length++] = c;
        Text[Length] = 0;
    }
    void Add(std::string_view s)
    {
        for (char c : s) Add(c);
    }
    std::string_view View() const { return {Text, Length}; }
};

// Field n of text split at separator; empty when missing.
std::string_view Field(std::string_view text, char separator, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t at = text.find(separator);
        if (at == std::string_view::npos) return {};
        text.remove_prefix(at + 1);
    }
    return text.substr(0, text.find(separator));
}

bool RmIsQuadword(const TInstruction& in) { return in.Mode == 64 && (in.Rex & 8) != 0; }

const char* RawMnemonic(const TInstruction& in)
{
    if (in.Map == 2 && (in.OpcodeByte == 0xF0 || in.OpcodeByte == 0xF1)) return in.RepNE ? "CRC32" : "MOVBE";
    if (in.Map == 1 && in.OpcodeByte == 0x0F) return Amd3DNowName(static_cast<Byte>(in.Imm));
    if (in.Mode == 64 && in.Map == 0 && in.OpcodeByte == 0x63) return "MOVSXD";
    // REX.W widens the sign extensions and the general-register moves of
    // MMX and SSE registers to quadwords, and their names with them.
    if (in.Mode == 64 && (in.Rex & 8) && in.Map == 0 && in.OpcodeByte == 0x98) return "CDQE";
    if (in.Mode == 64 && (in.Rex & 8) && in.Map == 0 && in.OpcodeByte == 0x99) return "CQO";
    if (in.Mode == 64 && (in.Rex & 8) && in.Map == 1 && (in.OpcodeByte == 0x6E || in.OpcodeByte == 0x7E) &&
        !in.Rep && !in.RepNE)
        return "MOVQ";
    if (in.Mode == 64 && in.Map == 1 && in.OpcodeByte == 0x05) return "SYSCALL";
    if (in.Mode == 64 && in.Map == 1 && in.OpcodeByte == 0x07) return "SYSRET";
    return MnemonicText(MnemonicIndex[in.Map * 256u + in.OpcodeByte]);
}

void ResolveMnemonic(const TInstruction& in, TMnemonic& out)
{
    out.Length = 0;
    out.Text[0] = 0;
    const char* raw = RawMnemonic(in);
    if (!raw) return;
    std::string_view text = raw;

    // Alternatives by prefix.
    if (text.find('/') != std::string_view::npos) {
        std::size_t n = in.OperandSizePrefix ? 1 : in.RepNE ? 2 : in.Rep ? 3 : 0;
        std::string_view f = Field(text, '/', n);
        text = f.empty() ? Field(text, '/', 0) : f;
    }
    // Alternatives by Reg, and by rm for register forms of long rows.
    if (text.find('|') != std::string_view::npos) {
        std::size_t bars = 0;
        for (char c : text) bars += c == '|';
        const std::size_t reg = in.Reg & 7;
        if (!in.IsMemory && bars >= 8) {
            text = Field(text, '|', reg + 8);
            if (text.find('-') != std::string_view::npos) text = Field(text, '-', in.ModRM & 7);
        } else {
            text = Field(text, '|', reg);
        }
    }
    // Memory and register forms.
    if (text.find(':') != std::string_view::npos) text = Field(text, ':', in.IsMemory ? 1 : 0);
    if (text.empty()) return;

    if (in.Map == 0 && in.OpcodeByte >= 0xD8 && in.OpcodeByte <= 0xDF) out.Add('F');
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && text.substr(i, 3) == "%CS") {
            out.Add(ConditionNames[in.OpcodeByte & 15]);
            i += 2;
        } else if (c == '%' && text.substr(i, 3) == "%RN") {
            out.Add(RegisterNames[3 * 8 + ((in.OpcodeByte >> 3) & 7)]);
            i += 2;
        } else if (c == 's') {
            out.Add(in.OperandSizePrefix || in.RepNE ? 'D' : 'S');
        } else if (c == 'p') {
            out.Add(in.RepNE || in.Rep ? 'S' : 'P');
        } else if (c == 'q') {
            out.Add(RmIsQuadword(in) ? 'Q' : 'D');
        } else {
            out.Add(c);
        }
    }
}

void Adjust(TInstruction& in)
{
    Cardinal& a = in.Attributes;
    auto setReg = [&](Cardinal k) { a = (a & ~Cardinal(RegKindMask)) | k; };
    auto setRm = [&](Cardinal k) { a = (a & ~Cardinal(RmKindMask)) | (k << 3); };
    const Byte b = in.OpcodeByte;
    if (in.Map == 1 && (in.RepNE || in.Rep)) {
        if (b == 0x2A || b == 0x2C || b == 0x2D) {
            if (((a & RmKindMask) >> 3) == 4) setRm(3);
            else setReg(4);
        } else if (b == 0x6F || b == 0x70 || b == 0x7E || b == 0x7F) {
            setReg(7);
            setRm(6);
        } else if (b == 0xD6) {
            if (in.Rep) setRm(6);
            else setReg(7);
        }
    }
    if (in.Map == 1 && b == 0xAE && ((in.Reg & 7) == 5 || (in.Reg & 7) == 6 || ((in.Reg & 7) == 7 && !in.IsMemory)))
        setRm(0);
    if (in.Map == 2 && !in.IsMemory && ((b >= 0x20 && b <= 0x25) || (b >= 0x30 && b <= 0x35))) setRm(6);
    if (in.Map == 2 && b == 0xF0 && in.RepNE) setRm(1);
    if (in.Map == 2 && b == 0xF1 && !in.RepNE) a |= Swap;
}

// Decodes from the cursor; false when the window ran out (a fault).
bool Decode(TInstruction& in, TCursor& c, bool anyReadable, const TCodeView& view)
{
    const bool long64 = in.Mode == 64;
    bool refused = false;
    Byte b = 0;
    for (;;) {
        if (!c.Next(b)) return false;
        Byte segment = 0;
        bool* flag = nullptr;
        switch (b) {
        case 0x26: segment = 1; break;
        case 0x2E: segment = 2; break;
        case 0x36: segment = 3; break;
        case 0x3E: segment = 4; break;
        case 0x64: segment = 5; break;
        case 0x65: segment = 6; break;
        case 0x66: flag = &in.OperandSizePrefix; break;
        case 0x67: flag = &in.AddressSizePrefix; break;
        case 0xF0: flag = &in.Lock; break;
        case 0xF2: flag = &in.RepNE; break;
        case 0xF3: flag = &in.Rep; break;
        default: break;
        }
        if (segment) {
            if (in.Segment) refused = true;
            in.Segment = segment;
            in.Rex = 0; // a REX prefix counts only right before the opcode
            continue;
        }
        if (flag) {
            if (*flag) refused = true;
            *flag = true;
            in.Rex = 0;
            continue;
        }
        if (long64 && (b & 0xF0) == 0x40) {
            in.Rex = b;
            continue;
        }
        break;
    }
    in.OperandSize = in.OperandSizePrefix ? 2 : 4;
    if (long64 && (in.Rex & 8)) in.OperandSize = 8;

    Byte map = 0;
    if (b == 0x0F) {
        if (!c.Next(b)) return false;
        map = 1;
        if (b == 0x38 || b == 0x3A) {
            map = b == 0x38 ? 2 : 3;
            if (!c.Next(b)) return false;
        }
    }
    in.Map = map;
    in.OpcodeByte = b;
    in.Opcode = map == 0 ? b : map == 1 ? 0x0F00u + b : map == 2 ? 0xF3800u + b : 0xF3A00u + b;
    Word attrs = refused ? Invalid : OpcodeAttributes[map * 256u + b];
    if (long64 && attrs != Invalid) {
        if (map == 0 && InvalidInLongMode(b)) attrs = Invalid;
        else if (map == 0 && b == 0x63) attrs = 0x005C; // MOVSXD Gv, Ed
    }
    if (long64 && map == 1 && (b == 0x05 || b == 0x07)) attrs = 0;
    in.Attributes = attrs;
    if (attrs == Invalid) return true;
    in.HasModRM = (attrs & ModRMMask) != 0;

    const bool addr16 = !long64 && in.AddressSizePrefix;
    const Byte rexR = (in.Rex & 4) ? 8 : 0, rexX = (in.Rex & 2) ? 8 : 0, rexB = (in.Rex & 1) ? 8 : 0;
    if (in.HasModRM) {
        Byte m;
        if (!c.Next(m)) return false;
        in.ModRM = m;
        in.Mod = m >> 6;
        in.Reg = static_cast<Byte>(((m >> 3) & 7) | rexR);
        const Byte rm = m & 7;
        in.Base = rm | rexB;
        in.IsMemory = in.Mod != 3;
        in.HasSIB = in.IsMemory && rm == 4 && !addr16;
        in.DispSize = in.Mod == 1 ? 1 : in.Mod == 2 ? (addr16 ? 2 : 4) : 0;
        if (addr16 && in.IsMemory) {
            if (rm <= 3) {
                in.Index = 6 + (rm & 1);
                in.ScaleFactor = 1;
            }
            static const Byte bases16[8] = {3, 3, 5, 5, 6, 7, 5, 3};
            in.Base = bases16[rm];
            if (in.Mod == 0 && rm == 6) {
                in.Base = NO_BASE;
                in.DispSize = 2;
            }
        }
        if (attrs & GroupTable) {
            const TGroupAttributes* g = map == 0 ? FindGroupAttributes(b) : nullptr;
            if (!g) return true;
            attrs = in.IsMemory ? g->Memory[in.Reg & 7] : g->Register[in.Reg & 7];
            in.Attributes = attrs;
            if (attrs == Invalid) return true;
        }
    }
    if (in.HasSIB) {
        Byte s;
        if (!c.Next(s)) return false;
        in.SIB = s;
        in.Scale = s >> 6;
        const Byte index = (s >> 3) & 7;
        in.Index = index | rexX;
        in.SIBBase = s & 7;
        in.Base = in.SIBBase | rexB;
        if (index != 4 || rexX) in.ScaleFactor = static_cast<Byte>(1u << in.Scale);
    }
    if (in.HasModRM && in.IsMemory && !addr16 && in.Mod == 0 && (in.Base & 7) == 5) {
        in.Base = NO_BASE;
        in.DispSize = 4;
        in.RipRelative = long64 && !in.HasSIB;
    }

    in.DispPtr = c.Position();
    if (in.DispSize) {
        UInt64 raw;
        if (!c.Little(in.DispSize, raw)) return false;
        in.DispRaw = static_cast<Cardinal>(raw);
        in.Disp = in.DispSize == 1   ? static_cast<ShortInt>(raw)
                  : in.DispSize == 2 ? static_cast<SmallInt>(raw)
                                     : static_cast<Integer>(static_cast<Cardinal>(raw));
    }

    const unsigned kind = (attrs & ImmKindMask) >> 8;
    unsigned immSize = 0;
    if (kind == 1) immSize = 1;
    else if (kind == 2) immSize = 2;
    else if (kind == 4) {
        immSize = in.OperandSize == 2 ? 2 : 4;
        if (long64 && map == 0 && b >= 0xB8 && b <= 0xBF && (in.Rex & 8)) immSize = 8;
    } else if (map == 0 && (b == 0x9A || b == 0xEA)) {
        immSize = in.OperandSize + 2u;
    } else if (map == 0 && b >= 0xA0 && b <= 0xA3) {
        immSize = long64 ? (in.AddressSizePrefix ? 4 : 8) : (in.AddressSizePrefix ? 2 : 4);
    } else if (map == 0 && b == 0xC8) {
        immSize = 3;
    }
    in.ImmPtr = c.Position();
    in.ImmSize = immSize;
    if (immSize) {
        UInt64 raw;
        if (!c.Little(immSize, raw)) return false;
        in.Imm = static_cast<Cardinal>(raw);
        in.ImmHigh = static_cast<Cardinal>(raw >> 32);
    }

    if (!ValidityRules(in)) {
        in.Attributes = Invalid;
        return true;
    }
    in.End = WrapAddress(c.Position(), in.Mode);
    in.Valid = true;

    // A valid word that names nothing (an unknown 3DNow! immediate, a
    // missing field of a selector text) is no instruction either.
    TMnemonic name;
    ResolveMnemonic(in, name);
    if (name.Length == 0) {
        in.Valid = false;
        in.Attributes = Invalid;
        return true;
    }

    in.ImmSigned = (attrs & Relative) || (map == 0 && ((b >= 0x68 && b <= 0x6B) || b == 0x82 || b == 0x83));
    if (in.ImmSigned && immSize == 1) in.Imm = static_cast<Cardinal>(static_cast<Integer>(static_cast<ShortInt>(in.Imm)));
    if (in.ImmSigned && immSize == 2) in.Imm = static_cast<Cardinal>(static_cast<Integer>(static_cast<SmallInt>(in.Imm)));

    if (attrs & Relative) {
        in.HasRelTarget = true;
        in.Target = WrapAddress(in.End + static_cast<NativeUInt>(static_cast<NativeInt>(static_cast<Integer>(in.Imm))),
                                in.Mode);
        if (map == 0 && b == 0xE8) in.IsCall = true;
        else in.IsJump = true;
    }
    if (map == 0 && b == 0xFF) {
        const Byte r = in.Reg & 7;
        if (r == 2 || r == 3) in.IsCall = true;
        if (r == 4 || r == 5) in.IsJump = true;
        if ((in.IsCall || in.IsJump) && in.IsMemory && in.Base == NO_BASE && in.ScaleFactor == 0 &&
            in.DispSize == 4 && !anyReadable) {
            NativeUInt cell = in.RipRelative ? in.End + static_cast<NativeUInt>(static_cast<NativeInt>(in.Disp))
                              : long64       ? static_cast<NativeUInt>(static_cast<NativeInt>(in.Disp))
                                             : in.DispRaw;
            std::size_t size = long64 ? 8 : 4;
            NativeUInt value = 0;
            if (IsReadableMemory(cell, size, view) && view.Read(cell, &value, size)) in.Target = value;
        }
    }
    if (map == 0 && b == 0x9A) in.IsCall = true;
    if (map == 0 && b == 0xEA) in.IsJump = true;
    Adjust(in);
    return true;
}

// --- text --------------------------------------------------------------------

std::string HexText(UInt64 value, unsigned digits)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s(digits, '0');
    for (unsigned i = 0; i < digits; ++i) s[digits - 1 - i] = kDigits[(value >> (4 * i)) & 15];
    return s;
}

unsigned FreeWidth(UInt64 v)
{
    if (v > 0xFFFFFFFFull) return 16;
    if (v > 0xFFFFFF) return 8;
    if (v & 0xFF0000) return 6;
    if (v & 0xFF00) return 4;
    return 2;
}

unsigned AddressDigits(Byte mode) { return mode == 64 ? 16 : 8; }

std::string GeneralReg(const TInstruction& in, unsigned size, unsigned n)
{
    if (in.Mode == 64) {
        n &= 15;
        if (size == 1) return (in.Rex || n >= 8) ? RegisterNames64[n] : RegisterNames[n];
        return RegisterNames64[(size == 2 ? 16 : size == 4 ? 32 : 48) + n];
    }
    return RegisterNames[(size == 1 ? 0 : size == 2 ? 8 : 16) + (n & 7)];
}

std::string XmmReg(const TInstruction& in, unsigned n)
{
    return in.Mode == 64 ? RegisterNames64[64 + (n & 15)] : RegisterNames[64 + (n & 7)];
}

Cardinal RegKind(const TInstruction& in) { return in.Attributes & RegKindMask; }
Cardinal RmKind(const TInstruction& in) { return (in.Attributes & RmKindMask) >> 3; }
bool IsX87(const TInstruction& in) { return in.Map == 0 && in.OpcodeByte >= 0xD8 && in.OpcodeByte <= 0xDF; }

// The general register width of an operand prefix 66 may change.
unsigned GeneralSize(const TInstruction& in, bool applies66)
{
    if (applies66) return 2;
    return in.Mode == 64 && (in.Rex & 8) ? 8 : 4;
}

std::string RegisterOperand(const TInstruction& in, bool& swapDone)
{
    const Cardinal k = RegKind(in);
    const bool applies66 = in.OperandSizePrefix && (in.Attributes & 0x40);
    const Byte low = static_cast<Byte>((in.OpcodeByte & 7) | ((in.Rex & 1) ? 8 : 0));
    if (!in.HasModRM) {
        switch (k) {
        case 1: return "AL";
        case 2: return GeneralReg(in, GeneralSize(in, applies66), 0);
        case 4: return GeneralReg(in, 1, low);
        case 5: {
            unsigned size = GeneralSize(in, applies66);
            // Pushes and pops of long mode are 64-bit by default.
            if (in.Mode == 64 && in.Map == 0 && in.OpcodeByte >= 0x50 && in.OpcodeByte <= 0x5F && !applies66) size = 8;
            return GeneralReg(in, size, low);
        }
        case 6: {
            unsigned size = GeneralSize(in, applies66);
            return GeneralReg(in, size, 0) + ", " + GeneralReg(in, size, low);
        }
        case 7: {
            std::string acc = (in.OpcodeByte & 1) ? GeneralReg(in, applies66 ? 2 : 4, 0) : "AL";
            if (in.Attributes & Swap) {
                swapDone = true;
                return "DX, " + acc;
            }
            return acc + ", DX";
        }
        default: return {};
        }
    }
    const bool xmm = applies66 && RmKind(in) != 0 && (k > 4 || RmKind(in) > 3);
    switch (k) {
    case 1: return GeneralReg(in, 1, in.Reg);
    case 2: return GeneralReg(in, 2, in.Reg);
    case 3:
        if (in.Map == 0) return RegisterNames[24 + (in.Reg & 7)];
        return RegisterNames[((in.OpcodeByte & 1) ? 40 : 32) + (in.Reg & 7)];
    case 4: return xmm ? XmmReg(in, in.Reg) : GeneralReg(in, GeneralSize(in, applies66), in.Reg);
    case 5: return xmm ? XmmReg(in, in.Reg) : RegisterNames[56 + (in.Reg & 7)];
    case 6: return "ST0";
    case 7: return XmmReg(in, in.Reg);
    default: return {};
    }
}

std::string SignedValue(Integer v, unsigned digits)
{
    if (v == 0) return {};
    Int64 mag = v < 0 ? -Int64(v) : Int64(v);
    std::string sign = v < 0 ? "-" : "+";
    if (mag < 10) return sign + std::to_string(mag);
    return sign + "$" + HexText(static_cast<UInt64>(mag), digits);
}

std::string MemoryOperand(const TInstruction& in, const char* sizeWord)
{
    const bool addr16 = in.Mode == 32 && in.AddressSizePrefix;
    auto addrReg = [&](unsigned n) -> std::string {
        if (addr16) return RegisterNames[8 + (n & 7)];
        if (in.Mode == 64) return RegisterNames64[(in.AddressSizePrefix ? 32 : 48) + (n & 15)];
        return RegisterNames[16 + (n & 7)];
    };
    std::string s = "[";
    bool hasReg = false;
    if (in.RipRelative) {
        s += in.AddressSizePrefix ? "EIP" : "RIP";
        hasReg = true;
    } else if (in.Base != NO_BASE) {
        s += addrReg(in.Base);
        hasReg = true;
    }
    if (in.ScaleFactor) {
        s += "+" + addrReg(in.Index);
        if (in.ScaleFactor > 1) s += "*" + std::to_string(in.ScaleFactor);
        hasReg = true;
    }
    if (hasReg) {
        s += SignedValue(in.Disp, 2 * in.DispSize);
    } else {
        UInt64 v = in.DispSize == 4 ? in.DispRaw : static_cast<UInt64>(in.DispRaw);
        s += v > 9 ? "$" + HexText(v, 2 * in.DispSize) : std::to_string(v);
    }
    s += "]";
    if (s.size() > 1 && s[1] == '+') s.erase(1, 1);
    if (in.Segment) s = std::string(RegisterNames[24 + in.Segment - 1]) + ":" + s;
    if (sizeWord) s = std::string(sizeWord) + " PTR " + s;
    return s;
}

std::string RmOperand(const TInstruction& in)
{
    const Cardinal k = RmKind(in);
    if (k == 0 || !in.HasModRM) return {};
    static const Byte kSizeCode[8] = {0, 0, 1, 2, 7, 6, 8, 9};
    Byte code = kSizeCode[k];
    const bool applies66 = in.OperandSizePrefix && (in.Attributes & 0x80);
    if (applies66) code = (RegKind(in) > 4 || k > 3) ? 8 : 1;
    // Long mode: REX.W widens doubleword operands, near branches and
    // pushes through FF are 64-bit anyway, and MOVSXD reads a doubleword.
    const bool movsxd = in.Mode == 64 && in.Map == 0 && in.OpcodeByte == 0x63;
    const bool stackWide = in.Mode == 64 && in.Map == 0 && in.OpcodeByte == 0xFF && !in.OperandSizePrefix &&
                           ((in.Reg & 7) == 2 || (in.Reg & 7) == 4 || (in.Reg & 7) == 6);
    const bool quad = code == 2 && !movsxd && ((in.Mode == 64 && (in.Rex & 8)) || stackWide);
    if (!in.IsMemory) {
        const unsigned n = in.Base;
        if (IsX87(in)) return RegisterNames[48 + (n & 7)];
        switch (code) {
        case 0: return GeneralReg(in, 1, n);
        case 1: return GeneralReg(in, 2, n);
        case 2: return GeneralReg(in, quad ? 8 : 4, n);
        case 6: return RegisterNames[48 + (n & 7)];
        case 7: return RegisterNames[56 + (n & 7)];
        case 8: return XmmReg(in, n);
        default: return RegisterNames[72 + (n & 7)];
        }
    }
    const char* size = nullptr;
    if (in.Attributes & ShowSize) {
        switch (code) {
        case 0: size = "BYTE"; break;
        case 1: size = "WORD"; break;
        case 2: size = quad ? "QWORD" : "DWORD"; break;
        case 6: size = "TBYTE"; break;
        case 7: size = "QWORD"; break;
        case 8: size = "OWORD"; break;
        default: size = "YWORD"; break;
        }
    }
    return MemoryOperand(in, size);
}

std::string DisAsmNarrow(const String& s)
{
    std::string out;
    for (Char c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

String DisAsmWiden(const std::string& s) { return String(s.begin(), s.end()); }

std::string ImmOperand(const TInstruction& in, std::string& comment)
{
    if (in.ImmSize == 0) return {};
    const Byte b = in.OpcodeByte;
    if (in.Map == 1 && b == 0x0F) return {};
    if (in.Map == 0 && (b == 0xD4 || b == 0xD5) && in.Imm == 10) return {};
    const bool relative = (in.Attributes & Relative) != 0;
    std::string s;
    if (in.Map == 0 && (b == 0x9A || b == 0xEA)) {
        Cardinal offset = in.ImmSize == 6 ? in.Imm : (in.Imm & 0xFFFF);
        Cardinal selector = in.ImmSize == 6 ? (in.ImmHigh & 0xFFFF) : (in.Imm >> 16);
        return "$" + HexText(selector, 4) + ":$" + HexText(offset, in.ImmSize == 6 ? 8 : 4);
    }
    if (in.Map == 0 && b == 0xC8) return "$" + HexText(in.Imm & 0xFFFF, 4) + ", $" + HexText((in.Imm >> 16) & 0xFF, 2);
    if (in.ImmSigned) {
        Integer v = static_cast<Integer>(in.Imm);
        Int64 mag = v < 0 ? -Int64(v) : Int64(v);
        if (mag >= 10) s = (v < 0 ? "-$" : relative ? "+$" : "$") + HexText(static_cast<UInt64>(mag), FreeWidth(mag));
        else s = (v < 0 ? "-" : relative ? "+" : "") + std::to_string(mag);
        if (relative && in.Target) comment += " " + DisAsmNarrow(FormatCodeAddress(in.Target, false, true, *in.View));
    } else {
        UInt64 v = in.Imm | (UInt64(in.ImmHigh) << 32);
        unsigned digits = 2 * in.ImmSize;
        s = v > 9 ? "$" + HexText(v, digits) : std::to_string(v);
    }
    if ((in.Attributes & ShowSize) && RmKind(in) == 0) {
        s = "[" + s + "]";
        if (in.Segment) s = std::string(RegisterNames[24 + in.Segment - 1]) + ":" + s;
    }
    return s;
}

NativeUInt ReadPointer(NativeUInt address, const TCodeView& view, bool& ok)
{
    std::size_t size = view.AddressBits() == 64 ? 8 : 4;
    NativeUInt value = 0;
    ok = IsReadableMemory(address, size, view) && view.Read(address, &value, size);
    return value;
}

String HookText(TAddressNameHook hook, NativeUInt address) { return hook ? hook(address) : String(); }

String CodeHookForwarder(NativeUInt address)
{
    if (TAddressNameHook report = g_reportCodeHook.load()) return report(address);
    return HookText(g_previousCodeHook.load(), address);
}

String DataHookForwarder(NativeUInt address)
{
    if (TAddressNameHook report = g_reportDataHook.load()) return report(address);
    return HookText(g_previousDataHook.load(), address);
}

} // namespace

// --- interface ---------------------------------------------------------------

bool DisassembleInstruction(NativeUInt address, bool anyReadable, TInstruction& instruction, const TCodeView& view)
{
    g_decoded.fetch_add(1, std::memory_order_relaxed);
    instruction = TInstruction{};
    instruction.Start = address;
    instruction.End = address + 1;
    instruction.Mode = view.AddressBits() == 64 ? 64 : 32;
    instruction.View = &view;
    if (address == 0 || !CodeByteAllowed(address, anyReadable, view)) return false;
    TCursor cursor(view, address);
    if (cursor.Available() == 0) return false;
    instruction.Readable = true;
    if (Decode(instruction, cursor, anyReadable, view) && instruction.Valid) return true;

    TInstruction cleared;
    cleared.Start = address;
    cleared.End = address + 1;
    cleared.Readable = true;
    cleared.Mode = instruction.Mode;
    cleared.View = &view;
    cleared.Opcode = cursor.First();
    cleared.Attributes = Invalid;
    instruction = cleared;
    return false;
}

String InstructionMnemonic(const TInstruction& instruction)
{
    if (!instruction.Valid) return {};
    TMnemonic m;
    ResolveMnemonic(instruction, m);
    return DisAsmWiden(std::string(m.View()));
}

String InstructionToText(const TInstruction& in)
{
    const TCodeView& view = in.View ? *in.View : ProcessCodeView();
    std::string line = HexText(in.Start, AddressDigits(in.Mode)) + "  ";
    bool unreadable = false;
    for (NativeUInt a = in.Start; a < in.End; ++a) {
        Byte byte;
        if (in.Readable && view.Read(a, &byte, 1)) {
            line += HexText(byte, 2);
        } else {
            line += "??";
            unreadable = true;
        }
    }
    line += " ";
    if (!in.Valid) {
        line += in.Readable ? "DB $" + HexText(in.Opcode & 0xFF, 2) + " ; ???? unknown/invalid instruction"
                            : "; unaccessible location";
        return DisAsmWiden(line);
    }
    TMnemonic m;
    ResolveMnemonic(in, m);
    if (m.Length == 0) {
        line += unreadable ? "; unaccessible location"
                           : "DB $" + HexText(in.Opcode & 0xFF, 2) + " ; ???? unknown/invalid instruction";
        return DisAsmWiden(line);
    }
    if (in.Lock) line += "LOCK ";
    if (in.RepNE && in.Map == 0) line += "REPNE ";
    if (in.Rep && in.Map == 0) line += "REP ";
    line += m.View();

    std::string comment;
    bool swapDone = false;
    std::string ops[3] = {RegisterOperand(in, swapDone), RmOperand(in), ImmOperand(in, comment)};
    std::string closed[3];
    int n = 0;
    for (const std::string& op : ops)
        if (!op.empty()) closed[n++] = op;
    if ((in.Attributes & Swap) && !swapDone && n >= 2) std::swap(closed[0], closed[1]);
    for (int i = 0; i < n; ++i) line += (i == 0 ? " " : ", ") + closed[i];
    const Byte b = in.OpcodeByte;
    if (in.Map == 0 && (b == 0xD0 || b == 0xD1)) line += ", 1";
    if ((in.Map == 0 && (b == 0xD2 || b == 0xD3)) || (in.Map == 1 && (b == 0xA5 || b == 0xAD))) line += ", CL";
    if (in.Map == 2 && (b == 0x10 || b == 0x14 || b == 0x15)) line += ", XMM0";

    if (comment.find("($") == std::string::npos) {
        if (in.Target != 0) {
            comment += " " + DisAsmNarrow(FormatCodeAddress(in.Target, false, true, view));
        } else {
            const bool disp4 = in.HasModRM && in.IsMemory && in.DispSize == 4;
            const bool imm4 = in.ImmSize == 4;
            const bool showSize = (in.Attributes & ShowSize) != 0;
            NativeUInt dispAddress = in.RipRelative ? in.End + static_cast<NativeUInt>(static_cast<NativeInt>(in.Disp))
                                                    : static_cast<NativeUInt>(in.DispRaw);
            std::string code = disp4 ? DisAsmNarrow(FormatCodeAddress(dispAddress, true, false, view)) : std::string();
            if (code.empty() && imm4) code = DisAsmNarrow(FormatCodeAddress(in.Imm, showSize, false, view));
            if (!code.empty()) comment += " " + code;
            std::string data = disp4 ? DisAsmNarrow(FormatDataAddress(dispAddress, true, view)) : std::string();
            if (data.empty() && imm4) data = DisAsmNarrow(FormatDataAddress(in.Imm, showSize, view));
            if (!data.empty()) comment += " " + data;
        }
    }
    if (!comment.empty() && comment != " ") line += (comment[0] == ' ' ? " ;" : " ; ") + comment;
    return DisAsmWiden(line);
}

bool GetInstructionLength(NativeUInt address, Cardinal& length, const TCodeView& view)
{
    TInstruction in;
    DisassembleInstruction(address, false, in, view);
    if (in.Valid && in.End > in.Start) {
        length = static_cast<Cardinal>(std::min<NativeUInt>(in.End - in.Start, 255));
        return true;
    }
    length = 0;
    return false;
}

Cardinal GetCodeSizeToReturn(NativeUInt address, Cardinal maxSize, const TCodeView& view)
{
    if (maxSize == 0) return 0;
    TRegionScope scope;
    try {
        NativeUInt at = address;
        while (at - address < maxSize) {
            TInstruction in;
            DisassembleInstruction(at, false, in, view);
            if (!in.Valid || in.End <= in.Start) return static_cast<Cardinal>(at - address);
            at = in.End;
            if (in.Map == 0 && IsReturnOpcode(in.OpcodeByte)) return static_cast<Cardinal>(at - address);
        }
        return maxSize - 1;
    } catch (...) {
        return 1;
    }
}

namespace {

// Call sites found before return addresses in the loaded modules' code,
// kept across searches. A report walks the same stack several times, and
// each walk decodes up to fourteen candidates behind every code address on
// it, each read through the view: most of a refused row's cost was there.
// What a search finds depends only on the fifteen bytes before the address;
// module code keeps them while the module list keeps its generation and
// nothing changes code through the process view. Other executable memory
// is searched every time. One thread at a time uses the table: a search
// that finds it busy (another thread, or a fault handler that interrupted a
// search on its own thread) goes without it. Nothing here allocates.
class TCallSiteCache {
public:
    // What a missed search needs to keep its answer: the state it was made in.
    struct TTicket {
        TModuleGeneration Generation;
        unsigned Changes = 0;
        bool Keep = false;
    };

    bool Find(NativeUInt address, bool findNext, NativeUInt& site, TTicket& ticket)
    {
        if (address < 16 || !TryEnter()) return false;
        const unsigned changes = ProcessCodeChanges();
        const TModuleGeneration generation = ModuleGeneration();
        if (!FValid || !(generation == FGeneration) || changes != FChanges) {
            std::fill(std::begin(FSlots), std::end(FSlots), TSlot{});
            // The spans come with the generation they were listed in, which
            // may be newer than the one just read.
            FValid = ListModuleCodeSpans(FGeneration, FSpans, kSpans, FSpanCount);
            FChanges = changes;
        }
        bool hit = false;
        if (FValid && InModuleCode(address - 15, address - 1)) {
            const TSlot& slot = FSlots[Index(address, findNext)];
            if (slot.Key == Key(address, findNext)) {
                site = slot.Site;
                hit = true;
            } else {
                ticket = TTicket{FGeneration, FChanges, true};
            }
        }
        Leave();
        return hit;
    }

    // A change since Find leaves the table as it is: the next Find sees the
    // change and empties it, so an answer from the changed code is never given.
    void Keep(NativeUInt address, bool findNext, NativeUInt site, const TTicket& ticket)
    {
        if (!ticket.Keep || !TryEnter()) return;
        if (FValid && FGeneration == ticket.Generation && FChanges == ticket.Changes)
            FSlots[Index(address, findNext)] = TSlot{Key(address, findNext), site};
        Leave();
    }

private:
    static constexpr std::size_t kSlots = 4096;
    static constexpr std::size_t kSpans = 512;
    struct TSlot {
        NativeUInt Key = 0;
        NativeUInt Site = 0;
    };

    // User addresses stay below bit 63: it tells the two searches apart.
    static NativeUInt Key(NativeUInt address, bool findNext)
    {
        return address | (findNext ? NativeUInt(1) << (sizeof(NativeUInt) * 8 - 1) : 0);
    }
    static std::size_t Index(NativeUInt address, bool findNext)
    {
        const std::uint64_t h = (std::uint64_t(address) * 0x9E3779B97F4A7C15ull) >> 52;
        return static_cast<std::size_t>((h ^ (findNext ? 1 : 0)) & (kSlots - 1));
    }

    bool TryEnter()
    {
        EnterHoldOff();
        if (!FBusy.exchange(true, std::memory_order_acquire)) return true;
        LeaveHoldOff();
        return false;
    }
    void Leave()
    {
        FBusy.store(false, std::memory_order_release);
        LeaveHoldOff();
    }

    // Whether [first, last] lies within one executable segment.
    bool InModuleCode(NativeUInt first, NativeUInt last) const
    {
        std::size_t lo = 0, hi = FSpanCount;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (FSpans[mid].Begin <= first) lo = mid + 1;
            else hi = mid;
        }
        return lo > 0 && last < FSpans[lo - 1].End;
    }

    std::atomic<bool> FBusy{false};
    bool FValid = false;
    TModuleGeneration FGeneration;
    unsigned FChanges = 0;
    std::size_t FSpanCount = 0;
    TModuleCodeSpan FSpans[kSpans];
    TSlot FSlots[kSlots];
};

TCallSiteCache& CallSites()
{
    // Never destroyed, and made without allocating: stacks are walked while
    // the process ends and inside the memory manager.
    alignas(TCallSiteCache) static unsigned char storage[sizeof(TCallSiteCache)];
    static TCallSiteCache* cache = new (storage) TCallSiteCache;
    return *cache;
}

NativeUInt SearchCallBefore(NativeUInt returnAddress, bool findNext, const TCodeView& view)
{
    TRegionScope scope;
    NativeUInt first = 0;
    for (NativeUInt length = 2; length <= 15; ++length) {
        if (returnAddress < length) break;
        NativeUInt start = returnAddress - length;
        TInstruction in;
        DisassembleInstruction(start, false, in, view);
        if (in.Valid && in.End == returnAddress && (in.IsCall || in.IsJump)) {
            if (!findNext) return start;
            if (first == 0) first = start;
            else return start;
        }
    }
    return first ? first : returnAddress;
}

} // namespace

NativeUInt FindCallBeforeReturnAddr(NativeUInt returnAddress, bool findNext, const TCodeView& view)
{
    if (!IsProcess(view)) return SearchCallBefore(returnAddress, findNext, view);
    // The probe below answers from the search's kept regions, as the
    // candidates' would.
    TRegionScope scope;
    // Every candidate starts in [returnAddress - 15, returnAddress - 2] and
    // must start in code; the probe is asked about bytes up to
    // returnAddress - 1. This process's memory is code by whole pages, so
    // within one page a single probe answers for all of them: most cells of
    // a stack hold data, and each probe costs a look-up.
    if (returnAddress > 15) {
        const NativeUInt mask = ~(view.PageSize() - 1);
        if (((returnAddress - 15) & mask) == ((returnAddress - 1) & mask) &&
            !IsExecutableMemory(returnAddress - 2, 1, view))
            return returnAddress;
    }
    TCallSiteCache::TTicket ticket;
    NativeUInt site = 0;
    if (CallSites().Find(returnAddress, findNext, site, ticket)) return site;
    site = SearchCallBefore(returnAddress, findNext, view);
    CallSites().Keep(returnAddress, findNext, site, ticket);
    return site;
}

unsigned DecodedInstructions() { return g_decoded.load(std::memory_order_relaxed); }

NativeUInt GetCallTarget(NativeUInt callAddress, const TCodeView& view)
{
    TInstruction in;
    DisassembleInstruction(callAddress, false, in, view);
    if (!(in.IsCall || in.IsJump) || in.Target == 0) return 0;
    NativeUInt target = GetJumpTarget(in.Target, view);
    return IsExecutableMemory(target, 1, view) ? target : 0;
}

String FormatCodeAddress(NativeUInt address, bool deref, bool forceAddress, const TCodeView& view)
{
    const unsigned digits = view.AddressBits() == 64 ? 16 : 8;
    std::string text;
    NativeUInt shown = address;
    TAddressNameHook hook = g_codeNameHook.load();
    if (hook && address != 0) {
        bool ok = true;
        NativeUInt a = deref ? ReadPointer(address, view, ok) : address;
        if (ok) {
            shown = a;
            NativeUInt p = GetJumpTarget(a, view);
            if (IsExecutableMemory(p, 1, view)) {
                std::string name = DisAsmNarrow(hook(p));
                if (!name.empty()) {
                    text = a == p ? "($" + HexText(a, digits) + ") " + name
                                  : "($" + HexText(a, digits) + "->" + HexText(p, digits) + ") " + name;
                }
            }
        }
    } else if (deref) {
        bool ok = true;
        NativeUInt a = ReadPointer(address, view, ok);
        if (ok) shown = a;
    }
    if (text.empty() && forceAddress) text = "($" + HexText(shown, digits) + ")";
    return DisAsmWiden(text);
}

String FormatDataAddress(NativeUInt address, bool deref, const TCodeView& view)
{
    TAddressNameHook hook = g_dataNameHook.load();
    if (!hook || address == 0) return {};
    String text;
    if (deref) {
        bool ok = true;
        NativeUInt value = ReadPointer(address, view, ok);
        if (ok) text = hook(value);
    }
    if (text.empty()) text = hook(address);
    return text;
}

TAddressNameHook GetCodeNameHook() { return g_codeNameHook.load(); }
void SetCodeNameHook(TAddressNameHook hook) { g_codeNameHook.store(hook); }
TAddressNameHook GetDataNameHook() { return g_dataNameHook.load(); }
void SetDataNameHook(TAddressNameHook hook) { g_dataNameHook.store(hook); }
void SetReportCodeNameHook(TAddressNameHook hook) { g_reportCodeHook.store(hook); }
void SetReportDataNameHook(TAddressNameHook hook) { g_reportDataHook.store(hook); }

bool ExecuteOnlyMemoryReadable() { return g_executeOnlyReadable.load(); }

void InitDisassembler()
{
    // Installed once: a second start must not make the forwarder its own
    // previous link.
    if (g_codeNameHook.load() != CodeHookForwarder) {
        g_previousCodeHook.store(g_codeNameHook.load());
        g_codeNameHook.store(CodeHookForwarder);
    }
    if (g_dataNameHook.load() != DataHookForwarder) {
        g_previousDataHook.store(g_dataNameHook.load());
        g_dataNameHook.store(DataHookForwarder);
    }
    // Whether execute-only pages can be read: the reads go through the
    // guarded view, so no fault translation is needed for the probe.
    const NativeUInt page = GetPageSize();
    void* p = ::mmap(nullptr, page, PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
        Cardinal word = 0;
        g_executeOnlyReadable.store(ProcessCodeView().Read(reinterpret_cast<NativeUInt>(p), &word, sizeof(word)));
        ::munmap(p, page);
    }
}

void EDisAsmStart() { SafeExec(InitDisassembler, u"EDisAsm.Init"); }
void EDisAsmStop() { SafeExec(nullptr, u"EDisAsm.Done"); }
