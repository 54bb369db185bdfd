// The constant tables of the logger's x86 decoder: one 16-bit attribute
// word and one mnemonic per opcode of the four opcode maps (one-byte, 0F,
// 0F 38, 0F 3A), the per-ModRM replacements of the group opcodes, and the
// name tables the formatter prints from. Decoding logic lives in
// pallixlog/EDisAsm; these tables only describe the instruction set.
#pragma once

#include "rtl/RtlTypes.h"

#include <array>
#include <cstddef>

// Bits of an attribute word.
namespace disasm_attr {
constexpr Word RegKindMask = 0x0007;
constexpr Word RmKindMask = 0x0038;
constexpr Word SizeOverrideMask = 0x00C0;
constexpr Word ImmKindMask = 0x0700;
constexpr Word GroupTable = 0x0800;
constexpr Word ShowSize = 0x1000;
constexpr Word Swap = 0x2000;
constexpr Word Relative = 0x4000;
// A ModRM byte follows when any of these is set.
constexpr Word ModRMMask = 0x0838;
constexpr Word Invalid = 0xFFFF;
} // namespace disasm_attr

constexpr std::size_t DISASM_MAPS = 4;
constexpr Word NO_MNEMONIC = 0xFFFF;

// Indexed by Map * 256 + opcode byte.
extern const std::array<Word, DISASM_MAPS * 256> OpcodeAttributes;
extern const std::array<Word, DISASM_MAPS * 256> MnemonicIndex;

struct TGroupAttributes {
    Word Opcode;
    Word Memory[8];   // by ModRM Reg, memory forms
    Word Register[8]; // by ModRM Reg, register forms
};
extern const std::array<TGroupAttributes, 10> GroupAttributes;
// The entry of a one-byte opcode, nullptr when it has none.
const TGroupAttributes* FindGroupAttributes(Byte opcode);

// Mnemonic texts, some with selectors resolved by the decoder.
const char* MnemonicText(Word index);
std::size_t MnemonicCount();

extern const std::array<const char*, 16> ConditionNames;

struct TAmd3DNowName {
    Byte Imm;
    const char* Name;
};
extern const std::array<TAmd3DNowName, 24> Amd3DNowNames;
// nullptr for an immediate that names no 3DNow! instruction.
const char* Amd3DNowName(Byte imm);

// 11 groups of 8: byte, word, doubleword, segment, control, debug, x87,
// MMX, XMM, YMM, ZMM registers. Operand size codes share the numbers of the
// groups (0 BYTE, 1 WORD, 2 DWORD, 6 TBYTE, 7 QWORD, 8 OWORD, 9 YWORD).
extern const std::array<const char*, 88> RegisterNames;
// Long mode: the 16 general registers of each width (groups byte with REX,
// word, doubleword, quadword) and XMM0-XMM15.
extern const std::array<const char*, 80> RegisterNames64;

extern const std::array<Byte, 5> ReturnOpcodes;
bool IsReturnOpcode(Byte opcode);
