// kvxrt: shows the runtime layer at work on this machine: identity, clock,
// format settings, a fresh GUID, the drive map, and the contents of an INI
// file given on the command line (Windows or Linux path).
#include "rtl/Bcd.h"
#include "rtl/DateUtils.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/Guid.h"
#include "rtl/IniFiles.h"
#include "rtl/Lists.h"
#include "rtl/Paths.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <iostream>

namespace {
void Line(const String& s) { std::cout << StringToUTF8(s) << "\n"; }

void ShowIni(const String& fileName)
{
    Line(Format(u"INI file %s (%s)", {fileName, FileExists(fileName) ? u"found" : u"missing, reads as empty"}));
    TMemIniFile ini(fileName);
    TStringList sections;
    ini.ReadSections(&sections);
    for (int i = 0; i < sections.GetCount(); ++i) {
        Line(u"  [" + sections.Get(i) + u"]");
        TStringList values;
        ini.ReadSectionValues(sections.Get(i), &values);
        for (int j = 0; j < values.GetCount(); ++j) Line(u"    " + values.Get(j));
    }
}
} // namespace

int main(int argc, char** argv)
{
    try {
        Line(Format(u"computer %s, user %s, process %d", {GetComputerName(), GetUserName(), GetCurrentProcessId()}));
        Line(u"now " + FormatDateTime(u"yyyy-mm-dd hh:nn:ss.zzz", Now()) + u" (" + DateTimeToStr(Now()) + u")");
        Line(Format(u"tick count %u ms", {GetTickCount()}));
        Line(u"new GUID " + GUIDToString(CreateGUID()));
        Line(Format(u"format: [%8.3f] [%-6d] [%x] [%s]", {3.14159, 42, 255, String(u"text")}));
        TBcd cut;
        if (NormalizeBcd(StrToBcd(u"123.456"), cut, 10, 2)) Line(u"decimal 123.456 to 2 places: " + BcdToStr(cut));
        for (Char drive = u'C'; drive <= u'Z'; ++drive) {
            String root = String(1, drive) + u":\\";
            if (GetDriveType(root) > 1) Line(u"drive " + root + u" -> " + UTF8ToString(MapToLocalPath(root)));
        }
        for (int i = 1; i < argc; ++i) ShowIni(UTF8ToString(argv[i]));
        return 0;
    } catch (const Exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
