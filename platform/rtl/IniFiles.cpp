#include "rtl/IniFiles.h"

#include "rtl/CodePages.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"

#include "rtl/SysServices.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct ParsedLine {
    enum Kind { Other, Header, Key } kind = Other;
    String name;
    String value;
};

ParsedLine ParseLine(const String& line)
{
    ParsedLine p;
    String t = Trim(line);
    if (t.empty() || t[0] == u';') return p;
    if (t[0] == u'[' && t.back() == u']') {
        p.kind = ParsedLine::Header;
        p.name = Trim(StringView(t).substr(1, t.size() - 2));
        return p;
    }
    std::size_t eq = t.find(u'=');
    if (eq != String::npos) {
        p.kind = ParsedLine::Key;
        p.name = Trim(StringView(t).substr(0, eq));
        p.value = Trim(StringView(t).substr(eq + 1));
    }
    return p;
}

bool SameName(const String& a, const String& b) { return AnsiSameText(a, b); }

// An ANSI file holds only what its code page can; anything else would be
// written as '?' and read back as another key or value. Such an entry is
// refused before anything changes, so the caller learns of it.
void CheckEncodable(TTextEncoding encoding, const String& section, const String& ident, const String& value)
{
    if (encoding != teANSI) return;
    auto fits = [](const String& s) { return AnsiToString(StringToAnsi(s)) == s; };
    if (!fits(section) || !fits(ident) || !fits(value))
        throw EIniFileException(u"Cannot write [%s] %s: the file's code page cannot hold its text", {section, ident});
}

// Replaces a file's content so that a crash, a full disk or a failing write
// never leaves it half written: the text goes to a new file beside it, is
// flushed to the disk, and only then renamed over the old one (a rename
// within a folder is atomic). The old file's permissions carry over. Raises
// EFCreateError when the new file cannot be made or put in place, and
// EWriteError when writing it fails; the old file is untouched either way.
void ReplaceFileText(const String& fileName, const TStrings& lines, TTextEncoding encoding)
{
    auto fail = [&](Cardinal code) {
        String shown = ExpandFileName(fileName);
        if (shown.empty()) shown = fileName;
        throw EFCreateError(u"Cannot create file \"%s\". %s", {shown, SysErrorMessage(code)});
    };
    std::string target = MapToLocalPath(fileName);
    if (target.empty())
        fail(fileName.size() >= 2 && fileName[0] == u'\\' && (fileName[1] == u'\\' || fileName[1] == u'/')
                 ? ERROR_BAD_NETPATH
                 : ERROR_PATH_NOT_FOUND);
    // Through a symbolic link the file it names is replaced, not the link.
    if (char* real = realpath(target.c_str(), nullptr)) {
        target = real;
        std::free(real);
    }
    struct stat old;
    const bool existed = ::stat(target.c_str(), &old) == 0;
    if (existed && S_ISDIR(old.st_mode)) fail(ERROR_ACCESS_DENIED);

    std::string temp = target + ".~XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) fail(SetLastErrorFromErrno());
    auto discard = [&] {
        ::close(fd);
        ::unlink(temp.c_str());
    };
    if (existed) {
        (void)::fchmod(fd, old.st_mode & 07777);
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        (void)::fchmod(fd, 0666 & ~mask);
    }
    try {
        THandleStream stream(fd);
        lines.SaveToStream(&stream, encoding);
    } catch (...) {
        discard();
        throw;
    }
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        SetLastErrorFromErrno();
        discard();
        throw EWriteError(u"Stream write error");
    }
    if (::close(fd) != 0 && errno != EINTR) {
        SetLastErrorFromErrno();
        ::unlink(temp.c_str());
        throw EWriteError(u"Stream write error");
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const Cardinal code = SetLastErrorFromErrno();
        ::unlink(temp.c_str());
        fail(code);
    }
    // The rename itself reaches the disk with the folder's entry.
    const std::string dir = target.substr(0, target.find_last_of('/') + 1);
    int dirFd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)::fsync(dirFd);
        ::close(dirFd);
    }
}

// The lines of a file as they are, for editing in place.
struct RawFile {
    std::vector<String> lines;
    TTextEncoding encoding = teANSI;

    explicit RawFile(const String& fileName)
    {
        if (!FileExists(fileName)) return;
        TStringList list;
        list.LoadFromFile(fileName);
        encoding = list.GetEncoding();
        for (Integer i = 0; i < list.GetCount(); ++i) lines.push_back(list.Get(i));
    }

    void Save(const String& fileName) const
    {
        TStringList list;
        for (const String& line : lines) list.Add(line);
        try {
            ReplaceFileText(fileName, list, encoding);
        } catch (const EStreamError&) {
            throw EIniFileException(u"Unable to write to %s", {fileName});
        }
    }

    // The first header of the section; -1 when missing.
    int FindHeader(const String& section) const
    {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            ParsedLine p = ParseLine(lines[i]);
            if (p.kind == ParsedLine::Header && SameName(p.name, section)) return static_cast<int>(i);
        }
        return -1;
    }

    // One past the last line of the section whose header is at header.
    int BodyEnd(int header) const
    {
        std::size_t i = static_cast<std::size_t>(header) + 1;
        while (i < lines.size() && ParseLine(lines[i]).kind != ParsedLine::Header) ++i;
        return static_cast<int>(i);
    }

    int FindKey(int header, const String& ident) const
    {
        if (header < 0) return -1;
        int end = BodyEnd(header);
        for (int i = header + 1; i < end; ++i) {
            ParsedLine p = ParseLine(lines[i]);
            if (p.kind == ParsedLine::Key && SameName(p.name, ident)) return i;
        }
        return -1;
    }
};

} // namespace

// ---- TCustomIniFile ---------------------------------------------------------

Integer TCustomIniFile::ReadInteger(const String& section, const String& ident, Integer defaultValue)
{
    String s = ReadString(section, ident, String());
    if (s.size() > 2 && s[0] == u'0' && (s[1] == u'x' || s[1] == u'X')) s = u"$" + s.substr(2);
    return StrToIntDef(s, defaultValue);
}

void TCustomIniFile::WriteInteger(const String& section, const String& ident, Integer value)
{
    WriteString(section, ident, IntToStr(value));
}

bool TCustomIniFile::ReadBool(const String& section, const String& ident, bool defaultValue)
{
    return ReadInteger(section, ident, defaultValue ? 1 : 0) != 0;
}

void TCustomIniFile::WriteBool(const String& section, const String& ident, bool value)
{
    WriteString(section, ident, value ? u"1" : u"0");
}

double TCustomIniFile::ReadFloat(const String& section, const String& ident, double defaultValue)
{
    String s = ReadString(section, ident, String());
    double value = 0;
    if (!s.empty() && TryStrToFloat(s, value)) return value;
    return defaultValue;
}

bool TCustomIniFile::SectionExists(const String& section)
{
    TStringList keys;
    ReadSection(section, &keys);
    return keys.GetCount() > 0;
}

bool TCustomIniFile::ValueExists(const String& section, const String& ident)
{
    TStringList keys;
    ReadSection(section, &keys);
    return keys.IndexOf(ident) >= 0;
}

void TCustomIniFile::CheckEntry(const String& section, const String& ident, const String& value) const
{
    auto hasBreak = [](const String& s) { return s.find_first_of(u"\r\n") != String::npos; };
    String key = Trim(ident);
    bool bad = hasBreak(section) || hasBreak(ident) || hasBreak(value) || ident.find(u'=') != String::npos ||
               (!key.empty() && (key[0] == u'[' || key[0] == u';'));
    if (bad) throw EIniFileException(u"Invalid INI entry [%s] %s", {section, ident});
}

// ---- TMemIniFile ------------------------------------------------------------

TMemIniFile::TMemIniFile(const String& fileName) : TCustomIniFile(fileName) { LoadValues(); }

TMemIniFile::TMemIniFile(const String& fileName, TTextEncoding encoding)
    : TCustomIniFile(fileName), encoding_(encoding), forcedEncoding_(encoding)
{
    LoadValues();
}

void TMemIniFile::LoadValues()
{
    if (!GetFileName().empty() && FileExists(GetFileName())) {
        TStringList list;
        if (forcedEncoding_)
            list.LoadFromFile(GetFileName(), *forcedEncoding_);
        else
            list.LoadFromFile(GetFileName());
        encoding_ = list.GetEncoding();
        SetStrings(&list);
    } else {
        Clear();
    }
}

TStringList* TMemIniFile::FindSection(const String& name) const
{
    for (const Section& s : sections_)
        if (SameName(s.name, name)) return s.lines.get();
    return nullptr;
}

TStringList* TMemIniFile::AddSection(const String& name)
{
    sections_.push_back(Section{name, std::make_unique<TStringList>()});
    return sections_.back().lines.get();
}

void TMemIniFile::Clear() { sections_.clear(); }

void TMemIniFile::SetStrings(const TStrings* list)
{
    Clear();
    TStringList* current = nullptr;
    for (Integer i = 0; i < list->GetCount(); ++i) {
        String line = list->Get(i);
        ParsedLine p = ParseLine(line);
        switch (p.kind) {
        case ParsedLine::Header: current = AddSection(p.name); break;
        case ParsedLine::Key:
            if (current != nullptr) current->Add(p.name + u"=" + p.value);
            break;
        case ParsedLine::Other: {
            String t = Trim(line);
            if (current != nullptr && !t.empty() && t[0] != u';') current->Add(t);
            break;
        }
        }
    }
}

void TMemIniFile::GetStrings(TStrings* list)
{
    TStringsUpdate update(list);
    list->Clear();
    for (const Section& s : sections_) {
        list->Add(u"[" + s.name + u"]");
        for (Integer i = 0; i < s.lines->GetCount(); ++i) list->Add(s.lines->Get(i));
        list->Add(String());
    }
}

String TMemIniFile::ReadString(const String& section, const String& ident, const String& defaultValue)
{
    TStringList* lines = FindSection(section);
    if (lines == nullptr) return defaultValue;
    Integer i = lines->IndexOfName(ident);
    return i >= 0 ? lines->GetValueFromIndex(i) : defaultValue;
}

void TMemIniFile::WriteString(const String& section, const String& ident, const String& value)
{
    CheckEntry(section, ident, value);
    CheckEncodable(encoding_, section, ident, value);
    TStringList* lines = FindSection(section);
    if (lines == nullptr) lines = AddSection(section);
    String line = ident + u"=" + value;
    Integer i = lines->IndexOfName(ident);
    if (i >= 0)
        lines->Put(i, line);
    else
        lines->Add(line);
}

void TMemIniFile::ReadSection(const String& section, TStrings* strings)
{
    TStringsUpdate update(strings);
    strings->Clear();
    if (TStringList* lines = FindSection(section)) {
        for (Integer i = 0; i < lines->GetCount(); ++i)
            if (lines->Get(i).find(u'=') != String::npos) strings->Add(lines->GetName(i));
    }
}

void TMemIniFile::ReadSections(TStrings* strings)
{
    TStringsUpdate update(strings);
    strings->Clear();
    for (std::size_t i = 0; i < sections_.size(); ++i) {
        bool seen = std::any_of(sections_.begin(), sections_.begin() + i,
                                [&](const Section& s) { return SameName(s.name, sections_[i].name); });
        if (!seen) strings->Add(sections_[i].name);
    }
}

void TMemIniFile::ReadSectionValues(const String& section, TStrings* strings)
{
    TStringsUpdate update(strings);
    strings->Clear();
    if (TStringList* lines = FindSection(section)) strings->AddStrings(lines);
}

void TMemIniFile::EraseSection(const String& section)
{
    sections_.erase(std::remove_if(sections_.begin(), sections_.end(),
                                   [&](const Section& s) { return SameName(s.name, section); }),
                    sections_.end());
}

void TMemIniFile::DeleteKey(const String& section, const String& ident)
{
    if (TStringList* lines = FindSection(section)) {
        Integer i = lines->IndexOfName(ident);
        if (i >= 0) lines->Delete(i);
    }
}

void TMemIniFile::UpdateFile()
{
    TStringList list;
    GetStrings(&list);
    ReplaceFileText(GetFileName(), list, encoding_);
}

// ---- TIniFile ---------------------------------------------------------------

String TIniFile::ReadString(const String& section, const String& ident, const String& defaultValue)
{
    RawFile file(GetFileName());
    int key = file.FindKey(file.FindHeader(section), ident);
    return key >= 0 ? ParseLine(file.lines[key]).value : defaultValue;
}

void TIniFile::WriteString(const String& section, const String& ident, const String& value)
{
    CheckEntry(section, ident, value);
    RawFile file(GetFileName());
    CheckEncodable(file.encoding, section, ident, value);
    String line = ident + u"=" + value;
    int header = file.FindHeader(section);
    if (header < 0) {
        if (!file.lines.empty() && !Trim(file.lines.back()).empty()) file.lines.push_back(String());
        file.lines.push_back(u"[" + section + u"]");
        file.lines.push_back(line);
    } else if (int key = file.FindKey(header, ident); key >= 0) {
        file.lines[key] = line;
    } else {
        // After the section's last non-empty line, so the blank line that
        // separates it from the next section stays where it is.
        int at = file.BodyEnd(header);
        while (at > header + 1 && Trim(file.lines[at - 1]).empty()) --at;
        file.lines.insert(file.lines.begin() + at, line);
    }
    file.Save(GetFileName());
}

void TIniFile::ReadSection(const String& section, TStrings* strings)
{
    RawFile file(GetFileName());
    TStringsUpdate update(strings);
    strings->Clear();
    int header = file.FindHeader(section);
    if (header >= 0) {
        int end = file.BodyEnd(header);
        for (int i = header + 1; i < end; ++i) {
            ParsedLine p = ParseLine(file.lines[i]);
            if (p.kind == ParsedLine::Key) strings->Add(p.name);
        }
    }
}

void TIniFile::ReadSections(TStrings* strings)
{
    RawFile file(GetFileName());
    TStringsUpdate update(strings);
    strings->Clear();
    std::vector<String> seen;
    for (const String& line : file.lines) {
        ParsedLine p = ParseLine(line);
        if (p.kind != ParsedLine::Header) continue;
        if (std::none_of(seen.begin(), seen.end(), [&](const String& s) { return SameName(s, p.name); })) {
            seen.push_back(p.name);
            strings->Add(p.name);
        }
    }
}

void TIniFile::ReadSectionValues(const String& section, TStrings* strings)
{
    RawFile file(GetFileName());
    TStringsUpdate update(strings);
    strings->Clear();
    int header = file.FindHeader(section);
    if (header >= 0) {
        int end = file.BodyEnd(header);
        for (int i = header + 1; i < end; ++i) {
            ParsedLine p = ParseLine(file.lines[i]);
            if (p.kind == ParsedLine::Key) strings->Add(p.name + u"=" + p.value);
        }
    }
}

void TIniFile::EraseSection(const String& section)
{
    RawFile file(GetFileName());
    bool changed = false;
    for (int header = file.FindHeader(section); header >= 0; header = file.FindHeader(section)) {
        file.lines.erase(file.lines.begin() + header, file.lines.begin() + file.BodyEnd(header));
        changed = true;
    }
    if (changed) file.Save(GetFileName());
}

void TIniFile::DeleteKey(const String& section, const String& ident)
{
    RawFile file(GetFileName());
    int key = file.FindKey(file.FindHeader(section), ident);
    if (key < 0) return;
    file.lines.erase(file.lines.begin() + key);
    file.Save(GetFileName());
}
