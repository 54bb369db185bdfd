// The one exception hierarchy of the system. Every error is an Exception
// carrying a UTF-16 message; what() gives the same text in UTF-8.
#pragma once

#include "rtl/Format.h"
#include "rtl/RtlTypes.h"

#include <exception>

// The words a crash reader finds at an exception's raw header, one
// pointer-sized slot each, so that it can read the exception through
// guarded memory reads without calling into it (the reader may run inside
// another thread's fault). The class slot is left to the crash logger,
// which fills it with a class table of its own before it reads.
struct TExceptionRawHeader {
    const void* ClassInfo = nullptr; // word 0
    const Char* Message = nullptr;   // word 1: NUL-terminated UTF-16 text
    NativeInt HelpContext = 0;       // word 2: an i32 in the low half
    void* Reserved = nullptr;        // word 3
    void* StackInfo = nullptr;       // word 4: the logger's stack-information slot
};

class Exception : public std::exception {
public:
    explicit Exception(const String& msg);
    // Formats msg with args (see Format.h).
    Exception(StringView fmt, TVarRecList args);
    // The raw header points into the message, so copies re-point it.
    Exception(const Exception& other);
    Exception& operator=(const Exception& other);
    // Tells the stack-information slot's owner (the crash logger) that the
    // object goes away, when the raise gave the object stack information.
    ~Exception() override;

    const String& GetMessage() const { return message_; }
    void SetMessage(const String& msg);
    const char* what() const noexcept override { return utf8_.c_str(); }
    // The most derived class name, e.g. u"EConvertError".
    virtual String ClassName() const { return u"Exception"; }

    Integer GetHelpContext() const { return static_cast<Integer>(raw_.HelpContext); }
    void SetHelpContext(Integer value) { raw_.HelpContext = value; }
    TExceptionRawHeader& RawHeader() { return raw_; }
    const TExceptionRawHeader& RawHeader() const { return raw_; }

private:
    String message_;
    UTF8String utf8_;
    TExceptionRawHeader raw_;
};

// The owner of the stack-information slot: called with the slot's value
// when an exception object that has one is destroyed. Must not throw.
// Copies of an exception start without stack information: only the object
// that was raised carries it.
using TExceptionStackInfoCleanUp = void (*)(void* stackInfo);
TExceptionStackInfoCleanUp SetExceptionStackInfoCleanUp(TExceptionStackInfoCleanUp proc); // the previous
TExceptionStackInfoCleanUp GetExceptionStackInfoCleanUp();

#define KVX_DECLARE_EXCEPTION(Name, Base)                                   \
    class Name : public Base {                                              \
    public:                                                                 \
        explicit Name(const String& msg) : Base(msg) {}                     \
        Name(StringView fmt, TVarRecList args) : Base(fmt, args) {}         \
        String ClassName() const override { return u## #Name; }            \
    }

KVX_DECLARE_EXCEPTION(EAbort, Exception);
KVX_DECLARE_EXCEPTION(EConvertError, Exception);
KVX_DECLARE_EXCEPTION(EIntError, Exception);
KVX_DECLARE_EXCEPTION(EIntOverflow, EIntError);
KVX_DECLARE_EXCEPTION(ERangeError, EIntError);
KVX_DECLARE_EXCEPTION(EDivByZero, EIntError);
KVX_DECLARE_EXCEPTION(EMathError, Exception);
KVX_DECLARE_EXCEPTION(EInvalidOp, EMathError);
KVX_DECLARE_EXCEPTION(EZeroDivide, EMathError);
KVX_DECLARE_EXCEPTION(EOverflow, EMathError);
KVX_DECLARE_EXCEPTION(EUnderflow, EMathError);
KVX_DECLARE_EXCEPTION(EOutOfMemory, Exception);
KVX_DECLARE_EXCEPTION(EOutOfResources, EOutOfMemory);
KVX_DECLARE_EXCEPTION(EInvalidPointer, Exception);
KVX_DECLARE_EXCEPTION(EInvalidCast, Exception);
KVX_DECLARE_EXCEPTION(EAccessViolation, Exception);
KVX_DECLARE_EXCEPTION(EAssertionFailed, Exception);
KVX_DECLARE_EXCEPTION(EArgumentException, Exception);
KVX_DECLARE_EXCEPTION(EArgumentOutOfRangeException, EArgumentException);
KVX_DECLARE_EXCEPTION(ENotSupportedException, Exception);
KVX_DECLARE_EXCEPTION(ENotImplemented, Exception);
KVX_DECLARE_EXCEPTION(EEncodingError, Exception);
KVX_DECLARE_EXCEPTION(EListError, Exception);
KVX_DECLARE_EXCEPTION(EStringListError, Exception);
KVX_DECLARE_EXCEPTION(EInvalidOperation, Exception);
KVX_DECLARE_EXCEPTION(EStreamError, Exception);
KVX_DECLARE_EXCEPTION(EFileStreamError, EStreamError);
KVX_DECLARE_EXCEPTION(EFCreateError, EFileStreamError);
KVX_DECLARE_EXCEPTION(EFOpenError, EFileStreamError);
KVX_DECLARE_EXCEPTION(EReadError, EStreamError);
KVX_DECLARE_EXCEPTION(EWriteError, EStreamError);
KVX_DECLARE_EXCEPTION(EIniFileException, Exception);
KVX_DECLARE_EXCEPTION(EVariantError, Exception);
KVX_DECLARE_EXCEPTION(EBcdException, Exception);
KVX_DECLARE_EXCEPTION(EBcdOverflowException, EBcdException);
KVX_DECLARE_EXCEPTION(ESQLTimeStampException, Exception);
KVX_DECLARE_EXCEPTION(EDatabaseError, Exception);
KVX_DECLARE_EXCEPTION(EComponentError, Exception);
KVX_DECLARE_EXCEPTION(EPropertyError, Exception);
KVX_DECLARE_EXCEPTION(EThread, Exception);

// An operating-system error with its error code (errno or a Windows-style code).
class EOSError : public Exception {
public:
    EOSError(const String& msg, Cardinal code) : Exception(msg), code_(code) {}
    Cardinal GetErrorCode() const { return code_; }
    String ClassName() const override { return u"EOSError"; }

private:
    Cardinal code_;
};

// Silent exception that ends an operation without an error message.
[[noreturn]] void Abort();
