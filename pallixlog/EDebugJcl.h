// The debug-information source for modules that carry the JEDI Code
// Library's compact debug data: units, source files, symbols and line
// numbers as delta-coded tables over a packed names area. The data comes
// from the module's "JCLDEBUG" section or from a ".jdbg" file beside the
// module, and is an exact source (asked before the export table).
//
// All of it is outside input: every table offset and name offset is
// checked against the data, so damaged data ends a table early or gives
// no name, never a read outside the data.
#pragma once

#include "pallixlog/EClasses.h"
#include "rtl/RtlTypes.h"
#include "rtl/Streams.h"

#include <cstddef>
#include <memory>
#include <vector>

struct TPXMapLineNumber {
    Word Segment = 0;
    Cardinal VA = 0;
    Integer LineNumber = 0;
};

struct TPXBinDbgNameCache {
    Cardinal Addr = 0;
    Integer FirstWord = 0;
    Integer SecondWord = 0;
};

// Reads one block of debug data (not owned; it must outlive the scanner).
// Offsets are relative to the module's code start (base + 0x1000).
class TPXJediDebugScanner {
public:
    TPXJediDebugScanner(const Byte* data, std::size_t size, bool cacheData);

    bool GetValidFormat() const { return FValidFormat; }
    // The module name stored in the data equals name, letter case ignored.
    bool IsModuleNameValid(const String& name);
    String GetModuleName();
    // The start of the unit holding addr, 0xFFFFFFFF when none.
    Cardinal ModuleStartFromAddr(Cardinal addr);
    String ModuleNameFromAddr(Cardinal addr);
    String SourceNameFromAddr(Cardinal addr);
    String ProcNameFromAddr(Cardinal addr, Integer& offset);
    Integer LineNumberFromAddr(Cardinal addr, Integer& offset);

    // A name at a name offset (0: none); public for the format's tests.
    String DataToStr(Integer nameOffset);

private:
    struct TReader;
    Cardinal HeaderValue(std::size_t at) const;
    void CacheProcNames();
    void CacheLineNumbers();

    const Byte* FData;
    std::size_t FSize;
    bool FCacheData;
    bool FValidFormat = false;
    bool FProcNamesCached = false;
    bool FLineNumbersCached = false;
    std::vector<TPXMapLineNumber> FLineNumbers;
    std::vector<TPXBinDbgNameCache> FProcNames;
};

// Decodes a name stored in the packed 6-bit form (used for the table
// test): bytes from p up to end, at most maxChars characters.
String DecodePackedJclName(const Byte* p, const Byte* end, std::size_t maxChars);

class TPXDebugInfoJedi : public TPXDebugInfoSource {
public:
    static constexpr bool ClassHeuristic = false;
    explicit TPXDebugInfoJedi(NativeUInt module);
    ~TPXDebugInfoJedi() override;
    String ClassName() const override { return u"TPXDebugInfoJedi"; }

    bool Heuristic() override { return ClassHeuristic; }
    bool InitializeSource() override;
    bool GetLocationInfo(NativeUInt address, TPXLocationInfo& info) override;
    String GetUnitInfoByAddr(NativeUInt address) override;

private:
    std::unique_ptr<TPXJediDebugScanner> FScanner;
    std::unique_ptr<TMemoryStream> FStream; // the ".jdbg" file's bytes
};

void EDebugJclStart();
void EDebugJclStop();
