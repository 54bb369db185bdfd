// Exception filters: how the logger treats one kind of exception (leave it
// to the run-time library, ignore it, or handle it with a chosen dialog,
// message and action, possibly as an expected exception with a help
// context, URL and BugID). The options object owns an ordered list of them;
// the list reads three generations of stored keys and writes the newest.
#pragma once

#include "pallixlog/EClasses.h"
#include "rtl/Lists.h"

#include <vector>

class TNameValueStorage;

enum TFilterExceptionType : int { fetAll = 0, fetHandled = 1, fetUnhandled = 2, fetSafeCall = 3 };
enum TFilterHandlerType : int { fhtNone = 0, fhtRTL = 1, fhtPallixLog = 2 };
enum TFilterActionType : int { fatNone = 0, fatTerminate = 1, fatRestart = 2, fatUnchanged = 3 };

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
