// INI files: sections of name=value lines.
//
// Reading rules shared by both classes: each line is trimmed; empty lines
// and lines beginning with ';' are comments; "[name]" starts a section whose
// name is the trimmed text between the brackets; "name=value" splits at the
// first '=' and both parts are trimmed (the value keeps any further '=');
// lines before the first section belong to none. Section and key names
// match without regard to case, and the first of duplicate sections or keys
// wins. A missing file reads as empty. The file's encoding comes from its
// byte-order mark (UTF-8, UTF-16), ANSI without one, and is kept on writing.
//
// Writing a section, key or value that contains a line break, a key that
// contains '=' or a key that begins with '[' or ';' raises EIniFileException
// "Invalid INI entry [%s] %s": the file could not give it back.
#pragma once

#include "rtl/Lists.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"
#include "rtl/Streams.h"

#include <memory>
#include <optional>
#include <vector>

class TCustomIniFile : public TObject {
public:
    explicit TCustomIniFile(const String& fileName) : fileName_(fileName) {}
    String ClassName() const override { return u"TCustomIniFile"; }
    const String& GetFileName() const { return fileName_; }

    virtual String ReadString(const String& section, const String& ident, const String& defaultValue) = 0;
    virtual void WriteString(const String& section, const String& ident, const String& value) = 0;
    // "0x" hexadecimal and "$" hexadecimal are accepted; text that is no
    // integer gives the default.
    virtual Integer ReadInteger(const String& section, const String& ident, Integer defaultValue);
    virtual void WriteInteger(const String& section, const String& ident, Integer value);
    // Stored as an integer: non-zero is true; written as "1" or "0".
    virtual bool ReadBool(const String& section, const String& ident, bool defaultValue);
    virtual void WriteBool(const String& section, const String& ident, bool value);
    // In the process's format settings; text that is no number gives the default.
    virtual double ReadFloat(const String& section, const String& ident, double defaultValue);
    // The key names of a section.
    virtual void ReadSection(const String& section, TStrings* strings) = 0;
    virtual void ReadSections(TStrings* strings) = 0;
    // The "name=value" lines of a section.
    virtual void ReadSectionValues(const String& section, TStrings* strings) = 0;
    virtual void EraseSection(const String& section) = 0;
    virtual void DeleteKey(const String& section, const String& ident) = 0;
    virtual void UpdateFile() = 0;
    // True when the section holds at least one key.
    virtual bool SectionExists(const String& section);
    virtual bool ValueExists(const String& section, const String& ident);

protected:
    void CheckEntry(const String& section, const String& ident, const String& value) const;

private:
    String fileName_;
};

// The whole file held in memory; writes change the memory only until
// UpdateFile. Comments are not kept when the file is written back.
class TMemIniFile : public TCustomIniFile {
public:
    explicit TMemIniFile(const String& fileName);
    TMemIniFile(const String& fileName, TTextEncoding encoding);
    String ClassName() const override { return u"TMemIniFile"; }

    String ReadString(const String& section, const String& ident, const String& defaultValue) override;
    void WriteString(const String& section, const String& ident, const String& value) override;
    void ReadSection(const String& section, TStrings* strings) override;
    void ReadSections(TStrings* strings) override;
    void ReadSectionValues(const String& section, TStrings* strings) override;
    void EraseSection(const String& section) override;
    void DeleteKey(const String& section, const String& ident) override;
    // Writes every section ("[name]", its lines, an empty line) to the file;
    // EFCreateError when the file cannot be written. The new content goes to
    // a file beside it that replaces the old one only once complete, so a
    // failure leaves the old file as it was.
    void UpdateFile() override;

    virtual void Clear();
    // The file's content as lines, and replacing it from lines.
    virtual void GetStrings(TStrings* list);
    virtual void SetStrings(const TStrings* list);
    TTextEncoding GetEncoding() const { return encoding_; }

private:
    struct Section {
        String name;
        std::unique_ptr<TStringList> lines;
    };
    void LoadValues();
    TStringList* FindSection(const String& name) const;
    TStringList* AddSection(const String& name);

    std::vector<Section> sections_;
    TTextEncoding encoding_ = teANSI;
    std::optional<TTextEncoding> forcedEncoding_;
};

// Reads the file at every call and writes each change through at once,
// keeping comments and the layout of untouched lines. Write failures raise
// EIniFileException "Unable to write to %s" and leave the file as it was
// (each write replaces the file whole, as TMemIniFile.UpdateFile does).
class TIniFile : public TCustomIniFile {
public:
    explicit TIniFile(const String& fileName) : TCustomIniFile(fileName) {}
    String ClassName() const override { return u"TIniFile"; }

    String ReadString(const String& section, const String& ident, const String& defaultValue) override;
    void WriteString(const String& section, const String& ident, const String& value) override;
    void ReadSection(const String& section, TStrings* strings) override;
    void ReadSections(TStrings* strings) override;
    void ReadSectionValues(const String& section, TStrings* strings) override;
    void EraseSection(const String& section) override;
    void DeleteKey(const String& section, const String& ident) override;
    // Nothing to do: every change is already in the file.
    void UpdateFile() override {}
};
