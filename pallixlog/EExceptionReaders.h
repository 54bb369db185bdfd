// Exception readers and the exception record. An exception reaches the
// logger either as an OS exception record (a hardware fault, or a language
// exception raised through the OS) or as a language exception object with
// the address it was raised at; the readers turn either form into the facts
// of a crash report: class name, message, address, object, help context,
// and whether it is a native object and a software exception.
//
// One reader class per kind: the OS reader (the fallback for anything) and
// three readers of language objects of three object-model generations,
// which differ in the exception codes used to raise them, in the layout of
// their class tables and in the encoding of their message text. Objects are
// read through guarded memory reads and class inspection, never by calling
// into them, since they may come from another module or be damaged.
//
// Readers are chosen through an ordered registry with a per-module cache
// (the module record's ClassReader and ObjectModelVersion).
#pragma once

#include "rtl/Exceptions.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"
#include "windows/SignalRecords.h"

#include <memory>

// The registers of an x86 CONTEXT, kept whole (716 bytes) for the CPU
// section of a report; EBP and EIP are where the stack fields come from.
struct TContextRecord {
    Byte Raw[716] = {};
};

class TExceptionReaderMeta;
// A class reference of the reader family.
using TExceptionReaderClass = const TExceptionReaderMeta*;

// Everything known of one exception. The strings are owned; the object,
// the mark and the reader class are borrowed.
struct TExceptionData {
    NativeUInt ExceptionModule = 0;
    String ExceptionModuleName;
    NativeUInt ExceptionAddress = 0;
    Cardinal ExceptionThreadID = 0;
    TExceptionRecord ExceptionRecord;
    TContextRecord ExceptionContext;
    NativeUInt StackTop = 0;
    NativeUInt StackPoint = 0;
    NativeUInt StackOffset = 0;
    NativeUInt StackEIP = 0;
    NativeUInt ExceptionObject = 0;
    TExceptionReaderClass ExceptionReaderClass = nullptr;
    String ExceptionType;
    String ExceptionMessage;
    Integer HelpContext = 0;
    NativeUInt ExceptionMark = 0;
    bool ExceptionHandled = false;
    bool ExceptionNative = false;
    bool ExceptionSoftware = false;
    bool _Optional = false;
    bool _SkipCallStack = false;
};

// Language exception codes: the oldest generation and the two newer ones.
constexpr Cardinal LEGACY_EXCEPTION_CODE_FIRST = 0x0EEDFACE;
constexpr Cardinal LEGACY_EXCEPTION_CODE_LAST = 0x0EEDFAD5;
constexpr Cardinal LANGUAGE_EXCEPTION_CODE_FIRST = 0x0EEDFADE;
constexpr Cardinal LANGUAGE_EXCEPTION_CODE_LAST = 0x0EEDFAE5;

class TExceptionReader : public TPersistent {
public:
    String ClassName() const override;
    virtual TExceptionReaderClass ClassType() const = 0;
    // Copies record, object, address, type, message, mark and help context
    // from another reader; any other source is refused.
    void Assign(const TPersistent* source) override;
    // A new reader of the same class holding the same facts.
    std::unique_ptr<TExceptionReader> Clone() const;

    const TExceptionRecord& GetExceptionRecord() const { return FExceptionRecord; }
    NativeUInt GetExceptionObject() const { return FExceptionObject; }
    NativeUInt GetExceptionAddress() const { return FExceptionAddress; }
    const String& GetExceptionType() const { return FExceptionType; }
    const String& GetExceptionMessage() const { return FExceptionMessage; }
    NativeUInt GetExceptionMark() const { return FExceptionMark; }
    Integer GetHelpContext() const { return FHelpContext; }

    // Copies the results into data as the exception manager does: the
    // reader class, the address (where the record had none), type,
    // message, object, mark, help context, native and software.
    void CopyTo(TExceptionData& data) const;

protected:
    TExceptionReader() = default;
    virtual void ReadInfo() {}
    virtual void AfterRead() {}
    // Builds a reader from an object and an address, or from a record, and
    // reads it (the virtual reading cannot run inside a constructor).
    template <class T>
    static std::unique_ptr<TExceptionReader> MakeFromObject(NativeUInt object, NativeUInt address);
    template <class T>
    static std::unique_ptr<TExceptionReader> MakeFromRecord(const TExceptionRecord& rec);
    virtual void InitFromRecord(const TExceptionRecord& rec) { FExceptionRecord = rec; }

    TExceptionRecord FExceptionRecord;
    NativeUInt FExceptionObject = 0;
    NativeUInt FExceptionAddress = 0;
    String FExceptionType;
    String FExceptionMessage;
    NativeUInt FExceptionMark = 0;
    Integer FHelpContext = 0;

    friend class TExceptionReaderMeta;
};

// The class operations of a reader class.
class TExceptionReaderMeta {
public:
    virtual ~TExceptionReaderMeta() = default;
    virtual String ClassName() const = 0;
    // A new reader when this class accepts the record, else nil.
    virtual std::unique_ptr<TExceptionReader> CheckAndCreate(const TExceptionRecord& rec) const = 0;
    // The same for an object; built from rec when one is given.
    virtual std::unique_ptr<TExceptionReader> CheckAndCreate(NativeUInt object, NativeUInt address,
                                                             const TExceptionRecord* rec) const = 0;
    // Whether the object's class is parentClassName or descends from it
    // (names compared without regard to case).
    virtual bool IsChildClass(NativeUInt object, const String& parentClassName) const;
    virtual bool Default() const { return false; }
    virtual bool Native(NativeUInt object) const;
    virtual bool Software(NativeUInt object) const;
    // A fresh, empty reader of this class for Clone.
    virtual std::unique_ptr<TExceptionReader> NewEmpty() const = 0;
};

// The OS reader: every record, every object.
class TDefaultExceptionInfoReader : public TExceptionReader {
public:
    String ClassName() const override { return u"TDefaultExceptionInfoReader"; }
    TExceptionReaderClass ClassType() const override { return StaticClass(); }
    static TExceptionReaderClass StaticClass();

protected:
    void ReadInfo() override;
    friend class TDefaultReaderMeta;
    friend class TExceptionReader;
};

class TLanguageExceptionReader : public TExceptionReader {
public:
    String ClassName() const override { return u"TLanguageExceptionReader"; }
    void Assign(const TPersistent* source) override;
    Byte GetVersion() const { return FVersion; }

protected:
    // Slot 0 is the raise address, slot 1 the object.
    void InitFromRecord(const TExceptionRecord& rec) override;
    // The steps the three generations share: the address correction.
    void ReadCommon();

    Byte FVersion = 0;
};

class TExceptionInfoLegacy : public TLanguageExceptionReader {
public:
    String ClassName() const override { return u"TExceptionInfoLegacy"; }
    TExceptionReaderClass ClassType() const override { return StaticClass(); }
    static TExceptionReaderClass StaticClass();

protected:
    void ReadInfo() override;
    friend class TExceptionReader;
};

class TExceptionInfoANSI : public TLanguageExceptionReader {
public:
    String ClassName() const override { return u"TExceptionInfoANSI"; }
    TExceptionReaderClass ClassType() const override { return StaticClass(); }
    static TExceptionReaderClass StaticClass();

protected:
    void ReadInfo() override;
    friend class TExceptionReader;
};

class TExceptionInfoUnicode : public TLanguageExceptionReader {
public:
    String ClassName() const override { return u"TExceptionInfoUnicode"; }
    TExceptionReaderClass ClassType() const override { return StaticClass(); }
    static TExceptionReaderClass StaticClass();

protected:
    void ReadInfo() override;
    friend class TExceptionReader;
};

// --- the registry ---------------------------------------------------------------------

void RegisterExceptionReader(TExceptionReaderClass cls);
void ClearExceptionReaders();
Integer ExceptionReadersCount();

// A new reader for the record or the object (owned by the caller), nil
// when no reader accepts it.
std::unique_ptr<TExceptionReader> GetExceptionReaderForRecord(const TExceptionRecord& rec);
std::unique_ptr<TExceptionReader> GetExceptionReaderForObject(NativeUInt object, NativeUInt address);

// 0: direct reading of an object's class; 1: guarded, with readability
// tests along the class chain.
void SetExceptionReadingMode(Integer mode);
Integer GetExceptionReadingMode();

// Fills data for an exception the logger makes itself; context may be nil.
void FillExceptionDataFromObject(NativeUInt address, Exception& exception, const TContextRecord* context,
                                 TExceptionData& data);
bool ExceptionDataIsClass(const TExceptionData& data, const String& className);

// --- the run time's own exceptions as language objects ------------------------------------

// A class table of the newest layout for className, made once per name and
// kept for the process: className -> "Exception" -> "TObject".
NativeUInt LanguageClassTable(const String& className);
// Fills the exception's raw header with its class table and answers the
// header's address: the object the Unicode reader reads.
NativeUInt PrepareLanguageObject(Exception& exception);

// Registers the four readers (OS, legacy, ANSI, Unicode) and sets the
// reading mode to direct; the stop empties the registry.
void EExceptionReadersStart();
void EExceptionReadersStop();
