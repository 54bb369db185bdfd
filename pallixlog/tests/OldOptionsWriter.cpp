// The old binary options writer of the tests. See OldOptionsWriter.h.
#include "OldOptionsWriter.h"

#include "pallixlog/EClassesConvert.h"

namespace oldopts {

namespace {

struct TAbsentTexts {
    int First, Last;     // text indexes
    int FromV, BeforeV;  // versions without them
};

// The texts each old version did not write, as ranges.
const TAbsentTexts kAbsent[] = {
    {20, 20, 0, 420},      {19, 19, 0, 421},     {9, 10, 0, 450},      {15, 16, 0, 450},     {22, 24, 0, 450},
    {41, 41, 0, 450},      {68, 68, 0, 450},     {81, 81, 0, 450},     {47, 48, 0, 450},     {110, 157, 0, 450},
    {25, 25, 0, 500},      {42, 42, 0, 500},     {72, 77, 0, 500},     {84, 91, 0, 500},     {98, 104, 0, 500},
    {131, 131, 0, 500},    {144, 145, 0, 500},   {41, 41, 0, 6000},    {2, 2, 0, 6000},      {11, 14, 0, 6000},
    {21, 21, 0, 6000},     {26, 36, 0, 6000},    {43, 43, 0, 6000},    {51, 60, 0, 6000},    {83, 83, 0, 6000},
    {105, 109, 0, 6000},   {113, 113, 0, 6000},  {117, 122, 0, 6000},  {133, 140, 0, 6000},  {146, 157, 0, 6000},
    {17, 18, 500, 6000},
};

class TBytesOut {
public:
    void Byte1(unsigned value) { FBytes += static_cast<char>(value & 0xFF); }
    void Flag(bool value) { Byte1(value ? 1 : 0); }
    void Word2(unsigned value)
    {
        Byte1(value);
        Byte1(value >> 8);
    }
    void Int4(Integer value)
    {
        auto u = static_cast<Cardinal>(value);
        for (int i = 0; i < 4; ++i) Byte1(u >> (8 * i));
    }
    void Str(const std::string& text) { FBytes += OldString(text); }
    void Raw(const void* data, std::size_t size) { FBytes.append(static_cast<const char*>(data), size); }
    const std::string& Bytes() const { return FBytes; }

private:
    std::string FBytes;
};

} // namespace

std::string OldText(int index) { return "text " + std::to_string(index); }

bool OldTextPresent(int index, int version)
{
    for (const TAbsentTexts& a : kAbsent)
        if (index >= a.First && index <= a.Last && version >= a.FromV && version < a.BeforeV) return false;
    return true;
}

std::string OldString(const std::string& bytes)
{
    std::string out;
    auto n = static_cast<Cardinal>(bytes.size());
    for (int i = 0; i < 4; ++i) out += static_cast<char>(n >> (8 * i) & 0xFF);
    for (char c : bytes) out += static_cast<char>(static_cast<unsigned char>(c) ^ OldStringMask);
    return out;
}

std::string WriteOldOptions(const TOldOptionsFields& f, int version)
{
    const int v = version >= 600 && version <= 602 ? 6000 + (version - 600) : version;
    TBytesOut out;
    out.Flag(f.Activate);
    out.Flag(f.ActivateHandle);
    out.Byte1(f.LogSet);
    if (v < 500) out.Byte1(v < 450 ? f.DialogByte ^ 1 : f.DialogByte);
    out.Flag(f.AppendToLog);
    if (v >= 450 && v < 500) {
        out.Flag(f.SendEntireLog);
        out.Flag(f.SendScreenshot);
        out.Flag(f.ShowSendDialog);
    }
    if (v >= 401) {
        out.Flag(f.SaveLogFile);
        out.Byte1(f.ForegroundTab);
    }
    if (v >= 403 && v < 500) out.Flag(f.LookAndFeel);
    if (v >= 420) {
        out.Flag(f.FreezeActivate);
        out.Int4(v < 422 ? f.FreezeTimeout * 1000 : f.FreezeTimeout);
        if (v < 6000) out.Str(f.FreezeMessage);
        if (v >= 450) out.Str(f.SMTPFrom);
        out.Str(f.SMTPHost);
    }
    if (v >= 450) out.Word2(f.SMTPPort);
    if (v >= 421) {
        out.Str(f.SMTPUserID);
        out.Str(f.SMTPPassword);
        out.Byte1(f.TerminateBtnOperation);
    }
    if (v < 6000) out.Byte1(f.TerminateByte);
    out.Int4(f.ErrorsNumber);
    out.Int4(f.ErrorsTerminate);
    out.Str(f.EmailAddress);
    out.Str(f.EmailObject);
    out.Byte1(f.EMailMode);
    out.Raw(f.Show.data(), v < 500 ? 4 : v < 6000 ? 5 : 6);
    if (v < 450) out.Byte1(0x77);
    out.Str(f.OutputPath);
    if (v >= 500) {
        out.Byte1(f.WebMode);
        out.Str(f.WebURL);
        out.Str(f.WebUserID);
        out.Str(f.WebPassword);
        out.Int4(f.WebPort);
        out.Str(f.AttachedFiles);
        out.Word2(f.CommonSend);
        if (v >= 6000) out.Word2(f.DialogSet);
        else out.Byte1(f.DialogSet);
        out.Int4(f.AutoCloseDialogSecs);
        out.Str(f.SupportURL);
        out.Str(f.HTMLLayout);
        out.Byte1(f.CallStack);
        if (v >= 6000) {
            out.Word2(f.Behaviour);
            out.Byte1(f.Leaks);
        } else {
            out.Byte1(f.Behaviour);
        }
        out.Byte1(f.AutoCrashOperation);
        out.Int4(f.AutoCrashNumber);
        out.Int4(f.AutoCrashMinutes);
        if (v >= 6000) {
            out.Byte1(f.CompiledFile);
            out.Byte1(f.DialogType);
            out.Str(f.ProxyURL);
            out.Str(f.ProxyUser);
            out.Str(f.ProxyPassword);
            out.Word2(f.ProxyPort);
            for (const std::string* s : {&f.TrakerUser, &f.TrakerPassword, &f.TrakerAssignTo, &f.TrakerProject,
                                         &f.TrakerCategory, &f.TrakerTrialID, &f.ZipPassword})
                out.Str(*s);
        }
    }
    out.Int4(static_cast<Integer>(f.Filters.size()));
    for (const TOldFilter& filter : f.Filters) {
        if (v >= 6000) out.Flag(filter.Active);
        out.Str(filter.ClassName);
        out.Str(filter.Message);
        if (v >= 6000) {
            out.Byte1(filter.Type);
            out.Byte1(filter.Dialog);
            out.Byte1(filter.Handler);
            out.Byte1(filter.Action);
        }
    }
    out.Str(f.EMailMessage);
    for (int i = 0; i < OldTextsCount; ++i) {
        if (i == 68 && v >= 450 && v < 6000) out.Str(f.Discarded);
        if (OldTextPresent(i, v)) out.Str(OldText(i));
    }
    if (v >= 6000) out.Str(f.TextsCollection);
    return out.Bytes();
}

} // namespace oldopts
