// The session's special folders from the XDG base directories. See
// ShellFolders.h.

#include "windows/ShellFolders.h"

#include "rtl/Paths.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <cstdlib>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string HomeFolder()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir)
        return found->pw_dir;
    return std::string();
}

// An XDG variable counts only with an absolute value; else the folder
// below the home that the XDG rules name.
std::string XdgFolder(const char* variable, const char* belowHome)
{
    if (const char* value = std::getenv(variable); value != nullptr && *value == '/') return value;
    std::string home = HomeFolder();
    return home.empty() ? home : home + "/" + belowHome;
}

std::string BelowHome(const char* name)
{
    std::string home = HomeFolder();
    return home.empty() ? home : home + "/" + name;
}

std::string ParentOf(const std::string& path)
{
    std::size_t cut = path.find_last_of('/');
    if (cut == std::string::npos || cut == 0) return path.empty() ? path : std::string("/");
    return path.substr(0, cut);
}

// CSIDL numbers of the folders this platform has a counterpart for.
enum : Integer {
    kDesktop = 0x00, kPersonal = 0x05, kMyMusic = 0x0D, kMyVideo = 0x0E, kDesktopDirectory = 0x10,
    kFonts = 0x14, kTemplates = 0x15, kAppData = 0x1A, kLocalAppData = 0x1C, kInternetCache = 0x20,
    kCommonAppData = 0x23, kMyPictures = 0x27, kProfile = 0x28, kProfiles = 0x3E,
    // Not a CSIDL: the downloads folder has a known-folder id only.
    kDownloads = -100,
};

std::string LocalFolder(Integer csidl)
{
    switch (csidl) {
    case kDesktop:
    case kDesktopDirectory: return BelowHome("Desktop");
    case kPersonal: return BelowHome("Documents");
    case kMyMusic: return BelowHome("Music");
    case kMyVideo: return BelowHome("Videos");
    case kMyPictures: return BelowHome("Pictures");
    case kTemplates: return BelowHome("Templates");
    case kDownloads: return BelowHome("Downloads");
    case kFonts: {
        std::string data = XdgFolder("XDG_DATA_HOME", ".local/share");
        return data.empty() ? data : data + "/fonts";
    }
    case kAppData: return XdgFolder("XDG_CONFIG_HOME", ".config");
    case kLocalAppData: return XdgFolder("XDG_DATA_HOME", ".local/share");
    case kInternetCache: return XdgFolder("XDG_CACHE_HOME", ".cache");
    case kCommonAppData: return "/etc/xdg";
    case kProfile: return HomeFolder();
    case kProfiles: {
        std::string home = HomeFolder();
        return home.empty() ? home : ParentOf(home);
    }
    default: return std::string();
    }
}

struct TKnownFolder {
    TGUID Id;
    Integer Csidl;
};

// The known folders that stand for one of the CSIDL folders above.
const TKnownFolder kKnownFolders[] = {
    {{0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}}, kDesktop},
    {{0xFDD39AD0, 0x238F, 0x46AF, {0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03, 0x69, 0xC7}}, kPersonal},
    {{0x4BD8D571, 0x6D19, 0x48D3, {0xBE, 0x97, 0x42, 0x22, 0x20, 0x08, 0x0E, 0x43}}, kMyMusic},
    {{0x18989B1D, 0x99B5, 0x455B, {0x84, 0x1C, 0xAB, 0x7C, 0x74, 0xE4, 0xDD, 0xFC}}, kMyVideo},
    {{0x33E28130, 0x4E1E, 0x4676, {0x83, 0x5A, 0x98, 0x39, 0x5C, 0x3B, 0xC3, 0xBB}}, kMyPictures},
    {{0xA63293E8, 0x664E, 0x48DB, {0xA0, 0x79, 0xDF, 0x75, 0x9E, 0x05, 0x09, 0xF7}}, kTemplates},
    {{0x374DE290, 0x123F, 0x4565, {0x91, 0x64, 0x39, 0xC4, 0x92, 0x5E, 0x46, 0x7B}}, kDownloads},
    {{0xFD228CB7, 0xAE11, 0x4AE3, {0x86, 0x4C, 0x16, 0xF3, 0x91, 0x0A, 0xB8, 0xFE}}, kFonts},
    {{0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}}, kAppData},
    {{0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}}, kLocalAppData},
    {{0x352481E8, 0x33BE, 0x4251, {0xBA, 0x85, 0x60, 0x07, 0xCA, 0xED, 0xCF, 0x9D}}, kInternetCache},
    {{0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}}, kCommonAppData},
    {{0x5E6C858F, 0x0E22, 0x4760, {0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73}}, kProfile},
    {{0x0762D272, 0xC50A, 0x4BB0, {0xA3, 0x82, 0x69, 0x7D, 0xCD, 0x72, 0x9B, 0x80}}, kProfiles},
};

bool Answer(const std::string& local, String& path)
{
    if (local.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        path.clear();
        return false;
    }
    path = ExcludeTrailingPathDelimiter(LocalToWindowsPath(local));
    return true;
}

} // namespace

bool SHGetKnownFolderPath(const TGUID& folderId, Cardinal flags, String& path)
{
    (void)flags; // nothing here is verified: the answer is the same either way
    for (const TKnownFolder& folder : kKnownFolders)
        if (folder.Id == folderId) return Answer(LocalFolder(folder.Csidl), path);
    return Answer(std::string(), path);
}

bool SHGetSpecialFolderPath(Integer csidl, String& path)
{
    if (csidl < 0) return Answer(std::string(), path);
    return Answer(LocalFolder(csidl & 0xFF), path);
}

Cardinal GetTempPathW(String& path)
{
    std::string local = "/tmp";
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp == '/') local = tmp;
    while (local.size() > 1 && local.back() == '/')
        local.pop_back();
    path = IncludeTrailingPathDelimiter(LocalToWindowsPath(local));
    return static_cast<Cardinal>(path.size());
}
