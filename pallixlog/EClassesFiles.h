// Options files and texts files. Besides its stream form an options set
// can live as the section "Exception Log" of an INI-style file that people
// and build tools edit (possibly embedded in a host file between marker
// lines), and the customized texts can live in a texts file of their own
// (a texts collection). Saving can leave out every option that still holds
// its default; loading converts a section of the older generation.
#pragma once

#include "pallixlog/EClasses.h"
#include "rtl/Lists.h"

#include <functional>

// Where the section lives in a file.
struct TEOFParams {
    String OldFileName; // read instead when the file holds no section
    String FirstLine;   // marker line before an embedded section
    String LastLine;    // marker line after it
    String SectionLine; // the section's name
    String XMLLastLine; // text before which a new section goes into a host file
};

extern const Char* const PallixLogDeleteMapKey; // "DeleteMapAfterCompile"
extern const Char* const PallixLogCustomProfileKey; // "_CustomProfile"

// All fields empty but the section name; true when the file exists. The
// module name and the saving flag are for callers that keep the section
// elsewhere.
bool GetOptionsFileParams(TPallixModuleOptions& options, const String& fileName, const String& moduleName,
                          TEOFParams& params, bool saving);
// Where a caller keeps the section instead (an embedded section in a host
// file, another file); the same contract as GetOptionsFileParams.
using TOptionsFileParamsProc =
    std::function<bool(const String& fileName, const String& moduleName, TEOFParams& params, bool saving)>;

// Every option's default in stored form: the encoded, sorted lines of a
// fresh options object whose properties were all written once.
void GetDefaultValues(TStrings& list);
// Replaces the options by the file's section (defaults when the file does
// not exist); "DeleteMapAfterCompile" gets defaultDeleteServiceFiles when
// the section has no value for it.
void LoadOptionsFromFile(TPallixModuleOptions& options, const String& fileName, bool defaultDeleteServiceFiles,
                         const TOptionsFileParamsProc& getParams = nullptr);
// Writes the section. Keys beginning with "_" are left out ("_CustomProfile"
// only on request), texts too unless the options keep them in no texts
// collection, and with dontSaveDefaults every option that holds its default
// except "Activate", "DeleteMapAfterCompile" and "_CustomProfile".
void SaveOptionsToFile(TPallixModuleOptions& options, const String& fileName, bool dontSaveDefaults,
                       bool saveCustomProfile, const TOptionsFileParamsProc& getParams = nullptr);
// The texts as a texts collection (old format: a count and quoted numbered
// lines per text); the collection then names the file.
void SaveCustomizedTextsToFile(TPallixModuleOptions& options, const String& fileName, bool oldFormat);
void LoadCustomizedTextsFromFile(TPallixModuleOptions& options, const String& fileName);
