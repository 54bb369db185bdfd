// Options of the logger's older generations (options versions 400 to 6999)
// turned into the current keys. They come in two forms: a binary stream in
// a module's logger data, read field by field in the order each version
// wrote them, and an INI section whose Boolean options were grouped into
// enumerated option sets. Both end in ApplyOldOptionSets, which writes the
// old sets through the current options' setters so that derived options
// follow their own rules.
//
// Old string fields are XOR-masked with OldStringMask; the mask belongs to
// this system's old binary form and never changes.
#pragma once

#include "pallixlog/EClasses.h"
#include "rtl/RtlTypes.h"

#include <array>

class TStream;

// The 48 report lines of the old generation, bit n for ordinal n.
using TShowOptionSetV6 = std::array<Byte, 6>;

// The old option sets and modes gathered from either form.
struct TOldOptionSets {
    Integer EMailMode = 0;  // 0 none, 1 simple MAPI, 2 SMTP client, 3 SMTP server
    Integer WebMode = 0;    // 0 none, 1 HTTP, 2 HTTPS, 3 FTP, 4 BugZilla, 5 FogBugz, 6 Mantis
    Integer DialogType = 2; // 0 none, 1 message box, 2 classic, 3 the logger's own
    Word CompiledFile = 0;
    Word CallStack = 0;
    TShowOptionSetV6 Show{};
    Word Leaks = 0;
    Word Behaviour = 0;
    Word Dialog = 0;
    Word CommonSend = 0;
    Word Log = 0;
};

constexpr Byte OldStringMask = 0x5C;
// Texts 0..157 existed in the old generation.
constexpr int OldTextsCount = 158;

// The 48 bits as "0"/"1", bit 0 first.
String ShowSetToText(const TShowOptionSetV6& set);
// The first 48 characters back into bits ("1" sets one); ERangeError for a
// text shorter than 48 characters.
TShowOptionSetV6 TextToShowSet(StringView text);

// An old string field: a 32-bit byte count, then the masked bytes, UTF-8
// after the mark EF BB BF, else text in the ANSI code page. A count beyond
// the stream's end raises EReadError before anything is allocated.
String ReadOldString(TStream& stream);

void ApplyOldOptionSets(TPallixModuleOptions& options, const TOldOptionSets& sets);

// Reads the binary form of the given version from the stream's position
// into the options (the options object's old-options reader).
void ReadOldBinaryOptions(TPallixModuleOptions& options, TStream& stream, Word version);

// Converts the old-generation keys the options' store holds (the section
// of an options file) to current keys, and deletes every key the current
// options do not know.
void ConvertOldIniOptions(TPallixModuleOptions& options);

// Writes every published option of a simple value kind (not Active nor the
// filters) back through its own accessors, so that its value is stored
// explicitly under its key. For the defaults of a file, ActivatePallixLog
// is left alone and csoDisabledRenderMethods is stored as 2147483648. Runs
// with the logger deactivated for the calling thread; a property that
// raises is skipped.
void WriteBackOptionProperties(TPallixModuleOptions& options, bool forDefaults);

// The unit's start installs ReadOldBinaryOptions as the options object's
// reader of the binary form; its stop removes it again.
void EClassesConvertStart();
void EClassesConvertStop();
