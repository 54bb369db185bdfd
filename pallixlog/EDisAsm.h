// The logger's x86 instruction decoder and formatter. It confirms that a
// stack value is a return address (a call must end exactly there), measures
// whole instructions for the code hooks, and prints the assembler section of
// a crash report.
//
// Code is read through a TCodeView and never faults: an unreadable byte or a
// byte sequence the tables do not accept gives a one-byte record marked
// invalid. The view decides the mode: a 32-bit view decodes i386 code, a
// 64-bit view (this process) x86-64 code with REX prefixes, RIP-relative
// operands and 64-bit targets.
#pragma once

#include "pallixlog/ELowLevel.h"
#include "rtl/RtlTypes.h"
#include "windows/CodeView.h"

// One decoded instruction; DisassembleInstruction clears it first.
struct TInstruction {
    NativeUInt Start = 0;
    NativeUInt End = 0;       // Start + 1 until decoding succeeds
    bool Readable = false;    // the first byte could be read
    bool Valid = false;
    Byte Segment = 0;         // 0 none, 1 ES, 2 CS, 3 SS, 4 DS, 5 FS, 6 GS
    bool OperandSizePrefix = false;
    bool AddressSizePrefix = false;
    bool Lock = false;
    bool RepNE = false;
    bool Rep = false;
    Cardinal Opcode = 0;      // b, 0x0F00 + b, 0xF3800 + b, 0xF3A00 + b
    Byte ModRM = 0;
    Byte SIB = 0;
    Byte Map = 0;             // 0 one-byte, 1 0F, 2 0F 38, 3 0F 3A
    Byte OpcodeByte = 0;
    Byte OperandSize = 4;     // 2 with prefix 66, 8 with REX.W
    Cardinal Attributes = 0;  // 0xFFFF: invalid
    bool IsMemory = false;
    bool HasSIB = false;
    bool HasModRM = false;
    bool IsJump = false;
    bool IsCall = false;
    bool HasRelTarget = false;
    bool ImmSigned = false;
    Byte Mod = 0;
    Byte Reg = 0;             // with REX.R in long mode
    Byte Base = 0;            // 128: no base
    Byte Scale = 0;
    Byte ScaleFactor = 0;     // 0: no index register
    Byte Index = 0;
    Byte SIBBase = 0;
    NativeUInt DispPtr = 0;
    Cardinal DispSize = 0;
    Integer Disp = 0;
    Cardinal DispRaw = 0;
    NativeUInt ImmPtr = 0;
    Cardinal ImmSize = 0;
    Cardinal Imm = 0;         // low 4 bytes
    Cardinal ImmHigh = 0;     // far pointer selector, or the high half of an 8-byte immediate
    NativeUInt Target = 0;
    // Long mode.
    Byte Mode = 32;
    Byte Rex = 0;
    bool RipRelative = false;
    // The memory the record was decoded from (the formatter reads it again).
    const TCodeView* View = nullptr;
};

constexpr Byte NO_BASE = 128;

// Decodes at address. The first byte must lie in executable memory, or in
// any readable memory when anyReadable. False when the record is not Valid.
bool DisassembleInstruction(NativeUInt address, bool anyReadable, TInstruction& instruction,
                            const TCodeView& view = ProcessCodeView());
// The instruction's mnemonic with its selectors resolved; empty for a
// record that is not Valid.
String InstructionMnemonic(const TInstruction& instruction);
// One line of assembler: address, bytes, mnemonic, operands, comment.
String InstructionToText(const TInstruction& instruction);

// End - Start of a Valid instruction, else false with 0.
bool GetInstructionLength(NativeUInt address, Cardinal& length, const TCodeView& view = ProcessCodeView());
// Bytes up to and including the first return instruction, at most
// maxSize - 1 when none comes.
Cardinal GetCodeSizeToReturn(NativeUInt address, Cardinal maxSize, const TCodeView& view = ProcessCodeView());
// While one exists on the thread, the decoder keeps the answers about this
// process's memory regions that it asked for (a stack walk decodes around
// hundreds of candidate return addresses in a few modules, and every region
// query reads the memory map), and code is told by the kept code regions
// (see TCodeRegionScope); nested scopes share the outermost one's.
class TDisasmRegionScope {
public:
    TDisasmRegionScope();
    ~TDisasmRegionScope();
    TDisasmRegionScope(const TDisasmRegionScope&) = delete;
    TDisasmRegionScope& operator=(const TDisasmRegionScope&) = delete;

private:
    TCodeRegionScope FCode;
};

// Start of the call or jump that ends exactly at returnAddress, else
// returnAddress itself. In this process the answers for the loaded modules'
// code are kept until a module comes or goes or code is changed through the
// process view.
NativeUInt FindCallBeforeReturnAddr(NativeUInt returnAddress, bool findNext,
                                    const TCodeView& view = ProcessCodeView());
// How many instructions were decoded so far (tests count a search's work).
unsigned DecodedInstructions();
// Target of the call or jump at callAddress (jump thunks followed); 0 when
// none is known.
NativeUInt GetCallTarget(NativeUInt callAddress, const TCodeView& view = ProcessCodeView());

// Comment texts naming a code address or describing the data at an address.
String FormatCodeAddress(NativeUInt address, bool deref, bool forceAddress, const TCodeView& view = ProcessCodeView());
String FormatDataAddress(NativeUInt address, bool deref, const TCodeView& view = ProcessCodeView());

// The name hooks. Each variable holds a routine; after InitDisassembler it
// holds a forwarder that asks the report builder's routine when one is set
// and otherwise whatever routine the variable held before.
using TAddressNameHook = String (*)(NativeUInt address);
TAddressNameHook GetCodeNameHook();
void SetCodeNameHook(TAddressNameHook hook);
TAddressNameHook GetDataNameHook();
void SetDataNameHook(TAddressNameHook hook);
// The report builder's links of the two chains.
void SetReportCodeNameHook(TAddressNameHook hook);
void SetReportDataNameHook(TAddressNameHook hook);

// Whether memory of protection PAGE_EXECUTE alone proved readable at start.
bool ExecuteOnlyMemoryReadable();

// The unit's start step ("EDisAsm.Init") and its empty stop step.
void InitDisassembler();
void EDisAsmStart();
void EDisAsmStop();
