// %NAME% references in option values (output file names, e-mail subjects,
// dialog texts) and the folders the logger writes to.
//
// A reference names one of the logger's own variables (module paths and
// names, date and time stamps, a line break, a random number), a special
// folder by its CSIDL or FOLDERID name, or else a process environment
// variable; whatever is not defined expands to nothing. The module also
// knows the standard folders of the report road and the rule that turns a
// wanted report file name into one that can actually be written.
#pragma once

#include "rtl/Guid.h"
#include "rtl/RtlTypes.h"

#include <functional>

// A routine that gives the value of one variable.
using TGetEnvVariableFunc = String (*)(const String& name);
// The lookup the expansion core calls: a method of some object.
using TGetEnvVariableMethod = std::function<String(const String& name)>;

// Lets the expansion core, which takes a method, use a plain routine.
class TExpandEnvVarsWraper {
public:
    explicit TExpandEnvVarsWraper(TGetEnvVariableFunc func) : FGetEnvVariable(func) {}
    String GetEnvVariable(const String& name) const { return FGetEnvVariable(name); }

private:
    TGetEnvVariableFunc FGetEnvVariable;
};

// The expansion core. A lookup without code fails the assertion
// (EAssertionFailed). Values put in are not expanded again.
String ExpandVariablesWith(const String& text, const TGetEnvVariableMethod& method);
String GetVariableValue(const String& name);
String ExpandVariables(const String& text, TGetEnvVariableFunc lookup = GetVariableValue);

// The known-folder name tables: 58 CSIDL names, 102 FOLDERID names.
struct TCSIDLName {
    const char16_t* Name;
    Integer CSIDL;
};
struct TFolderIDName {
    const char16_t* Name;
    TGUID FolderID;
};
const TCSIDLName* CSIDLNames(std::size_t& count);
const TFolderIDName* FolderIDNames(std::size_t& count);

constexpr Integer CSIDL_PERSONAL = 0x0005;
constexpr Integer CSIDL_APPDATA = 0x001A;
constexpr TGUID FOLDERID_Documents{0xFDD39AD0, 0x238F, 0x46AF, {0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03, 0x69, 0xC7}};
constexpr TGUID FOLDERID_RoamingAppData{0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};

// A folder with a trailing delimiter, or empty: the known folder when the
// id is not null, else (and when that fails) the CSIDL folder when the
// number is not negative.
String GetSpecialFolder(Integer csidl, const TGUID& folderId);
String GetFolderByCSIDL(Integer csidl);
String GetFolderByID(const TGUID& folderId);
String GetDocumentsFolder();
String GetRoamingAppDataFolder();
// The logger's temporary folder, where report files are made: not the
// shared temporary folder itself but "PallixLog-" and the user id inside
// it, a folder only this user may enter (ECompatibility ForcePrivateFolder).
// When another user or a link holds that name, a fresh private folder made
// for this process stands in. When the temporary folder can hold neither
// (missing, read-only), /tmp is tried, then the service's state folder
// ($STATE_DIRECTORY). Empty when none can: never a relative name.
String GetTempFolder();
// The roaming folder, "PallixLab\PallixLog\".
String GetLoggerAppDataFolder();

// Expands the name, then answers whether the file can be used there
// (read, or written); when it cannot, moves it under its own file name to
// the logger's "Bug Reports" folder (and a folder named after the main
// module with addModuleFolder). False when no usable place was found; the
// name is then the expanded one.
bool GetWritableFileName(String& fileName, bool addModuleFolder, bool forReading);
