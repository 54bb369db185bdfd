// The crash-report builders and the machine-state sections they share.
//
// The assembler section lists the decoded instructions around the exception
// address, annotated with source locations and the memory region's
// attributes; the CPU section shows the registers beside a dump of the
// stack and of the code bytes. The XML report (EXMLBuilder) puts the same
// listing and dump rows into elements of its own. This unit also describes
// code and data addresses for the instruction decoder's operand comments.
//
// The text report (TLogBuilder) is the logger's main output: one plain-text
// report per handled exception, laid out by TLogItem from the general facts
// the composer (TGeneralSectionComposer) chooses, then the call stack,
// modules, processes, assembler and CPU sections.
#pragma once

#include "pallixlog/EClasses.h"
#include "rtl/Lists.h"
#include "rtl/RtlTypes.h"
#include "windows/CodeView.h"

#include <functional>
#include <memory>
#include <vector>

class TPallixExceptionInfo;
class TPallixBaseStackList;

// ============================================================================
// Machine-state sections
// ============================================================================

// Where the listing finds the source location of an address (nil: the
// debug-information registry).
using TLocationLookup = void (*)(NativeUInt address, TPXLocationInfo& info);

constexpr Integer AsmInstructionsBefore = 15;
constexpr Integer AsmInstructionsAfter = 15;

// The state the CPU section and the dump rows show.
struct TCPUState {
    NativeUInt ExceptionAddress = 0;
    NativeUInt StackPointer = 0;
    // The registers are shown only when the context was captured.
    bool ContextPresent = false;
    NativeUInt Eax = 0, Edi = 0, Ebx = 0, Esi = 0, Ecx = 0, Ebp = 0, Edx = 0, Esp = 0, Eip = 0;
    // The context record keeps no flags word on this platform; unknown
    // flags print as question marks like a missing context.
    bool FlagsKnown = false;
    NativeUInt EFlags = 0;
    // A captured copy of the stack (0: none); the dump prefers it.
    NativeUInt StackDump = 0;
};

// The state of a reported exception.
TCPUState CPUStateOf(TPallixExceptionInfo& info);

// The first address of the listing: count instructions (or whole source
// lines of the same routine) before the exception address.
NativeUInt GetCodeListingStart(NativeUInt exceptionAddress, Integer count,
                               const TCodeView& view = ProcessCodeView(), TLocationLookup lookup = nullptr);
// The assembler section: header, region lines and the aligned listing.
// byteCount 0: up to the region's end; options nil: the main module's.
String BuildCodeListing(NativeUInt start, NativeUInt exceptionAddress, NativeUInt byteCount,
                        TPallixModuleOptions* options, Integer maxAfter,
                        const TCodeView& view = ProcessCodeView(), TLocationLookup lookup = nullptr);
// The listing as the report calls it.
String CreateAssemblerSectionText(NativeUInt exceptionAddress, TPallixModuleOptions* options,
                                  const TCodeView& view = ProcessCodeView(), TLocationLookup lookup = nullptr);

// One row of the side-by-side dump; empty rows list when either area is
// not readable.
struct TDumpRow {
    NativeUInt StackAddress = 0;
    bool StackWordReadable = false;
    Cardinal StackWord = 0;
    NativeUInt CodeAddress = 0;
    Byte Bytes[16] = {};
    bool ByteReadable[16] = {};
};
std::vector<TDumpRow> BuildDumpRows(const TCPUState& state, const TCodeView& view = ProcessCodeView());
String DumpRowText(const TDumpRow& row);
String CreateCPUSectionText(const TCPUState& state, TPallixModuleOptions* options,
                            const TCodeView& view = ProcessCodeView());

// Comments for the decoder's operands; empty when nothing is known.
String DescribeCodeAddress(NativeUInt address);
String DescribeDataAddress(NativeUInt address);
// The unit's start step ("ELogBuilder.Init"): links the two describers into
// the decoder's name hooks; the stop step unlinks them.
void ELogBuilderInit();
void ELogBuilderDone();

// A section that is switched off: its caption, ":", a dash line one longer
// than the caption and two line breaks.
String EmptySectionText(const String& header);

// ============================================================================
// The general section's layout
// ============================================================================

// Accumulates the general section: numbered groups of numbered items,
// values aligned in one column per group, empty groups removed.
class TLogItem {
public:
    explicit TLogItem(Integer firstHeader = 0);
    void AddHeader(const String& header);
    // A disabled item (add false) still takes its number.
    void AddItem(const String& item, const String& value, bool add);
    void Clear();
    String GetValue() const;

private:
    String FString;
    Integer FHeaderNo = 0;
    Integer FItemNo = 0;
    Integer FFirstHeader = 0;
};

// ============================================================================
// The report builders
// ============================================================================

class TBaseLogBuilder;
class TPallixModuleOptions;

// The version every report names in its header (text) or root (XML).
extern const Char* const PallixLogReportVersion; // "7.1.1.0"

// Facts of an exception that the report shows but its information object
// does not answer itself. A member left empty uses the fallback named.
struct TReportFacts {
    // Text form of the application's up time at the exception; fallback:
    // the time from the application's start to the exception as a duration.
    std::function<String(TPallixExceptionInfo& info)> ApplicationUpTime;
    // Fallback: the file version of the exception's module.
    std::function<String(TPallixExceptionInfo& info)> ModuleVersion;
    // The steps to reproduce; fallback: none.
    std::function<String(TPallixExceptionInfo& info)> ReproduceText;
    // Fallback: the class and text of the active control (none here).
    std::function<String(TPallixExceptionInfo& info)> ActiveControlClass;
    std::function<String(TPallixExceptionInfo& info)> ActiveControlText;
    // The exception's own variable lookup; fallback: the general lookup.
    std::function<String(TPallixExceptionInfo& info, const String& name)> VariableValue;
    // The flags register of the exception's context; false when unknown.
    std::function<bool(TPallixExceptionInfo& info, NativeUInt& flags)> FlagsRegister;
};

// What all report formats share: the exception they describe, the custom
// fields, and the cached text built on first read.
class TBaseLogBuilder {
public:
    // The information must exist and carry a call stack (internal error
    // otherwise).
    explicit TBaseLogBuilder(TPallixExceptionInfo* info);
    virtual ~TBaseLogBuilder();
    TBaseLogBuilder(const TBaseLogBuilder&) = delete;
    TBaseLogBuilder& operator=(const TBaseLogBuilder&) = delete;

    virtual String CreateReport() = 0;
    // "_BugReport" (any letter case) is the report; other names go to the
    // exception's lookup.
    virtual String GetVariableValue(const String& name);
    virtual String ExpandVariables(const String& text);
    // The exception the report is about: the first of a nested chain or
    // the handled one, as the options say.
    virtual TPallixExceptionInfo* GetExceptionInfo();
    virtual TPallixBaseStackList* GetCallStack();
    // The next read of the report builds it again.
    virtual void ResetReport();
    virtual void SaveToFile(const String& fileName) = 0;

    TPallixModuleOptions* GetOptions();
    // Copies the name=value lines.
    void SetCustomFields(const TStrings* lines);
    const TStrings& GetCustomFields() const { return *FCustomFields; }
    // Built on first read; a failed build propagates and is tried again on
    // the next read.
    String GetReport();
    String ToString() { return GetReport(); }

    const TReportFacts& GetFacts() const { return FFacts; }
    void SetFacts(const TReportFacts& facts) { FFacts = facts; }
    // The facts with their fallbacks applied.
    String ApplicationUpTimeText();
    String ModuleVersionText();
    String ReproduceText();
    String ActiveControlClassText();
    String ActiveControlTextText();
    TCPUState CPUState();

protected:
    TPallixExceptionInfo* FExceptionInfo;
    String FReport;
    std::unique_ptr<TStringList> FCustomFields;
    bool FBuilded = false;
    bool FBuilding = false;
    TReportFacts FFacts;
};

// Decides which facts the general section shows and in which order; the
// form (text or XML) adds them its own way. A disabled item still takes its
// number, so a fact keeps its dotted id ("2.2" the address) in every report.
class TGeneralSectionComposer {
public:
    explicit TGeneralSectionComposer(TBaseLogBuilder* builder) : FLogBuilder(builder) {}
    virtual ~TGeneralSectionComposer() = default;
    virtual void AddHeader(const String& header) = 0;
    virtual void AddItem(const String& item, const String& value, bool add) = 0;
    // binary: the machine-readable value forms of the XML report.
    virtual void Compose(bool binary);

protected:
    TBaseLogBuilder* FLogBuilder;
};

class TLogBuilderGenericSectionComposer : public TGeneralSectionComposer {
public:
    TLogBuilderGenericSectionComposer(TBaseLogBuilder* builder, TLogItem* item)
        : TGeneralSectionComposer(builder), FItem(item)
    {
    }
    void AddHeader(const String& header) override { FItem->AddHeader(header); }
    void AddItem(const String& item, const String& value, bool add) override { FItem->AddItem(item, value, add); }

private:
    TLogItem* FItem;
};

// The plain-text report: general, call stack, modules, processes,
// assembler and CPU sections, one CRLF between them.
class TLogBuilder : public TBaseLogBuilder {
public:
    using TBaseLogBuilder::TBaseLogBuilder;
    String CreateReport() override;
    // UTF-16 little-endian with its mark; never appends.
    void SaveToFile(const String& fileName) override;

    virtual void BeforeCreateReport() {}
    virtual String CreateGeneralText();
    virtual String CreateCallStackText();
    virtual String CreateModulesText();
    virtual String CreateProcessesText();
    virtual String CreateAssemblerText();
    virtual String CreateCPUText();
};
