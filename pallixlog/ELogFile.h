// The local log file of past crash reports (".px"): the text reports the
// report builder (ELogBuilder) wrote, one after another, each ended by four
// CRLF. TLogFile loads the file, splits it into reports, finds reports by
// the value of a general-section item (the BugID "2.7", the address "2.2"),
// reads and rewrites single items (the count "2.8", the sent flag "2.11"),
// appends new reports under a limit on their number and writes the file
// back as UTF-16LE. It also cuts a stored report into its sections for
// viewers and tells a damaged report from a sound one.
//
// TLogFile has no lock of its own: its users hold the logger's global lock
// while they open, change and save it.
#pragma once

#include "rtl/Lists.h"
#include "rtl/RtlTypes.h"
#include "rtl/Streams.h"

#include <memory>
#include <string_view>
#include <vector>

class TLogFile {
public:
    // Opens and loads the file; a missing file (or an empty name) gives an
    // empty log without a stream. readOnly opens without write access.
    TLogFile(const String& fileName, bool readOnly);
    ~TLogFile();
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    // maxCount -1: no limit. Otherwise the oldest reports go until one
    // place is free under the limit.
    void Append(const String& report, Integer maxCount);
    void DeleteItem(Integer index);
    void Clear();
    // The stored entry: the report followed by three CRLF.
    String GetItem(Integer index) const;
    Integer GetCount() const { return FList.GetCount(); }
    // All entries, each followed by CRLF.
    String GetText() const { return FList.GetText(); }
    const String& GetFileName() const { return FFileName; }
    const String& GetPassword() const { return FPassword; }
    void SetPassword(const String& value) { FPassword = value; }
    bool HasStream() const { return FStream != nullptr; }

    // Index of a report where any of the ids has its value; the last match
    // wins in both; -1 when none. The two arrays pair up by position.
    Integer FindItem(const std::vector<String>& ids, const std::vector<String>& values) const;
    Integer FindLastItem(const std::vector<String>& ids, const std::vector<String>& values) const;
    // The item's value (empty when the report or the item is absent).
    String GetItemValue(const String& id, Integer index) const;
    // Replaces the item's value, or inserts the item at the end of its group
    // aligned with the group's captions; nothing for a bad index or a group
    // without items.
    void SetItemValue(const String& id, const String& value, Integer index, const String& caption);

    // Writes the list to the file; a file that cannot be created after one
    // retry raises the stream error. A log that was locked when opened, or
    // that another process created since, raises EFOpenError rather than
    // being written over.
    void Save();

    String GetLogVersion(Integer index) const;
    bool GetCorruptedLog(Integer index) const;
    String GetItem_Generals(Integer index) const;
    String GetItem_CallStack(Integer index) const;
    String GetItem_Modules(Integer index) const;
    String GetItem_Processes(Integer index) const;
    String GetItem_Assembler(Integer index) const;
    String GetItem_CPU(Integer index) const;
    String GetItem_Reproduce(Integer index) const;

    // The loader's work without a file: decodes the bytes by their
    // byte-order mark (8-bit text is re-read in the code page its first
    // report names) and splits them into entries.
    static void ParseBytes(std::string_view bytes, TStrings& list);
    // Splits decoded text into entries: pieces ended by four CRLF (the last
    // one may lack them) that start with the header word and hold a
    // call-stack table. In a longer run of CRLF the last four separate; the
    // ones before stay with the piece they end.
    static void ParseText(const String& text, TStrings& list);
    // The same lookups over one report text.
    static String ItemValueOf(const String& report, const String& id);
    static bool ItemMatches(const String& report, const String& id, const String& value);

private:
    void Load();
    bool ValidIndex(Integer index) const { return index >= 0 && index < FList.GetCount(); }

    String FFileName;
    std::unique_ptr<TFileStream> FStream;
    TStringList FList;
    String FPassword;
    // The file existed but stayed locked: what was read is not its content.
    bool FLocked = false;
};
