// A writer of JCL-format debug data for the JCL source's tests and fuzz
// seeds: tables of units, source names, symbols and line numbers over a
// words area, names packed in 6 bits where they can be and XOR-stored
// otherwise, and a checksum that the reader accepts when asked for.
#pragma once

#include "rtl/RtlTypes.h"

#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace jcltest {

struct TJclData {
    std::string ModuleName;
    std::vector<std::pair<Cardinal, std::string>> Units;   // start, name
    std::vector<std::pair<Cardinal, std::string>> Sources; // start, file name
    std::vector<std::tuple<Cardinal, std::string, std::string>> Symbols; // start, first, second
    std::vector<std::pair<Cardinal, Integer>> Lines;       // address, line
    bool ValidChecksum = false;
    bool PackNames = true;

    std::vector<Byte> Build() const
    {
        std::vector<Byte> words;
        auto name = [&](const std::string& s) -> Cardinal {
            if (s.empty()) return 0;
            Cardinal offset = static_cast<Cardinal>(words.size()) + 1;
            bool packable = PackNames && s.size() < 255;
            for (std::size_t i = s[0] == '@' ? 1 : 0; i < s.size(); ++i) {
                char c = s[i];
                if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'))
                    packable = false;
            }
            // A packed name must not begin with a byte of 1 or 2: those
            // mark the other forms, so such a name is XOR-stored.
            if (packable && s[0] != '@' && (Code(s[0]) == 1 || Code(s[0]) == 2)) packable = false;
            if (!packable) {
                words.push_back(1);
                for (unsigned char c : s) words.push_back(c == 0xAA ? 0xAA : static_cast<Byte>(c ^ 0xAA));
                words.push_back(0);
                return offset;
            }
            std::string body = s;
            if (s[0] == '@') {
                words.push_back(2);
                body = s.substr(1);
            }
            std::vector<unsigned> codes;
            for (char c : body) codes.push_back(Code(c));
            codes.push_back(0);
            while (codes.size() % 4) codes.push_back(0);
            for (std::size_t i = 0; i < codes.size(); i += 4) {
                words.push_back(static_cast<Byte>(codes[i] | (codes[i + 1] << 6)));
                words.push_back(static_cast<Byte>((codes[i + 1] >> 2) | (codes[i + 2] << 4)));
                words.push_back(static_cast<Byte>((codes[i + 2] >> 4) | (codes[i + 3] << 2)));
            }
            return offset;
        };
        Cardinal moduleName = name(ModuleName);
        std::vector<Byte> units, sources, symbols, lines;
        {
            Cardinal pa = 0, pn = 0;
            for (auto& [a, n] : Units) {
                Cardinal off = name(n);
                Put(units, a - pa);
                Put(units, off - pn);
                pa = a;
                pn = off;
            }
            End(units);
        }
        {
            Cardinal pa = 0, pn = 0;
            for (auto& [a, n] : Sources) {
                Cardinal off = name(n);
                Put(sources, a - pa);
                Put(sources, off - pn);
                pa = a;
                pn = off;
            }
            End(sources);
        }
        {
            Cardinal pa = 0, p1 = 0, p2 = 0;
            for (auto& [a, f, s] : Symbols) {
                Cardinal o1 = name(f), o2 = name(s);
                Put(symbols, a - pa);
                Put(symbols, o1 - p1);
                Put(symbols, o2 - p2);
                pa = a;
                p1 = o1;
                p2 = o2;
            }
            End(symbols);
        }
        {
            Cardinal pa = 0, pl = 0;
            for (auto& [a, l] : Lines) {
                Put(lines, a - pa);
                Put(lines, static_cast<Cardinal>(l) - pl);
                pa = a;
                pl = static_cast<Cardinal>(l);
            }
            End(lines);
        }
        std::vector<Byte> out(36, 0);
        std::memcpy(out.data(), "JDBG", 4);
        out[4] = 1;
        auto append = [&](const std::vector<Byte>& part, std::size_t headerAt) {
            Set32(out, headerAt, static_cast<Cardinal>(out.size()));
            out.insert(out.end(), part.begin(), part.end());
        };
        append(units, 5);
        append(sources, 9);
        append(symbols, 13);
        append(lines, 17);
        append(words, 21);
        Set32(out, 25, moduleName);
        while (out.size() % 4) out.push_back(0);
        if (ValidChecksum) {
            // The reader wants ror8(sum - c) == c; the checksum field adds
            // rol8(c) to the sum of the dwords, so c is the sum without it.
            out[33] = 1;
            Cardinal sum = 0;
            for (std::size_t i = 0; i < out.size(); i += 4) {
                Cardinal v;
                std::memcpy(&v, &out[i], 4);
                sum += v;
            }
            Set32(out, 29, sum);
        }
        return out;
    }

    static unsigned Code(char c)
    {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 1);
        if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A' + 11);
        if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 37);
        return 63;
    }
    static void Put(std::vector<Byte>& b, Cardinal v)
    {
        do {
            Byte g = static_cast<Byte>(v & 0x7F);
            v >>= 7;
            if (v) g |= 0x80;
            b.push_back(g);
        } while (v);
    }
    static void End(std::vector<Byte>& b) { Put(b, 0x7FFFFFFF); }
    static void Set32(std::vector<Byte>& b, std::size_t at, Cardinal v) { std::memcpy(&b[at], &v, 4); }
};

} // namespace jcltest
