// The assembler and CPU sections of a crash report and the address
// describers of the instruction decoder. Memory is read only through a
// code view, so nothing here faults on unreadable code or stack: such
// bytes print as "??", stack words as "????????".
#include "pallixlog/ELogBuilder.h"

#include "pallixlog/Common/EDisAsmTables.h"
#include "pallixlog/EDebugInfo.h"
#include "pallixlog/EDisAsm.h"
#include "pallixlog/EException.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EReportText.h"
#include "pallixlog/ETexts.h"
#include "rtl/CodePages.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"

#include <algorithm>
#include <cassert>

namespace {

constexpr Integer kLongestInstruction = 15;
constexpr Integer kStackRows = 16;
constexpr NativeUInt kDataReach = 1024 * 1024;

void LookupLocation(TLocationLookup lookup, NativeUInt address, TPXLocationInfo& info)
{
    info = TPXLocationInfo();
    if (lookup) lookup(address, info);
    else GetLocationInfoSafe(address, info);
}

bool ViewReadable(const TCodeView& view, NativeUInt address, NativeUInt length)
{
    return GetReadablePrefix(address, length, view) == length;
}

// Instructions from `from` up to `to`; an undecodable byte counts as one
// byte and no instruction.
Integer CountInstructions(NativeUInt from, NativeUInt to, const TCodeView& view)
{
    Integer n = 0;
    NativeUInt a = from;
    while (a < to) {
        TInstruction in;
        if (DisassembleInstruction(a, true, in, view)) {
            a = in.End;
            ++n;
        } else {
            ++a;
        }
    }
    return n;
}

String CaptionOf(TPallixModuleOptions* options, TMessageType id)
{
    if (options == nullptr) options = GetMainModuleOptions();
    return options ? options->GetCustomizedExpandedTexts(id) : TranslateText(GetDefaultText(id));
}

// "Unit.Class.Procedure " without the unit's extension and without empty parts.
String LocationNameText(const TPXLocationInfo& loc)
{
    String out;
    for (const String& part : {ChangeFileExt(loc.UnitName, u""), loc.ClassName, loc.ProcedureName}) {
        if (part.empty()) continue;
        if (!out.empty()) out += u'.';
        out += part;
    }
    return out + u' ';
}

String FlagsText(Cardinal value, const std::pair<Cardinal, const Char*>* names, std::size_t count)
{
    if (value == 0) return u"N/A";
    String out;
    for (std::size_t i = 0; i < count; ++i)
        if (value & names[i].first) {
            if (!out.empty()) out += u" or ";
            out += names[i].second;
        }
    return out.empty() ? u"$" + IntToHex(value, 8) : out;
}

String ProtectText(Cardinal value)
{
    static const std::pair<Cardinal, const Char*> names[] = {
        {0x1, u"PAGE_NOACCESS"},        {0x2, u"PAGE_READONLY"},          {0x4, u"PAGE_READWRITE"},
        {0x8, u"PAGE_WRITECOPY"},       {0x10, u"PAGE_EXECUTE"},          {0x20, u"PAGE_EXECUTE_READ"},
        {0x40, u"PAGE_EXECUTE_READWRITE"}, {0x80, u"PAGE_EXECUTE_WRITECOPY"}, {0x100, u"PAGE_GUARD"},
        {0x200, u"PAGE_NOCACHE"},
    };
    return FlagsText(value, names, std::size(names));
}

String OneOfText(Cardinal value, std::initializer_list<std::pair<Cardinal, const Char*>> names)
{
    if (value == 0) return u"N/A";
    for (const auto& n : names)
        if (n.first == value) return n.second;
    return u"$" + IntToHex(value, 8);
}

// 1-based position of the nth blank, 0 when there are fewer.
std::size_t NthBlank(const String& line, int n)
{
    for (std::size_t i = 0; i < line.size(); ++i)
        if (line[i] == u' ' && --n == 0) return i + 1;
    return 0;
}

bool IsCommentLine(const String& line) { return !line.empty() && line[0] == u';'; }

void PadBefore(String& line, std::size_t pos1, std::size_t width)
{
    // pos1 is the 1-based position of the character that must move right.
    if (pos1 - 1 < width) line.insert(pos1 - 1, width - (pos1 - 1), u' ');
}

// Three passes put the bytes, the mnemonics and the comments in columns.
void AlignListing(std::vector<String>& lines)
{
    std::size_t p = 0;
    for (const String& l : lines)
        if (!IsCommentLine(l)) p = std::max(p, NthBlank(l, 3));
    for (String& l : lines) {
        if (IsCommentLine(l)) continue;
        std::size_t b = NthBlank(l, 3);
        if (b > 1 && b <= p) PadBefore(l, b, p);
    }
    auto mnemonicEnd = [&](const String& l) -> std::size_t {
        if (l.size() < p + 3) return 0;
        std::size_t blank = l.find(u' ', p + 2);
        std::size_t semi = l.find(u';');
        if (blank == String::npos || (semi != String::npos && semi < blank)) return 0;
        return blank + 1;
    };
    std::size_t q = 0;
    for (const String& l : lines)
        if (!IsCommentLine(l)) q = std::max(q, mnemonicEnd(l));
    for (String& l : lines) {
        if (IsCommentLine(l)) continue;
        std::size_t b = mnemonicEnd(l);
        if (b >= 2 && b + 1 <= q) PadBefore(l, b, q - 1);
    }
    std::size_t widest = 0;
    for (const String& l : lines) {
        if (IsCommentLine(l)) continue;
        String code = Trim(l.substr(0, l.find(u';')));
        std::size_t third = NthBlank(l, 3);
        if (code.size() > third) widest = std::max(widest, code.size() - third);
    }
    const std::size_t w = p + 3 + widest;
    for (String& l : lines) {
        std::size_t semi = l.find(u';');
        if (semi != String::npos && semi + 1 > 1 && semi + 1 <= w) PadBefore(l, semi + 1, w);
    }
}

} // namespace

TCPUState CPUStateOf(TPallixExceptionInfo& info)
{
    TCPUState s;
    s.ExceptionAddress = info.GetAddress();
    s.StackPointer = info.GetStackPoint();
    const TContextRegisters r = GetContextRegisters(info.GetContext());
    s.ContextPresent = r.ContextFlags != 0;
    s.Eax = r.Rax, s.Edi = r.Rdi, s.Ebx = r.Rbx, s.Esi = r.Rsi, s.Ecx = r.Rcx;
    s.Ebp = r.Rbp, s.Edx = r.Rdx, s.Esp = r.Rsp, s.Eip = r.Rip;
    s.StackDump = reinterpret_cast<NativeUInt>(info.GetStackDump());
    return s;
}

NativeUInt GetCodeListingStart(NativeUInt exc, Integer count, const TCodeView& view, TLocationLookup lookup)
{
    if (!ViewReadable(view, exc, 4)) return exc;
    TPXLocationInfo here;
    LookupLocation(lookup, exc, here);
    if (here.LineNumber != 0 || here.OffsetFromLineNumber != 0) {
        // Whole source lines of the same routine, back to its first line.
        NativeUInt start = exc;
        Integer counted = 0;
        while (counted < count && start > 0) {
            NativeUInt a = start - 1;
            if (!ViewReadable(view, a, 1)) break;
            TPXLocationInfo loc;
            LookupLocation(lookup, a, loc);
            while (loc.OffsetFromLineNumber != 0 && a > 0 && ViewReadable(view, a - 1, 1)) {
                --a;
                LookupLocation(lookup, a, loc);
            }
            if (!ViewReadable(view, a, 1)) break;
            if (loc.LineNumber != 0 && loc.OffsetFromProcName == 0) {
                start = a;
                break;
            }
            if (loc.UnitName != here.UnitName || loc.ClassName != here.ClassName ||
                loc.ProcedureName != here.ProcedureName)
                break;
            counted += CountInstructions(a, start, view);
            start = a;
        }
        return start;
    }
    // By instruction count: the first address from which whole
    // instructions end exactly on the exception address.
    NativeUInt from = exc > NativeUInt(count * kLongestInstruction) ? exc - count * kLongestInstruction : 0;
    while (from < exc && !ViewReadable(view, from, 1)) ++from;
    for (NativeUInt s = from; s < exc; ++s) {
        NativeUInt a = s;
        std::vector<NativeUInt> starts;
        while (a < exc) {
            TInstruction in;
            if (!DisassembleInstruction(a, true, in, view)) break;
            starts.push_back(a);
            a = in.End;
        }
        if (a != exc) continue;
        if (starts.size() > std::size_t(count)) return starts[starts.size() - count];
        return s;
    }
    return exc;
}

String BuildCodeListing(NativeUInt start, NativeUInt exc, NativeUInt byteCount, TPallixModuleOptions* options,
                        Integer maxAfter, const TCodeView& view, TLocationLookup lookup)
{
    TMemoryBasicInformation mbi{};
    if (!view.Query(start, mbi)) mbi = TMemoryBasicInformation{};
    NativeUInt end = byteCount ? start + byteCount : mbi.BaseAddress + mbi.RegionSize;
    if (end < exc) end = exc + 1;

    std::vector<String> lines;
    lines.push_back(u"; Base Address: $" + IntToHex(UInt64(mbi.BaseAddress), 1) + u", Allocation Base: $" +
                    IntToHex(UInt64(mbi.AllocationBase), 1) + u", Region Size: " + UIntToStr(mbi.RegionSize));
    lines.push_back(u"; Allocation Protect: " + ProtectText(mbi.AllocationProtect) + u", Protect: " +
                    ProtectText(mbi.Protect));
    lines.push_back(u"; State: " +
                    OneOfText(mbi.State, {{0x1000, u"MEM_COMMIT"}, {0x2000, u"MEM_RESERVE"}, {0x10000, u"MEM_FREE"}}) +
                    u", Type: " +
                    OneOfText(mbi.Type, {{0x1000000, u"MEM_IMAGE"}, {0x40000, u"MEM_MAPPED"}, {0x20000, u"MEM_PRIVATE"}}));
    lines.push_back(u"; ");

    const String exceptionMark = TranslateText(u"<-- EXCEPTION");
    Integer lastLine = -1;
    String lastName, lastLineText;
    Integer after = 0;
    NativeUInt address = start;
    while (end >= address) {
        TInstruction in;
        DisassembleInstruction(address, true, in, view);
        String text = InstructionToText(in);
        if (exc >= in.Start && exc < in.End) text += (text.find(u';') == String::npos ? u"  ; " : u"  ") + exceptionMark;

        TPXLocationInfo loc;
        LookupLocation(lookup, in.Start, loc);
        if ((loc.DebugDetail == ddProcedure || loc.DebugDetail == ddSourceCode) &&
            (loc.LineNumber != lastLine || in.Start == exc)) {
            lastLine = loc.LineNumber;
            const String name = LocationNameText(loc);
            const String lineText = u"Line=" + IntToStr(loc.LineNumber) + u" - Offset=" + IntToStr(loc.OffsetFromProcName);
            String annotation;
            if (name != lastName) {
                annotation = name;
                lastName = name;
            }
            if (lineText != lastLineText) {
                annotation = annotation.empty() ? lineText : annotation + u"(" + lineText + u")";
                lastLineText = lineText;
            }
            if (!annotation.empty()) {
                lines.push_back(u";");
                lines.push_back(u"; " + annotation);
                lines.push_back(u"; " + String(annotation.size(), u'-'));
            }
        }
        lines.push_back(text);

        if (in.Start > exc && ++after > maxAfter) break;
        if (!in.Valid || !in.Readable) break;
        address = in.End;
        if (address > exc) {
            Byte next = 0;
            if (view.Read(address, &next, 1) && IsReturnOpcode(next)) break;
        }
    }
    AlignListing(lines);

    const String header = CaptionOf(options, mtDialog_AsmHeader);
    std::size_t dashes = header.size() + 1;
    for (const String& l : lines) dashes = std::max(dashes, l.size());
    String out = header + u":\r\n" + String(dashes, u'-') + u"\r\n";
    for (const String& l : lines) out += l + u"\r\n";
    return out;
}

String CreateAssemblerSectionText(NativeUInt exc, TPallixModuleOptions* options, const TCodeView& view,
                                  TLocationLookup lookup)
{
    // The listing decodes a few hundred bytes around the address, each
    // asking about its region; one scope keeps those answers.
    TDisasmRegionScope regions;
    NativeUInt start = GetCodeListingStart(exc, AsmInstructionsBefore, view, lookup);
    return BuildCodeListing(start, exc, 0, options, AsmInstructionsAfter, view, lookup);
}

std::vector<TDumpRow> BuildDumpRows(const TCPUState& state, const TCodeView& view)
{
    std::vector<TDumpRow> rows;
    NativeUInt s = state.StackDump;
    if (s == 0) s = std::max(state.ContextPresent ? state.Esp : NativeUInt(0), state.StackPointer);
    const NativeUInt c = state.ExceptionAddress;
    if (!ViewReadable(view, s, 4 * kStackRows) || !ViewReadable(view, c, 16 * kStackRows)) return rows;
    for (Integer k = 0; k < kStackRows; ++k) {
        TDumpRow row;
        row.StackAddress = s + 4 * (kStackRows - 1 - k);
        row.StackWordReadable = view.Read(row.StackAddress, &row.StackWord, 4);
        row.CodeAddress = c + 16 * k;
        for (int b = 0; b < 16; ++b) row.ByteReadable[b] = view.Read(row.CodeAddress + b, &row.Bytes[b], 1);
        rows.push_back(row);
    }
    return rows;
}

String DumpRowText(const TDumpRow& row)
{
    String out = AddrToHex(row.StackAddress) + u": " +
                 (row.StackWordReadable ? IntToHex(row.StackWord, 8) : String(u"????????")) + u"   " +
                 AddrToHex(row.CodeAddress) + u": ";
    String chars;
    for (int b = 0; b < 16; ++b) {
        out += row.ByteReadable[b] ? IntToHex(Cardinal(row.Bytes[b]), 2) : String(u"??");
        out += u' ';
        Byte v = row.Bytes[b];
        chars += row.ByteReadable[b] && v >= 32 && v <= 126 ? Char(v) : u'.';
    }
    return out + u" " + chars + u"\r\n";
}

String CreateCPUSectionText(const TCPUState& st, TPallixModuleOptions* options, const TCodeView& view)
{
    auto reg = [&](NativeUInt v) { return st.ContextPresent ? AddrToHex(v) : String(u"????    "); };
    const String flags = st.ContextPresent && st.FlagsKnown ? AddrToHex(st.EFlags) : String(u"????    ");
    String stackCaption = CaptionOf(options, mtCPU_Stack) + u":";
    if (stackCaption.size() < 21) stackCaption.append(21 - stackCaption.size(), u' ');
    String rows;
    for (const TDumpRow& row : BuildDumpRows(st, view)) rows += DumpRowText(row);
    return CaptionOf(options, mtCPU_Registers) + u":\r\n" + String(29, u'-') + u"\r\n" +
           u"EAX: " + reg(st.Eax) + u"   EDI: " + reg(st.Edi) + u"\r\n" +
           u"EBX: " + reg(st.Ebx) + u"   ESI: " + reg(st.Esi) + u"\r\n" +
           u"ECX: " + reg(st.Ecx) + u"   EBP: " + reg(st.Ebp) + u"\r\n" +
           u"EDX: " + reg(st.Edx) + u"   ESP: " + reg(st.Esp) + u"\r\n" +
           u"EIP: " + reg(st.Eip) + u"   FLG: " + flags + u"\r\n" +
           u"EXP: " + AddrToHex(st.ExceptionAddress) + u"   STK: " + AddrToHex(st.StackPointer) + u"\r\n\r\n" +
           stackCaption + CaptionOf(options, mtCPU_MemoryDump) + u":\r\n" + String(18, u'-') + u"   " +
           String(75, u'-') + u"\r\n" + rows;
}

String DescribeCodeAddress(NativeUInt address)
{
    TPXLocationInfo loc;
    GetLocationInfoSafe(address, loc);
    // Below procedure detail the address could name an object's class; this
    // platform keeps no class marker a raw address could be checked by.
    if (loc.DebugDetail < ddProcedure) return {};
    String name = LocationNameText(loc);
    name.pop_back();
    if (loc.OffsetFromProcName > 1) return name + u" (Line=" + IntToStr(loc.LineNumber) + u")";
    return name;
}

String DescribeDataAddress(NativeUInt address)
{
    const TCodeView& view = ProcessCodeView();
    const NativeUInt available = GetReadablePrefix(address, kDataReach, view);
    if (available == 0) return {};
    // A run-time string: code page, character size, reference count and
    // length just before the characters, and a terminator after them.
    if (address >= 12 && ViewReadable(view, address - 12, 12)) {
        Byte head[12];
        view.Read(address - 12, head, 12);
        const Word codePage = Word(head[0] | head[1] << 8);
        const Word charSize = Word(head[2] | head[3] << 8);
        const Integer refCount = Integer(head[4] | head[5] << 8 | head[6] << 16 | Cardinal(head[7]) << 24);
        const Integer length = Integer(head[8] | head[9] << 8 | head[10] << 16 | Cardinal(head[11]) << 24);
        const bool sizeFits = (charSize == 1 && codePage != 1200) || (charSize == 2 && codePage == 1200);
        if (refCount < 256 && sizeFits && length > 0 &&
            UInt64(available) >= 12 + UInt64(charSize) * (UInt64(length) + 1)) {
            std::string raw(std::size_t(length) * charSize, '\0');
            Word terminator = 1;
            view.Read(address, raw.data(), raw.size());
            view.Read(address + raw.size(), &terminator, charSize);
            if ((charSize == 1 ? (terminator & 0xFF) : terminator) == 0) {
                String text;
                if (charSize == 1) text = AnsiToString(raw, codePage);
                else text.assign(reinterpret_cast<const Char*>(raw.data()), std::size_t(length));
                if (text.size() > 128) text = text.substr(0, 125) + u"...";
                return (charSize == 1 ? u"ANSI: '" : u"UNICODE: '") + text + u"'";
            }
        }
    }
    const NativeUInt a = std::min<NativeUInt>(available, 32);
    Byte bytes[32];
    view.Read(address, bytes, a);
    String ansi, wide;
    bool ansiEnded = false, wideEnded = false;
    for (NativeUInt i = 0; i < a; ++i) {
        if (bytes[i] == 0) {
            ansiEnded = true;
            break;
        }
        ansi += bytes[i] < 32 ? u'.' : Char(bytes[i]);
    }
    if (!ansiEnded) ansi += u"...";
    for (NativeUInt i = 0; i < a / 2; ++i) {
        Char c = Char(bytes[2 * i] | bytes[2 * i + 1] << 8);
        if (c == 0) {
            wideEnded = true;
            break;
        }
        wide += c < 32 ? u'.' : c;
    }
    if (!wideEnded) wide += u"...";
    if (ansi.empty() && wide.empty()) return {};
    return u"Data as ANSI: '" + ansi + u"'; Data as UNICODE: '" + wide + u"'";
}

void ELogBuilderInit()
{
    SetReportCodeNameHook(&DescribeCodeAddress);
    SetReportDataNameHook(&DescribeDataAddress);
}

void ELogBuilderDone()
{
    SetReportCodeNameHook(nullptr);
    SetReportDataNameHook(nullptr);
}

String EmptySectionText(const String& header)
{
    return header + u":\r\n" + String(header.size() + 1, u'-') + u"\r\n\r\n";
}
