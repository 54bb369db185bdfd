// Exception filters: how the logger treats one kind of exception (leave it
// to the run-time library, ignore it, or handle it with a chosen dialog,
// message and action, possibly as an expected exception with a help
// context, URL and BugID). The options object owns an ordered list of them;
// the list reads three generations of stored keys and writes the newest.
//
// The exception manager asks the list which filter applies to the
// exception in hand (FindException): a filter matches by exception kind,
// class, where the exception was raised and the published properties of
// the exception object. When no stored filter matches, attributes declared
// on the exception's class (through the published type information) make a
// filter that joins the list for good.
#pragma once

#include "classes/TypeInfo.h"
#include "pallixlog/EClasses.h"
#include "pallixlog/EExceptionReaders.h"
#include "rtl/Lists.h"

#include <functional>
#include <vector>

class TNameValueStorage;

enum TFilterExceptionType : int { fetAll = 0, fetHandled = 1, fetUnhandled = 2, fetSafeCall = 3 };
enum TFilterHandlerType : int { fhtNone = 0, fhtRTL = 1, fhtPallixLog = 2 };
enum TFilterActionType : int { fatNone = 0, fatTerminate = 1, fatRestart = 2, fatUnchanged = 3 };

// Where code at an address lies (module, unit, class, procedure); asked once
// per match, and only when a filter names a source.
using TPXLocationInfoProc = std::function<void(NativeUInt address, TPXLocationInfo& info)>;

// --- attributes an exception class may declare ---------------------------------------

class PallixLogHandler : public TCustomAttribute {
public:
    explicit PallixLogHandler(TFilterHandlerType handler) : FHandler(handler) {}
    String ClassName() const override { return u"PallixLogHandler"; }
    TFilterHandlerType FHandler;
};

class PallixLogMessage : public TCustomAttribute {
public:
    explicit PallixLogMessage(const String& message) : FMessage(message) {}
    String ClassName() const override { return u"PallixLogMessage"; }
    String FMessage;
};

class PallixLogAction : public TCustomAttribute {
public:
    explicit PallixLogAction(TFilterActionType action) : FAction(action) {}
    String ClassName() const override { return u"PallixLogAction"; }
    TFilterActionType FAction;
};

class PallixLogDialog : public TCustomAttribute {
public:
    explicit PallixLogDialog(const String& dialog) : FDialog(dialog) {}
    String ClassName() const override { return u"PallixLogDialog"; }
    String FDialog;
};

class PallixLogExpected : public TCustomAttribute {
public:
    PallixLogExpected(Integer contextNumber, Cardinal bugID, const String& url)
        : FURL(url), FContext(contextNumber), FBugID(bugID)
    {
    }
    String ClassName() const override { return u"PallixLogExpected"; }
    String FURL;
    Integer FContext;
    Cardinal FBugID;
};

// The exception object of a native exception, as the exception record
// holds it (the raw header PrepareLanguageObject gives), back as the
// exception; nullptr for 0. Published properties are read from it.
const Exception* ExceptionOfObject(NativeUInt object);

// True for a key of any generation of the filters' storage.
bool IsExceptionFilterKey(StringView name);

struct TPallixExceptionFilter {
    bool Active = false;
    String ExceptionClassName;
    TFilterExceptionType ExceptionType = fetAll;
    String SourceModule;
    String SourceUnit;
    String SourceClass;
    String SourceProcedure;
    String Properties;
    String ExceptionMessage;
    String DialogType;
    TFilterHandlerType HandlerType = fhtNone;
    TFilterActionType ActionType = fatNone;
    Integer ExpectedContext = 0;
    String ExpectedURL;
    Cardinal ExpectedBugID = 0;

    // All fifteen fields; texts compare case-sensitively.
    bool operator==(const TPallixExceptionFilter&) const = default;
};

class TPallixExceptionsFilters : public TInterfacedPersistent {
public:
    explicit TPallixExceptionsFilters(TObject* owner = nullptr) : FOwner(owner) {}
    String ClassName() const override { return u"TPallixExceptionsFilters"; }

    // Exact duplicates are not added twice.
    void Add(const TPallixExceptionFilter& filter) { Insert(GetCount(), filter); }
    void Insert(Integer index, const TPallixExceptionFilter& filter);
    void Delete(Integer index);
    void Clear();
    TPallixExceptionFilter GetItem(Integer index) const;
    Integer GetCount() const { return static_cast<Integer>(FList.size()); }
    TObject* GetOwner() const { return FOwner; }

    void AddExpectedException(const String& className);
    void AddIgnoredException(const String& className);
    void AddFullyIgnoredException(const String& className);

    // The index of the first active filter that matches the exception, or
    // of a filter made from the attributes of the exception object's class
    // (added to the list); -1 when neither. The list is not locked: the
    // exception manager serialises its callers.
    Integer FindException(const TExceptionData& data, const TPXLocationInfoProc& getLocation);
    Integer FindException(const String& className, bool handled, bool optional, const TPXLocationInfoProc& getLocation,
                          NativeUInt exceptionObject, NativeUInt address);

    // From another filter list or a store; string lists through the
    // overload below.
    void Assign(const TPersistent* source) override;
    void AssignTo(TPersistent* dest) const override;
    // Lines of key=value with values escaped by the configuration codec.
    void Assign(const TStrings& source);
    void AssignTo(TStrings& dest) const;

private:
    void CheckIndex(Integer index) const;

    std::vector<TPallixExceptionFilter> FList;
    TObject* FOwner;
};
