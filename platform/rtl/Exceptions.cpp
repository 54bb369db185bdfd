#include "rtl/Exceptions.h"

#include "rtl/Utf.h"

#include <atomic>

namespace {
std::atomic<TExceptionStackInfoCleanUp> g_stackInfoCleanUp{nullptr};
} // namespace

TExceptionStackInfoCleanUp SetExceptionStackInfoCleanUp(TExceptionStackInfoCleanUp proc)
{
    return g_stackInfoCleanUp.exchange(proc);
}

TExceptionStackInfoCleanUp GetExceptionStackInfoCleanUp() { return g_stackInfoCleanUp.load(); }

Exception::~Exception()
{
    if (raw_.StackInfo == nullptr) return;
    if (TExceptionStackInfoCleanUp proc = g_stackInfoCleanUp.load()) proc(raw_.StackInfo);
}

Exception::Exception(const String& msg) : message_(msg), utf8_(StringToUTF8(msg)) { raw_.Message = message_.c_str(); }

Exception::Exception(const Exception& other)
    : std::exception(other), message_(other.message_), utf8_(other.utf8_), raw_(other.raw_)
{
    raw_.Message = message_.c_str();
    raw_.StackInfo = nullptr;
}

Exception& Exception::operator=(const Exception& other)
{
    if (this != &other) {
        std::exception::operator=(other);
        message_ = other.message_;
        utf8_ = other.utf8_;
        void* const stackInfo = raw_.StackInfo;
        raw_ = other.raw_;
        raw_.Message = message_.c_str();
        raw_.StackInfo = stackInfo;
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
