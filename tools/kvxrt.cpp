// kvxrt: shows the runtime layer at work on this machine: identity, clock,
// format settings, a fresh GUID, the drive map, and the contents of the INI
// files given on the command line (Windows or Linux paths). It stands in for
// the import service until that exists, so scripts/run has something to show.
//
// A missing INI file reads as empty, as the service's settings do; a name
// that is a folder, or a file that cannot be opened or read, is an error:
// the program says which and exits with 1 after showing the other files.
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

#include <cstring>
#include <iostream>

namespace {
void Line(const String& s) { std::cout << StringToUTF8(s) << "\n"; }

// An error about one file, after what was shown so far.
void FileError(const String& fileName, const std::string& message)
{
    std::cout.flush();
    std::cerr << "kvxrt: " << StringToUTF8(fileName) << ": " << message << "\n";
}

const char* const kUsage =
    "usage: kvxrt [INI-file ...]\n"
    "Shows the runtime layer at work on this machine: computer and user, clock,\n"
    "formatting, a new GUID, a decimal cut to two places, each drive of the\n"
    "drive map (KVX_DRIVES) with its folder, and the sections and values of\n"
    "each INI file named.\n"
    "INI files may be given as Linux paths or as Windows paths through the\n"
    "drive map (e.g. KVX_DRIVES='C=/srv/c' kvxrt 'C:\\KVX\\BREVLUND.INI').\n"
    "A missing file reads as empty; a folder or an unreadable file is an error.\n";

// Shows one INI file; false (with the reason on stderr) when it cannot be read.
bool ShowIni(const String& fileName)
{
    if (DirectoryExists(fileName)) {
        FileError(fileName, "is a folder, not an INI file");
        return false;
    }
    const bool found = FileExists(fileName);
    // Read before anything is shown, so that a failure prints no half listing.
    TStringList text;
    try {
        if (found) text.LoadFromFile(fileName);
    } catch (const EReadError& e) {
        FileError(fileName, std::string(e.what()) + " (" + StringToUTF8(SysErrorMessage(GetLastError())) + ")");
        return false;
    } catch (const Exception& e) {
        FileError(fileName, e.what());
        return false;
    }
    Line(Format(u"INI file %s (%s)", {fileName, found ? u"found" : u"missing, reads as empty"}));
    TMemIniFile ini(String{});
    ini.SetStrings(&text);
    TStringList sections;
    ini.ReadSections(&sections);
    for (int i = 0; i < sections.GetCount(); ++i) {
        Line(u"  [" + sections.Get(i) + u"]");
        TStringList values;
        ini.ReadSectionValues(sections.Get(i), &values);
        for (int j = 0; j < values.GetCount(); ++j) Line(u"    " + values.Get(j));
    }
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << kUsage;
            return 0;
        }
        if (argv[i][0] == '-') {
            std::cerr << "kvxrt: unknown option " << argv[i] << "\n" << kUsage;
            return 2;
        }
    }
    try {
        Line(Format(u"computer %s, user %s, process %d", {GetComputerName(), GetUserName(), GetCurrentProcessId()}));
        Line(u"now " + FormatDateTime(u"yyyy-mm-dd hh:nn:ss.zzz", Now()) + u" (" + DateTimeToStr(Now()) + u")");
        Line(Format(u"tick count %u ms", {GetTickCount()}));
        Line(u"new GUID " + GUIDToString(CreateGUID()));
        Line(Format(u"format: [%8.3f] [%-6d] [%x] [%s]", {3.14159, 42, 255, String(u"text")}));
        // NormalizeBcd drops the digits beyond the scale without rounding.
        TBcd cut;
        if (NormalizeBcd(StrToBcd(u"123.456"), cut, 10, 2)) Line(u"decimal 123.456 cut to 2 places: " + BcdToStr(cut));
        // Every mapped drive, also one whose folder is not there: a map
        // written for another machine shows what it says and what is
        // missing here.
        for (Char drive = u'C'; drive <= u'Z'; ++drive) {
            const String root = String(1, drive) + u":\\";
            const UTF8String local = MapToLocalPath(root);
            if (local.empty()) continue;
            Line(u"drive " + root + u" -> " + UTF8ToString(local) +
                 (GetDriveType(root) > DRIVE_NO_ROOT_DIR ? String() : String(u" (folder missing)")));
        }
        bool allRead = true;
        for (int i = 1; i < argc; ++i) allRead = ShowIni(UTF8ToString(argv[i])) && allRead;
        return allRead ? 0 : 1;
    } catch (const Exception& e) {
        std::cout.flush();
        std::cerr << "kvxrt: " << e.what() << "\n";
        return 1;
    }
}
