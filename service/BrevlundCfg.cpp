// The site INI file: search, reading and the connection-string overlay.
//
// The search runs over the runtime's drive map (rtl/Paths.h), so a program
// sees the same drive letters, drive types and network shares as the other
// programs of the site. Candidates, first existing wins:
//   1. Quenwick.ini beside the program (a mobile installation; IsMobile);
//   2. BREVLUND.Cfg\BREVLUND.ini in the folder that holds the BREVLUND.APP
//      part of the program's folder, or, without such a part, in the
//      program's folder itself;
//   3. BREVLUND.Cfg\BREVLUND.ini at the root of the program's drive;
//   4. the same on every fixed or remote drive C to Z, in order.
// Step 2 without the application marker looks in the program's folder, not
// in the working folder: a service runs in the system folder, where a
// relative "BREVLUND.Cfg\BREVLUND.ini" would find nothing, or the wrong file.
#include "service/BrevlundCfg.h"

#include "classes/Filer.h"
#include "framework/CRConnectionString.h"
#include "rtl/Exceptions.h"
#include "rtl/IniFiles.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "rtl/Variant.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr StringView MobileIniName = u"Quenwick.ini";
constexpr StringView AppMarker = u"BREVLUND.APP";
constexpr StringView CfgFolderName = u"BREVLUND.Cfg\\";
constexpr StringView IniName = u"BREVLUND.ini";

std::mutex ModuleNameLock;
String ModuleNameOverride;

// The configuration folder for a program folder: the BREVLUND.Cfg folder
// beside the first BREVLUND.APP part of it, else the one inside it. The
// folder keeps its own separators: a local name such as "/opt/site/" must
// not become "\opt\site\", which names a folder of the current drive.
String CfgFolderOf(const String& folder)
{
    const std::size_t at = UpperCase(folder).find(AppMarker);
    const String base = at == String::npos ? folder : folder.substr(0, at);
    return base + String(CfgFolderName);
}

bool HasDriveLetter(StringView path)
{
    return path.size() >= 2 && path[1] == u':' &&
           ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
}

// A path as the messages print it: one kind of separator, the drive form's
// for a drive name, the local one for a local name (the program's folder
// is local, the configuration folder's name is written in the drive form).
String PrintedPath(String path)
{
    const Char from = HasDriveLetter(path) ? u'/' : u'\\';
    const Char to = from == u'/' ? u'\\' : u'/';
    std::replace(path.begin(), path.end(), from, to);
    return path;
}

String ProgramUserName()
{
    const uid_t uid = ::geteuid();
    if (const passwd* entry = ::getpwuid(uid))
        return UTF8ToString(entry->pw_name);
    return u"with id " + IntToStr(static_cast<Integer>(uid));
}

// The folder on the way to a file (a local name) that the program's user
// may not enter, or the file itself when it is there but may not be read;
// empty when nothing on the way refuses the user. A site installed for one
// account and run as another (a dynamic service user) meets this first,
// and "not found" alone would send the operator looking for a missing file.
UTF8String RefusedOnTheWay(const UTF8String& local)
{
    if (local.empty() || local[0] != '/')
        return UTF8String();
    for (std::size_t end = local.find('/', 1);; end = local.find('/', end + 1)) {
        const UTF8String part = end == UTF8String::npos ? local : local.substr(0, end);
        struct stat st {};
        if (::stat(part.c_str(), &st) != 0) {
            if (errno != EACCES)
                return UTF8String();
            const std::size_t slash = part.find_last_of('/');
            return slash == 0 ? UTF8String("/") : part.substr(0, slash);
        }
        const bool last = end == UTF8String::npos;
        if (last)
            return ::access(part.c_str(), R_OK) != 0 && errno == EACCES ? part : UTF8String();
        if (S_ISDIR(st.st_mode) && ::access(part.c_str(), X_OK) != 0 && errno == EACCES)
            return part;
    }
}

// One item of a connection string, its value as written (quotes kept), so
// that items come back out exactly as the framework will read them.
struct TConnectionItem {
    String Name;
    String Value;
};

// Reads a connection string into its items with the framework's parser, so
// that the overlay sees the same items the connection will: quoted values
// keep their ";" and "=", names are trimmed, a malformed text raises the
// framework's error. It applies no setting; it only collects the pairs.
class TConnectionItemReader : public TCustomConnectionStringBuilder {
public:
    TConnectionItemReader()
        : TCustomConnectionStringBuilder([](Integer) { return Variant(); }, [](Integer, const Variant&) {})
    {
    }

    std::vector<TConnectionItem> Read(const String& text)
    {
        FItems.clear();
        ParseConnectionString(text);
        return std::move(FItems);
    }

protected:
    void CheckParamValue(const String& Name, const String& Value, bool Quoted) override
    {
        // The parser hands a double-quoted value over without its quotes and
        // otherwise untouched; quoting it again gives back what it read.
        FPending = TConnectionItem{Name, Quoted ? u"\"" + Value + u"\"" : Value};
    }
    void InitOptions() override {}
    bool ReadParam(const String& Name, const String&) override
    {
        assert(Name == FPending.Name);
        (void)Name;
        FItems.push_back(std::move(FPending));
        return true;
    }
    void WriteParams(String&) override {}

private:
    TConnectionItem FPending;
    std::vector<TConnectionItem> FItems;
};

} // namespace

String GetBrevlundModuleFileName()
{
    {
        std::lock_guard<std::mutex> guard(ModuleNameLock);
        if (!ModuleNameOverride.empty())
            return ModuleNameOverride;
    }
    return GetModuleFileName();
}

void SetBrevlundModuleFileName(const String& fileName)
{
    std::lock_guard<std::mutex> guard(ModuleNameLock);
    ModuleNameOverride = fileName;
}

// ---------------------------------------------------------------------------

TBrevlundIni::TBrevlundIni(TComponent* AOwner) : TComponent(AOwner)
{
    // A component read from stored settings is created while its owner
    // loads; the reader calls Loaded once the stored values are in place.
    if (AOwner == nullptr || !AOwner->IsLoading())
        Loaded();
}

void TBrevlundIni::Loaded()
{
    TComponent::Loaded();
    DetectMobile();
    if (!FOverrideIniFileName)
        FBrevlundIni = FindIniForModule();
    ReadSettings();
}

void TBrevlundIni::DefineProperties(TFiler* filer)
{
    TComponent::DefineProperties(filer);
    // Written in this order so that the switches are read back before the
    // values they guard.
    filer->DefineProperty(
        u"OverrideIniFileName", [this](TReader* r) { SetOverrideIniFileName(r->ReadBoolean()); },
        [this](TWriter* w) { w->WriteBoolean(FOverrideIniFileName); }, FOverrideIniFileName);
    filer->DefineProperty(
        u"OverrideSettings", [this](TReader* r) { SetOverrideSettings(r->ReadBoolean()); },
        [this](TWriter* w) { w->WriteBoolean(FOverrideSettings); }, FOverrideSettings);
    filer->DefineProperty(
        u"PagingEnabled", [this](TReader* r) { SetPagingEnabled(r->ReadBoolean()); },
        [this](TWriter* w) { w->WriteBoolean(FPagingEnabled); }, FOverrideSettings && FPagingEnabled);
    filer->DefineProperty(
        u"IsMobile", [this](TReader* r) { SetIsMobile(r->ReadBoolean()); },
        [this](TWriter* w) { w->WriteBoolean(FIsMobile); }, FOverrideSettings && FIsMobile);
    filer->DefineProperty(
        u"BrevlundIni", [this](TReader* r) { SetBrevlundIni(r->ReadString()); },
        [this](TWriter* w) { w->WriteString(FBrevlundIni); }, FOverrideIniFileName && !FBrevlundIni.empty());
    const auto text = [&](const Char* name, const String& value, void (TBrevlundIni::*setter)(const String&),
                          bool stored) {
        filer->DefineProperty(
            name, [this, setter](TReader* r) { (this->*setter)(r->ReadString()); },
            [value](TWriter* w) { w->WriteString(value); }, stored && !value.empty());
    };
    // Stored as read, with the overlay applied; reading it back sets the
    // base, to which the (stored) overlay applies again without change.
    filer->DefineProperty(
        u"ConnectionString", [this](TReader* r) { SetConnectionString(r->ReadString()); },
        [this](TWriter* w) { w->WriteString(GetConnectionString()); },
        FOverrideSettings && !(FBaseConnectionString.empty() && FConnectionStringOverlay.empty()));
    text(u"ConnectionStringOverlay", FConnectionStringOverlay, &TBrevlundIni::SetConnectionStringOverlay, true);
    text(u"HelpFilePath", FHelpFilePath, &TBrevlundIni::SetHelpFilePath, FOverrideSettings);
    text(u"LogFilePath", FLogFilePath, &TBrevlundIni::SetLogFilePath, FOverrideSettings);
    text(u"ServerKey", FServerKey, &TBrevlundIni::SetServerKey, FOverrideSettings);
    text(u"LibPathUnexpanded", FLibPathUnexpanded, &TBrevlundIni::SetLibPathUnexpanded, FOverrideSettings);
}

String TBrevlundIni::ModuleFolder() const
{
    return Trim(ExtractFilePath(GetBrevlundModuleFileName()));
}

void TBrevlundIni::DetectMobile()
{
    if (FOverrideSettings)
        return;
    const String folder = ModuleFolder();
    FIsMobile = !folder.empty() && FileExists(folder + String(MobileIniName));
}

String TBrevlundIni::FindIniForModule() const
{
    if (IsDesigning())
        return FindBrevlundIni(ModuleFolder());
    return FindBrevlundIni(Trim(GetBrevlundModuleFileName()));
}

String TBrevlundIni::FindBrevlundIni(const String& start)
{
    const String folder = Trim(ExtractFilePath(start.empty() ? GetBrevlundModuleFileName() : start));
    // Every place looked at, for the message when none holds the file:
    // the operator must see where the program expected it.
    String looked;
    // The folders on the way that the user may not enter, each once.
    std::vector<UTF8String> refused;
    const auto noteRefusal = [&refused](const String& path) {
        const UTF8String folder = RefusedOnTheWay(MapToLocalPath(path));
        if (!folder.empty() && std::find(refused.begin(), refused.end(), folder) == refused.end())
            refused.push_back(folder);
    };
    const auto tried = [&looked, &noteRefusal](const String& path) {
        looked += (looked.empty() ? u"" : u", ") + PrintedPath(path);
        if (FileExists(path))
            return true;
        noteRefusal(path);
        return false;
    };
    // Without a program folder (its name could not be found) only the
    // drives are left to search; anything else would be relative to the
    // working folder.
    if (!folder.empty()) {
        const String mobile = folder + String(MobileIniName);
        if (tried(mobile))
            return mobile;
        const String besideApp = CfgFolderOf(folder) + String(IniName);
        if (tried(besideApp))
            return besideApp;
        if (HasDriveLetter(folder)) {
            const String root = folder.substr(0, 1) + u":\\" + String(CfgFolderName) + String(IniName);
            if (tried(root))
                return root;
        }
    }
    String drives;
    // Mapped drives the search passes over, each with the reason: a drive
    // map whose folder is missing must not read as no map at all.
    String passed;
    for (Char letter = u'C'; letter <= u'Z'; ++letter) {
        const String drive = String(1, letter) + u":\\";
        const Cardinal type = GetDriveType(drive);
        if (type != DRIVE_FIXED && type != DRIVE_REMOTE) {
            const UTF8String folder = MapToLocalPath(drive);
            if (!folder.empty()) {
                const bool hidden = type == DRIVE_NO_ROOT_DIR && !RefusedOnTheWay(folder).empty();
                passed += (passed.empty() ? u"" : u"; ") + String(1, letter) + u": maps " + UTF8ToString(folder) +
                          (hidden                       ? u", which the user " + ProgramUserName() + u" cannot reach"
                           : type == DRIVE_NO_ROOT_DIR ? String(u", which is not an existing folder")
                                                       : String(u", which is not a fixed or remote drive"));
            }
            continue;
        }
        drives += (drives.empty() ? u"" : u" ") + String(1, letter) + u":";
        const String candidate = drive + String(CfgFolderName) + String(IniName);
        if (FileExists(candidate))
            return candidate;
        noteRefusal(candidate);
    }
    String searched = drives;
    if (drives.empty())
        searched = passed.empty() ? String(u"none is mapped in KVX_DRIVES") : u"none; KVX_DRIVES " + passed;
    else if (!passed.empty())
        searched += u"; KVX_DRIVES " + passed;
    String why;
    for (const UTF8String& folder : refused)
        why += (why.empty() ? u"" : u", ") + PrintedPath(LocalToWindowsPath(folder)) +
               (LocalToWindowsPath(folder) == UTF8ToString(folder) ? String() : u" (" + UTF8ToString(folder) + u")");
    if (!why.empty())
        why = u" The user " + ProgramUserName() + u" cannot read " + why + u".";
    throw EIniFileException(u"BREVLUND.ini not found. Looked for " + (looked.empty() ? String() : looked + u", ") +
                            u"and \\" + String(CfgFolderName) + String(IniName) + u" on every fixed or network drive (" +
                            searched + u")." + why);
}

void TBrevlundIni::ReadSettings()
{
    if (FOverrideSettings)
        return;
    TMemIniFile ini(FBrevlundIni);
    FHelpFilePath = ini.ReadString(u"Paths", u"HelpPath", String());
    FLogFilePath = ini.ReadString(u"Paths", u"LogPath", String());
    FPagingEnabled = ini.ReadInteger(u"Paging", u"Enabled", 0) != 0;
    FServerKey = ini.ReadString(u"Server", u"ServerKey", String());
    FLibPathUnexpanded = ini.ReadString(u"Paths", u"LibPath", String());
    FBaseConnectionString = ini.ReadString(u"DataProvider", u"ConnStr", String());
    if (FBaseConnectionString.empty() && !IsDesigning())
        throw EIniFileException(u"Database connection information not found in " + FBrevlundIni +
                                u" (DataProvider.ConnStr)");
}

String TBrevlundIni::ExpandLibPath() const
{
    const String& p = FLibPathUnexpanded;
    if (p.size() >= 2 && (StartsStr(u"\\\\", p) || p[1] == u':'))
        return p;
    if (!p.empty() && p[0] == u'\\')
        return ExtractFileDrive(FBrevlundIni) + p;
    return ExpandUNCFileName(ExtractFilePath(FBrevlundIni) + p);
}

String TBrevlundIni::ApplyConnectionStringOverlay(const String& base, const String& overlay)
{
    TConnectionItemReader reader;
    const std::vector<TConnectionItem> changes = reader.Read(overlay);
    if (changes.empty())
        return base;
    std::vector<TConnectionItem> items = reader.Read(base);
    for (const TConnectionItem& change : changes) {
        auto it = items.begin();
        while (it != items.end() && !SameText(it->Name, change.Name))
            ++it;
        if (!change.Value.empty()) {
            if (it != items.end())
                it->Value = change.Value;
            else
                items.push_back(change);
        } else if (it != items.end()) {
            items.erase(it);
        }
    }
    String result;
    for (const TConnectionItem& item : items) {
        if (!result.empty())
            result += u';';
        result += item.Name + u"=" + item.Value;
    }
    // A value whose quote or comment is never closed runs to the end of its
    // text, taking every ";" with it. It is read back as written only while
    // nothing follows it; behind it an added item would silently become part
    // of it (a password, say), so the text is refused instead.
    const std::vector<TConnectionItem> readBack = reader.Read(result);
    for (std::size_t i = 0; i < items.size(); ++i)
        if (i >= readBack.size() || readBack[i].Name != items[i].Name || readBack[i].Value != items[i].Value)
            throw Exception(u"Connection parameter value is not closed: %s", {items[i].Name});
    assert(readBack.size() == items.size());
    return result;
}

// ---------------------------------------------------------------------------
// Properties

void TBrevlundIni::CheckOverrideSettings(StringView propertyName) const
{
    if (!FOverrideSettings)
        throw Exception(u"Cannot set " + String(propertyName) + u" when OverrideSettings is False");
}

void TBrevlundIni::SetOverrideIniFileName(bool value)
{
    FOverrideIniFileName = value;
    // While stored settings load, Loaded does the search once they are all in.
    if (IsLoading())
        return;
    DetectMobile();
    if (!value) {
        FBrevlundIni = FindIniForModule();
        ReadSettings();
    }
}

void TBrevlundIni::SetOverrideSettings(bool value)
{
    FOverrideSettings = value;
    if (!value && !IsLoading())
        ReadSettings();
}

void TBrevlundIni::SetBrevlundIni(const String& value)
{
    if (!FOverrideIniFileName)
        throw Exception(u"Cannot set BrevlundIni when OverrideIniFileName is False");
    if (!FileExists(value))
        throw EIniFileException(u"File not found: " + QuotedStr(value));
    FBrevlundIni = value;
    if (!IsLoading())
        ReadSettings();
}

String TBrevlundIni::GetConnectionString() const
{
    return ApplyConnectionStringOverlay(FBaseConnectionString, FConnectionStringOverlay);
}

void TBrevlundIni::SetConnectionString(const String& value)
{
    CheckOverrideSettings(u"ConnectionString");
    FBaseConnectionString = value;
}

void TBrevlundIni::SetPagingEnabled(bool value)
{
    CheckOverrideSettings(u"PagingEnabled");
    FPagingEnabled = value;
}

void TBrevlundIni::SetIsMobile(bool value)
{
    CheckOverrideSettings(u"IsMobile");
    FIsMobile = value;
}

void TBrevlundIni::SetHelpFilePath(const String& value)
{
    CheckOverrideSettings(u"HelpFilePath");
    FHelpFilePath = value;
}

void TBrevlundIni::SetLogFilePath(const String& value)
{
    CheckOverrideSettings(u"LogFilePath");
    FLogFilePath = value;
}

void TBrevlundIni::SetServerKey(const String& value)
{
    CheckOverrideSettings(u"ServerKey");
    FServerKey = value;
}

void TBrevlundIni::SetLibPathUnexpanded(const String& value)
{
    CheckOverrideSettings(u"LibPathUnexpanded");
    FLibPathUnexpanded = value;
}
