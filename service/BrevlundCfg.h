// The site INI file. Every program of the site finds its configuration
// through one file, BREVLUND.INI, in a configuration folder located by a
// fixed search (a Quenwick.ini beside the program takes its place on mobile
// installations). TBrevlundIni finds the file, reads the base connection
// string of the configuration database and a few paths and switches, and
// offers them as properties that code may override. It also owns the
// connection-string overlay: a second connection string whose items
// replace, add to or remove items of the base one.
#pragma once

#include "classes/Component.h"
#include "rtl/RtlTypes.h"

// The running program's full file name, from which the INI search starts:
// the executable's name unless SetBrevlundModuleFileName gave another (as
// tests do, to place a program inside a fake file system).
String GetBrevlundModuleFileName();
// An empty name returns to the executable's own.
void SetBrevlundModuleFileName(const String& fileName);

class TBrevlundIni : public TComponent {
public:
    // Created in code (no owner, or an owner not being loaded), the
    // component searches and reads at once; created while its owner loads
    // stored settings, it waits for Loaded.
    explicit TBrevlundIni(TComponent* AOwner);
    String ClassName() const override { return u"TBrevlundIni"; }

    void Loaded() override;
    void DefineProperties(TFiler* filer) override;

    // The items of overlay set, add to or (with an empty value) remove the
    // items of base with the same name. Both texts are read by the
    // connection-string rules of the database framework (quoted values may
    // hold ";", names are trimmed and compared without regard to case), so
    // a malformed text raises that framework's error.
    static String ApplyConnectionStringOverlay(const String& base, const String& overlay);

    // The INI file for a program whose file name (or folder) is start; see
    // the search order in the implementation. EIniFileException when no
    // candidate exists.
    static String FindBrevlundIni(const String& start);

    bool GetOverrideIniFileName() const { return FOverrideIniFileName; }
    void SetOverrideIniFileName(bool value);
    bool GetOverrideSettings() const { return FOverrideSettings; }
    void SetOverrideSettings(bool value);
    bool GetPagingEnabled() const { return FPagingEnabled; }
    void SetPagingEnabled(bool value);
    bool GetIsMobile() const { return FIsMobile; }
    void SetIsMobile(bool value);
    const String& GetBrevlundIni() const { return FBrevlundIni; }
    void SetBrevlundIni(const String& value);
    // The base connection string with the overlay applied; setting it sets
    // the base.
    String GetConnectionString() const;
    void SetConnectionString(const String& value);
    const String& GetConnectionStringOverlay() const { return FConnectionStringOverlay; }
    void SetConnectionStringOverlay(const String& value) { FConnectionStringOverlay = value; }
    const String& GetHelpFilePath() const { return FHelpFilePath; }
    void SetHelpFilePath(const String& value);
    const String& GetLogFilePath() const { return FLogFilePath; }
    void SetLogFilePath(const String& value);
    const String& GetServerKey() const { return FServerKey; }
    void SetServerKey(const String& value);
    // LibPathUnexpanded made absolute against the INI file's place.
    String GetLibPath() const { return ExpandLibPath(); }
    const String& GetLibPathUnexpanded() const { return FLibPathUnexpanded; }
    void SetLibPathUnexpanded(const String& value);

protected:
    String ModuleFolder() const;
    void DetectMobile();
    String FindIniForModule() const;
    void ReadSettings();
    String ExpandLibPath() const;

private:
    // Raises unless OverrideSettings, so that code cannot change a value
    // the INI file would silently put back.
    void CheckOverrideSettings(StringView propertyName) const;

    bool FOverrideSettings = false;
    bool FOverrideIniFileName = false;
    bool FPagingEnabled = false;
    String FLogFilePath;
    String FHelpFilePath;
    String FLibPathUnexpanded;
    String FBrevlundIni;
    bool FIsMobile = false;
    String FServerKey;
    String FBaseConnectionString;
    String FConnectionStringOverlay;
};
