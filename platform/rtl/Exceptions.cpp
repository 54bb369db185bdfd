#include "rtl/Exceptions.h"

#include "rtl/Utf.h"

Exception::Exception(const String& msg) : message_(msg), utf8_(StringToUTF8(msg)) { raw_.Message = message_.c_str(); }

Exception::Exception(const Exception& other)
    : std::exception(other), message_(other.message_), utf8_(other.utf8_), raw_(other.raw_)
{
    raw_.Message = message_.c_str();
}

Exception& Exception::operator=(const Exception& other)
{
    if (this != &other) {
        std::exception::operator=(other);
        message_ = other.message_;
        utf8_ = other.utf8_;
        raw_ = other.raw_;
        raw_.Message = message_.c_str();
    }
    return *this;
}

Exception::Exception(StringView fmt, TVarRecList args) : Exception(Format(fmt, args)) {}

void Exception::SetMessage(const String& msg)
{
    message_ = msg;
    utf8_ = StringToUTF8(msg);
    raw_.Message = message_.c_str();
}

void Abort()
{
    throw EAbort(u"Operation aborted");
}
