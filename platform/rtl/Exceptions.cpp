#include "rtl/Exceptions.h"

#include "rtl/Utf.h"

Exception::Exception(const String& msg) : message_(msg), utf8_(StringToUTF8(msg)) {}

Exception::Exception(StringView fmt, TVarRecList args) : Exception(Format(fmt, args)) {}

void Exception::SetMessage(const String& msg)
{
    message_ = msg;
    utf8_ = StringToUTF8(msg);
}

void Abort()
{
    throw EAbort(u"Operation aborted");
}
