// INI text of any bytes (any byte-order mark, broken UTF-16, lines of any
// shape): both INI classes read the same sections, keys and values from it,
// the in-memory copy survives GetStrings/SetStrings and being written back
// to the file, and writes either succeed or raise the INI exception.
#include "FuzzSupport.h"

#include "rtl/Exceptions.h"
#include "rtl/IniFiles.h"
#include "rtl/Lists.h"
#include "rtl/StrUtils.h"
#include "rtl/Utf.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

// One scratch folder per process for the files the readers go through.
class Scratch : public TFuzzScratchDir {
public:
    Scratch() : TFuzzScratchDir("kvx-fuzz-ini") {}
    std::string Local(const char* name) const { return Path() + "/" + name; }
    String Name(const char* name) const { return UTF8ToString(Local(name)); }
};

const Scratch& Dir()
{
    static Scratch scratch;
    return scratch;
}

using Entries = std::vector<std::pair<std::pair<String, String>, String>>;

// Every section, key and value as the first reader sees them.
Entries Read(TCustomIniFile& ini)
{
    Entries out;
    TStringList sections;
    ini.ReadSections(&sections);
    for (Integer i = 0; i < sections.GetCount(); ++i) {
        const String section = sections.Get(i);
        TStringList keys;
        ini.ReadSection(section, &keys);
        FuzzCheck(ini.SectionExists(section) == (keys.GetCount() > 0));
        for (Integer k = 0; k < keys.GetCount(); ++k) {
            const String key = keys.Get(k);
            FuzzCheck(ini.ValueExists(section, key));
            out.push_back({{section, key}, ini.ReadString(section, key, u"")});
        }
    }
    return out;
}

// The values of `expected` as `ini` reads them.
void Same(TCustomIniFile& ini, const Entries& expected)
{
    for (const auto& e : expected)
        FuzzCheck(ini.ReadString(e.first.first, e.first.second, u"\x01missing") == e.second);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Scratch& dir = Dir();
    FuzzWriteBytes(dir.Local("a.ini"), data, size);
    std::remove(dir.Local("b.ini").c_str());

    TMemIniFile mem(dir.Name("a.ini"));
    const Entries entries = Read(mem);
    for (const auto& e : entries) {
        (void)mem.ReadInteger(e.first.first, e.first.second, 0);
        (void)mem.ReadBool(e.first.first, e.first.second, false);
        (void)mem.ReadFloat(e.first.first, e.first.second, 0);
    }
    {
        TIniFile disk(dir.Name("a.ini"));
        Same(disk, entries);
        FuzzCheck(Read(disk).size() == entries.size());
    }
    {
        TStringList lines;
        mem.GetStrings(&lines);
        TMemIniFile copy(dir.Name("b.ini"));
        copy.SetStrings(&lines);
        Same(copy, entries);
    }

    // A write of text from the input is kept, or refused with the INI
    // exception. Blanks at the ends of a key or value are not kept by the
    // file (reading trims them), so the text written has none; and it is
    // ASCII, which every encoding of the file holds.
    const String section = entries.empty() ? String(u"S") : entries.front().first.first;
    String raw;
    for (std::size_t i = 0; i < size && i < 16; ++i) raw += static_cast<Char>(data[i] & 0x7F);
    const String text = Trim(raw);
    try {
        mem.WriteString(section, text, text);
        FuzzCheck(mem.ReadString(section, text, u"\x01missing") == text);
    } catch (const EIniFileException&) {
    }
    const Entries written = Read(mem);
    try {
        mem.UpdateFile();
    } catch (const Exception&) {
        return 0;
    }
    TMemIniFile reread(dir.Name("a.ini"));
    Same(reread, written);
    return 0;
}
