// Names, paths, files, wildcards and times for the logger. See
// ECompatibility.h.

#include "pallixlog/ECompatibility.h"

#include "pallixlog/ELowLevel.h"
#include "pallixlog/EOSErrors.h"
#include "rtl/CodePages.h"
#include "rtl/Format.h"
#include "rtl/Paths.h"
#include "rtl/Streams.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/MemoryManager.h"
#include "windows/Registry.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// --- texts -------------------------------------------------------------------

void CutAtNullChar(String& text)
{
    std::size_t p = text.find(u'\0');
    if (p != String::npos) text.resize(p);
}

void CutAtNullChar(AnsiString& text)
{
    std::size_t p = text.find('\0');
    if (p != AnsiString::npos) text.resize(p);
}

String CopyFrom(StringView text, Integer index)
{
    if (index < 1) index = 1;
    if (static_cast<std::size_t>(index) > text.size()) return String();
    return String(text.substr(static_cast<std::size_t>(index) - 1));
}

Integer PosFrom(StringView sub, StringView text, Integer index)
{
    if (sub.empty() || index < 1 || static_cast<std::size_t>(index) > text.size()) return 0;
    std::size_t p = text.find(sub, static_cast<std::size_t>(index) - 1);
    return p == StringView::npos ? 0 : static_cast<Integer>(p) + 1;
}

String TextAfter(StringView sub, StringView text)
{
    std::size_t p = sub.empty() ? StringView::npos : text.find(sub);
    return p == StringView::npos ? String() : String(text.substr(p + sub.size()));
}

Integer LastPosBefore(StringView sub, StringView text, Integer index)
{
    if (sub.empty() || sub.size() > text.size() || index < 1) return 0;
    std::size_t start = std::min(static_cast<std::size_t>(index) - 1, text.size() - sub.size());
    std::size_t p = text.rfind(sub, start);
    return p == StringView::npos ? 0 : static_cast<Integer>(p) + 1;
}

String SplitFirst(String& text, Char delimiter)
{
    std::size_t p = text.find(delimiter);
    String head;
    if (p == String::npos) {
        head.swap(text);
    } else {
        head = text.substr(0, p);
        text.erase(0, p + 1);
    }
    return head;
}

void SplitToList(StringView text, Char delimiter, TStrings* list)
{
    assert(list != nullptr);
    list->Clear();
    String rest(text);
    while (!rest.empty())
        list->Add(SplitFirst(rest, delimiter));
}

bool IsDigitChar(Char c) { return c >= u'0' && c <= u'9'; }

bool IsAlphaChar(Char c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

bool IsIdentifierChar(Char c)
{
    if (IsAlphaChar(c) || IsDigitChar(c) || c == u'_') return true;
    if (c < 0x80) return false;
    // The name-character ranges of XML names, which the logger's keys follow.
    static constexpr struct {
        Char lo, hi;
    } kRanges[] = {{0xB7, 0xB7},     {0xC0, 0xD6},     {0xD8, 0xF6},     {0xF8, 0xFF},
                   {0x0100, 0x037D}, {0x200C, 0x200D}, {0x203F, 0x2040}, {0x2070, 0x218F},
                   {0x2C00, 0x2FEF}, {0x3001, 0xD7FF}, {0xF900, 0xFDCF}, {0xFDF0, 0xFFFD}};
    for (const auto& r : kRanges)
        if (c >= r.lo && c <= r.hi) return true;
    return false;
}

bool DecodeUTF8Strict(std::string_view bytes, String& text)
{
    text.clear();
    text.reserve(bytes.size());
    std::size_t i = 0, n = bytes.size();
    while (i < n) {
        auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) {
            text.push_back(b0);
            ++i;
            continue;
        }
        // RFC 3629 table 3.9: the second byte's range depends on the lead, which
        // rules out overlong forms, surrogates and values above U+10FFFF.
        unsigned need;
        unsigned char lo = 0x80, hi = 0xBF;
        Cardinal cp;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            cp = b0 & 0x0F;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            cp = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (n - i - 1 < need) return false;
        for (unsigned k = 1; k <= need; ++k) {
            auto b = static_cast<unsigned char>(bytes[i + k]);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        i += need + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            text.push_back(static_cast<Char>(0xD800 + (cp >> 10)));
            text.push_back(static_cast<Char>(0xDC00 + (cp & 0x3FF)));
        } else {
            text.push_back(static_cast<Char>(cp));
        }
    }
    return true;
}

bool DecodeUTF8Name(const char* bytes, String& text)
{
    if (bytes == nullptr) {
        text.clear();
        return true;
    }
    return DecodeUTF8Strict(std::string_view(bytes), text);
}

namespace {

Char UpChar(Char c) { return c >= u'a' && c <= u'z' ? static_cast<Char>(c - 32) : c; }

bool SameIgnoringCase(StringView a, StringView b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (UpChar(a[i]) != UpChar(b[i])) return false;
    return true;
}

} // namespace

String StringReplaceCompat(StringView text, StringView oldPattern, StringView newPattern, unsigned flags)
{
    if (oldPattern.empty()) return String(text);
    const bool all = (flags & 1) != 0, ignoreCase = (flags & 2) != 0;
    String result;
    std::size_t i = 0;
    while (i < text.size()) {
        bool hit = i + oldPattern.size() <= text.size() &&
                   (ignoreCase ? SameIgnoringCase(text.substr(i, oldPattern.size()), oldPattern)
                               : text.substr(i, oldPattern.size()) == oldPattern);
        if (hit) {
            result.append(newPattern);
            i += oldPattern.size();
            if (!all) {
                result.append(text.substr(i));
                return result;
            }
        } else {
            result.push_back(text[i++]);
        }
    }
    return result;
}

Integer PosExCompat(StringView sub, StringView text, Integer offset)
{
    if (sub.empty() || text.empty() || offset < 1) return 0;
    return PosFrom(sub, text, offset);
}

bool SameTextPrefix(StringView a, StringView b, Integer length)
{
    if (length <= 0) return true;
    auto n = static_cast<std::size_t>(length);
    if (a.size() < n || b.size() < n) return false;
    return SameIgnoringCase(a.substr(0, n), b.substr(0, n));
}

bool WildcardMatch(StringView mask, StringView text, Integer start)
{
    if (mask.empty()) throw Exception(u"Search string cannot be blank");
    if (mask == u"*") return true;
    if (text.empty()) return false;
    if (start < 1 || static_cast<std::size_t>(start) > text.size()) throw Exception(u"Argument out of range");
    // Greedy with one back-track point: on a mismatch the last "*" takes one
    // more character. Linear in practice, quadratic at worst, never exponential.
    std::size_t t = static_cast<std::size_t>(start) - 1, m = 0;
    std::size_t starM = StringView::npos, starT = 0;
    while (t < text.size()) {
        // A "*" in the mask is always a wildcard, even where the text holds
        // a "*" of its own.
        if (m < mask.size() && mask[m] == u'*') {
            starM = m++;
            starT = t;
        } else if (m < mask.size() && (mask[m] == u'?' || mask[m] == text[t])) {
            ++m;
            ++t;
        } else if (starM != StringView::npos) {
            m = starM + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == u'*')
        ++m;
    return m == mask.size();
}

bool MatchesFileMask(StringView name, StringView mask, bool caseSensitive)
{
    if (mask.empty() || mask == u"*" || mask == u"*.*") return true;
    String n(name), k(mask);
    if (n.find(u'.') == String::npos) n.push_back(u'.');
    if (!caseSensitive) {
        n = UpperCase(n);
        k = UpperCase(k);
    }
    if (n.empty()) return false;
    return WildcardMatch(k, n, 1);
}

// --- paths and files -----------------------------------------------------------

namespace {

bool IsSlash(Char c) { return c == u'\\' || c == u'/'; }

// The folder part of a path with its trailing delimiter, or empty.
String FolderOf(StringView path)
{
    std::size_t p = path.find_last_of(u"\\/:");
    return p == StringView::npos ? String() : String(path.substr(0, p + 1));
}

std::string Local(StringView name)
{
    if (name.empty()) return std::string();
    return MapToLocalPath(name);
}

Cardinal AttributesOf(const std::string& local, const String& name, const struct stat& st)
{
    Cardinal attr = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if (::access(local.c_str(), W_OK) != 0) attr |= FILE_ATTRIBUTE_READONLY;
    if (!name.empty() && name[0] == u'.') attr |= FILE_ATTRIBUTE_HIDDEN;
    return attr;
}

// Lists a folder's entries; false (last error set) when it cannot be read.
bool ListFolder(StringView folder, std::vector<TPXSearchRec>& entries)
{
    entries.clear();
    std::string local = Local(folder.empty() ? StringView(u".") : folder);
    if (local.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    DIR* dir = ::opendir(local.c_str());
    if (dir == nullptr) {
        SetLastErrorFromErrno();
        return false;
    }
    while (dirent* e = ::readdir(dir)) {
        std::string child = local + "/" + e->d_name;
        struct stat st;
        if (::stat(child.c_str(), &st) != 0) continue; // a dangling link
        TPXSearchRec rec;
        rec.Name = UTF8ToString(e->d_name);
        rec.Attr = AttributesOf(child, rec.Name, st);
        rec.Size = st.st_size;
        entries.push_back(std::move(rec));
    }
    ::closedir(dir);
    return true;
}

bool IsDots(const String& name) { return name == u"." || name == u".."; }

} // namespace

String AddTrailingBackslash(StringView path)
{
    String r(path);
    if (r.empty() || r.back() != u'\\') r.push_back(u'\\');
    return r;
}

String RemoveTrailingBackslash(StringView path)
{
    String r(path);
    if (!r.empty() && r.back() == u'\\') r.pop_back();
    return r;
}

String RemoveExtension(StringView path)
{
    std::size_t dot = path.rfind(u'.');
    std::size_t sep = path.find_last_of(u":\\");
    if (dot == StringView::npos || (sep != StringView::npos && dot < sep)) return String(path);
    return String(path.substr(0, dot));
}

String ExtractFileNameNoExt(StringView path) { return RemoveExtension(ExtractFileName(path)); }

String GetModulePath(void* module) { return ExtractFilePath(GetModuleFileNameStr(module)); }

String ExpandLongPath(StringView path)
{
    // No short names and no shell namespace here: the long form is the name.
    return String(path);
}

String ExpandShortPath(StringView path) { return String(path); }

bool HasDevicePrefix(StringView path) { return path.substr(0, 4) == u"\\\\.\\"; }

bool IsUNCPath(StringView path)
{
    static constexpr StringView kForbidden = u"\"'*+,/:;<=>?[]|";
    auto shareOk = [](StringView share) {
        if (share.empty()) return false;
        for (Char c : share)
            if (kForbidden.find(c) != StringView::npos) return false;
        return true;
    };
    auto nextPart = [](StringView s) { return s.substr(0, std::min(s.find(u'\\'), s.size())); };
    if (path.substr(0, 2) != u"\\\\") return false;
    if (path.substr(0, 8) == u"\\\\?\\UNC\\") return shareOk(nextPart(path.substr(8)));
    StringView rest = path.substr(2);
    std::size_t p = 0;
    bool nonDigit = false;
    while (p < rest.size() && rest[p] != u'\\') {
        Char c = rest[p];
        if (IsAlphaChar(c) || c == u'-' || c == u'.' || c == u'_')
            nonDigit = true;
        else if (!IsDigitChar(c))
            return false;
        ++p;
    }
    if (!nonDigit || p >= rest.size()) return false;
    return shareOk(nextPart(rest.substr(p + 1)));
}

bool IsAbsolutePath(StringView path)
{
    if (IsUNCPath(path)) return true;
    if (HasDevicePrefix(path)) path.remove_prefix(4);
    return path.size() >= 3 && IsAlphaChar(path[0]) && path[1] == u':' && path[2] == u'\\';
}

bool ForceDirectoriesCompat(StringView folder)
{
    String dir(folder);
    while (!dir.empty() && IsSlash(dir.back()))
        dir.pop_back();
    if (dir.empty()) return false;
    if (dir.size() == 2 && dir[1] == u':') return true;
    if (DirectoryExists(dir)) return true;
    String parent = FolderOf(dir);
    if (!parent.empty() && parent != dir && !ForceDirectoriesCompat(parent)) return false;
    std::string local = Local(dir);
    if (local.empty()) return false;
    if (::mkdir(local.c_str(), 0777) != 0 && errno != EEXIST) SetLastErrorFromErrno();
    return DirectoryExists(dir);
}

// Both hold the file denying writes to others while they work, so a
// configuration or attachment is never read half-written by another
// program, nor written while another program holds it.
AnsiString LoadFileToAnsiString(StringView fileName)
{
    TFileStream file{String(fileName), Word(fmOpenRead | fmShareDenyWrite)};
    AnsiString bytes;
    char buf[65536];
    // Read to the end rather than to the reported size: a file of the
    // kernel's own reports a size of 0.
    while (const Integer got = file.Read(buf, sizeof buf))
        bytes.append(buf, static_cast<std::size_t>(got));
    return bytes;
}

void WriteBytesToFile(StringView fileName, std::string_view bytes, bool append)
{
    const String name(fileName);
    const bool extend = append && FileExists(name);
    TFileStream file{name, Word(extend ? fmOpenWrite | fmShareDenyWrite : fmCreate | fmShareDenyWrite)};
    if (extend) file.Seek(0, soEnd);
    if (!bytes.empty()) file.WriteBuffer(bytes.data(), static_cast<Integer>(bytes.size()));
}

bool FindFilesByMasks(StringView pathWithMasks, Cardinal attributeMask, TStrings* list)
{
    assert(list != nullptr);
    String folder = FolderOf(pathWithMasks);
    String masks(pathWithMasks.substr(folder.size()));
    std::vector<String> maskList;
    while (!masks.empty())
        maskList.push_back(SplitFirst(masks, u';'));
    std::vector<TPXSearchRec> entries;
    if (!ListFolder(folder, entries)) return false;
    for (const TPXSearchRec& e : entries) {
        if (IsDots(e.Name) || (e.Attr & 0x1FF & ~attributeMask) != 0) continue;
        for (const String& m : maskList)
            if (MatchesFileMask(e.Name, m, false)) {
                list->Add(e.Name);
                break;
            }
    }
    return true;
}

bool FindFiles(StringView pathMask, Cardinal attributes, TStrings* list, const TFindAttributeCallback& callback,
               StringView folderMask, Cardinal options, Integer mode)
{
    assert(list != nullptr);
    String root = FolderOf(pathMask);
    String fileMask(pathMask.substr(root.size()));
    std::vector<String> folders{root};
    std::vector<TPXSearchRec> entries;
    if (options & FIND_RECURSIVE) {
        // Level by level, so that shallow folders come first.
        for (std::size_t i = 0; i < folders.size(); ++i) {
            if (!ListFolder(folders[i], entries)) continue;
            for (const TPXSearchRec& e : entries)
                if (!IsDots(e.Name) && (e.Attr & FILE_ATTRIBUTE_DIRECTORY))
                    folders.push_back(folders[i] + e.Name + u"\\");
        }
    }
    for (const String& folder : folders) {
        if ((options & FIND_FOLDER_MASK) && !folder.empty() && !WildcardMatch(folderMask, folder, 1)) continue;
        if (!ListFolder(folder, entries)) continue;
        const Cardinal searchAttr = (mode == 1 || mode == 3) ? attributes : FILE_ATTRIBUTES_ALL;
        for (const TPXSearchRec& e : entries) {
            if (IsDots(e.Name) || !MatchesFileMask(e.Name, fileMask, false)) continue;
            // The system search returns plain files always and the other
            // kinds only when asked for.
            if ((e.Attr & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN) & ~searchAttr) != 0) continue;
            bool take = false;
            switch (mode) {
            case 0: take = true; break;
            case 1: take = e.Attr == attributes; break;
            case 2: take = (e.Attr & attributes) == attributes; break;
            case 3: take = (e.Attr & ~attributes) == 0; break;
            case 4: take = callback && callback(attributes, e); break;
            default: break;
            }
            if (take) list->Add((options & FIND_FULL_PATHS) ? folder + e.Name : e.Name);
        }
    }
    return true;
}

namespace {

// The local path without trailing delimiters, so that its last part names
// the entry itself and not what a link there points at.
std::string DelTreeLocal(StringView folder)
{
    std::string local = Local(folder);
    while (local.size() > 1 && local.back() == '/') local.pop_back();
    return local;
}

Cardinal DelTreeAttributes(int dir, const std::string& name, const struct stat& st)
{
    Cardinal attr = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if (::faccessat(dir, name.c_str(), W_OK, AT_SYMLINK_NOFOLLOW) != 0 && errno == EACCES)
        attr |= FILE_ATTRIBUTE_READONLY;
    if (!name.empty() && name[0] == '.') attr |= FILE_ATTRIBUTE_HIDDEN;
    return attr;
}

// Empties the folder `name` of the open folder `parent` and removes it. Each
// entry is looked at without following links and removed relative to its
// own folder, so no link, and no folder swapped for one meanwhile, leads
// the deletion out of the tree.
bool DelTreeAt(int parent, const std::string& name, const String& path, bool stopAtFirstFailure,
               const TDelTreeVeto& veto)
{
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        SetLastErrorFromErrno();
        ::close(fd);
        return false;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        const std::string child = e->d_name;
        if (child != "." && child != "..") names.push_back(child);
    }
    const String base = AddTrailingBackslash(path);
    bool ok = true;
    for (const std::string& child : names) {
        if (!ok && stopAtFirstFailure) break;
        struct stat st;
        if (::fstatat(fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue; // gone meanwhile
            SetLastErrorFromErrno();
            ok = false;
            continue;
        }
        const String full = base + UTF8ToString(child);
        if (S_ISDIR(st.st_mode)) {
            if (!DelTreeAt(fd, child, full, stopAtFirstFailure, veto)) ok = false;
        } else if (!veto || veto(full, DelTreeAttributes(fd, child, st))) {
            if (::unlinkat(fd, child.c_str(), 0) != 0) {
                SetLastErrorFromErrno();
                ok = false;
            }
        } else {
            ok = false;
        }
    }
    ::closedir(dir);
    if (!ok) return false;
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

} // namespace

bool DelTree(StringView folder, bool stopAtFirstFailure, const TDelTreeVeto& veto)
{
    if (folder.empty()) throw EAssertionFailed(u"DelTree: Path is empty");
    const std::string local = DelTreeLocal(folder);
    struct stat st;
    if (local.empty() || ::lstat(local.c_str(), &st) != 0) {
        if (local.empty()) SetLastError(ERROR_PATH_NOT_FOUND);
        else SetLastErrorFromErrno();
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        // The folder named is a link: it goes, its target stays.
        if (::unlink(local.c_str()) == 0) return true;
        SetLastErrorFromErrno();
        return false;
    }
    return DelTreeAt(AT_FDCWD, local, RemoveTrailingBackslash(folder), stopAtFirstFailure, veto);
}

bool ForcePrivateFolder(StringView folder)
{
    const std::string local = DelTreeLocal(folder);
    if (local.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (::mkdir(local.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastErrorFromErrno();
        return false;
    }
    // Whether just made or found: opened without following a link, then
    // judged and tightened through that handle, so that the checks and the
    // change apply to one and the same folder.
    const int fd = ::open(local.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    if (ok && (st.st_mode & 077) != 0) ok = ::fchmod(fd, st.st_mode & 0700) == 0;
    if (!ok) SetLastError(ERROR_ACCESS_DENIED);
    ::close(fd);
    return ok;
}

Int64 GetFileSizeByName(StringView fileName)
{
    std::string local = Local(fileName);
    struct stat st;
    if (local.empty() || ::stat(local.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    return st.st_size;
}

Int64 GetFileSizeOrRaise(StringView fileName)
{
    Int64 size = GetFileSizeByName(fileName);
    if (size < 0) RaiseLastOSErrorCompat(GetLastError());
    return size;
}

namespace {

bool FileTimeByName(StringView fileName, int which, TDateTime& value)
{
    std::string local = Local(fileName);
    if (local.empty()) return false;
    TFileTimes t = GetFileTimes(LocalToWindowsPath(local));
    if (!t.Valid) return false;
    Int64 ns = which == 0 ? t.LastWriteTime : which == 1 ? t.LastAccessTime : t.CreationTime;
    // 100-ns ticks from 1601 to 1970.
    value = FileTimeToLocalDateTime(ns / 100 + 116444736000000000LL);
    return true;
}

} // namespace

bool GetFileModifiedTime(StringView fileName, TDateTime& value) { return FileTimeByName(fileName, 0, value); }
bool GetFileAccessedTime(StringView fileName, TDateTime& value) { return FileTimeByName(fileName, 1, value); }
bool GetFileCreatedTime(StringView fileName, TDateTime& value) { return FileTimeByName(fileName, 2, value); }

String NormalizeMIMEType(StringView text)
{
    String t = LowerCase(Trim(text));
    static constexpr StringView kKinds[] = {u"application/", u"audio/", u"image/", u"message/",
                                            u"model/",       u"multipart/", u"text/", u"video/"};
    for (StringView k : kKinds)
        if (t.compare(0, k.size(), k) == 0) return t;
    return u"application/octet-stream";
}

String GetMIMEType(StringView extension)
{
    String ext = LowerCase(extension);
    if (ext == u".px" || ext == u".pxf") return u"text/plain";
    if (ext == u".pxx") return u"application/xml";
    if (ext == u".pxp") return u"application/zip";
    String value;
    HKEY key = nullptr;
    if (!extension.empty() && RegOpenKeyExW(HKEY_CLASSES_ROOT, String(extension), 0, KEY_READ, key) == 0) {
        RegQueryStringValue(key, u"Content Type", value);
        RegCloseKey(key);
    }
    return NormalizeMIMEType(value);
}

// --- times ---------------------------------------------------------------------

namespace {

Cardinal SystemTimeZone(TPXTimeZoneInfo& info)
{
    std::time_t now = std::time(nullptr);
    struct tm local;
    if (::localtime_r(&now, &local) == nullptr) return TIME_ZONE_ID_INVALID;
    info = TPXTimeZoneInfo{};
    info.Bias = static_cast<Integer>(-local.tm_gmtoff / 60);
    return local.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

std::atomic<TTimeZoneSource> g_zoneSource{nullptr};

double ZoneBiasMinutes()
{
    TPXTimeZoneInfo info;
    Cardinal answer = GetTimeZoneInformation(info);
    Integer extra;
    if (answer == TIME_ZONE_ID_UNKNOWN || answer == TIME_ZONE_ID_STANDARD)
        extra = info.StandardBias;
    else if (answer == TIME_ZONE_ID_DAYLIGHT)
        extra = info.DaylightBias;
    else
        throw EPxDateTimeError(u"Error converting UTC<->Local time. Time zone could not be determined");
    return static_cast<double>(info.Bias + extra);
}

constexpr double kTicksPerDay = 864000000000.0;
constexpr double kDaysFrom1601 = 109205.0;

} // namespace

Cardinal GetTimeZoneInformation(TPXTimeZoneInfo& info)
{
    TTimeZoneSource source = g_zoneSource.load();
    return source ? source(info) : SystemTimeZone(info);
}

void SetTimeZoneSource(TTimeZoneSource source) { g_zoneSource.store(source); }

TDateTime UTCToLocalDateTime(TDateTime value) { return value - ZoneBiasMinutes() / 1440.0; }
TDateTime LocalToUTCDateTime(TDateTime value) { return value + ZoneBiasMinutes() / 1440.0; }

TDateTime FileTimeToDateTime(Int64 fileTime) { return static_cast<double>(fileTime) / kTicksPerDay - kDaysFrom1601; }

Int64 DateTimeToFileTime(TDateTime value) { return std::llround((value + kDaysFrom1601) * kTicksPerDay); }

TDateTime FileTimeToLocalDateTime(Int64 fileTime) { return UTCToLocalDateTime(FileTimeToDateTime(fileTime)); }

Int64 LocalDateTimeToFileTime(TDateTime value) { return DateTimeToFileTime(LocalToUTCDateTime(value)); }

TDateTime UnixTimeToDateTime(Int64 seconds) { return static_cast<double>(seconds) / 86400.0 + 25569.0; }

void CheckDateTimeResult(bool ok)
{
    if (!ok) throw EPxDateTimeError(u"Error illegal date or time format");
}

// --- run-time compatibility -------------------------------------------------------

namespace {

// Calendar pictures: era years for the calendars that count them, no era
// letters for East-Asian locales on a Gregorian calendar.
String ConvertDatePicture(const String& picture, Integer calendar, Word primaryLanguage, Char dateSeparator)
{
    String r;
    const bool eraYears = calendar >= 3 && calendar <= 5;
    const bool dropEra = !eraYears && (primaryLanguage == 0x04 || primaryLanguage == 0x11 || primaryLanguage == 0x12);
    for (std::size_t i = 0; i < picture.size();) {
        Char c = picture[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < picture.size()) {
            r.append(picture, i, 2);
            i += 2;
            continue;
        }
        if (eraYears && c == u'g' && picture.compare(i, 2, u"gg") == 0) {
            r += u"ggg";
            i += 2;
        } else if (eraYears && c == u'y') {
            std::size_t run = 0;
            while (i + run < picture.size() && picture[i + run] == u'y')
                ++run;
            r += run >= 4 ? u"eeee" : run >= 2 ? u"ee" : u"e";
            i += run;
        } else if (dropEra && (c == u'g' || c == u'G')) {
            ++i;
        } else {
            r.push_back(c == dateSeparator ? u'/' : c);
            ++i;
        }
    }
    return r;
}

} // namespace

TFormatSettings GetFormatSettingsCompat(const TLocaleInfoSource& source)
{
    auto get = [&](Cardinal lc, StringView def) {
        String v = source ? source(lc) : String();
        return v.empty() ? String(def) : v;
    };
    auto getInt = [&](Cardinal lc, Integer def) { return StrToIntDef(get(lc, u""), def); };
    TFormatSettings fs;
    fs.CurrencyString = get(LOCALE_SCURRENCY, u"");
    fs.CurrencyFormat = static_cast<Byte>(getInt(LOCALE_ICURRENCY, 0));
    fs.NegCurrFormat = static_cast<Byte>(getInt(LOCALE_INEGCURR, 0));
    fs.ThousandSeparator = get(LOCALE_STHOUSAND, u",")[0];
    fs.DecimalSeparator = get(LOCALE_SDECIMAL, u".")[0];
    fs.CurrencyDecimals = static_cast<Byte>(getInt(LOCALE_ICURRDIGITS, 0));
    fs.DateSeparator = get(LOCALE_SDATE, u"/")[0];
    Integer calendar = getInt(LOCALE_ICALENDARTYPE, 1);
    Word language = static_cast<Word>(StrToIntDef(u"$" + get(LOCALE_ILANGUAGE, u"0409"), 0x409) & 0x3FF);
    fs.ShortDateFormat = ConvertDatePicture(get(LOCALE_SSHORTDATE, u"m/d/yy"), calendar, language, fs.DateSeparator);
    fs.LongDateFormat = ConvertDatePicture(get(LOCALE_SLONGDATE, u"mmmm d, yyyy"), calendar, language, fs.DateSeparator);
    fs.TimeSeparator = get(LOCALE_STIME, u":")[0];
    fs.TimeAMString = get(LOCALE_S1159, u"am");
    fs.TimePMString = get(LOCALE_S2359, u"pm");
    fs.ListSeparator = get(LOCALE_SLIST, u",")[0];
    for (Cardinal m = 0; m < 12; ++m) {
        fs.ShortMonthNames[m] = get(LOCALE_SABBREVMONTHNAME1 + m, TFormatSettings{}.ShortMonthNames[m]);
        fs.LongMonthNames[m] = get(LOCALE_SMONTHNAME1 + m, TFormatSettings{}.LongMonthNames[m]);
    }
    for (Cardinal d = 0; d < 7; ++d) {
        // The system numbers days from Monday; the settings from Sunday.
        Cardinal sys = (d + 6) % 7;
        fs.ShortDayNames[d] = get(LOCALE_SABBREVDAYNAME1 + sys, TFormatSettings{}.ShortDayNames[d]);
        fs.LongDayNames[d] = get(LOCALE_SDAYNAME1 + sys, TFormatSettings{}.LongDayNames[d]);
    }
    fs.TwoDigitYearCenturyWindow = 50;
    String hour = getInt(LOCALE_ITLZERO, 0) != 0 ? u"hh" : u"h";
    String before, after;
    if (getInt(LOCALE_ITIME, 0) == 0) {
        if (getInt(LOCALE_ITIMEMARKPOSN, 0) != 0)
            before = u"AMPM ";
        else
            after = u" AMPM";
    }
    fs.ShortTimeFormat = before + hour + u":mm" + after;
    fs.LongTimeFormat = before + hour + u":mm:ss" + after;
    return fs;
}

TFormatSettings GetFormatSettingsCompat()
{
    // The process's format settings are this host's locale.
    const TFormatSettings& cur = FormatSettings();
    TFormatSettings fs = cur;
    return fs;
}

// The block came from GetMem: it goes back through the memory manager in
// force, which may be the memory filter with its header in front of it.
void FreeMemAndNil(void*& pointer)
{
    void* p = pointer;
    pointer = nullptr;
    if (p) ::FreeMem(p);
}

void RaiseLastOSErrorCompat(Cardinal code, const std::vector<String>& arguments, StringView prefix)
{
    String message;
    if (code != 0) {
        String text = SysErrorMessage(code);
        if (!arguments.empty()) {
            for (std::size_t i = 0; i < arguments.size() && i < 4; ++i) {
                String insert = u"%" + IntToStr(static_cast<Int64>(i) + 1);
                text = StringReplace(text, insert, arguments[i], rfReplaceAll);
            }
        }
        message = Format(u"System Error.  Code: %d.\r\n%s%s", {static_cast<Int64>(code), text, String()});
    } else {
        message = u"A call to an OS function failed";
    }
    if (!prefix.empty()) {
        if (String(prefix).find(u"%s") != String::npos)
            message = Format(prefix, {message});
        else
            message = String(prefix) + u"\r\n" + message;
    }
    // The class the error-to-class hook names for the code, so that a
    // filter on EOSAccessDenied and the like sees the class it names.
    const TOSErrorClassHook hook = GetOSErrorClassHook();
    const TOSErrorClass cls = hook ? hook(code) : nullptr;
    if (cls != nullptr) cls->Raise(message, code);
    throw EOSError(message, code);
}

void CheckOSCall(bool result)
{
    if (!result) RaiseLastOSErrorCompat(GetLastError());
}
