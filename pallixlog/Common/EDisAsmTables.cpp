// The decoder's opcode tables, written as rows of the published x86 opcode
// maps and expanded into flat 1024-entry arrays at compile time, so that a
// lookup during decoding is one indexed load and nothing is built at run
// time (the decoder runs before the run-time services and inside faults).
//
// A row covers a run of opcodes of one map with one attribute word and one
// mnemonic; later rows override earlier ones. The mnemonic table is the
// set of distinct row texts in order of first use.
#include "pallixlog/Common/EDisAsmTables.h"

#include <cassert>

namespace {

// Attribute word builders: register operand kind, r/m operand kind, which
// operands prefix 66 changes, immediate kind.
constexpr Word R(Word k) { return k; }
constexpr Word M(Word k) { return static_cast<Word>(k << 3); }
constexpr Word SO(Word k) { return static_cast<Word>(k << 6); }
constexpr Word I(Word k) { return static_cast<Word>(k << 8); }
constexpr Word GT = disasm_attr::GroupTable;
constexpr Word SS = disasm_attr::ShowSize;
constexpr Word SW = disasm_attr::Swap;
constexpr Word REL = disasm_attr::Relative;

// Frequent shapes.
constexpr Word EbGb = SW | M(1) | R(1);              // 0x2009
constexpr Word EvGv = SW | SO(3) | M(3) | R(4);      // 0x20DC
constexpr Word GbEb = M(1) | R(1);                   // 0x0009
constexpr Word GvEv = SO(3) | M(3) | R(4);           // 0x00DC
constexpr Word ALIb = I(1) | R(1);                   // 0x0101
constexpr Word EAXIz = I(4) | SO(1) | R(2);          // 0x0442
constexpr Word VW = M(6) | R(7);                     // SSE: XMM, XMM/m128
constexpr Word PQ = SO(3) | M(4) | R(5);             // MMX, or XMM with 66
constexpr Word Jb = REL | I(1);
constexpr Word Jz = REL | I(4);

struct TOpcodeRow {
    Byte Map;
    Byte First;
    Byte Last;
    Word Attributes;
    const char* Mnemonic; // nullptr: prefix or escape, no text
};

constexpr Word NONE = 0;

constexpr TOpcodeRow kRows[] = {
    // --- one-byte map -------------------------------------------------------
    {0, 0x00, 0x00, EbGb, "ADD"}, {0, 0x01, 0x01, EvGv, "ADD"}, {0, 0x02, 0x02, GbEb, "ADD"},
    {0, 0x03, 0x03, GvEv, "ADD"}, {0, 0x04, 0x04, ALIb, "ADD"}, {0, 0x05, 0x05, EAXIz, "ADD"},
    {0, 0x06, 0x06, NONE, "PUSH %RN"}, {0, 0x07, 0x07, NONE, "POP %RN"},
    {0, 0x08, 0x08, EbGb, "OR"}, {0, 0x09, 0x09, EvGv, "OR"}, {0, 0x0A, 0x0A, GbEb, "OR"},
    {0, 0x0B, 0x0B, GvEv, "OR"}, {0, 0x0C, 0x0C, ALIb, "OR"}, {0, 0x0D, 0x0D, EAXIz, "OR"},
    {0, 0x0E, 0x0E, NONE, "PUSH %RN"}, {0, 0x0F, 0x0F, NONE, nullptr},
    {0, 0x10, 0x10, EbGb, "ADC"}, {0, 0x11, 0x11, EvGv, "ADC"}, {0, 0x12, 0x12, GbEb, "ADC"},
    {0, 0x13, 0x13, GvEv, "ADC"}, {0, 0x14, 0x14, ALIb, "ADC"}, {0, 0x15, 0x15, EAXIz, "ADC"},
    {0, 0x16, 0x16, NONE, "PUSH %RN"}, {0, 0x17, 0x17, NONE, "POP %RN"},
    {0, 0x18, 0x18, EbGb, "SBB"}, {0, 0x19, 0x19, EvGv, "SBB"}, {0, 0x1A, 0x1A, GbEb, "SBB"},
    {0, 0x1B, 0x1B, GvEv, "SBB"}, {0, 0x1C, 0x1C, ALIb, "SBB"}, {0, 0x1D, 0x1D, EAXIz, "SBB"},
    {0, 0x1E, 0x1E, NONE, "PUSH %RN"}, {0, 0x1F, 0x1F, NONE, "POP %RN"},
    {0, 0x20, 0x20, EbGb, "AND"}, {0, 0x21, 0x21, EvGv, "AND"}, {0, 0x22, 0x22, GbEb, "AND"},
    {0, 0x23, 0x23, GvEv, "AND"}, {0, 0x24, 0x24, ALIb, "AND"}, {0, 0x25, 0x25, EAXIz, "AND"},
    {0, 0x26, 0x26, NONE, nullptr}, {0, 0x27, 0x27, NONE, "DAA"},
    {0, 0x28, 0x28, EbGb, "SUB"}, {0, 0x29, 0x29, EvGv, "SUB"}, {0, 0x2A, 0x2A, GbEb, "SUB"},
    {0, 0x2B, 0x2B, GvEv, "SUB"}, {0, 0x2C, 0x2C, ALIb, "SUB"}, {0, 0x2D, 0x2D, EAXIz, "SUB"},
    {0, 0x2E, 0x2E, NONE, nullptr}, {0, 0x2F, 0x2F, NONE, "DAS"},
    {0, 0x30, 0x30, EbGb, "XOR"}, {0, 0x31, 0x31, EvGv, "XOR"}, {0, 0x32, 0x32, GbEb, "XOR"},
    {0, 0x33, 0x33, GvEv, "XOR"}, {0, 0x34, 0x34, ALIb, "XOR"}, {0, 0x35, 0x35, EAXIz, "XOR"},
    {0, 0x36, 0x36, NONE, nullptr}, {0, 0x37, 0x37, NONE, "AAA"},
    {0, 0x38, 0x38, EbGb, "CMP"}, {0, 0x39, 0x39, EvGv, "CMP"}, {0, 0x3A, 0x3A, GbEb, "CMP"},
    {0, 0x3B, 0x3B, GvEv, "CMP"}, {0, 0x3C, 0x3C, ALIb, "CMP"}, {0, 0x3D, 0x3D, EAXIz, "CMP"},
    {0, 0x3E, 0x3E, NONE, nullptr}, {0, 0x3F, 0x3F, NONE, "AAS"},
    {0, 0x40, 0x47, SO(1) | R(5), "INC"}, {0, 0x48, 0x4F, SO(1) | R(5), "DEC"},
    {0, 0x50, 0x57, SO(1) | R(5), "PUSH"}, {0, 0x58, 0x5F, SO(1) | R(5), "POP"},
    {0, 0x60, 0x60, NONE, "PUSHAD/PUSHA"}, {0, 0x61, 0x61, NONE, "POPAD/POPA"},
    {0, 0x62, 0x62, GvEv, "BOUND"}, {0, 0x63, 0x63, SW | M(2) | R(2), "ARPL"},
    {0, 0x64, 0x67, NONE, nullptr},
    {0, 0x68, 0x68, I(4), "PUSH"}, {0, 0x69, 0x69, I(4) | GvEv, "IMUL"},
    {0, 0x6A, 0x6A, I(1), "PUSH"}, {0, 0x6B, 0x6B, I(1) | GvEv, "IMUL"},
    {0, 0x6C, 0x6C, NONE, "INSB"}, {0, 0x6D, 0x6D, NONE, "INSD/INSW"},
    {0, 0x6E, 0x6E, NONE, "OUTSB"}, {0, 0x6F, 0x6F, NONE, "OUTSD/OUTSW"},
    {0, 0x70, 0x7F, Jb, "J%CS"},
    {0, 0x80, 0x80, SS | I(1) | M(1), "ADD|OR|ADC|SBB|AND|SUB|XOR|CMP"},
    {0, 0x81, 0x81, SS | I(4) | SO(2) | M(3), "ADD|OR|ADC|SBB|AND|SUB|XOR|CMP"},
    {0, 0x82, 0x82, SS | I(1) | M(1), "ADD|OR|ADC|SBB|AND|SUB|XOR|CMP"},
    {0, 0x83, 0x83, SS | I(1) | SO(2) | M(3), "ADD|OR|ADC|SBB|AND|SUB|XOR|CMP"},
    {0, 0x84, 0x84, EbGb, "TEST"}, {0, 0x85, 0x85, EvGv, "TEST"},
    {0, 0x86, 0x86, EbGb, "XCHG"}, {0, 0x87, 0x87, EvGv, "XCHG"},
    {0, 0x88, 0x88, EbGb, "MOV"}, {0, 0x89, 0x89, EvGv, "MOV"}, {0, 0x8A, 0x8A, GbEb, "MOV"},
    {0, 0x8B, 0x8B, GvEv, "MOV"}, {0, 0x8C, 0x8C, SW | SO(3) | M(3) | R(3), "MOV"},
    {0, 0x8D, 0x8D, GvEv, "LEA"}, {0, 0x8E, 0x8E, SO(3) | M(3) | R(3), "MOV"},
    {0, 0x8F, 0x8F, SS | SO(2) | M(3), "POP"},
    {0, 0x90, 0x90, NONE, "NOP"}, {0, 0x91, 0x97, SO(1) | R(6), "XCHG"},
    {0, 0x98, 0x98, NONE, "CWDE/CBW"}, {0, 0x99, 0x99, NONE, "CDQ/CWD"},
    {0, 0x9A, 0x9A, NONE, "CALL"}, {0, 0x9B, 0x9B, NONE, "WAIT"},
    {0, 0x9C, 0x9C, NONE, "PUSHFD/PUSHF"}, {0, 0x9D, 0x9D, NONE, "POPFD/POPF"},
    {0, 0x9E, 0x9E, NONE, "SAHF"}, {0, 0x9F, 0x9F, NONE, "LAHF"},
    {0, 0xA0, 0xA0, SS | R(1), "MOV"}, {0, 0xA1, 0xA1, SS | SO(1) | R(2), "MOV"},
    {0, 0xA2, 0xA2, SW | SS | R(1), "MOV"}, {0, 0xA3, 0xA3, SW | SS | SO(1) | R(2), "MOV"},
    {0, 0xA4, 0xA4, NONE, "MOVSB"}, {0, 0xA5, 0xA5, NONE, "MOVSD/MOVSW"},
    {0, 0xA6, 0xA6, NONE, "CMPSB"}, {0, 0xA7, 0xA7, NONE, "CMPSD/CMPSW"},
    {0, 0xA8, 0xA8, ALIb, "TEST"}, {0, 0xA9, 0xA9, EAXIz, "TEST"},
    {0, 0xAA, 0xAA, NONE, "STOSB"}, {0, 0xAB, 0xAB, NONE, "STOSD/STOSW"},
    {0, 0xAC, 0xAC, NONE, "LODSB"}, {0, 0xAD, 0xAD, NONE, "LODSD/LODSW"},
    {0, 0xAE, 0xAE, NONE, "SCASB"}, {0, 0xAF, 0xAF, NONE, "SCASD/SCASW"},
    {0, 0xB0, 0xB7, I(1) | R(4), "MOV"}, {0, 0xB8, 0xBF, I(4) | SO(1) | R(5), "MOV"},
    {0, 0xC0, 0xC0, SS | I(1) | M(1), "ROL|ROR|RCL|RCR|SHL|SHR|SAL|SAR"},
    {0, 0xC1, 0xC1, SS | I(1) | SO(2) | M(3), "ROL|ROR|RCL|RCR|SHL|SHR|SAL|SAR"},
    {0, 0xC2, 0xC2, I(2), "RET"}, {0, 0xC3, 0xC3, NONE, "RET"},
    {0, 0xC4, 0xC4, GvEv, "LES"}, {0, 0xC5, 0xC5, GvEv, "LDS"},
    {0, 0xC6, 0xC6, SS | I(1) | M(1), "MOV"}, {0, 0xC7, 0xC7, SS | I(4) | SO(2) | M(3), "MOV"},
    {0, 0xC8, 0xC8, NONE, "ENTER"}, {0, 0xC9, 0xC9, NONE, "LEAVE"},
    {0, 0xCA, 0xCA, I(2), "RETF"}, {0, 0xCB, 0xCB, NONE, "RETF"},
    {0, 0xCC, 0xCC, NONE, "INT3"}, {0, 0xCD, 0xCD, I(1), "INT"},
    {0, 0xCE, 0xCE, NONE, "INTO"}, {0, 0xCF, 0xCF, NONE, "IRETD/IRET"},
    {0, 0xD0, 0xD0, SS | M(1), "ROL|ROR|RCL|RCR|SHL|SHR|SAL|SAR"},
    {0, 0xD1, 0xD1, SS | SO(2) | M(3), "ROL|ROR|RCL|RCR|SHL|SHR|SAL|SAR"},
    {0, 0xD2, 0xD2, SS | M(1), "ROL|ROR|RCL|RCR|SHL|SHR|SAL|SAR"},
    {0, 0xD3, 0xD3, SS | SO(2) | M(3), "ROL|ROR|RCL|RCR|SHL|SHR|SAL|SAR"},
    {0, 0xD4, 0xD4, I(1), "AAM"}, {0, 0xD5, 0xD5, I(1), "AAD"},
    {0, 0xD6, 0xD6, NONE, "SALC"}, {0, 0xD7, 0xD7, NONE, "XLAT"},
    // The x87 rows; D8 has its own (its register forms are not DC's).
    {0, 0xD8, 0xD8, GT, "ADD|MUL|COM|COMP|SUB|SUBR|DIV|DIVR"},
    {0, 0xD9, 0xD9, GT,
     "LD||ST|STP|LDENV|LDCW|NSTENV|NSTCW|LD|XCH|NOP|STP1|CHS-ABS---TST-XAM|LD1-LDL2T-LDL2E-LDPI-LDLG2-LDLN2-LDZ|"
     "2XM1-YL2X-PTAN-PATAN-XTRACT-PREM1-DECSTP-INCSTP|PREM-YL2XP1-SQRT-SINCOS-RNDINT-SCALE-SIN-COS"},
    {0, 0xDA, 0xDA, GT, "IADD|IMUL|ICOM|ICOMP|ISUB|ISUBR|IDIV|IDIVR|CMOVB|CMOVE|CMOVBE|CMOVU||UCOMPP"},
    {0, 0xDB, 0xDB, GT,
     "ILD|ISTTP|IST|ISTP||LD||STP|CMOVNB|CMOVNE|CMOVNBE|CMOVNU|NENI-NDISI-NCLEX-NINIT-NSETPM|UCOMI|COMI"},
    {0, 0xDC, 0xDC, GT, "ADD|MUL|COM|COMP|SUB|SUBR|DIV|DIVR|ADD|MUL|COM|COMP|SUBR|SUB|DIVR|DIV"},
    {0, 0xDD, 0xDD, GT, "LD|ISTTP|ST|STP|RSTOR||NSAVE|NSTSW|FREE|XCH4|ST|STP|UCOM|UCOMP"},
    {0, 0xDE, 0xDE, GT, "IADD|IMUL|ICOM|ICOMP|ISUB|ISUBR|IDIV|IDIVR|ADDP|MULP|COMP5|COMPP|SUBRP|SUBP|DIVRP|DIVP"},
    {0, 0xDF, 0xDF, GT, "ILD|ISTTP|IST|ISTP|BLD|ILD|BSTP|ISTP|FREEP|XCH7|STP8|STP9|NSTSW  AX|UCOMIP|COMIP"},
    {0, 0xE0, 0xE0, Jb, "LOOPNE"}, {0, 0xE1, 0xE1, Jb, "LOOPE"},
    {0, 0xE2, 0xE2, Jb, "LOOP"}, {0, 0xE3, 0xE3, Jb, "JECXZ"},
    {0, 0xE4, 0xE4, ALIb, "IN"}, {0, 0xE5, 0xE5, I(1) | SO(1) | R(2), "IN"},
    {0, 0xE6, 0xE6, SW | ALIb, "OUT"}, {0, 0xE7, 0xE7, SW | I(1) | SO(1) | R(2), "OUT"},
    {0, 0xE8, 0xE8, Jz, "CALL"}, {0, 0xE9, 0xE9, Jz, "JMP"},
    {0, 0xEA, 0xEA, NONE, "JMP"}, {0, 0xEB, 0xEB, Jb, "JMP"},
    {0, 0xEC, 0xEC, R(7), "IN"}, {0, 0xED, 0xED, SO(1) | R(7), "IN"},
    {0, 0xEE, 0xEE, SW | R(7), "OUT"}, {0, 0xEF, 0xEF, SW | SO(1) | R(7), "OUT"},
    {0, 0xF0, 0xF0, NONE, nullptr}, {0, 0xF1, 0xF1, NONE, "INT1"},
    {0, 0xF2, 0xF3, NONE, nullptr}, {0, 0xF4, 0xF4, NONE, "HLT"}, {0, 0xF5, 0xF5, NONE, "CMC"},
    {0, 0xF6, 0xF7, GT, "TEST|TEST|NOT|NEG|MUL|IMUL|DIV|IDIV"},
    {0, 0xF8, 0xF8, NONE, "CLC"}, {0, 0xF9, 0xF9, NONE, "STC"}, {0, 0xFA, 0xFA, NONE, "CLI"},
    {0, 0xFB, 0xFB, NONE, "STI"}, {0, 0xFC, 0xFC, NONE, "CLD"}, {0, 0xFD, 0xFD, NONE, "STD"},
    {0, 0xFE, 0xFE, SS | M(1), "INC|DEC|CALL|CALL|JMP|JMP|PUSH"},
    {0, 0xFF, 0xFF, SS | SO(2) | M(3), "INC|DEC|CALL|CALL|JMP|JMP|PUSH"},

    // --- 0F map --------------------------------------------------------------
    {1, 0x00, 0x00, SS | M(2), "SLDT|STR|LLDT|LTR|VERR|VERW"},
    {1, 0x01, 0x01, M(3), "SGDT|SIDT|LGDT|LIDT|SMSW||LMSW|INVLPG"},
    {1, 0x02, 0x02, SO(3) | M(2) | R(4), "LAR"}, {1, 0x03, 0x03, SO(3) | M(2) | R(4), "LSL"},
    {1, 0x06, 0x06, NONE, "CLTS"}, {1, 0x08, 0x08, NONE, "INVD"}, {1, 0x09, 0x09, NONE, "WBINVD"},
    {1, 0x0B, 0x0B, NONE, "UD2"}, {1, 0x0D, 0x0D, M(3), "PREFETCH|PREFETCHW"},
    {1, 0x0E, 0x0E, NONE, "FEMMS"}, {1, 0x0F, 0x0F, SS | I(1) | M(4) | R(5), nullptr},
    {1, 0x10, 0x10, VW, "MOVUps//MOVps/MOVps"}, {1, 0x11, 0x11, SW | VW, "MOVUps//MOVps/MOVps"},
    {1, 0x12, 0x12, VW, "MOVHLps:MOVLps/MOVLps/MOVDDUP/MOVSLDUP"},
    {1, 0x13, 0x13, SW | VW, "MOVLps"},
    {1, 0x14, 0x14, VW, "UNPCKLps"}, {1, 0x15, 0x15, VW, "UNPCKHps"},
    {1, 0x16, 0x16, VW, "MOVLHps:MOVHps/MOVHps/MOVLHps:MOVHps/MOVSHDUP"},
    {1, 0x17, 0x17, SW | VW, "MOVHps"},
    {1, 0x18, 0x18, M(3), "PREFETCHNTA|PREFETCHT0|PREFETCHT1|PREFETCHT2|PREFETCHT3"},
    // Hint NOPs; 0F 1F is the multi-byte NOP of code alignment.
    {1, 0x19, 0x1F, SS | SO(2) | M(3), "NOP"},
    {1, 0x20, 0x21, SW | M(3) | R(3), "MOV"}, {1, 0x22, 0x23, M(3) | R(3), "MOV"},
    {1, 0x28, 0x28, VW, "MOVAps"}, {1, 0x29, 0x29, SW | VW, "MOVAps"},
    {1, 0x2A, 0x2A, M(4) | R(7), "CVTpI2ps"}, {1, 0x2B, 0x2B, SW | VW, "MOVNTps"},
    // F2 and F3 convert a scalar to a general register: CVT(T)SD2SI, CVT(T)SS2SI.
    {1, 0x2C, 0x2C, M(6) | R(5), "CVTTps2PI//CVTTps2SI/CVTTps2SI"},
    {1, 0x2D, 0x2D, M(6) | R(5), "CVTps2PI//CVTps2SI/CVTps2SI"},
    {1, 0x2E, 0x2E, VW, "UCOMISS/UCOMISD"}, {1, 0x2F, 0x2F, VW, "COMISS/COMISD"},
    {1, 0x30, 0x30, NONE, "WRMSR"}, {1, 0x31, 0x31, NONE, "RDTSC"}, {1, 0x32, 0x32, NONE, "RDMSR"},
    {1, 0x33, 0x33, NONE, "RDPMC"}, {1, 0x34, 0x34, NONE, "SYSENTER"}, {1, 0x35, 0x35, NONE, "SYSEXIT"},
    {1, 0x37, 0x37, NONE, "GETSEC"}, {1, 0x38, 0x38, NONE, nullptr}, {1, 0x3A, 0x3A, NONE, nullptr},
    {1, 0x40, 0x4F, GvEv, "CMOV%CS"},
    {1, 0x50, 0x50, M(6) | R(4), "MOVMSKps"},
    {1, 0x51, 0x51, VW, "SQRTps"}, {1, 0x52, 0x52, VW, "RSQRTps"}, {1, 0x53, 0x53, VW, "RCPps"},
    {1, 0x54, 0x54, VW, "ANDps"}, {1, 0x55, 0x55, VW, "ANDNps"}, {1, 0x56, 0x56, VW, "ORps"},
    {1, 0x57, 0x57, VW, "XORps"}, {1, 0x58, 0x58, VW, "ADDps"}, {1, 0x59, 0x59, VW, "MULps"},
    // F2 and F3 convert scalars: CVTSD2SS and CVTSS2SD.
    {1, 0x5A, 0x5A, VW, "CVTps2PD/CVTPD2PS/CVTps2SS/CVTps2SD"},
    {1, 0x5B, 0x5B, VW, "CVTDQ2PS/CVTPS2DQ//CVTTPS2DQ"},
    {1, 0x5C, 0x5C, VW, "SUBps"}, {1, 0x5D, 0x5D, VW, "MINps"}, {1, 0x5E, 0x5E, VW, "DIVps"},
    {1, 0x5F, 0x5F, VW, "MAXps"},
    {1, 0x60, 0x60, PQ, "PUNPCKLBW"}, {1, 0x61, 0x61, PQ, "PUNPCKLWD"}, {1, 0x62, 0x62, PQ, "PUNPCKLDQ"},
    {1, 0x63, 0x63, PQ, "PACKSSWB"}, {1, 0x64, 0x64, PQ, "PCMPGTB"}, {1, 0x65, 0x65, PQ, "PCMPGTW"},
    {1, 0x66, 0x66, PQ, "PCMPGTD"}, {1, 0x67, 0x67, PQ, "PACKUSWB"}, {1, 0x68, 0x68, PQ, "PUNPCKHBW"},
    {1, 0x69, 0x69, PQ, "PUNPCKHWD"}, {1, 0x6A, 0x6A, PQ, "PUNPCKHDQ"}, {1, 0x6B, 0x6B, PQ, "PACKSSDW"},
    {1, 0x6C, 0x6C, PQ, "PUNPCKLQDQ"}, {1, 0x6D, 0x6D, PQ, "PUNPCKHQDQ"},
    {1, 0x6E, 0x6E, SO(1) | M(3) | R(5), "MOVD"}, {1, 0x6F, 0x6F, PQ, "MOVQ/MOVDQA//MOVDQU"},
    {1, 0x70, 0x70, I(1) | PQ, "PSHUFW/PSHUFD/PSHUFLW/PSHUFHW"},
    {1, 0x71, 0x71, I(1) | SO(2) | M(4), "||PSRLW||PSRAW||PSLLW"},
    {1, 0x72, 0x72, I(1) | SO(2) | M(4), "||PSRLD||PSRAD||PSLLD"},
    {1, 0x73, 0x73, I(1) | SO(2) | M(4), "||PSRLQ|PSRLDQ|||PSLLQ|PSLLDQ"},
    {1, 0x74, 0x74, PQ, "PCMPEQB"}, {1, 0x75, 0x75, PQ, "PCMPEQW"}, {1, 0x76, 0x76, PQ, "PCMPEQD"},
    {1, 0x77, 0x77, NONE, "EMMS"},
    {1, 0x78, 0x78, SW | M(3) | R(4), "VMREAD"}, {1, 0x79, 0x79, M(3) | R(4), "VMWRITE"},
    {1, 0x7C, 0x7C, VW, "HADDPD//HADDPS"}, {1, 0x7D, 0x7D, VW, "HSUBPD//HSUBPS"},
    {1, 0x7E, 0x7E, SW | SO(1) | M(3) | R(5), "MOVD///MOVQ"},
    {1, 0x7F, 0x7F, SW | PQ, "MOVQ/MOVDQA//MOVDQU"},
    {1, 0x80, 0x8F, Jz, "J%CS"},
    {1, 0x90, 0x9F, SS | M(1), "SET%CS"},
    {1, 0xA0, 0xA0, NONE, "PUSH %RN"}, {1, 0xA1, 0xA1, NONE, "POP %RN"}, {1, 0xA2, 0xA2, NONE, "CPUID"},
    {1, 0xA3, 0xA3, EvGv, "BT"}, {1, 0xA4, 0xA4, I(1) | EvGv, "SHLD"}, {1, 0xA5, 0xA5, EvGv, "SHLD"},
    {1, 0xA8, 0xA8, NONE, "PUSH %RN"}, {1, 0xA9, 0xA9, NONE, "POP %RN"}, {1, 0xAA, 0xAA, NONE, "RSM"},
    {1, 0xAB, 0xAB, EvGv, "BTS"}, {1, 0xAC, 0xAC, I(1) | EvGv, "SHRD"}, {1, 0xAD, 0xAD, EvGv, "SHRD"},
    {1, 0xAE, 0xAE, M(3), "FXSAVE|FXRSTOR|LDMXCSR|STMXCSR||LFENCE|MFENCE|SFENCE:CLFLUSH"},
    {1, 0xAF, 0xAF, GvEv, "IMUL"},
    {1, 0xB0, 0xB0, EbGb, "CMPXCHG"}, {1, 0xB1, 0xB1, EvGv, "CMPXCHG"}, {1, 0xB2, 0xB2, GvEv, "LSS"},
    {1, 0xB3, 0xB3, EvGv, "BTR"}, {1, 0xB4, 0xB4, GvEv, "LFS"}, {1, 0xB5, 0xB5, GvEv, "LGS"},
    {1, 0xB6, 0xB6, SS | SO(1) | M(1) | R(4), "MOVZX"}, {1, 0xB7, 0xB7, SS | SO(1) | M(2) | R(4), "MOVZX"},
    {1, 0xB8, 0xB8, GvEv, "POPCNT"}, {1, 0xB9, 0xB9, GvEv, "UD1"},
    {1, 0xBA, 0xBA, SS | I(1) | SO(2) | M(3), "||||BT|BTS|BTR|BTC"},
    {1, 0xBB, 0xBB, EvGv, "BTC"}, {1, 0xBC, 0xBC, GvEv, "BSF"}, {1, 0xBD, 0xBD, GvEv, "BSR"},
    {1, 0xBE, 0xBE, SS | SO(1) | M(1) | R(4), "MOVSX"}, {1, 0xBF, 0xBF, SS | SO(1) | M(2) | R(4), "MOVSX"},
    {1, 0xC0, 0xC0, EbGb, "XADD"}, {1, 0xC1, 0xC1, EvGv, "XADD"},
    {1, 0xC2, 0xC2, I(1) | VW, "CMPps"}, {1, 0xC3, 0xC3, SW | M(3) | R(4), "MOVNTI"},
    {1, 0xC4, 0xC4, I(1) | SO(1) | M(3) | R(5), "PINSRW"}, {1, 0xC5, 0xC5, I(1) | SO(2) | M(4) | R(4), "PEXTRW"},
    {1, 0xC6, 0xC6, I(1) | VW, "SHUFps"}, {1, 0xC7, 0xC7, SS | M(4), "CMPXCHG8B"},
    {1, 0xC8, 0xCF, R(5), "BSWAP"},
    {1, 0xD0, 0xD0, VW, "ADDSUBPD//ADDSUBPS"},
    {1, 0xD1, 0xD1, PQ, "PSRLW"}, {1, 0xD2, 0xD2, PQ, "PSRLD"}, {1, 0xD3, 0xD3, PQ, "PSRLQ"},
    {1, 0xD4, 0xD4, PQ, "PADDQ"}, {1, 0xD5, 0xD5, PQ, "PMULLW"},
    {1, 0xD6, 0xD6, SW | PQ, "MOVQ//MOVDQ2Q/MOVQ2DQ"}, {1, 0xD7, 0xD7, SO(2) | M(4) | R(4), "PMOVMSKB"},
    {1, 0xD8, 0xD8, PQ, "PSUBUSB"}, {1, 0xD9, 0xD9, PQ, "PSUBUSW"}, {1, 0xDA, 0xDA, PQ, "PMINUB"},
    {1, 0xDB, 0xDB, PQ, "PAND"}, {1, 0xDC, 0xDC, PQ, "PADDUSB"}, {1, 0xDD, 0xDD, PQ, "PADDUSW"},
    {1, 0xDE, 0xDE, PQ, "PMAXUB"}, {1, 0xDF, 0xDF, PQ, "PANDN"},
    {1, 0xE0, 0xE0, PQ, "PAVGB"}, {1, 0xE1, 0xE1, PQ, "PSRAW"}, {1, 0xE2, 0xE2, PQ, "PSRAD"},
    {1, 0xE3, 0xE3, PQ, "PAVGW"}, {1, 0xE4, 0xE4, PQ, "PMULHUW"}, {1, 0xE5, 0xE5, PQ, "PMULHW"},
    {1, 0xE6, 0xE6, VW, "CVTTPD2DQ//CVTPD2DQ/CVTDQ2PD"}, {1, 0xE7, 0xE7, SW | PQ, "MOVNTQ/MOVNTDQ"},
    {1, 0xE8, 0xE8, PQ, "PSUBSB"}, {1, 0xE9, 0xE9, PQ, "PSUBSW"}, {1, 0xEA, 0xEA, PQ, "PMINSW"},
    {1, 0xEB, 0xEB, PQ, "POR"}, {1, 0xEC, 0xEC, PQ, "PADDSB"}, {1, 0xED, 0xED, PQ, "PADDSW"},
    {1, 0xEE, 0xEE, PQ, "PMAXSW"}, {1, 0xEF, 0xEF, PQ, "PXOR"},
    {1, 0xF0, 0xF0, VW, "LDDQU"},
    {1, 0xF1, 0xF1, PQ, "PSLLW"}, {1, 0xF2, 0xF2, PQ, "PSLLD"}, {1, 0xF3, 0xF3, PQ, "PSLLQ"},
    {1, 0xF4, 0xF4, PQ, "PMULUDQ"}, {1, 0xF5, 0xF5, PQ, "PMADDWD"}, {1, 0xF6, 0xF6, PQ, "PSADBW"},
    {1, 0xF7, 0xF7, PQ, "MASKMOVQ/MASKMOVDQU"},
    {1, 0xF8, 0xF8, PQ, "PSUBB"}, {1, 0xF9, 0xF9, PQ, "PSUBW"}, {1, 0xFA, 0xFA, PQ, "PSUBD"},
    {1, 0xFB, 0xFB, PQ, "PSUBQ"}, {1, 0xFC, 0xFC, PQ, "PADDB"}, {1, 0xFD, 0xFD, PQ, "PADDW"},
    {1, 0xFE, 0xFE, PQ, "PADDD"},

    // --- 0F 38 map: SSSE3 and SSE4 ---------------------------------------------
    {2, 0x00, 0x00, PQ, "PSHUFB"}, {2, 0x01, 0x01, PQ, "PHADDW"}, {2, 0x02, 0x02, PQ, "PHADDD"},
    {2, 0x03, 0x03, PQ, "PHADDSW"}, {2, 0x04, 0x04, PQ, "PMADDUBSW"}, {2, 0x05, 0x05, PQ, "PHSUBW"},
    {2, 0x06, 0x06, PQ, "PHSUBD"}, {2, 0x07, 0x07, PQ, "PHSUBSW"}, {2, 0x08, 0x08, PQ, "PSIGNB"},
    {2, 0x09, 0x09, PQ, "PSIGNW"}, {2, 0x0A, 0x0A, PQ, "PSIGND"}, {2, 0x0B, 0x0B, PQ, "PMULHRSW"},
    {2, 0x10, 0x10, VW, "PBLENDVB"}, {2, 0x14, 0x14, VW, "BLENDVPS"}, {2, 0x15, 0x15, VW, "BLENDVPD"},
    {2, 0x17, 0x17, VW, "PTEST"},
    {2, 0x1C, 0x1C, PQ, "PABSB"}, {2, 0x1D, 0x1D, PQ, "PABSW"}, {2, 0x1E, 0x1E, PQ, "PABSD"},
    {2, 0x20, 0x20, SS | M(4) | R(7), "PMOVSXBW"}, {2, 0x21, 0x21, SS | M(3) | R(7), "PMOVSXBD"},
    {2, 0x22, 0x22, SS | M(2) | R(7), "PMOVSXBQ"}, {2, 0x23, 0x23, SS | M(4) | R(7), "PMOVSXWD"},
    {2, 0x24, 0x24, SS | M(3) | R(7), "PMOVSXWQ"}, {2, 0x25, 0x25, SS | M(4) | R(7), "PMOVSXDQ"},
    {2, 0x28, 0x28, VW, "PMULDQ"}, {2, 0x29, 0x29, VW, "PCMPEQQ"}, {2, 0x2A, 0x2A, VW, "MOVNTDQA"},
    {2, 0x2B, 0x2B, VW, "PACKUSDW"},
    {2, 0x30, 0x30, SS | M(4) | R(7), "PMOVZXBW"}, {2, 0x31, 0x31, SS | M(3) | R(7), "PMOVZXBD"},
    {2, 0x32, 0x32, SS | M(2) | R(7), "PMOVZXBQ"}, {2, 0x33, 0x33, SS | M(4) | R(7), "PMOVZXWD"},
    {2, 0x34, 0x34, SS | M(3) | R(7), "PMOVZXWQ"}, {2, 0x35, 0x35, SS | M(4) | R(7), "PMOVZXDQ"},
    {2, 0x37, 0x37, VW, "PCMPGTQ"}, {2, 0x38, 0x38, VW, "PMINSB"}, {2, 0x39, 0x39, VW, "PMINSD"},
    {2, 0x3A, 0x3A, VW, "PMINUW"}, {2, 0x3B, 0x3B, VW, "PMINUD"}, {2, 0x3C, 0x3C, VW, "PMAXSB"},
    {2, 0x3D, 0x3D, VW, "PMAXSD"}, {2, 0x3E, 0x3E, VW, "PMAXUW"}, {2, 0x3F, 0x3F, VW, "PMAXUD"},
    {2, 0x40, 0x40, VW, "PMULLD"}, {2, 0x41, 0x41, VW, "PHMINPOSUW"},
    {2, 0x80, 0x80, M(3) | R(4), "INVEPT"}, {2, 0x81, 0x81, M(3) | R(4), "INVVPID"},
    // Named by the decoder (CRC32 with F2, else MOVBE).
    {2, 0xF0, 0xF1, GvEv, nullptr},

    // --- 0F 3A map: SSSE3 and SSE4 ---------------------------------------------
    {3, 0x08, 0x08, I(1) | VW, "ROUNDPS"}, {3, 0x09, 0x09, I(1) | VW, "ROUNDPD"},
    {3, 0x0A, 0x0A, I(1) | VW, "ROUNDSS"}, {3, 0x0B, 0x0B, I(1) | VW, "ROUNDSD"},
    {3, 0x0C, 0x0C, I(1) | VW, "BLENDPS"}, {3, 0x0D, 0x0D, I(1) | VW, "BLENDPD"},
    {3, 0x0E, 0x0E, I(1) | VW, "PBLENDW"}, {3, 0x0F, 0x0F, I(1) | PQ, "PALIGNR"},
    {3, 0x14, 0x14, SW | I(1) | M(3) | R(7), "PEXTRB"}, {3, 0x15, 0x15, SW | I(1) | M(2) | R(7), "PEXTRW"},
    {3, 0x16, 0x16, SW | I(1) | M(3) | R(7), "PEXTRq"}, {3, 0x17, 0x17, SW | I(1) | M(3) | R(7), "EXTRACTPS"},
    {3, 0x20, 0x20, I(1) | M(3) | R(7), "PINSRB"}, {3, 0x21, 0x21, I(1) | VW, "INSERTPS"},
    {3, 0x22, 0x22, I(1) | M(3) | R(7), "PINSRq"},
    {3, 0x40, 0x40, I(1) | VW, "DPPS"}, {3, 0x41, 0x41, I(1) | VW, "DPPD"}, {3, 0x42, 0x42, I(1) | VW, "MPSADBW"},
    {3, 0x60, 0x60, I(1) | VW, "PCMPESTRM"}, {3, 0x61, 0x61, I(1) | VW, "PCMPESTRI"},
    {3, 0x62, 0x62, I(1) | VW, "PCMPISTRM"}, {3, 0x63, 0x63, I(1) | VW, "PCMPISTRI"},
};

constexpr bool DisAsmSameText(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        if (*a != *b) return false;
        if (*a == 0) return true;
    }
}

constexpr std::size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);

// The first row using the same text, so each text is stored once.
constexpr bool FirstUse(std::size_t row)
{
    if (!kRows[row].Mnemonic) return false;
    for (std::size_t i = 0; i < row; ++i)
        if (kRows[i].Mnemonic && DisAsmSameText(kRows[i].Mnemonic, kRows[row].Mnemonic)) return false;
    return true;
}

constexpr std::size_t CountTexts()
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < kRowCount; ++i)
        if (FirstUse(i)) ++n;
    return n;
}

constexpr std::size_t kTextCount = CountTexts();

constexpr std::array<const char*, kTextCount> BuildMnemonics()
{
    std::array<const char*, kTextCount> texts{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < kRowCount; ++i)
        if (FirstUse(i)) texts[n++] = kRows[i].Mnemonic;
    return texts;
}

constexpr std::array<const char*, kTextCount> kMnemonics = BuildMnemonics();

constexpr Word TextIndex(const char* text)
{
    for (std::size_t i = 0; i < kTextCount; ++i)
        if (DisAsmSameText(kMnemonics[i], text)) return static_cast<Word>(i);
    return NO_MNEMONIC;
}

constexpr std::array<Word, DISASM_MAPS * 256> BuildAttributes()
{
    std::array<Word, DISASM_MAPS * 256> a{};
    for (auto& w : a) w = disasm_attr::Invalid;
    for (const TOpcodeRow& row : kRows)
        for (unsigned op = row.First; op <= row.Last; ++op) a[row.Map * 256u + op] = row.Attributes;
    return a;
}

constexpr std::array<Word, DISASM_MAPS * 256> BuildIndex()
{
    std::array<Word, DISASM_MAPS * 256> a{};
    for (auto& w : a) w = NO_MNEMONIC;
    for (const TOpcodeRow& row : kRows)
        for (unsigned op = row.First; op <= row.Last; ++op)
            a[row.Map * 256u + op] = row.Mnemonic ? TextIndex(row.Mnemonic) : NO_MNEMONIC;
    return a;
}

constexpr Word X = disasm_attr::Invalid;
constexpr Word ST = M(5);               // ST(i)
constexpr Word ST0_STi = M(5) | R(6);   // ST0, ST(i)
constexpr Word STi_ST0 = SW | M(5) | R(6);
constexpr Word Real4 = SS | M(3), Real8 = SS | M(4), Real10 = SS | M(5), Int2 = SS | M(2);
constexpr Word Env = M(3);

} // namespace

const std::array<Word, DISASM_MAPS * 256> OpcodeAttributes = BuildAttributes();
const std::array<Word, DISASM_MAPS * 256> MnemonicIndex = BuildIndex();

const std::array<TGroupAttributes, 10> GroupAttributes = {{
    {0xF6, {SS | I(1) | M(1), X, SS | M(1), SS | M(1), SS | M(1), SS | M(1), SS | M(1), SS | M(1)},
     {SS | I(1) | M(1), X, SS | M(1), SS | M(1), SS | M(1), SS | M(1), SS | M(1), SS | M(1)}},
    {0xF7,
     {SS | I(4) | SO(2) | M(3), X, SS | SO(2) | M(3), SS | SO(2) | M(3), SS | SO(2) | M(3), SS | SO(2) | M(3),
      SS | SO(2) | M(3), SS | SO(2) | M(3)},
     {SS | I(4) | SO(2) | M(3), X, SS | SO(2) | M(3), SS | SO(2) | M(3), SS | SO(2) | M(3), SS | SO(2) | M(3),
      SS | SO(2) | M(3), SS | SO(2) | M(3)}},
    {0xD8, {Real4, Real4, Real4, Real4, Real4, Real4, Real4, Real4},
     {ST0_STi, ST0_STi, ST, ST, ST0_STi, ST0_STi, ST0_STi, ST0_STi}},
    {0xD9, {Real4, X, Real4, Real4, Env, Int2, Env, Int2}, {ST, ST, 0, ST, 0, 0, 0, 0}},
    {0xDA, {Real4, Real4, Real4, Real4, Real4, Real4, Real4, Real4},
     {ST0_STi, ST0_STi, ST0_STi, ST0_STi, X, 0, X, X}},
    {0xDB, {Real4, Real4, Real4, Real4, X, Real10, X, Real10},
     {ST0_STi, ST0_STi, ST0_STi, ST0_STi, 0, ST0_STi, ST0_STi, X}},
    {0xDC, {Real8, Real8, Real8, Real8, Real8, Real8, Real8, Real8},
     {STi_ST0, STi_ST0, ST, ST, STi_ST0, STi_ST0, STi_ST0, STi_ST0}},
    {0xDD, {Real8, Real8, Real8, Real8, Env, X, Env, Int2}, {ST, ST, ST, ST, ST, ST, X, X}},
    {0xDE, {Int2, Int2, Int2, Int2, Int2, Int2, Int2, Int2},
     {STi_ST0, STi_ST0, ST, 0, STi_ST0, STi_ST0, STi_ST0, STi_ST0}},
    {0xDF, {Int2, Int2, Int2, Int2, Real10, Real8, Real10, Real8}, {ST, ST, ST, ST, 0, ST0_STi, ST0_STi, X}},
}};

const TGroupAttributes* FindGroupAttributes(Byte opcode)
{
    for (const TGroupAttributes& g : GroupAttributes)
        if (g.Opcode == opcode) return &g;
    return nullptr;
}

const char* MnemonicText(Word index) { return index < kTextCount ? kMnemonics[index] : nullptr; }
std::size_t MnemonicCount() { return kTextCount; }

const std::array<const char*, 16> ConditionNames = {"O", "NO", "B", "NB", "Z", "NZ", "BE", "A",
                                                    "S", "NS", "P", "NP", "L", "GE", "LE", "G"};

const std::array<TAmd3DNowName, 24> Amd3DNowNames = {{
    {0x0C, "PI2FW"},    {0x0D, "PI2FD"},   {0x1C, "PF2IW"},    {0x1D, "PF2ID"},    {0x8A, "PFNACC"},
    {0x8E, "PFPNACC"},  {0x90, "PFCMPGE"}, {0x94, "PFMIN"},    {0x96, "PFRCP"},    {0x97, "PFRSQRT"},
    {0x9A, "PFSUB"},    {0x9E, "PFADD"},   {0xA0, "PFCMPGT"},  {0xA4, "PFMAX"},    {0xA6, "PFRCPIT1"},
    {0xA7, "PFRSQIT1"}, {0xAA, "PFSUBR"},  {0xAE, "PFACC"},    {0xB0, "PFCMPEQ"},  {0xB4, "PFMUL"},
    {0xB6, "PFRCPIT2"}, {0xB7, "PMULHRW"}, {0xBB, "PSWAPD"},   {0xBF, "PAVGUSB"},
}};

const char* Amd3DNowName(Byte imm)
{
    for (const TAmd3DNowName& n : Amd3DNowNames)
        if (n.Imm == imm) return n.Name;
    return nullptr;
}

const std::array<const char*, 88> RegisterNames = {
    "AL",  "CL",  "DL",  "BL",  "AH",  "CH",  "DH",  "BH",                        //
    "AX",  "CX",  "DX",  "BX",  "SP",  "BP",  "SI",  "DI",                        //
    "EAX", "ECX", "EDX", "EBX", "ESP", "EBP", "ESI", "EDI",                       //
    "ES",  "CS",  "SS",  "DS",  "FS",  "GS",  "",    "",                          //
    "CR0", "CR1", "CR2", "CR3", "CR4", "CR5", "CR6", "CR7",                       //
    "DR0", "DR1", "DR2", "DR3", "DR4", "DR5", "DR6", "DR7",                       //
    "ST0", "ST1", "ST2", "ST3", "ST4", "ST5", "ST6", "ST7",                       //
    "MM0", "MM1", "MM2", "MM3", "MM4", "MM5", "MM6", "MM7",                       //
    "XMM0", "XMM1", "XMM2", "XMM3", "XMM4", "XMM5", "XMM6", "XMM7",               //
    "YMM0", "YMM1", "YMM2", "YMM3", "YMM4", "YMM5", "YMM6", "YMM7",               //
    "ZMM0", "ZMM1", "ZMM2", "ZMM3", "ZMM4", "ZMM5", "ZMM6", "ZMM7",
};

const std::array<const char*, 80> RegisterNames64 = {
    "AL",   "CL",   "DL",    "BL",    "SPL",   "BPL",   "SIL",   "DIL",   //
    "R8B",  "R9B",  "R10B",  "R11B",  "R12B",  "R13B",  "R14B",  "R15B",  //
    "AX",   "CX",   "DX",    "BX",    "SP",    "BP",    "SI",    "DI",    //
    "R8W",  "R9W",  "R10W",  "R11W",  "R12W",  "R13W",  "R14W",  "R15W",  //
    "EAX",  "ECX",  "EDX",   "EBX",   "ESP",   "EBP",   "ESI",   "EDI",   //
    "R8D",  "R9D",  "R10D",  "R11D",  "R12D",  "R13D",  "R14D",  "R15D",  //
    "RAX",  "RCX",  "RDX",   "RBX",   "RSP",   "RBP",   "RSI",   "RDI",   //
    "R8",   "R9",   "R10",   "R11",   "R12",   "R13",   "R14",   "R15",   //
    "XMM0", "XMM1", "XMM2",  "XMM3",  "XMM4",  "XMM5",  "XMM6",  "XMM7",  //
    "XMM8", "XMM9", "XMM10", "XMM11", "XMM12", "XMM13", "XMM14", "XMM15",
};

const std::array<Byte, 5> ReturnOpcodes = {0xC2, 0xC3, 0xCA, 0xCB, 0xCF};

bool IsReturnOpcode(Byte opcode)
{
    for (Byte b : ReturnOpcodes)
        if (b == opcode) return true;
    return false;
}
