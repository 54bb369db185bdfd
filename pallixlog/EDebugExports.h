// The heuristic debug-information source: names code by the nearest
// preceding exported function of its module. A PE module's export table is
// read through the PE image reader; an ELF module's dynamic symbols (and its
// full symbol table when the file still has one) stand in for the export
// table, so that live stacks of this platform get names too.
//
// An address inside the export's code (decoded from the export to the
// address without meeting a return or an unconditional jump away, or, for
// an ELF symbol, within the size the symbol gives) is named exactly; one
// that lies at most 10,240 bytes past an export is named with a
// "(possible name+distance)" note; farther ones go to the next lower
// export. The sizes matter for large functions: the decode walk stops at
// the first return, which an optimised or instrumented function has long
// before its end.
#pragma once

#include "pallixlog/EClasses.h"
#include "pallixlog/EPeImage.h"
#include "rtl/RtlTypes.h"
#include "windows/CodeView.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct TPXExportName {
    NativeUInt Addr = 0;
    NativeUInt Size = 0; // bytes of code the name covers; 0 when not known
    String UnitName;
    String ProcName;
    // The symbol as the table gives it (UTF-8), unmangled into the two
    // parts the first time a look-up lands on it: a report names a few
    // dozen of a module's many thousand symbols, and converting them all
    // cost a sanitizer build's program about a fifth of its start-up. The
    // text lies in the names the source keeps (TPXDebugInfoExports), which
    // outlive every look-up.
    std::string_view Raw;
    bool Read = false;
};

struct TElfFunctionSymbol {
    NativeUInt Addr = 0;
    NativeUInt Size = 0;
    std::string_view Name; // UTF-8, as the table gives it, in TElfFunctionSymbols::Strings
};

// The function symbols of an ELF file with the string tables their names
// lie in: a name apiece would be as many allocations as the program has
// functions (a hundred thousand in a sanitizer build), at every start.
struct TElfFunctionSymbols {
    std::vector<TElfFunctionSymbol> Symbols;
    std::vector<std::unique_ptr<Byte[]>> Strings;
};

// The function symbols of an ELF file loaded at module (the address of its
// ELF header): load address, size and raw name, from ".dynsym" and
// ".symtab". False when the file cannot be read or is no ELF file of this
// width.
bool ReadElfFunctionSymbols(const String& fileName, NativeUInt module, TElfFunctionSymbols& symbols);

// Whether addr lies in the code that starts at proc (see above).
bool IsAddressInsideProc(NativeUInt addr, NativeUInt proc, const TCodeView& view = ProcessCodeView());

// How many times the look-ups have read this process's memory map: once,
// and again only after a module was loaded or unloaded.
unsigned MemoryMapSnapshotReads();

class TPXDebugInfoExports : public TPXDebugInfoSource {
public:
    explicit TPXDebugInfoExports(NativeUInt module);
    ~TPXDebugInfoExports() override;
    String ClassName() const override { return u"TPXDebugInfoExports"; }

    bool InitializeSource() override;
    bool GetLocationInfo(NativeUInt address, TPXLocationInfo& info) override;

    // The names by code address, ascending (built on first use).
    const std::vector<TPXExportName>& GetNames();

private:
    void CacheNames();
    const TPXExportName& ReadName(TPXExportName& name);

    std::unique_ptr<TPXPeBorImage> FBorImage;
    TElfFunctionSymbols FElfSymbols;
    // What the names' texts lie in: the ELF string tables, or the PE
    // exports' names converted once.
    std::vector<std::unique_ptr<Byte[]>> FNameTexts;
    std::vector<TPXExportName> FNames;
    bool FCached = false;
};

void EDebugExportsStart();
void EDebugExportsStop();
