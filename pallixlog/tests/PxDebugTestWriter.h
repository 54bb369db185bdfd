// A writer of the logger's own debug-information data for the tests and
// fuzz seeds: unit tables with line records and enciphered names (versions
// 7007 and 6002), wrapped as a "PXDATA" container (the resource form, with a
// resource directory to put it in a test image), as a container appended to
// a file, or as a standalone ".pxdbg" stream with a checksum solved for the
// reader when asked.
#pragma once

#include "pallixlog/ECipher.h"
#include "rtl/RtlTypes.h"

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace pxtest {

struct TRecord {
    Cardinal Addr = 0;      // after the step
    Integer Line = 0;       // after the step
    std::string Proc;       // a new procedure starts here when not empty
    Cardinal LineCount = 1; // of the new procedure (7000 and above)
    bool Protected = false; // the procedure's name needs the password
};

struct TUnit {
    std::string Name; // "Unit1.pas|Unit1", or a file name alone
    bool Protected = false;
    Integer StartLine = 0;
    Cardinal StartAddr = 0;
    Cardinal Size = 0; // written from 7000 on; 0 lets the reader complete it
    std::vector<TRecord> Records;
};

struct TDebugData {
    Word Version = 7007;
    std::string Password;
    std::vector<TUnit> Units;

    std::vector<Byte> Tables() const
    {
        std::vector<Byte> out;
        Put32(out, static_cast<Cardinal>(Units.size()));
        for (const TUnit& u : Units) {
            Name(out, u.Name, u.Protected);
            std::vector<Byte> recs;
            Cardinal addr = u.StartAddr;
            Integer line = u.StartLine;
            Cardinal procs = 0;
            for (const TRecord& r : u.Records) {
                Record(recs, static_cast<Integer>(r.Addr - addr), r.Line - line, !r.Proc.empty());
                addr = r.Addr;
                line = r.Line;
                if (!r.Proc.empty()) {
                    ++procs;
                    Name(recs, r.Proc, r.Protected);
                    if (Version >= 7000) Put32(recs, r.LineCount);
                }
            }
            Put32(out, static_cast<Cardinal>(u.StartLine));
            Put32(out, u.StartAddr);
            if (Version >= 7000) {
                Put32(out, u.Size);
                Put32(out, procs);
            }
            Put32(out, 0);
            Put32(out, static_cast<Cardinal>(recs.size()));
            out.insert(out.end(), recs.begin(), recs.end());
        }
        return out;
    }

    // One line record for an address step a and a line step d, in the
    // shortest form that holds them.
    void Record(std::vector<Byte>& out, Integer a, Integer d, bool newProc) const
    {
        if (!newProc && a >= 1 && a <= 32 && d >= 1 && d <= 4) {
            out.push_back(static_cast<Byte>(((a - 1) << 1) | ((d - 1) << 6)));
        } else if (newProc && a >= 1 && a <= 8 && d >= 1 && d <= 8) {
            out.push_back(static_cast<Byte>(1 | ((a - 1) << 2) | ((d - 1) << 5)));
        } else if (a >= 1 && a <= 128 && d >= 1 && d <= 32) {
            Word w = static_cast<Word>(3 | (newProc ? 4 : 0) | ((a - 1) << 4) | ((d - 1) << 11));
            Put16(out, w);
        } else if (a >= 0 && a <= 0xFFF && d >= 0 && d <= 0x7FFF) {
            Cardinal lb = d == 0 ? 0xFFFF : Cardinal(d - 1), ab = a == 0 ? 0xFFF : Cardinal(a - 1);
            Cardinal w = 0xB | (newProc ? 4u : 0u) | (lb << 4) | (ab << 20);
            if ((w & ~4u) == 0xFFEFFFEB) return Long(out, a, d, newProc);
            Put32(out, w);
        } else {
            Long(out, a, d, newProc);
        }
    }

    void Long(std::vector<Byte>& out, Integer a, Integer d, bool newProc) const
    {
        Put32(out, 0xFFEFFFEB | (newProc ? 4u : 0u));
        if (Version >= 7000) {
            Put32(out, static_cast<Cardinal>(d - 1));
            Put32(out, static_cast<Cardinal>(a - 1));
        } else {
            Put16(out, d == 0 ? Word(0xFFFF) : static_cast<Word>(d - 1));
            Put16(out, a == 0 ? Word(0xFFFF) : static_cast<Word>(a - 1));
        }
    }

    void Name(std::vector<Byte>& out, const std::string& name, bool isProtected) const
    {
        std::string bytes = name;
        if (Version >= 7000) {
            Word w = 0;
            if (!bytes.empty() && bytes[0] == '.') {
                w |= 0x2000;
                bytes.erase(0, 1);
            }
            if (isProtected) w |= 0x4000;
            w |= static_cast<Word>(bytes.size());
            TCipherKey key = MakeCipherKey(isProtected ? U16(Password) : String());
            EncryptBuffer(key, bytes.data(), bytes.data(), bytes.size());
            Put16(out, w);
        } else {
            out.push_back(static_cast<Byte>(bytes.size()));
            EncryptBuffer(MakeCipherKey(U16(Password)), bytes.data(), bytes.data(), bytes.size());
        }
        out.insert(out.end(), bytes.begin(), bytes.end());
    }

    Cardinal PasswordCheck() const { return MakePasswordCheck(MakeCipherKey(U16(Password))); }

    // The debug-information part of a container: its size and the tables.
    std::vector<Byte> SizedTables() const
    {
        std::vector<Byte> t = Tables(), out;
        Put32(out, static_cast<Cardinal>(t.size()));
        out.insert(out.end(), t.begin(), t.end());
        return out;
    }

    // The "PXDATA" container, resource form. Options are the UTF-16LE text
    // of an options block (packed as the container packs it).
    std::vector<Byte> Container(const std::u16string& options, double compilationDate = 45000.5,
                                bool useMain = false) const
    {
        std::vector<Byte> out;
        Put32(out, 0x700FAB10);
        std::vector<Byte> optBytes(options.size() * 2);
        std::memcpy(optBytes.data(), options.data(), optBytes.size());
        std::vector<Byte> packedOpts = Pack(optBytes), packedDebug = Pack(SizedTables());
        if (Version >= 7000) {
            Put16(out, Version);
            out.resize(out.size() + 32, 0);
            PutDate(out, compilationDate);
            out.resize(out.size() + 16, 0);
            out.push_back(useMain ? 1 : 0);
            Put32(out, 0); // extension area length (8 bytes)
            Put32(out, 0);
            Put32(out, 0); // known procedures
            Put32(out, static_cast<Cardinal>(packedOpts.size()));
            Put32(out, static_cast<Cardinal>(optBytes.size()));
            out.insert(out.end(), packedOpts.begin(), packedOpts.end());
            Put32(out, PasswordCheck());
            Put32(out, static_cast<Cardinal>(packedDebug.size()));
            Put32(out, static_cast<Cardinal>(SizedTables().size()));
            out.insert(out.end(), packedDebug.begin(), packedDebug.end());
        } else {
            // 6000..6999 as the old three-digit word.
            Put16(out, static_cast<Word>(Version >= 6000 ? Version - 6000 + 600 : Version));
            PutDate(out, compilationDate);
            out.push_back(0);
            out.push_back(useMain ? 1 : 0);
            Put32(out, 0);
            Put32(out, static_cast<Cardinal>(packedOpts.size()));
            out.insert(out.end(), packedOpts.begin(), packedOpts.end());
            Put32(out, PasswordCheck());
            out.insert(out.end(), packedDebug.begin(), packedDebug.end());
        }
        return out;
    }

    // The container appended to a file: block, its length, the signature.
    // Without debugInfo the block carries the options only, as the
    // program's own build step writes it.
    std::vector<Byte> Tail(const std::u16string& options, double compilationDate = 45000.5,
                           bool debugInfo = true) const
    {
        std::vector<Byte> block;
        Put16(block, Version);
        PutDate(block, compilationDate);
        Put32(block, static_cast<Cardinal>(options.size() * 2));
        std::size_t at = block.size();
        block.resize(at + options.size() * 2);
        std::memcpy(block.data() + at, options.data(), options.size() * 2);
        std::vector<Byte> t = debugInfo ? Tables() : std::vector<Byte>();
        Put32(block, static_cast<Cardinal>(t.size()));
        block.insert(block.end(), t.begin(), t.end());
        Put32(block, static_cast<Cardinal>(block.size()));
        Put32(block, 0x700FAB10);
        return block;
    }

    // A ".pxdbg" stream for a module name.
    std::vector<Byte> Standalone(const std::u16string& moduleName, bool checksum = false) const
    {
        std::vector<Byte> out = {'J', 'D', 'B', 'G'};
        Put16(out, Version);
        Put32(out, static_cast<Cardinal>(23 + moduleName.size() * 2));
        Put32(out, PasswordCheck());
        Put32(out, 0);
        out.push_back(checksum ? 1 : 0);
        Put32(out, static_cast<Cardinal>(moduleName.size()));
        std::size_t at = out.size();
        out.resize(at + moduleName.size() * 2);
        std::memcpy(out.data() + at, moduleName.data(), moduleName.size() * 2);
        std::vector<Byte> t = Tables();
        out.insert(out.end(), t.begin(), t.end());
        if (checksum) SolveChecksum(out);
        return out;
    }

    // The reader wants ror8(sum - c) == c, where the checksum field at 14
    // adds rol16(c) to the sum of the dwords. Pads until one exists.
    static void SolveChecksum(std::vector<Byte>& out)
    {
        while (out.size() % 4) out.push_back(0);
        for (Cardinal pad = 0;; ++pad) {
            Cardinal s0 = 0;
            std::memset(&out[14], 0, 4);
            for (std::size_t i = 0; i < out.size(); i += 4) {
                Cardinal v;
                std::memcpy(&v, &out[i], 4);
                s0 += v;
            }
            for (Integer delta = -65535; delta <= 65535; ++delta) {
                Cardinal x = s0 + static_cast<Cardinal>(delta) * 0xFFFFu;
                Cardinal c = (x >> 8) | (x << 24);
                if (static_cast<Integer>(c & 0xFFFF) - static_cast<Integer>(c >> 16) == delta) {
                    std::memcpy(&out[14], &c, 4);
                    return;
                }
            }
            Put32(out, pad + 1);
        }
    }

    static std::vector<Byte> Pack(const std::vector<Byte>& plain)
    {
        uLongf size = compressBound(static_cast<uLong>(plain.size()));
        std::vector<Byte> out(size);
        compress(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()));
        out.resize(size);
        return out;
    }
    static String U16(const std::string& s) { return String(s.begin(), s.end()); }
    static void Put16(std::vector<Byte>& b, Word v) { b.insert(b.end(), {Byte(v), Byte(v >> 8)}); }
    static void Put32(std::vector<Byte>& b, Cardinal v)
    {
        b.insert(b.end(), {Byte(v), Byte(v >> 8), Byte(v >> 16), Byte(v >> 24)});
    }
    static void PutDate(std::vector<Byte>& b, double d)
    {
        Byte raw[8];
        std::memcpy(raw, &d, 8);
        b.insert(b.end(), raw, raw + 8);
    }
};

// A resource directory holding one RT_RCDATA resource named "PXDATA", laid
// out for a section at rva (the data follows the directory).
inline std::vector<Byte> PXDataResourceSection(Cardinal rva, const std::vector<Byte>& data)
{
    std::vector<Byte> s(0x80, 0);
    auto put32 = [&](std::size_t at, Cardinal v) { std::memcpy(&s[at], &v, 4); };
    auto put16 = [&](std::size_t at, Word v) { std::memcpy(&s[at], &v, 2); };
    // Level 1 at 0: one id entry (10) -> level 2 at 0x18.
    put16(0x0E, 1);
    put32(0x10, 10);
    put32(0x14, 0x80000000u | 0x18);
    // Level 2 at 0x18: one named entry -> level 3 at 0x30; the name at 0x60.
    put16(0x18 + 0x0C, 1);
    put32(0x18 + 0x10, 0x80000000u | 0x60);
    put32(0x18 + 0x14, 0x80000000u | 0x30);
    // Level 3 at 0x30: language 0x409 -> the data entry at 0x48.
    put16(0x30 + 0x0E, 1);
    put32(0x30 + 0x10, 0x409);
    put32(0x30 + 0x14, 0x48);
    // The data entry: RVA and size of the bytes at 0x80.
    put32(0x48, rva + 0x80);
    put32(0x4C, static_cast<Cardinal>(data.size()));
    const char16_t name[] = u"PXDATA";
    put16(0x60, 6);
    std::memcpy(&s[0x62], name, 12);
    s.insert(s.end(), data.begin(), data.end());
    return s;
}

} // namespace pxtest
