#include "rtl/Paths.h"
#include "rtl/AsciiChars.h"

#include "rtl/ClassesDetail.h"
#include "rtl/Exceptions.h"
#include "rtl/HoldOff.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kvx_rtl_detail;

namespace {

struct Drive {
    bool mapped = false;
    std::string root; // local folder, no trailing '/' except for "/" itself
    Cardinal type = DRIVE_FIXED;
    std::vector<String> share; // "\\server\share" of a remote drive, by component
};

using DriveTable = std::array<Drive, 26>;

// The map as last read: a table, or the reason the text was refused (raised
// at every use until the map is set again). Never destroyed, so names still
// resolve on threads that run while the process exits.
struct DriveMap {
    THoldOffMutex mutex;
    bool loaded = false;
    DriveTable table;
    String error;
};

DriveMap& Map()
{
    static DriveMap& map = *new DriveMap;
    return map;
}

bool IsSep(Char c) { return c == u'\\' || c == u'/'; }
int DriveIndex(Char c) { return CharUpper(c) - u'A'; }

bool HasDrive(StringView s) { return s.size() >= 2 && s[1] == u':' && IsAsciiLetter(s[0]); }
bool IsUnc(StringView s) { return s.size() >= 2 && s[0] == u'\\' && IsSep(s[1]); }
bool IsLocalAbsolute(StringView s) { return !s.empty() && s[0] == u'/'; }

std::vector<String> SplitComponents(StringView s);

[[noreturn]] void RefuseEntry(const String& item, const Char* reason)
{
    throw EArgumentException(u"Invalid KVX_DRIVES entry \"%s\": %s", {item, String(reason)});
}

// "letter=folder[:type]" items separated by ';' (empty items are allowed).
// A suffix after the last ':' that holds no '/' is the type, so a misspelt
// type is refused rather than taken as part of the folder's name.
DriveTable ParseDrives(StringView text)
{
    static const std::pair<const char16_t*, Cardinal> kTypes[] = {
        {u"fixed", DRIVE_FIXED}, {u"remote", DRIVE_REMOTE}, {u"removable", DRIVE_REMOVABLE},
        {u"cdrom", DRIVE_CDROM}, {u"ramdisk", DRIVE_RAMDISK}};
    DriveTable table;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find(u';', pos);
        if (end == StringView::npos) end = text.size();
        const String item = TrimBlanks(text.substr(pos, end - pos));
        pos = end + 1;
        if (item.empty()) continue;
        const std::size_t eq = item.find(u'=');
        if (eq == String::npos) RefuseEntry(item, u"expected a drive letter, '=' and a folder");
        if (eq == 0) RefuseEntry(item, u"no drive letter before '='");
        if (eq > 1 || !IsAsciiLetter(item[0])) RefuseEntry(item, u"the drive must be a single letter A to Z");
        String folder = item.substr(2);
        Cardinal type = DRIVE_FIXED;
        std::vector<String> share;
        const std::size_t colon = folder.rfind(u':');
        if (colon != String::npos && folder.find(u'/', colon) == String::npos) {
            StringView suffix = StringView(folder).substr(colon + 1);
            // "remote=\\server\share" names the share behind the drive.
            if (std::size_t at = suffix.find(u'='); at != StringView::npos) {
                if (!SameTextIgnoreCase(suffix.substr(0, at), u"remote"))
                    RefuseEntry(item, u"only a remote drive names a share");
                StringView unc = suffix.substr(at + 1);
                share = SplitComponents(unc);
                if (!IsUnc(unc) || share.size() < 2) RefuseEntry(item, u"the share must be \\\\server\\share");
                suffix = suffix.substr(0, at);
            }
            bool known = false;
            for (const auto& t : kTypes) {
                if (SameTextIgnoreCase(suffix, t.first)) {
                    type = t.second;
                    known = true;
                    break;
                }
            }
            if (!known)
                RefuseEntry(item, u"unknown drive type (fixed, remote, removable, cdrom or ramdisk)");
            folder.resize(colon);
        }
        std::string root = StringToUTF8(TrimBlanks(folder));
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        if (root.empty()) RefuseEntry(item, u"no folder after '='");
        // A relative folder would be taken from wherever the program was
        // started (a service's is "/"), never where its writer meant.
        if (root.front() != '/') RefuseEntry(item, u"the folder must be an absolute path, starting with '/'");
        Drive& d = table[DriveIndex(item[0])];
        if (d.mapped) RefuseEntry(item, u"the drive letter is given twice");
        d.mapped = true;
        d.root = root;
        d.type = type;
        d.share = std::move(share);
    }
    return table;
}

void LoadFromEnvironment(DriveMap& map)
{
    const char* env = std::getenv("KVX_DRIVES");
    map.loaded = true;
    map.error.clear();
    map.table = DriveTable();
    try {
        map.table = ParseDrives(env ? UTF8ToString(env) : String());
    } catch (const Exception& e) {
        map.error = e.GetMessage();
    }
}

DriveTable Drives()
{
    DriveMap& map = Map();
    std::lock_guard<THoldOffMutex> lock(map.mutex);
    if (!map.loaded) LoadFromEnvironment(map);
    if (!map.error.empty()) throw EArgumentException(map.error);
    return map.table;
}

// The map in force, or no drives at all when it was refused: for naming
// local files the Windows way, where the local name is always right.
DriveTable DrivesOrNone()
{
    DriveMap& map = Map();
    std::lock_guard<THoldOffMutex> lock(map.mutex);
    if (!map.loaded) LoadFromEnvironment(map);
    return map.error.empty() ? map.table : DriveTable();
}

std::vector<String> SplitComponents(StringView s)
{
    std::vector<String> parts;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && IsSep(s[i])) ++i;
        std::size_t b = i;
        while (i < s.size() && !IsSep(s[i])) ++i;
        if (i > b) parts.emplace_back(s.substr(b, i - b));
    }
    return parts;
}

// Resolves "." and ".."; a ".." at the top stays at the top.
std::vector<String> Normalize(const std::vector<String>& parts)
{
    std::vector<String> out;
    for (const String& p : parts) {
        if (p == u".") continue;
        if (p == u"..") {
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.push_back(p);
    }
    return out;
}

String Join(const std::vector<String>& parts, Char delim)
{
    String out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += delim;
        out += parts[i];
    }
    return out;
}

std::string JoinLocal(const std::string& dir, const std::string& name)
{
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// The entry of dir whose name matches name without regard to case; the
// smallest such name when several differ only in case. An entry whose name
// is not valid UTF-8 is never matched here: decoding it would lose bytes, so
// two such names could look alike and the wrong file be opened. Those are
// found by their exact bytes only (see Resolve).
bool FindIgnoringCase(const std::string& dir, const String& name, std::string& found)
{
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return false;
    bool any = false;
    while (dirent* e = readdir(d)) {
        std::string entry = e->d_name;
        if (entry == "." || entry == ".." || !IsValidUTF8(entry)) continue;
        if (SameTextIgnoreCase(UTF8ToString(entry), name) && (!any || entry < found)) {
            found = entry;
            any = true;
        }
    }
    closedir(d);
    return any;
}

std::string Resolve(std::string base, const std::vector<String>& parts)
{
    bool parentExists = true;
    for (const String& part : parts) {
        std::string name = StringToUTF8(part);
        std::string next = JoinLocal(base, name);
        if (parentExists) {
            struct stat st;
            if (lstat(next.c_str(), &st) == 0) {
                base = next;
                continue;
            }
            std::string actual;
            if (FindIgnoringCase(base, part, actual)) {
                base = JoinLocal(base, actual);
                continue;
            }
            parentExists = false;
        }
        base = next;
    }
    return base;
}

bool StatLocal(StringView fileName, struct stat& st)
{
    std::string local = MapToLocalPath(fileName);
    if (local.empty()) {
        SetLastError(IsUnc(fileName) ? ERROR_BAD_NETPATH : ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (stat(local.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

int LastDelimiterIndex(StringView s, bool withDot)
{
    for (std::size_t i = s.size(); i-- > 0;) {
        Char c = s[i];
        if (IsSep(c) || c == u':' || (withDot && c == u'.')) return static_cast<int>(i);
    }
    return -1;
}

} // namespace

void ReloadDriveMap()
{
    DriveMap& map = Map();
    std::lock_guard<THoldOffMutex> lock(map.mutex);
    LoadFromEnvironment(map);
}

void SetDriveMap(StringView drives)
{
    DriveTable table = ParseDrives(drives);
    DriveMap& map = Map();
    std::lock_guard<THoldOffMutex> lock(map.mutex);
    map.table = std::move(table);
    map.error.clear();
    map.loaded = true;
}

UTF8String MapToLocalPath(StringView fileName)
{
    // A name with a lone surrogate has no exact local form; encoding it would
    // name another file (the replacement character's).
    if (fileName.empty() || !HasOnlyPairedSurrogates(fileName)) return UTF8String();
    if (IsUnc(fileName)) {
        // Through the remote drive that names the share (the one naming the
        // longest part of the name when several do).
        const std::vector<String> parts = SplitComponents(fileName);
        DriveTable drives = Drives();
        const Drive* best = nullptr;
        for (const Drive& d : drives) {
            if (!d.mapped || d.share.empty() || d.share.size() > parts.size()) continue;
            if (best && best->share.size() >= d.share.size()) continue;
            if (std::equal(d.share.begin(), d.share.end(), parts.begin(),
                           [](const String& a, const String& b) { return SameTextIgnoreCase(a, b); }))
                best = &d;
        }
        if (!best) return UTF8String();
        return Resolve(best->root, Normalize(std::vector<String>(parts.begin() + best->share.size(), parts.end())));
    }
    if (!HasDrive(fileName) && !IsLocalAbsolute(fileName)) {
        // Relative to the current folder or to the current drive's root.
        String full = ExpandFileName(fileName);
        if (full.empty() || (!HasDrive(full) && !IsLocalAbsolute(full))) return UTF8String();
        return MapToLocalPath(full);
    }
    if (IsLocalAbsolute(fileName)) return Resolve("/", Normalize(SplitComponents(fileName)));
    DriveTable drives = Drives();
    const Drive& d = drives[DriveIndex(fileName[0])];
    if (!d.mapped) return UTF8String();
    return Resolve(d.root, Normalize(SplitComponents(fileName.substr(2))));
}

String DriveMapError()
{
    DriveMap& map = Map();
    std::lock_guard<THoldOffMutex> lock(map.mutex);
    if (!map.loaded) LoadFromEnvironment(map);
    return map.error;
}

String LocalToWindowsPath(const UTF8String& localName)
{
    if (localName.empty() || localName[0] != '/') return UTF8ToString(localName);
    // Program and module names are made this way while the process starts,
    // before anything could report a malformed map: they keep their local
    // form then, and the map's error waits for a lookup of a drive name.
    DriveTable drives = DrivesOrNone();
    int best = -1;
    for (int i = 0; i < 26; ++i) {
        const Drive& d = drives[i];
        if (!d.mapped) continue;
        bool under = d.root == "/" ||
                     (localName.compare(0, d.root.size(), d.root) == 0 &&
                      (localName.size() == d.root.size() || localName[d.root.size()] == '/'));
        if (under && (best < 0 || d.root.size() > drives[best].root.size())) best = i;
    }
    if (best < 0) return UTF8ToString(localName);
    std::size_t skip = drives[best].root == "/" ? 0 : drives[best].root.size();
    String rest = Join(SplitComponents(UTF8ToString(localName.substr(skip))), PathDelim);
    String out;
    out += static_cast<Char>(u'A' + best);
    out += u":\\";
    return out + rest;
}

Cardinal GetDriveType(StringView rootPath)
{
    String root(rootPath);
    if (root.empty()) {
        String cur = GetCurrentDir();
        if (!HasDrive(cur)) return DRIVE_FIXED;
        root = cur.substr(0, 3);
    }
    if (root == u"/") return DRIVE_FIXED;
    bool isRoot = IsAsciiLetter(root[0]) &&
                  (root.size() == 1 || (root[1] == u':' && (root.size() == 2 || (root.size() == 3 && IsSep(root[2])))));
    if (!isRoot) return DRIVE_NO_ROOT_DIR;
    DriveTable drives = Drives();
    const Drive& d = drives[DriveIndex(root[0])];
    if (!d.mapped) return DRIVE_NO_ROOT_DIR;
    struct stat st;
    if (stat(d.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return DRIVE_NO_ROOT_DIR;
    return d.type;
}

bool FileExists(StringView fileName)
{
    struct stat st;
    return StatLocal(fileName, st) && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(StringView directory)
{
    struct stat st;
    return StatLocal(directory, st) && S_ISDIR(st.st_mode);
}

bool ForceDirectories(StringView directory)
{
    if (directory.empty()) return false;
    std::string local = MapToLocalPath(directory);
    if (local.empty()) {
        SetLastError(IsUnc(directory) ? ERROR_BAD_NETPATH : ERROR_PATH_NOT_FOUND);
        return false;
    }
    for (std::size_t i = 1; i <= local.size(); ++i) {
        if (i < local.size() && local[i] != '/') continue;
        std::string prefix = local.substr(0, i);
        if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
            SetLastErrorFromErrno();
            return false;
        }
    }
    struct stat st;
    return stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteFile(StringView fileName)
{
    std::string local = MapToLocalPath(fileName);
    if (local.empty()) {
        SetLastError(IsUnc(fileName) ? ERROR_BAD_NETPATH : ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (unlink(local.c_str()) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool RenameFile(StringView oldName, StringView newName)
{
    std::string from = MapToLocalPath(oldName);
    std::string to = MapToLocalPath(newName);
    if (from.empty() || to.empty()) {
        SetLastError((from.empty() ? IsUnc(oldName) : IsUnc(newName)) ? ERROR_BAD_NETPATH : ERROR_PATH_NOT_FOUND);
        return false;
    }
    // Never replace an existing file: the system's rename refuses to.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EINVAL || errno == ENOSYS) {
        struct stat st;
        if (lstat(to.c_str(), &st) == 0) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return false;
        }
        if (rename(from.c_str(), to.c_str()) == 0) return true;
    }
    SetLastErrorFromErrno();
    return false;
}

String GetCurrentDir()
{
    std::vector<char> buf(4096);
    while (getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) {
            SetLastErrorFromErrno();
            return String();
        }
        buf.resize(buf.size() * 2);
    }
    return LocalToWindowsPath(buf.data());
}

String ExtractFilePath(StringView fileName)
{
    int i = LastDelimiterIndex(fileName, false);
    return String(fileName.substr(0, static_cast<std::size_t>(i + 1)));
}

String ExtractFileDir(StringView fileName)
{
    int i = LastDelimiterIndex(fileName, false);
    if (i > 0 && IsSep(fileName[i]) && !IsSep(fileName[i - 1]) && fileName[i - 1] != u':') --i;
    return String(fileName.substr(0, static_cast<std::size_t>(i + 1)));
}

String ExtractFileName(StringView fileName)
{
    int i = LastDelimiterIndex(fileName, false);
    return String(fileName.substr(static_cast<std::size_t>(i + 1)));
}

String ExtractFileExt(StringView fileName)
{
    int i = LastDelimiterIndex(fileName, true);
    if (i >= 0 && fileName[i] == u'.') return String(fileName.substr(i));
    return String();
}

String ExtractFileDrive(StringView fileName)
{
    if (HasDrive(fileName)) return String(fileName.substr(0, 2));
    if (IsUnc(fileName)) {
        // "\\server\share": up to the separator after the share name.
        std::size_t i = 2;
        int separators = 0;
        while (i < fileName.size()) {
            if (IsSep(fileName[i]) && ++separators == 2) break;
            ++i;
        }
        return String(fileName.substr(0, i));
    }
    return String();
}

String ChangeFileExt(StringView fileName, StringView extension)
{
    int i = LastDelimiterIndex(fileName, true);
    if (i < 0 || fileName[i] != u'.') return String(fileName) + String(extension);
    return String(fileName.substr(0, i)) + String(extension);
}

String IncludeTrailingPathDelimiter(StringView path)
{
    if (!path.empty() && IsSep(path.back())) return String(path);
    return String(path) + (IsLocalAbsolute(path) ? u'/' : PathDelim);
}

String ExcludeTrailingPathDelimiter(StringView path)
{
    if (!path.empty() && IsSep(path.back())) return String(path.substr(0, path.size() - 1));
    return String(path);
}

String ExpandFileName(StringView fileName)
{
    if (fileName.empty()) return String();
    bool trailing = IsSep(fileName.back());
    String prefix;
    Char delim = PathDelim;
    std::vector<String> parts;
    if (IsUnc(fileName)) {
        prefix = ExtractFileDrive(fileName);
        parts = Normalize(SplitComponents(fileName.substr(prefix.size())));
        if (parts.empty()) return prefix + (trailing ? String(1, PathDelim) : String());
        prefix += PathDelim;
    } else if (HasDrive(fileName)) {
        StringView rest = fileName.substr(2);
        String base;
        if (rest.empty() || !IsSep(rest[0])) {
            // "X:name" is relative to the current folder when that is on X.
            String cur = GetCurrentDir();
            if (HasDrive(cur) && CharUpper(cur[0]) == CharUpper(fileName[0])) base = cur.substr(2);
        }
        prefix = String(fileName.substr(0, 2)) + PathDelim;
        std::vector<String> all = SplitComponents(base);
        std::vector<String> more = SplitComponents(rest);
        all.insert(all.end(), more.begin(), more.end());
        parts = Normalize(all);
    } else if (IsLocalAbsolute(fileName)) {
        prefix = u"/";
        delim = u'/';
        parts = Normalize(SplitComponents(fileName));
    } else {
        String cur = GetCurrentDir();
        if (cur.empty()) return String();
        if (IsSep(fileName[0])) {
            // "\name": from the root of the current drive.
            if (HasDrive(cur)) return ExpandFileName(cur.substr(0, 2) + String(fileName));
            return ExpandFileName(u"/" + String(fileName.substr(1)));
        }
        return ExpandFileName(IncludeTrailingPathDelimiter(cur) + String(fileName));
    }
    String out = prefix + Join(parts, delim);
    if (trailing && !parts.empty()) out += delim;
    return out;
}

String ExpandUNCFileName(StringView fileName)
{
    String full = ExpandFileName(fileName);
    if (!HasDrive(full)) return full;
    DriveTable drives = Drives();
    const Drive& d = drives[DriveIndex(full[0])];
    if (!d.mapped || d.share.empty()) return full;
    return u"\\\\" + Join(d.share, PathDelim) + full.substr(2);
}
