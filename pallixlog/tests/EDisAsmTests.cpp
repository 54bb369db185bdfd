// The instruction decoder and formatter over i386 byte fixtures at 32-bit
// addresses, long-mode decoding over x86-64 fixtures, and the table rows
// whose values are fixed.
#include "pallixlog/Common/EDisAsmTables.h"
#include "pallixlog/EDisAsm.h"
#include "pallixlog/ELowLevel.h"
#include "windows/ThreadLayer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <dlfcn.h>
#include <sys/mman.h>
#include <vector>

namespace {

std::string Narrow(const String& s) { return std::string(s.begin(), s.end()); }

// Code at 0x00401000 (executable), data at 0x00402000 (read-only).
class Image32 {
public:
    static constexpr NativeUInt Code = 0x00401000;
    static constexpr NativeUInt Data = 0x00402000;
    explicit Image32(unsigned bits = 32) : view_(0x00400000, 0x4000, bits)
    {
        view_.SetRange(Code, 0x1000, PAGE_EXECUTE_READ);
        view_.SetRange(Data, 0x1000, PAGE_READONLY);
    }
    void Put(NativeUInt at, std::initializer_list<Byte> bytes)
    {
        std::memcpy(view_.Data() + (at - view_.Base()), std::data(bytes), bytes.size());
    }
    void Put(NativeUInt at, const std::vector<Byte>& bytes)
    {
        std::memcpy(view_.Data() + (at - view_.Base()), bytes.data(), bytes.size());
    }
    void PutCell(NativeUInt at, Cardinal value) { std::memcpy(view_.Data() + (at - view_.Base()), &value, 4); }
    TImageCodeView& View() { return view_; }

private:
    TImageCodeView view_;
};

std::string TextAt(Image32& image, std::initializer_list<Byte> bytes, TInstruction* out = nullptr)
{
    image.Put(Image32::Code, bytes);
    TInstruction in;
    DisassembleInstruction(Image32::Code, false, in, image.View());
    if (out) *out = in;
    std::string text = Narrow(InstructionToText(in));
    return text;
}

// The text after the address and the bytes.
std::string Body(const std::string& text)
{
    std::size_t at = text.find(' ', text.find("  ") + 2);
    return at == std::string::npos ? text : text.substr(at + 1);
}

} // namespace

TEST(DisAsmTables, FixedRowsHold)
{
    struct Row {
        unsigned Map, Opcode;
        Word Value;
    } rows[] = {{0, 0x00, 0x2009}, {0, 0x03, 0x00DC}, {0, 0x05, 0x0442}, {0, 0x40, 0x0045}, {0, 0x5F, 0x0045},
                {0, 0x70, 0x4100}, {0, 0x7F, 0x4100}, {0, 0x81, 0x1498}, {0, 0x8C, 0x20DB}, {0, 0xA1, 0x1042},
                {0, 0xB8, 0x0445}, {0, 0xBF, 0x0445}, {0, 0xD8, 0x0800}, {0, 0xDF, 0x0800}, {0, 0xF6, 0x0800},
                {0, 0xF7, 0x0800}, {0, 0xE8, 0x4400}, {0, 0xFF, 0x1098}, {1, 0x0F, 0x1125}, {1, 0x80, 0x4400},
                {1, 0x8F, 0x4400}, {1, 0xAE, 0x0018}, {0, 0x66, 0x0000}, {0, 0x0F, 0x0000}};
    for (const Row& r : rows)
        EXPECT_EQ(OpcodeAttributes[r.Map * 256 + r.Opcode], r.Value) << r.Map << " " << std::hex << r.Opcode;
    EXPECT_EQ(MnemonicIndex[0x66], NO_MNEMONIC);

    const TGroupAttributes* f6 = FindGroupAttributes(0xF6);
    ASSERT_NE(f6, nullptr);
    for (const Word* forms : {f6->Memory, f6->Register}) {
        EXPECT_EQ(forms[0], 0x1108);
        EXPECT_EQ(forms[1], 0xFFFF);
        for (int r = 2; r < 8; ++r) EXPECT_EQ(forms[r], 0x1008);
    }
    const TGroupAttributes* d9 = FindGroupAttributes(0xD9);
    ASSERT_NE(d9, nullptr);
    const Word d9Register[8] = {0x0028, 0x0028, 0, 0x0028, 0, 0, 0, 0};
    for (int r = 0; r < 8; ++r) EXPECT_EQ(d9->Register[r], d9Register[r]);

    // Map 0 has every entry; map 2 and 3 only their SSSE3/SSE4 rows.
    int counts[4] = {};
    for (unsigned i = 0; i < 1024; ++i) counts[i / 256] += OpcodeAttributes[i] != 0xFFFF;
    EXPECT_EQ(counts[0], 256);
    EXPECT_EQ(counts[2], 50);
    EXPECT_EQ(counts[3], 22);
    EXPECT_TRUE(IsReturnOpcode(0xC3) && IsReturnOpcode(0xCF) && !IsReturnOpcode(0xC9));
}

TEST(DisAsm, RelativeCallDecodesAndPrintsItsTarget)
{
    Image32 image;
    TInstruction in;
    std::string text = TextAt(image, {0xE8, 0, 0, 0, 0}, &in);
    EXPECT_TRUE(in.Valid);
    EXPECT_TRUE(in.IsCall);
    EXPECT_TRUE(in.HasRelTarget);
    EXPECT_FALSE(in.IsJump);
    EXPECT_EQ(in.End - in.Start, 5u);
    EXPECT_EQ(in.Target, 0x00401005u);
    EXPECT_EQ(text, "00401000  E800000000 CALL +0 ; ($00401005)");
}

TEST(DisAsm, TextsOfTellingInstructions)
{
    struct Case {
        std::vector<Byte> Bytes;
        unsigned Length;
        const char* Text;
    } cases[] = {
        {{0xF3, 0xA4}, 2, "REP MOVSB"},
        {{0x3E, 0x8B, 0x00}, 3, "MOV EAX, DS:[EAX]"},
        {{0xDF, 0xE0}, 2, "FNSTSW  AX"},
        {{0xDB, 0xE3}, 2, "FNINIT"},
        {{0x0F, 0x0F, 0xC1, 0x9E}, 4, "PFADD MM0, MM1"},
        {{0x55}, 1, "PUSH EBP"},
        {{0x8B, 0xEC}, 2, "MOV EBP, ESP"},
        {{0x89, 0xE5}, 2, "MOV EBP, ESP"},
        {{0x83, 0xEC, 0x10}, 3, "SUB ESP, $10"},
        {{0x83, 0xEC, 0x08}, 3, "SUB ESP, 8"},
        {{0x83, 0xC4, 0xF0}, 3, "ADD ESP, -$10"},
        {{0x8B, 0x44, 0x24, 0x08}, 4, "MOV EAX, [ESP+8]"},
        {{0x8B, 0x45, 0xF4}, 3, "MOV EAX, [EBP-$0C]"},
        {{0x8B, 0x04, 0x8D, 0x00, 0x30, 0x40, 0x00}, 7, "MOV EAX, [ECX*4+$00403000]"},
        {{0xA1, 0x00, 0x30, 0x40, 0x00}, 5, "MOV EAX, [$00403000]"},
        {{0xC7, 0x00, 0x05, 0x00, 0x00, 0x00}, 6, "MOV DWORD PTR [EAX], 5"},
        {{0x66, 0xC7, 0x00, 0x34, 0x12}, 5, "MOV WORD PTR [EAX], $1234"},
        {{0x66, 0x8B, 0xC8}, 3, "MOV CX, AX"},
        {{0xC2, 0x08, 0x00}, 3, "RET 8"},
        {{0xD9, 0xC1}, 2, "FLD ST1"},
        {{0xD8, 0xE1}, 2, "FSUB ST0, ST1"},
        {{0xD8, 0xF9}, 2, "FDIVR ST0, ST1"},
        {{0xDC, 0xE1}, 2, "FSUBR ST1, ST0"},
        {{0xDD, 0x45, 0x08}, 3, "FLD QWORD PTR [EBP+8]"},
        {{0xF2, 0x0F, 0x5A, 0xC1}, 4, "CVTSD2SS XMM0, XMM1"},
        {{0xF3, 0x0F, 0x5A, 0xC1}, 4, "CVTSS2SD XMM0, XMM1"},
        {{0x0F, 0x5A, 0xC1}, 3, "CVTPS2PD XMM0, XMM1"},
        {{0x66, 0x0F, 0x5A, 0xC1}, 4, "CVTPD2PS XMM0, XMM1"},
        {{0xF2, 0x0F, 0x10, 0x45, 0x08}, 5, "MOVSD XMM0, [EBP+8]"},
        {{0x66, 0x0F, 0x6F, 0xC1}, 4, "MOVDQA XMM0, XMM1"},
        {{0x0F, 0xA0}, 2, "PUSH FS"},
        {{0x0F, 0x94, 0xC0}, 3, "SETZ AL"},
        {{0x0F, 0x44, 0xC1}, 3, "CMOVZ EAX, ECX"},
        {{0xD1, 0xE0}, 2, "SHL EAX, 1"},
        {{0xD3, 0xF8}, 2, "SAR EAX, CL"},
        {{0xEA, 0x78, 0x56, 0x34, 0x12, 0x08, 0x00}, 7, "JMP $0008:$12345678"},
        {{0xC8, 0x10, 0x00, 0x01}, 4, "ENTER $0010, $01"},
        {{0xEE}, 1, "OUT DX, AL"},
        {{0xF0, 0x0F, 0xB1, 0x0A}, 4, "LOCK CMPXCHG [EDX], ECX"},
        {{0x0F, 0x1F, 0x44, 0x00, 0x00}, 5, "NOP DWORD PTR [EAX+EAX]"},
        {{0x67, 0x8B, 0x47, 0x02}, 4, "MOV EAX, [BX+2]"},
    };
    for (const Case& c : cases) {
        Image32 image;
        image.Put(Image32::Code, c.Bytes);
        TInstruction in;
        EXPECT_TRUE(DisassembleInstruction(Image32::Code, false, in, image.View())) << c.Text;
        EXPECT_EQ(in.End - in.Start, c.Length) << c.Text;
        EXPECT_EQ(Body(Narrow(InstructionToText(in))), c.Text);
    }
}

TEST(DisAsm, InvalidSequencesGiveOneByteRecords)
{
    struct Case {
        std::vector<Byte> Bytes;
        const char* Text;
    } cases[] = {
        {{0xF0, 0x90}, "DB $F0 ; ???? unknown/invalid instruction"},                  // LOCK NOP
        {{0x66, 0x66, 0x90}, "DB $66 ; ???? unknown/invalid instruction"},            // doubled 66
        {{0x2E, 0x3E, 0x8B, 0x00}, "DB $2E ; ???? unknown/invalid instruction"},      // two segments
        {{0x0F, 0x0F, 0xC1, 0x9F}, "DB $0F ; ???? unknown/invalid instruction"},      // no such 3DNow!
        {{0xF6, 0xC8, 0x01}, "DB $F6 ; ???? unknown/invalid instruction"},            // F6 /1
        {{0xFF, 0xFF}, "DB $FF ; ???? unknown/invalid instruction"},                  // FF /7
        {{0xFF, 0xD8}, "DB $FF ; ???? unknown/invalid instruction"},                  // far call, register
        {{0x8D, 0xC0}, "DB $8D ; ???? unknown/invalid instruction"},                  // LEA register
        {{0xD9, 0xD1}, "DB $D9 ; ???? unknown/invalid instruction"},
        {{0xDB, 0xF8}, "DB $DB ; ???? unknown/invalid instruction"},                  // empty field
        {{0xD9, 0x08}, "DB $D9 ; ???? unknown/invalid instruction"},                  // D9 /1 memory
        {{0x0F, 0x38, 0x17, 0xC1}, "DB $0F ; ???? unknown/invalid instruction"},      // PTEST needs 66
        {{0xF3, 0xF2, 0x0F, 0x38, 0x00, 0xC1}, "DB $F3 ; ???? unknown/invalid instruction"},
        {{0x0F, 0x20, 0x00}, "DB $0F ; ???? unknown/invalid instruction"},            // MOV CR, memory
        {{0x0F, 0xFF}, "DB $0F ; ???? unknown/invalid instruction"},
    };
    for (const Case& c : cases) {
        Image32 image;
        image.Put(Image32::Code, c.Bytes);
        TInstruction in;
        EXPECT_FALSE(DisassembleInstruction(Image32::Code, false, in, image.View())) << c.Text;
        EXPECT_FALSE(in.Valid);
        EXPECT_TRUE(in.Readable);
        EXPECT_EQ(in.End, in.Start + 1);
        EXPECT_EQ(in.Opcode, c.Bytes[0]);
        EXPECT_EQ(Body(Narrow(InstructionToText(in))), c.Text);
        Cardinal length = 99;
        EXPECT_FALSE(GetInstructionLength(Image32::Code, length, image.View()));
        EXPECT_EQ(length, 0u);
    }
}

TEST(DisAsm, ProtectionDecidesWhatIsRead)
{
    Image32 image;
    image.Put(Image32::Data, {0x90});
    TInstruction in;
    // Readable data is no code unless any readable memory is accepted.
    EXPECT_FALSE(DisassembleInstruction(Image32::Data, false, in, image.View()));
    EXPECT_FALSE(in.Readable);
    EXPECT_EQ(Narrow(InstructionToText(in)), "00402000  ?? ; unaccessible location");
    EXPECT_TRUE(DisassembleInstruction(Image32::Data, true, in, image.View()));
    EXPECT_EQ(Body(Narrow(InstructionToText(in))), "NOP");
    // Reserved memory and address 0.
    EXPECT_FALSE(DisassembleInstruction(0x00400000, true, in, image.View()));
    EXPECT_FALSE(in.Readable);
    EXPECT_FALSE(DisassembleInstruction(0, true, in, image.View()));

    // An instruction running off the end of readable memory is invalid.
    image.Put(Image32::Data + 0xFFE, {0xE8, 0x00});
    EXPECT_FALSE(DisassembleInstruction(Image32::Data + 0xFFE, true, in, image.View()));
    EXPECT_TRUE(in.Readable);
    EXPECT_EQ(in.End, in.Start + 1);
}

TEST(DisAsm, IndirectCallThroughAPointerCell)
{
    Image32 image;
    image.PutCell(Image32::Data + 0x10, 0x00401800);
    image.Put(Image32::Code, {0xFF, 0x15, 0x10, 0x20, 0x40, 0x00});
    TInstruction in;
    ASSERT_TRUE(DisassembleInstruction(Image32::Code, false, in, image.View()));
    EXPECT_TRUE(in.IsCall);
    EXPECT_FALSE(in.HasRelTarget);
    EXPECT_EQ(in.Target, 0x00401800u);
    EXPECT_EQ(FindCallBeforeReturnAddr(in.End, false, image.View()), Image32::Code);
    EXPECT_EQ(GetCallTarget(Image32::Code, image.View()), 0x00401800u);
    EXPECT_EQ(Body(Narrow(InstructionToText(in))), "CALL DWORD PTR [$00402010] ; ($00401800)");

    // AnyReadable decoding does not follow the cell; an unreadable cell gives 0.
    DisassembleInstruction(Image32::Code, true, in, image.View());
    EXPECT_EQ(in.Target, 0u);
    image.Put(Image32::Code, {0xFF, 0x15, 0x00, 0x00, 0x40, 0x00});
    DisassembleInstruction(Image32::Code, false, in, image.View());
    EXPECT_TRUE(in.IsCall);
    EXPECT_EQ(in.Target, 0u);
    EXPECT_EQ(GetCallTarget(Image32::Code, image.View()), 0u);
}

TEST(DisAsm, CallSearchBeforeAReturnAddress)
{
    Image32 image;
    // 0x401010: CALL EAX; 0x401012: a 5-byte call whose last bytes also
    // read as a 2-byte call (FF D0) ending at the same place.
    image.Put(Image32::Code + 0x10, {0xFF, 0xD0});
    EXPECT_EQ(FindCallBeforeReturnAddr(Image32::Code + 0x12, false, image.View()), Image32::Code + 0x10);
    image.Put(Image32::Code + 0x20, {0xE8, 0x00, 0x00, 0xFF, 0xD0});
    const NativeUInt r = Image32::Code + 0x25;
    EXPECT_EQ(FindCallBeforeReturnAddr(r, false, image.View()), Image32::Code + 0x23);
    EXPECT_EQ(FindCallBeforeReturnAddr(r, true, image.View()), Image32::Code + 0x20);
    // No call: the address itself.
    image.Put(Image32::Code + 0x30, {0x90, 0x90, 0x90, 0x90});
    EXPECT_EQ(FindCallBeforeReturnAddr(Image32::Code + 0x34, true, image.View()), Image32::Code + 0x34);
    EXPECT_EQ(FindCallBeforeReturnAddr(Image32::Data + 8, false, image.View()), Image32::Data + 8);
}

TEST(DisAsm, CodeSizeToReturn)
{
    Image32 image;
    image.Put(Image32::Code, {0x55, 0x8B, 0xEC, 0x5D, 0xC3});
    EXPECT_EQ(GetCodeSizeToReturn(Image32::Code, 50, image.View()), 5u);
    EXPECT_EQ(GetCodeSizeToReturn(Image32::Code, 0, image.View()), 0u);
    image.Put(Image32::Code + 0x100, std::vector<Byte>(64, 0x90));
    EXPECT_EQ(GetCodeSizeToReturn(Image32::Code + 0x100, 20, image.View()), 19u);
    // Stops before an invalid instruction.
    image.Put(Image32::Code + 0x200, {0x90, 0x90, 0xF0, 0x90, 0xC3});
    EXPECT_EQ(GetCodeSizeToReturn(Image32::Code + 0x200, 50, image.View()), 2u);
}

TEST(DisAsm, NameHooksNameTargetsAndData)
{
    static NativeUInt named = 0;
    Image32 image;
    // Code hooks see this process; name an address of the image anyway.
    TAddressNameHook oldCode = GetCodeNameHook(), oldData = GetDataNameHook();
    InitDisassembler();
    SetReportDataNameHook([](NativeUInt a) { return a == 0x00402010 ? String(u"gTable") : String(); });
    image.Put(Image32::Code, {0xA1, 0x10, 0x20, 0x40, 0x00});
    TInstruction in;
    ASSERT_TRUE(DisassembleInstruction(Image32::Code, false, in, image.View()));
    EXPECT_EQ(Body(Narrow(InstructionToText(in))), "MOV EAX, [$00402010] ; gTable");
    SetReportDataNameHook(nullptr);
    EXPECT_EQ(Body(Narrow(InstructionToText(in))), "MOV EAX, [$00402010]");

    SetReportCodeNameHook([](NativeUInt a) {
        named = a;
        return String(u"Unit.Routine");
    });
    image.Put(Image32::Code + 0x40, {0xE8, 0xBB, 0xFF, 0xFF, 0xFF}); // to 0x401000
    ASSERT_TRUE(DisassembleInstruction(Image32::Code + 0x40, false, in, image.View()));
    EXPECT_EQ(Body(Narrow(InstructionToText(in))), "CALL -$45 ; ($00401000) Unit.Routine");
    EXPECT_EQ(named, Image32::Code);
    // A jump thunk at the target is followed.
    image.Put(Image32::Code + 0x60, {0xEB, 0x10});
    EXPECT_EQ(Narrow(FormatCodeAddress(Image32::Code + 0x60, false, false, image.View())),
              "($00401060->00401072) Unit.Routine");
    SetReportCodeNameHook(nullptr);
    EXPECT_EQ(Narrow(FormatCodeAddress(Image32::Code + 0x60, false, false, image.View())), "");
    EXPECT_EQ(Narrow(FormatCodeAddress(Image32::Code + 0x60, false, true, image.View())), "($00401060)");
    // A second start keeps the chain as it is.
    InitDisassembler();
    EXPECT_EQ(Narrow(FormatDataAddress(0x00402010, false, image.View())), "");
    (void)oldCode;
    (void)oldData;
}

TEST(DisAsm, LongModeLengthsAndTargets)
{
    TImageCodeView view(0x140000000ull, 0x3000, 64);
    const NativeUInt code = 0x140001000ull, data = 0x140002000ull;
    view.SetRange(code, 0x1000, PAGE_EXECUTE_READ);
    view.SetRange(data, 0x1000, PAGE_READONLY);
    UInt64 cell = 0x140001234ull;
    std::memcpy(view.Data() + (data - 0x140000000ull), &cell, 8);
    struct Case {
        std::vector<Byte> Bytes;
        unsigned Length;
        bool Call, Jump;
        const char* Text;
        bool Valid = true;
    } cases[] = {
        {{0x48, 0x89, 0xE5}, 3, false, false, "MOV RBP, RSP"},
        {{0x41, 0x57}, 2, false, false, "PUSH R15"},
        {{0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 10, false, false, "MOV RAX, $0807060504030201"},
        {{0x48, 0x8B, 0x05, 0x10, 0x00, 0x00, 0x00}, 7, false, false, "MOV RAX, [RIP+$00000010]"},
        {{0x4C, 0x8B, 0x44, 0x24, 0x08}, 5, false, false, "MOV R8, [RSP+8]"},
        {{0x41, 0xFF, 0xD3}, 3, true, false, "CALL R11"},
        {{0xE8, 0x00, 0x00, 0x00, 0x00}, 5, true, false, nullptr},
        {{0xFF, 0x25, 0xFA, 0x0F, 0x00, 0x00}, 6, false, true, nullptr},
        {{0x48, 0x63, 0xC1}, 3, false, false, "MOVSXD RAX, ECX"},
        {{0x0F, 0x05}, 2, false, false, "SYSCALL"},
        {{0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00}, 6, false, false, nullptr},
        {{0xF3, 0x0F, 0x1E, 0xFA}, 4, false, false, nullptr},
        {{0xC4, 0xE2, 0x79}, 1, false, false, nullptr, false}, // VEX: refused
        {{0x06}, 1, false, false, nullptr, false},             // PUSH ES: not in long mode
        {{0x40, 0x90}, 2, false, false, "NOP"},
        // REX.W names the quadword forms.
        {{0x98}, 1, false, false, "CWDE"},
        {{0x48, 0x98}, 2, false, false, "CDQE"},
        {{0x48, 0x99}, 2, false, false, "CQO"},
        {{0x66, 0x0F, 0x6E, 0xC0}, 4, false, false, "MOVD XMM0, EAX"},
        {{0x66, 0x48, 0x0F, 0x6E, 0xC0}, 5, false, false, "MOVQ XMM0, RAX"},
        {{0x66, 0x48, 0x0F, 0x7E, 0xC0}, 5, false, false, "MOVQ RAX, XMM0"},
        {{0x48, 0x0F, 0x7E, 0xC0}, 4, false, false, "MOVQ RAX, MM0"},
    };
    for (const Case& c : cases) {
        std::memcpy(view.Data() + (code - 0x140000000ull), c.Bytes.data(), c.Bytes.size());
        TInstruction in;
        bool valid = DisassembleInstruction(code, false, in, view);
        EXPECT_EQ(valid, c.Valid) << c.Bytes.size();
        EXPECT_EQ(in.End - in.Start, c.Length);
        EXPECT_EQ(in.IsCall, c.Call);
        EXPECT_EQ(in.IsJump, c.Jump);
        if (c.Text) {
            EXPECT_EQ(Body(Narrow(InstructionToText(in))), c.Text);
        }
    }
    // A 64-bit RIP-relative jump reads its 8-byte cell.
    const Byte jmp[] = {0xFF, 0x25, 0xFA, 0x0F, 0x00, 0x00}; // cell at code + 6 + 0xFFA = data
    std::memcpy(view.Data() + 0x1000, jmp, sizeof(jmp));
    TInstruction in;
    ASSERT_TRUE(DisassembleInstruction(code, false, in, view));
    EXPECT_EQ(in.Target, 0x140001234ull);
    EXPECT_EQ(Narrow(InstructionToText(in)).substr(0, 18), "0000000140001000  ");
}

namespace {

__attribute__((noinline)) NativeUInt ReturnHere()
{
    NativeUInt r = reinterpret_cast<NativeUInt>(__builtin_return_address(0));
    asm volatile("" ::: "memory");
    return r;
}

} // namespace

TEST(DisAsm, LiveCodeOfThisProcess)
{
    // The return address of a direct call: the call before it names the
    // routine.
    const NativeUInt r = ReturnHere();
    const NativeUInt call = FindCallBeforeReturnAddr(r, false);
    ASSERT_NE(call, r);
    TInstruction in;
    ASSERT_TRUE(DisassembleInstruction(call, false, in));
    EXPECT_TRUE(in.IsCall);
    EXPECT_EQ(in.End, r);
    EXPECT_EQ(GetCallTarget(call), reinterpret_cast<NativeUInt>(&ReturnHere));
    Cardinal length = 0;
    EXPECT_TRUE(GetInstructionLength(call, length));
    EXPECT_EQ(length, r - call);
    EXPECT_EQ(Narrow(InstructionToText(in)).size() > 16, true);

    // A page without access stays undecodable, also right after a search
    // looked at another region.
    void* p = ::mmap(nullptr, GetPageSize(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_FALSE(DisassembleInstruction(reinterpret_cast<NativeUInt>(p), true, in));
    EXPECT_FALSE(in.Readable);
    EXPECT_EQ(FindCallBeforeReturnAddr(reinterpret_cast<NativeUInt>(p) + 16, false), reinterpret_cast<NativeUInt>(p) + 16);
    ::munmap(p, GetPageSize());

    // Execute-only pages: the start-up probe decides whether AnyReadable
    // decoding may read them.
    InitDisassembler();
    void* x = ::mmap(nullptr, GetPageSize(), PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(x, MAP_FAILED);
    DisassembleInstruction(reinterpret_cast<NativeUInt>(x), false, in);
    EXPECT_EQ(in.Readable, ExecuteOnlyMemoryReadable());
    ::munmap(x, GetPageSize());
}

// A report walks the same stack several times: the call found before a
// return address in module code is kept, and searched again once that code
// is changed through the process view or a module comes or goes.
TEST(DisAsm, CallSitesAreKeptUntilCodeOrModulesChange)
{
    const NativeUInt r = ReturnHere();
    const NativeUInt call = FindCallBeforeReturnAddr(r, false);
    ASSERT_NE(call, r);
    ASSERT_LE(r - call, 15u);
    unsigned decoded = DecodedInstructions();
    EXPECT_EQ(FindCallBeforeReturnAddr(r, false), call);
    EXPECT_EQ(DecodedInstructions(), decoded);

    // The call's bytes become INT3s (none of them can end a call or jump at r).
    TCodeView& view = ProcessCodeView();
    const std::size_t length = r - call;
    Byte saved[16] = {}, traps[16];
    std::memset(traps, 0xCC, sizeof traps);
    ASSERT_TRUE(view.Read(call, saved, length));
    Cardinal old = 0, ignored = 0;
    ASSERT_TRUE(view.Protect(call, length, PAGE_EXECUTE_READWRITE, old));
    ASSERT_TRUE(view.Write(call, traps, length));
    EXPECT_NE(FindCallBeforeReturnAddr(r, false), call);
    ASSERT_TRUE(view.Write(call, saved, length));
    view.Protect(call, length, old, ignored);
    view.FlushInstructionCache(call, length);
    EXPECT_EQ(FindCallBeforeReturnAddr(r, false), call);

    // A module loaded since: searched again, with the same answer.
    decoded = DecodedInstructions();
    EXPECT_EQ(FindCallBeforeReturnAddr(r, false), call);
    EXPECT_EQ(DecodedInstructions(), decoded);
    void* library = ::dlopen("libanl.so.1", RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(FindCallBeforeReturnAddr(r, false), call);
    EXPECT_GT(DecodedInstructions(), decoded);
    ::dlclose(library);
}

namespace {

// This process seen through another view object: searches through it are
// made in full each time, as for any foreign view.
class TForwardingView final : public TCodeView {
public:
    unsigned AddressBits() const override { return ProcessCodeView().AddressBits(); }
    NativeUInt MinApplicationAddress() const override { return ProcessCodeView().MinApplicationAddress(); }
    NativeUInt MaxApplicationAddress() const override { return ProcessCodeView().MaxApplicationAddress(); }
    NativeUInt PageSize() const override { return ProcessCodeView().PageSize(); }
    bool Query(NativeUInt address, TMemoryBasicInformation& info) const override
    {
        return ProcessCodeView().Query(address, info);
    }
    bool Read(NativeUInt address, void* dest, std::size_t count) const override
    {
        return ProcessCodeView().Read(address, dest, count);
    }
    bool Write(NativeUInt, const void*, std::size_t) override { return false; }
    bool Protect(NativeUInt, std::size_t, Cardinal, Cardinal&) override { return false; }
    void FlushInstructionCache(NativeUInt, std::size_t) override {}
};

} // namespace

// What this process's searches keep and skip does not change an answer: for
// the code addresses on this thread's stack (and the data beside them), a
// search, asked twice, finds what a full search finds.
TEST(DisAsm, KeptAndSkippedSearchesAnswerAsFullOnes)
{
    const NativeUInt top = reinterpret_cast<NativeUInt>(GetThreadStackTop());
    NativeUInt here = 0;
    const NativeUInt sp = reinterpret_cast<NativeUInt>(&here);
    ASSERT_LT(sp, top);
    TForwardingView full;
    unsigned code = 0, data = 0;
    for (NativeUInt p = sp & ~NativeUInt(7); p + 8 <= top && code < 60; p += 8) {
        // Read as the walks read it: the sanitizer's red zones lie between
        // the frames.
        NativeUInt v = 0;
        if (!ProcessCodeView().Read(p, &v, sizeof v)) continue;
        const bool isCode = v > 16 && IsExecutableMemory(v - 1, 1, ProcessCodeView());
        if (!isCode && (v <= 0xFFFF || data >= 40)) continue;
        (isCode ? code : data) += 1;
        for (bool next : {false, true}) {
            const NativeUInt expected = FindCallBeforeReturnAddr(v, next, full);
            EXPECT_EQ(FindCallBeforeReturnAddr(v, next), expected) << std::hex << v << " " << next;
            EXPECT_EQ(FindCallBeforeReturnAddr(v, next), expected) << std::hex << v << " " << next << " again";
        }
    }
    EXPECT_GT(code, 3u);
}
