// The logger's event chains (see EEvents.h).
//
// The sixteen lists live together: they are created together under the
// logger's write lock and freed together, the last list first. A raise
// copies its list under the read lock and runs the copy unlocked, so a
// handler may register or remove handlers, or raise another event, without
// deadlocking; what it changes counts from the next raise on.
#include "pallixlog/EEvents.h"

#include "pallixlog/ECore.h"

#include <array>
#include <cassert>
#include <memory>

namespace {

std::array<std::unique_ptr<TMethodList>, PXEventListCount> gLists;

struct TReadGuard {
    TReadGuard() { BeginReadAccess(); }
    ~TReadGuard() { EndReadAccess(); }
};

struct TWriteGuard {
    TWriteGuard() { BeginWriteAccess(); }
    ~TWriteGuard() { EndWriteAccess(); }
};

std::size_t Slot(TPXEventList list)
{
    assert(list >= 1 && list <= PXEventListCount);
    return static_cast<std::size_t>(list - 1);
}

// Under the write lock.
void CreateListsLocked()
{
    if (gLists[0]) return;
    for (auto& l : gLists) l = std::make_unique<TMethodList>();
}

// The handlers of one list at this moment; false when the lists do not exist.
bool SnapshotList(TPXEventList list, TMethodList& copy)
{
    TReadGuard guard;
    const TMethodList* l = gLists[Slot(list)].get();
    if (l == nullptr) return false;
    copy.Assign(l);
    return true;
}

// Runs the chain of one event: call(code, data, callNext) per handler, in
// order, until a handler clears callNext or stop() answers true.
template <class Method, class Call, class Stop>
void RunChain(TPXEventList list, Call call, Stop stop)
{
    TMethodList copy;
    if (!SnapshotList(list, copy)) return;
    bool callNext = true;
    for (Integer i = 0; i < copy.GetCount(); ++i) {
        auto code = reinterpret_cast<typename Method::TCode>(copy.GetCode(i));
        call(code, copy.GetData(i), callNext);
        if (!callNext || stop()) break;
    }
}

template <class Method, class Call>
void RunChain(TPXEventList list, Call call)
{
    RunChain<Method>(list, call, [] { return false; });
}

template <class Method>
void RegisterHandler(TPXEventList list, bool first, const Method& handler)
{
    RegisterEventHandler(list, first, reinterpret_cast<TMethodCode>(handler.Code), handler.Data);
}

template <class Method>
void Unregister(TPXEventList list, const Method& handler)
{
    UnregisterEventHandler(list, reinterpret_cast<TMethodCode>(handler.Code), handler.Data);
}

} // namespace

// ---- TMethodList ------------------------------------------------------------

Integer TMethodList::Add(TMethodCode code, void* data)
{
    FCodes.push_back(code);
    FDatas.push_back(data);
    return GetCount() - 1;
}

void TMethodList::Insert(Integer index, TMethodCode code, void* data)
{
    assert(index >= 0 && index <= GetCount());
    FCodes.insert(FCodes.begin() + index, code);
    FDatas.insert(FDatas.begin() + index, data);
}

void TMethodList::Delete(TMethodCode code, void* data)
{
    for (std::size_t i = 0; i < FCodes.size(); ++i) {
        if (FCodes[i] == code && FDatas[i] == data) {
            FCodes.erase(FCodes.begin() + static_cast<std::ptrdiff_t>(i));
            FDatas.erase(FDatas.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

void TMethodList::Assign(const TMethodList* other)
{
    if (other == nullptr) return;
    FCodes.insert(FCodes.end(), other->FCodes.begin(), other->FCodes.end());
    FDatas.insert(FDatas.end(), other->FDatas.begin(), other->FDatas.end());
}

Integer MethodListCount(const TMethodList* list) { return list ? list->GetCount() : 0; }

// ---- the lists ----------------------------------------------------------------

void CreateEventLists()
{
    TWriteGuard guard;
    CreateListsLocked();
}

void FreeEventLists()
{
    TWriteGuard guard;
    for (std::size_t i = gLists.size(); i-- > 0;) gLists[i].reset();
}

bool EventListsExist()
{
    TReadGuard guard;
    return gLists[0] != nullptr;
}

Integer EventHandlerCount(TPXEventList list)
{
    TReadGuard guard;
    return MethodListCount(gLists[Slot(list)].get());
}

void RegisterEventHandler(TPXEventList list, bool first, TMethodCode code, void* data)
{
    if (code == nullptr) return;
    TWriteGuard guard;
    CreateListsLocked();
    TMethodList& l = *gLists[Slot(list)];
    if (first)
        l.Insert(0, code, data);
    else
        l.Add(code, data);
}

void UnregisterEventHandler(TPXEventList list, TMethodCode code, void* data)
{
    TWriteGuard guard;
    if (TMethodList* l = gLists[Slot(list)].get()) l->Delete(code, data);
}

void RegisterExceptionNotifyHandler(bool first, TPXExceptionNotifyEvent handler)
{
    RegisterHandler(elExceptionNotify, first, handler);
}
void RegisterWebFieldsRequestHandler(bool first, TPXWebFieldsRequestEvent handler)
{
    RegisterHandler(elWebFieldsRequest, first, handler);
}
void RegisterDialogEventHandler(bool first, TPXDialogEvent handler) { RegisterHandler(elDialogEvent, first, handler); }
void RegisterBeforeBuildReportHandler(bool first, TPXBuildReportEvent handler)
{
    RegisterHandler(elBeforeBuildReport, first, handler);
}
void RegisterAfterBuildReportHandler(bool first, TPXBuildReportEvent handler)
{
    RegisterHandler(elAfterBuildReport, first, handler);
}
void UnregisterExceptionNotifyHandler(TPXExceptionNotifyEvent handler) { Unregister(elExceptionNotify, handler); }
void UnregisterWebFieldsRequestHandler(TPXWebFieldsRequestEvent handler) { Unregister(elWebFieldsRequest, handler); }
void UnregisterDialogEventHandler(TPXDialogEvent handler) { Unregister(elDialogEvent, handler); }
void UnregisterBeforeBuildReportHandler(TPXBuildReportEvent handler) { Unregister(elBeforeBuildReport, handler); }
void UnregisterAfterBuildReportHandler(TPXBuildReportEvent handler) { Unregister(elAfterBuildReport, handler); }

// ---- raising ------------------------------------------------------------------

void NotifyExceptionRaise(TPallixExceptionInfo* info)
{
    RunChain<TPXExceptionRaiseEvent>(elExceptionRaise, [&](auto code, void* self, bool& next) { code(self, info, next); });
}

bool NotifyExceptionNotify(TPallixExceptionInfo* info)
{
    bool handle = true;
    RunChain<TPXExceptionNotifyEvent>(elExceptionNotify,
                                      [&](auto code, void* self, bool& next) { code(self, info, handle, next); });
    return handle;
}

bool NotifyExceptionAction(TPallixExceptionInfo* info, Byte action, const String* data, bool execute)
{
    RunChain<TPXExceptionActionEvent>(
        elExceptionAction, [&](auto code, void* self, bool& next) { code(self, info, action, data, execute, next); });
    return execute;
}

bool NotifyExceptionError(TPallixExceptionInfo* info, Byte action, const String& errorText)
{
    bool retry = false;
    RunChain<TPXExceptionErrorEvent>(
        elExceptionError, [&](auto code, void* self, bool& next) { code(self, info, action, errorText, retry, next); });
    return retry;
}

String NotifyPasswordRequest(void* module)
{
    String password;
    RunChain<TPXPasswordRequestEvent>(
        elPasswordRequest, [&](auto code, void* self, bool& next) { code(self, module, password, next); },
        [&] { return !password.empty(); });
    return password;
}

void NotifyAttachedFilesRequest(TPallixExceptionInfo* info, const String& tempFolder, TStrings* files)
{
    RunChain<TPXFilesRequestEvent>(elAttachedFilesRequest,
                                   [&](auto code, void* self, bool& next) { code(self, info, tempFolder, files, next); });
}

void NotifyZippedFilesRequest(TPallixExceptionInfo* info, const String& tempFolder, TStrings* files)
{
    RunChain<TPXFilesRequestEvent>(elZippedFilesRequest,
                                   [&](auto code, void* self, bool& next) { code(self, info, tempFolder, files, next); });
}

String NotifyReproduceRequest(TPallixExceptionInfo* info, const String& reproduceText)
{
    String text = reproduceText;
    RunChain<TPXReproduceRequestEvent>(elReproduceRequest,
                                       [&](auto code, void* self, bool& next) { code(self, info, text, next); });
    return text;
}

String NotifyCustomFileName(TPallixExceptionInfo* info, Integer kind, const String& fileName)
{
    String name = fileName;
    RunChain<TPXCustomFileNameEvent>(elCustomFileName,
                                     [&](auto code, void* self, bool& next) { code(self, info, kind, name, next); });
    return name;
}

void NotifyCustomBugID(TPallixExceptionInfo* info, Word& hash, Word& customID)
{
    RunChain<TPXCustomBugIDEvent>(elCustomBugID,
                                  [&](auto code, void* self, bool& next) { code(self, info, hash, customID, next); });
}

void NotifyCustomDataRequest(TPallixExceptionInfo* info, TBaseLogBuilder* builder, void* value)
{
    RunChain<TPXCustomDataRequestEvent>(
        elCustomDataRequest, [&](auto code, void* self, bool& next) { code(self, info, builder, value, next); });
}

void NotifyWebFieldsRequest(TPXWebSender* sender, TStrings* fields)
{
    RunChain<TPXWebFieldsRequestEvent>(elWebFieldsRequest,
                                       [&](auto code, void* self, bool& next) { code(self, sender, fields, next); });
}

void NotifyDialogEvent(TPallixExceptionInfo* info, TBaseDialog* dialog)
{
    RunChain<TPXDialogEvent>(elDialogEvent, [&](auto code, void* self, bool& next) { code(self, info, dialog, next); });
}

void NotifyBeforeBuildReport(TBaseLogBuilder* builder)
{
    RunChain<TPXBuildReportEvent>(elBeforeBuildReport,
                                  [&](auto code, void* self, bool& next) { code(self, builder, next); });
}

void NotifyAfterBuildReport(TBaseLogBuilder* builder)
{
    RunChain<TPXBuildReportEvent>(elAfterBuildReport,
                                  [&](auto code, void* self, bool& next) { code(self, builder, next); });
}

Cardinal ApplyActionResult(Cardinal sendResult, bool execute)
{
    const bool negative = static_cast<Integer>(sendResult) < 0;
    if (execute) return negative ? 0 : sendResult;
    return negative ? sendResult : PX_FAILED;
}

void EEventsStart() { CreateEventLists(); }

void EEventsStop() { FreeEventLists(); }
