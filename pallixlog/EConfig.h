// The configuration layer the logger's options are written through: the
// value codec (the one escaping rule by which an option value becomes a
// line of text and back), the logger's small per-user configuration store
// in the registry or an INI file, the registry string reader that also
// resolves indirect "@file,-id" strings, the multi-line list helpers, and
// TInMemIniFile, an INI section held in memory that may live embedded in
// another file between marker lines.
#pragma once

#include "pallixlog/ELowLevel.h"
#include "rtl/IniFiles.h"
#include "rtl/Lists.h"
#include "rtl/RtlTypes.h"
#include "windows/Registry.h"

String EncodeConfigValue(StringView value);
String DecodeConfigValue(StringView value);

void SetConfigStore(bool useRegistry, const String& path);
bool GetConfigUseRegistry();
String GetConfigPath();
// The unit's start and stop steps: select the registry under the logger's
// key, and clear the path.
void ConfigInit();
void ConfigDone();

String ReadConfigString(const String& section, const String& key, const String& def);
void WriteConfigString(const String& section, const String& key, const String& value);
String ReadRegString(HKEY root, StringView keyPath, const String& valueName, const String& def);
void WriteRegString(HKEY root, StringView keyPath, const String& valueName, const String& value);
void WriteINIString(const String& fileName, const String& section, const String& key, const String& value);
String GetListValue(const TStrings& lines, const String& name, const String& def);
String ReadConfigList(const TStrings& lines, const String& countKey, const String& itemPrefix, const String& def);
void WriteConfigList(const String& fileName, const String& section, const String& countKey, StringView text,
                     const String& itemPrefix);

// Reads string id of the RT_STRING table of a PE file, as data: the module
// is never loaded, so a stored "@file,-id" value cannot run its code.
// False when the file is no PE image, has no such string or the string is
// empty.
bool LoadPEStringResource(const String& fileName, Cardinal id, String& text);

// An INI file held in memory. The one section it cares about may live in a
// host file (an XML project file, another INI) between a first and a last
// marker line; UpdateFile rewrites only that block and leaves the host's
// other text and its file times as they were. Values outside printable
// ASCII are escaped as "%Uxxxx" so that the block survives hosts that are
// not plain text.
class TInMemIniFile : public TCustomIniFile {
public:
    TInMemIniFile(const String& fileName, const String& oldFileName, const String& firstLine,
                  const String& lastLine, const String& sectionLine, const String& xmlLastLine);
    ~TInMemIniFile() override;
    String ClassName() const override { return u"TInMemIniFile"; }

    void Clear();
    String ReadString(const String& section, const String& ident, const String& defaultValue) override;
    void WriteString(const String& section, const String& ident, const String& value) override;
    void ReadSection(const String& section, TStrings* strings) override;
    void ReadSections(TStrings* strings) override;
    void ReadSectionValues(const String& section, TStrings* strings) override;
    void EraseSection(const String& section) override;
    void DeleteKey(const String& section, const String& ident) override;
    void UpdateFile() override;
    virtual void EncodeData(TStrings& lines);
    virtual void DecodeData(TStrings& lines);

    void GetStrings(TStrings& lines) const;
    void SetStrings(const TStrings& lines);
    // The section's lines (each followed by CR LF) cut out of a whole text,
    // with the indexes of its first and last line; empty when absent.
    String ExtractSection(const TStrings& lines, Integer& first, Integer& last) const;

private:
    TStringList* FindSection(const String& name) const;
    void Load();
    bool LoadFrom(const String& fileName);

    // Section names in order of appearance, each with its own lines.
    std::vector<std::pair<String, std::unique_ptr<TStringList>>> FSections;
    String FOldFilename;
    String FFirstLine;
    String FLastLine;
    String FSectionLine;
    String FXMLLastLine;
    TFileTimes FTimes{};
};

// The unit's start and stop, through the start-up runner ("EConfig.Init",
// "EConfig.Done").
void EConfigStart();
void EConfigStop();
