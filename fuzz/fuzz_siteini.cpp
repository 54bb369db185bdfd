// The site INI file and the connection-string overlay on any input: the
// bytes before the first record separator (0x1E, which no INI text needs
// and UTF-16 text seldom holds) are the INI file beside a program on a fake
// drive, the bytes after it the overlay. Reading the INI either gives the
// component or raises the INI exception (no connection string); applying
// the overlay either gives a text or raises the connection-string error,
// and a text it gave stays as it is when the same overlay is applied again.
#include "FuzzSupport.h"

#include "service/BrevlundCfg.h"

#include "rtl/Exceptions.h"
#include "rtl/Paths.h"
#include "rtl/Utf.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

// One fake drive P per process, holding the program's folder and its
// configuration folder; removed when the fuzzer exits.
class Site : public TFuzzScratchDir {
public:
    Site() : TFuzzScratchDir("kvx-fuzz-siteini")
    {
        std::filesystem::create_directories(Path() + "/App/BREVLUND.Cfg");
        SetDriveMap(u"P=" + UTF8ToString(Path()));
        SetBrevlundModuleFileName(u"P:\\App\\KVXRecImport.exe");
    }
    std::string IniPath() const { return Path() + "/App/BREVLUND.Cfg/BREVLUND.ini"; }
};

const Site& TheSite()
{
    static Site site;
    return site;
}

// Bytes as characters of the same value: every text is reachable, and
// the overlay needs no valid UTF-8.
String Widen(const std::uint8_t* data, std::size_t size)
{
    String s;
    s.reserve(size);
    for (std::size_t i = 0; i < size; ++i)
        s += static_cast<Char>(data[i]);
    return s;
}

// Applies overlay to base; when that succeeds, applying it again changes
// nothing.
void Overlay(const String& base, const String& overlay)
{
    String once;
    try {
        once = TBrevlundIni::ApplyConnectionStringOverlay(base, overlay);
    } catch (const Exception&) {
        return;
    }
    FuzzCheck(TBrevlundIni::ApplyConnectionStringOverlay(once, overlay) == once);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Site& site = TheSite();
    const void* separator = std::memchr(data, 0x1E, size);
    const std::size_t iniSize = separator ? static_cast<const std::uint8_t*>(separator) - data : size;
    FuzzWriteBytes(site.IniPath(), data, iniSize);
    const String overlay = iniSize < size ? Widen(data + iniSize + 1, size - iniSize - 1) : String();

    Overlay(Widen(data, iniSize), overlay);
    try {
        TBrevlundIni ini(nullptr);
        FuzzCheck(!ini.GetIsMobile());
        FuzzCheck(ini.GetBrevlundIni() == u"P:\\App\\BREVLUND.Cfg\\BREVLUND.ini");
        (void)ini.GetLibPath();
        ini.SetConnectionStringOverlay(overlay);
        try {
            (void)ini.GetConnectionString();
        } catch (const Exception&) {
        }
        ini.SetOverrideSettings(true);
        ini.SetLibPathUnexpanded(overlay);
        (void)ini.GetLibPath();
    } catch (const EIniFileException&) {
    }
    return 0;
}
