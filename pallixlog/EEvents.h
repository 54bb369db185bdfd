// The logger's event chains: process-wide lists of handler methods, one per
// event, that the exception manager, the dialog layer, the report builders
// and the senders raise at fixed points. The site's crash-report policy and
// the dialog unit hook in here to decide whether an exception is handled, to
// add report fields and files, or to supply a password.
//
// A method is a code pointer and an object pointer, as in the component
// model's events, so that removing a handler matches both. Typed events
// wrap that pair: TPXMethod<Args...>::Of<&Class::Method>(object) binds a
// member function, FromFunction a plain one.
#pragma once

#include "rtl/RtlTypes.h"

#include <vector>

class TPallixExceptionInfo;
class TBaseLogBuilder;
class TPXWebSender;
class TBaseDialog;
class TStrings;

using TMethodCode = void (*)();

class TMethodList {
public:
    TMethodList() = default;
    TMethodList(const TMethodList&) = delete;
    TMethodList& operator=(const TMethodList&) = delete;

    // Appends; the new item's index.
    Integer Add(TMethodCode code, void* data);
    void Insert(Integer index, TMethodCode code, void* data);
    // Removes the first item whose code and data both match.
    void Delete(TMethodCode code, void* data);
    // Appends every item of the other list (nothing for nullptr).
    void Assign(const TMethodList* other);
    Integer GetCount() const { return static_cast<Integer>(FCodes.size()); }
    TMethodCode GetCode(Integer index) const { return FCodes.at(static_cast<std::size_t>(index)); }
    void* GetData(Integer index) const { return FDatas.at(static_cast<std::size_t>(index)); }

private:
    // Kept in step: item i is (FCodes[i], FDatas[i]).
    std::vector<TMethodCode> FCodes;
    std::vector<void*> FDatas;
};

// 0 for a list that does not exist.
Integer MethodListCount(const TMethodList* list);

// One handler of an event whose arguments after the object are Args.
template <class... Args>
struct TPXMethod {
    using TCode = void (*)(void* self, Args...);
    TCode Code = nullptr;
    void* Data = nullptr;

    explicit operator bool() const { return Code != nullptr; }

    template <auto Member, class T>
    static TPXMethod Of(T* object)
    {
        return TPXMethod{&Trampoline<T, Member>, object};
    }
    static TPXMethod FromFunction(TCode code, void* data = nullptr) { return TPXMethod{code, data}; }

private:
    template <class T, auto Member>
    static void Trampoline(void* self, Args... args)
    {
        (static_cast<T*>(self)->*Member)(args...);
    }
};

// The event lists by number; 13 exists without a notifier.
enum TPXEventList : Integer {
    elExceptionRaise = 1,
    elExceptionNotify = 2,
    elExceptionAction = 3,
    elExceptionError = 4,
    elPasswordRequest = 5,
    elAttachedFilesRequest = 6,
    elZippedFilesRequest = 7,
    elReproduceRequest = 8,
    elCustomFileName = 9,
    elCustomBugID = 10,
    elCustomDataRequest = 11,
    elWebFieldsRequest = 12,
    elUnused13 = 13,
    elDialogEvent = 14,
    elBeforeBuildReport = 15,
    elAfterBuildReport = 16,
};
constexpr Integer PXEventListCount = 16;

// Arguments after the handler's object, as the events' catalogue lists them;
// the last one is always CallNextHandler.
using TPXExceptionRaiseEvent = TPXMethod<TPallixExceptionInfo*, bool&>;
// info, Handle, CallNextHandler
using TPXExceptionNotifyEvent = TPXMethod<TPallixExceptionInfo*, bool&, bool&>;
// info, action, data (nullptr: none), Execute, CallNextHandler
using TPXExceptionActionEvent = TPXMethod<TPallixExceptionInfo*, Byte, const String*, bool&, bool&>;
// info, action, error text, Retry, CallNextHandler
using TPXExceptionErrorEvent = TPXMethod<TPallixExceptionInfo*, Byte, const String&, bool&, bool&>;
// module handle, Password, CallNextHandler
using TPXPasswordRequestEvent = TPXMethod<void*, String&, bool&>;
// info, temporary folder, file list, CallNextHandler
using TPXFilesRequestEvent = TPXMethod<TPallixExceptionInfo*, const String&, TStrings*, bool&>;
// info, ReproduceText, CallNextHandler
using TPXReproduceRequestEvent = TPXMethod<TPallixExceptionInfo*, String&, bool&>;
// info, kind (0 log file, 1 bug report file), FileName, CallNextHandler
using TPXCustomFileNameEvent = TPXMethod<TPallixExceptionInfo*, Integer, String&, bool&>;
// info, hash, CustomID, CallNextHandler
using TPXCustomBugIDEvent = TPXMethod<TPallixExceptionInfo*, Word&, Word&, bool&>;
// info, the info's report builder, a value of that builder, CallNextHandler
using TPXCustomDataRequestEvent = TPXMethod<TPallixExceptionInfo*, TBaseLogBuilder*, void*, bool&>;
// web sender, its custom-field list, CallNextHandler
using TPXWebFieldsRequestEvent = TPXMethod<TPXWebSender*, TStrings*, bool&>;
// info, dialog, CallNextHandler
using TPXDialogEvent = TPXMethod<TPallixExceptionInfo*, TBaseDialog*, bool&>;
using TPXBuildReportEvent = TPXMethod<TBaseLogBuilder*, bool&>;

// Creates all sixteen lists (nothing when they exist); frees them, list 16
// first. Registration creates them too.
void CreateEventLists();
void FreeEventLists();
bool EventListsExist();
// Handlers in one list now (0 when the lists do not exist).
Integer EventHandlerCount(TPXEventList list);

// The generic road under the typed registrations: nothing for a null code;
// at the front when first is set, else at the end.
void RegisterEventHandler(TPXEventList list, bool first, TMethodCode code, void* data);
void UnregisterEventHandler(TPXEventList list, TMethodCode code, void* data);

void RegisterExceptionNotifyHandler(bool first, TPXExceptionNotifyEvent handler);
void RegisterWebFieldsRequestHandler(bool first, TPXWebFieldsRequestEvent handler);
void RegisterDialogEventHandler(bool first, TPXDialogEvent handler);
void RegisterBeforeBuildReportHandler(bool first, TPXBuildReportEvent handler);
void RegisterAfterBuildReportHandler(bool first, TPXBuildReportEvent handler);
void UnregisterExceptionNotifyHandler(TPXExceptionNotifyEvent handler);
void UnregisterWebFieldsRequestHandler(TPXWebFieldsRequestEvent handler);
void UnregisterDialogEventHandler(TPXDialogEvent handler);
void UnregisterBeforeBuildReportHandler(TPXBuildReportEvent handler);
void UnregisterAfterBuildReportHandler(TPXBuildReportEvent handler);

// Raising an event. Handlers run in order on the calling thread with no
// logger lock held; one that clears its CallNextHandler ends the chain for
// this raise. The results are the events' result variables.
void NotifyExceptionRaise(TPallixExceptionInfo* info);
bool NotifyExceptionNotify(TPallixExceptionInfo* info);
bool NotifyExceptionAction(TPallixExceptionInfo* info, Byte action, const String* data, bool execute);
bool NotifyExceptionError(TPallixExceptionInfo* info, Byte action, const String& errorText);
// Stops at the first handler that supplies a non-empty password.
String NotifyPasswordRequest(void* module);
void NotifyAttachedFilesRequest(TPallixExceptionInfo* info, const String& tempFolder, TStrings* files);
void NotifyZippedFilesRequest(TPallixExceptionInfo* info, const String& tempFolder, TStrings* files);
String NotifyReproduceRequest(TPallixExceptionInfo* info, const String& reproduceText);
String NotifyCustomFileName(TPallixExceptionInfo* info, Integer kind, const String& fileName);
void NotifyCustomBugID(TPallixExceptionInfo* info, Word& hash, Word& customID);
void NotifyCustomDataRequest(TPallixExceptionInfo* info, TBaseLogBuilder* builder, void* value);
void NotifyWebFieldsRequest(TPXWebSender* sender, TStrings* fields);
void NotifyDialogEvent(TPallixExceptionInfo* info, TBaseDialog* dialog);
void NotifyBeforeBuildReport(TBaseLogBuilder* builder);
void NotifyAfterBuildReport(TBaseLogBuilder* builder);

// ExceptionAction codes 0..10 (see the callers).
constexpr Byte PX_ACTION_AFTER_DIALOG = 1;
constexpr Byte PX_ACTION_AFTER_SEND = 5;
// The send result after actions 1 and 5: an answer of True turns a negative
// result into 0 and keeps others; False keeps a negative result and turns
// others into E_UNEXPECTED (0x8000FFFF).
Cardinal ApplyActionResult(Cardinal sendResult, bool execute);

void EEventsStart();
void EEventsStop();
