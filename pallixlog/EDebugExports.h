// The heuristic debug-information source: names code by the nearest
// preceding exported function of its module. A PE module's export table is
// read through the PE image reader; an ELF module's dynamic symbols (and its
// full symbol table when the file still has one) stand in for the export
// table, so that live stacks of this platform get names too.
//
// An address inside the export's code (decoded from the export to the
// address without meeting a return or an unconditional jump away) is named
// exactly; one that lies at most 10,240 bytes past an export is named with
// a "(possible name+distance)" note; farther ones go to the next lower
// export.
#pragma once

#include "pallixlog/EClasses.h"
#include "pallixlog/EPeImage.h"
#include "rtl/RtlTypes.h"
#include "windows/CodeView.h"

#include <memory>
#include <utility>
#include <vector>

struct TPXExportName {
    NativeUInt Addr = 0;
    String UnitName;
    String ProcName;
};

// The function symbols of an ELF file loaded at module (the address of its
// ELF header): load address and raw name, from ".dynsym" and ".symtab".
// False when the file cannot be read or is no ELF file of this width.
bool ReadElfFunctionSymbols(const String& fileName, NativeUInt module,
                            std::vector<std::pair<NativeUInt, String>>& symbols);

// Whether addr lies in the code that starts at proc (see above).
bool IsAddressInsideProc(NativeUInt addr, NativeUInt proc, const TCodeView& view = ProcessCodeView());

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

    std::unique_ptr<TPXPeBorImage> FBorImage;
    std::vector<std::pair<NativeUInt, String>> FElfSymbols;
    std::vector<TPXExportName> FNames;
    bool FCached = false;
};

void EDebugExportsStart();
void EDebugExportsStop();
