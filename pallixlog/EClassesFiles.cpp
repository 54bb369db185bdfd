// Options files and texts files. See EClassesFiles.h.
//
// The section is read and written through TInMemIniFile, which keeps it in
// memory and may find it embedded in a host file. Texts files have the
// profile-string routines' section and key rules but are written whole,
// once: writing each of several hundred keys through those routines would
// rewrite (and flush) the file once per key.

#include "pallixlog/EClassesFiles.h"

#include "pallixlog/EClassesConvert.h"
#include "pallixlog/EConfig.h"
#include "pallixlog/ENameValue.h"
#include "pallixlog/ETexts.h"
#include "rtl/IniFiles.h"
#include "rtl/Paths.h"
#include "rtl/Streams.h"
#include "rtl/StrUtils.h"

#include <exception>

const Char* const PallixLogDeleteMapKey = u"DeleteMapAfterCompile";
const Char* const PallixLogCustomProfileKey = u"_CustomProfile";

namespace {

const Char* const kFilesCompatibilityModeKey = u"CompatibilityMode";
const Char* const kSavedVersion = u"7007";

Integer LineInt(const TStrings& lines, const String& name, Integer def)
{
    Integer value = def;
    Integer i = lines.IndexOfName(name);
    if (i < 0 || !TryStrToInt(Trim(DecodeConfigValue(lines.GetValueFromIndex(i))), value)) return def;
    return value;
}

bool StartsWith(StringView text, StringView prefix) { return text.substr(0, prefix.size()) == prefix; }

// A text in list form, as WriteConfigList writes it: a count, then one
// quoted item per line (inner quotes doubled); an empty text is one empty
// item, since a count of 0 reads back as the default.
void WriteListTo(TMemIniFile& ini, const String& countKey, const String& text, const String& itemPrefix)
{
    TStringList lines;
    lines.SetText(text);
    if (lines.GetCount() == 0) lines.Add(String());
    ini.WriteString(PallixLogOptionsSection, countKey, IntToStr(lines.GetCount()));
    for (Integer i = 0; i < lines.GetCount(); ++i)
        ini.WriteString(PallixLogOptionsSection, itemPrefix + IntToStr(i),
                        u"\"" + StringReplace(lines.Get(i), u"\"", u"\"\"", rfReplaceAll) + u"\"");
}

bool FileParams(TPallixModuleOptions& options, const TOptionsFileParamsProc& getParams, const String& fileName,
                TEOFParams& params, bool saving)
{
    if (getParams) return getParams(fileName, options.GetModuleName(), params, saving);
    return GetOptionsFileParams(options, fileName, options.GetModuleName(), params, saving);
}

} // namespace

bool GetOptionsFileParams(TPallixModuleOptions& options, const String& fileName, const String& moduleName,
                          TEOFParams& params, bool saving)
{
    (void)options;
    (void)moduleName;
    (void)saving;
    params = TEOFParams();
    params.SectionLine = PallixLogOptionsSection;
    return FileExists(fileName);
}

void GetDefaultValues(TStrings& list)
{
    list.Clear();
    TPallixModuleOptions fresh;
    // Touching one text makes the next flush write all of them.
    fresh.SetCustomizedTexts(0, fresh.GetCustomizedTexts(0));
    fresh.SetCompatibilityMode(false);
    WriteBackOptionProperties(fresh, true);
    fresh.SetActive(true);
    fresh.GetStorage()->AssignTo(list);
}

void LoadOptionsFromFile(TPallixModuleOptions& options, const String& fileName, bool defaultDeleteServiceFiles,
                         const TOptionsFileParamsProc& getParams)
{
    // Pending object-side edits go into the store now, not at the batch end
    // over what the file brings.
    TNameValueStorage* store = options.GetStorage();
    TNameValueBatch batch(*store);
    store->Clear();
    TEOFParams params;
    auto deleteMapDefault = [&] {
        if (options.GetOption(PallixLogDeleteMapKey, String()).empty())
            options.SetOptionBool(PallixLogDeleteMapKey, defaultDeleteServiceFiles);
    };
    if (!FileParams(options, getParams, fileName, params, false)) {
        options.SetToDefaultOptions();
        deleteMapDefault();
        return;
    }
    TInMemIniFile ini(fileName, params.OldFileName, params.FirstLine, params.LastLine, params.SectionLine,
                      params.XMLLastLine);
    TStringList lines;
    ini.ReadSectionValues(PallixLogOptionsSection, &lines);
    const Integer fileVersion = LineInt(lines, PallixLogVersionKey, 0);
    if (fileVersion > 0 && fileVersion < PallixLogCompatibilityVersion) options.ConvertOldOptions(lines);
    store->Assign(lines);
    deleteMapDefault();
    if (options.GetVersion() != 0 && store->IndexOfName(PallixLogVersionKey) < 0)
        options.SetOptionInt(PallixLogVersionKey, options.GetVersion());
    const Integer version = options.GetOptionInt(PallixLogVersionKey, PallixLogCompatibilityVersion);
    if (store->IndexOfName(kFilesCompatibilityModeKey) < 0)
        options.SetOptionBool(kFilesCompatibilityModeKey, version < PallixLogCompatibilityVersion);
    if (options.GetOptionBool(kFilesCompatibilityModeKey, false)) {
        const bool old = version < PallixLogCompatibilityVersion;
        // A current version whose section still carries the old e-mail mode
        // was edited by hand from an old one.
        if (old || options.GetOptionInt(u"Email Send Options", -1) >= 0) ConvertOldIniOptions(options);
    }
}

void SaveOptionsToFile(TPallixModuleOptions& options, const String& fileName, bool dontSaveDefaults,
                       bool saveCustomProfile, const TOptionsFileParamsProc& getParams)
{
    const bool noTexts = options.GetTextsCollection().empty();
    // Both are always saved, so both must be in the store.
    const bool active = options.GetActivatePallixLog();
    options.SetActivatePallixLog(!active);
    options.SetActivatePallixLog(active);
    const bool deleteMap = options.GetOptionBool(PallixLogDeleteMapKey, false);
    options.SetOptionBool(PallixLogDeleteMapKey, !deleteMap);
    options.SetOptionBool(PallixLogDeleteMapKey, deleteMap);

    TEOFParams params;
    FileParams(options, getParams, fileName, params, true);
    TInMemIniFile ini(fileName, params.OldFileName, params.FirstLine, params.LastLine, params.SectionLine,
                      params.XMLLastLine);
    ini.EraseSection(PallixLogOptionsSection);
    ini.WriteString(PallixLogOptionsSection, PallixLogVersionKey, kSavedVersion);

    TStringList lines;
    options.GetStorage()->AssignTo(lines);
    TStringList defaults;
    if (dontSaveDefaults) GetDefaultValues(defaults);
    for (Integer i = 0; i < lines.GetCount(); ++i) {
        const String line = lines.Get(i);
        const std::size_t eq = line.find(u'=');
        const String name = line.substr(0, eq);
        const String value = eq == String::npos ? String() : line.substr(eq + 1);
        if (name.empty()) continue;
        if (name[0] == u'_' && !(saveCustomProfile && name == PallixLogCustomProfileKey)) continue;
        if (name == PallixLogVersionKey) continue;
        if (!noTexts && (StartsWith(name, u"Count mt") || StartsWith(name, u"mt"))) continue;
        if (dontSaveDefaults && name != u"Activate" && name != PallixLogDeleteMapKey &&
            name != PallixLogCustomProfileKey) {
            Integer at = defaults.IndexOfName(name);
            if (at >= 0 && defaults.GetName(at) == name && defaults.GetValueFromIndex(at) == value) continue;
        }
        ini.WriteString(PallixLogOptionsSection, name, value);
    }
    ini.WriteString(PallixLogOptionsSection, PallixLogVersionKey, kSavedVersion);
    ini.UpdateFile();
}

void SaveCustomizedTextsToFile(TPallixModuleOptions& options, const String& fileName, bool oldFormat)
{
    if (oldFormat) {
        DeleteFile(fileName);
    } else {
        TFileStream file(fileName, fmCreate | fmShareExclusive);
        const Byte bom[2] = {0xFF, 0xFE};
        file.WriteBuffer(bom, 2);
    }
    // The new form keeps the UTF-16LE mark it was created with; the old one
    // is a fresh file in the ANSI code page.
    TMemIniFile ini(fileName);
    for (int i = 0; i < MessageTypeCount; ++i) {
        const String name = GetMessageTypeName(static_cast<TMessageType>(i));
        const String text = options.GetCustomizedTexts(i);
        if (oldFormat)
            WriteListTo(ini, u"Count " + name, text, name);
        else
            ini.WriteString(PallixLogOptionsSection, name, EncodeConfigValue(text));
    }
    ini.UpdateFile();
    options.SetTextsCollection(ChangeFileExt(fileName, String()));
}

void LoadCustomizedTextsFromFile(TPallixModuleOptions& options, const String& fileName)
{
    TNameValueStorage* store = options.GetStorage();
    TNameValueBatch batch(*store);
    TStringList lines;
    {
        TMemIniFile ini(fileName);
        ini.ReadSectionValues(PallixLogOptionsSection, &lines);
    }
    for (int i = 0; i < MessageTypeCount; ++i) {
        const String name = GetMessageTypeName(static_cast<TMessageType>(i));
        options.SetCustomizedTexts(i, ReadConfigList(lines, u"Count " + name, name, options.GetCustomizedTexts(i)));
    }
    options.SetTextsCollection(ChangeFileExt(fileName, String()));
}
