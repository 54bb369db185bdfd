#include "store/StoreCodePages.h"

#include "rtl/CodePages.h"
#include "rtl/Exceptions.h"
#include "rtl/SysServices.h"

namespace {

[[noreturn]] void RaiseConversionError()
{
    RaiseLastOSError(CodePageLastError());
}

} // namespace

AnsiString StoreStringToAnsi(StringView s)
{
    return StringToAnsi(s);
}

String StoreAnsiToString(std::string_view a)
{
    return AnsiToString(a);
}

Cardinal StoreAnsiCodePage()
{
    return GetACP();
}

Integer StoreWideToCodePage(Cardinal codePage, const Char* src, Integer srcLen, char* dst, Integer dstLen)
{
    if (!dst)
        dstLen = 0;
    const int r = WideCharToMultiByte(codePage, 0, src, srcLen, dst, dstLen, nullptr, nullptr);
    if (r == 0)
        RaiseConversionError();
    return r;
}

Integer StoreCodePageToWide(Cardinal codePage, const char* src, Integer srcLen, Char* dst, Integer dstLen)
{
    if (!dst)
        dstLen = 0;
    const int r = MultiByteToWideChar(codePage, 0, src, srcLen, dst, dstLen);
    if (r == 0)
        RaiseConversionError();
    return r;
}
