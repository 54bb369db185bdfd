// The table of OS error classes and the raise-routine replacement. The
// table is in code order so that the look-up can bisect it; the classes
// are made through one factory template so that each entry stays one line.
#include "pallixlog/EOSErrors.h"

#include "rtl/SysServices.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <iterator>

namespace {

template <class T>
std::unique_ptr<EOSError> MakeOSError(const String& message, Cardinal code)
{
    return std::make_unique<T>(message, code);
}

template <class T>
void RaiseOSError(const String& message, Cardinal code)
{
    throw T(message, code);
}

#define KVX_OS_ERROR_CLASS(Code, Name) {Code, u## #Name, &MakeOSError<Name>, &RaiseOSError<Name>}

const TOSErrorClassInfo kOSErrorBaseClass = KVX_OS_ERROR_CLASS(0, EOSError);

const TOSErrorClassInfo kClasses[] = {
    KVX_OS_ERROR_CLASS(0, EOSSuccess),
    KVX_OS_ERROR_CLASS(1, EOSInvalidFunction),
    KVX_OS_ERROR_CLASS(2, EOSFileNotFound),
    KVX_OS_ERROR_CLASS(3, EOSPathNotFound),
    KVX_OS_ERROR_CLASS(5, EOSAccessDenied),
    KVX_OS_ERROR_CLASS(6, EOSInvalidHandle),
    KVX_OS_ERROR_CLASS(7, EOSArenaTrashed),
    KVX_OS_ERROR_CLASS(9, EOSInvalidBlock),
    KVX_OS_ERROR_CLASS(11, EOSBadFormat),
    KVX_OS_ERROR_CLASS(12, EOSInvalidAccess),
    KVX_OS_ERROR_CLASS(13, EOSInvalidData),
    KVX_OS_ERROR_CLASS(14, EOSOutofmemory),
    KVX_OS_ERROR_CLASS(15, EOSInvalidDrive),
    KVX_OS_ERROR_CLASS(17, EOSNotSameDevice),
    KVX_OS_ERROR_CLASS(18, EOSNoMoreFiles),
    KVX_OS_ERROR_CLASS(19, EOSWriteProtect),
    KVX_OS_ERROR_CLASS(20, EOSBadUnit),
    KVX_OS_ERROR_CLASS(21, EOSNotReady),
    KVX_OS_ERROR_CLASS(22, EOSBadCommand),
    KVX_OS_ERROR_CLASS(23, EOSCrc),
    KVX_OS_ERROR_CLASS(24, EOSBadLength),
    KVX_OS_ERROR_CLASS(25, EOSSeek),
    KVX_OS_ERROR_CLASS(26, EOSNotDosDisk),
    KVX_OS_ERROR_CLASS(28, EOSOutOfPaper),
    KVX_OS_ERROR_CLASS(29, EOSWriteFault),
    KVX_OS_ERROR_CLASS(30, EOSReadFault),
    KVX_OS_ERROR_CLASS(31, EOSGenFailure),
    KVX_OS_ERROR_CLASS(33, EOSLockViolation),
    KVX_OS_ERROR_CLASS(34, EOSWrongDisk),
    KVX_OS_ERROR_CLASS(38, EOSHandleEof),
    KVX_OS_ERROR_CLASS(50, EOSNotSupported),
    KVX_OS_ERROR_CLASS(51, EOSRemNotList),
    KVX_OS_ERROR_CLASS(52, EOSDupName),
    KVX_OS_ERROR_CLASS(53, EOSBadNetpath),
    KVX_OS_ERROR_CLASS(54, EOSNetworkBusy),
    KVX_OS_ERROR_CLASS(55, EOSDevNotExist),
    KVX_OS_ERROR_CLASS(56, EOSTooManyCmds),
    KVX_OS_ERROR_CLASS(57, EOSAdapHdwErr),
    KVX_OS_ERROR_CLASS(58, EOSBadNetResp),
    KVX_OS_ERROR_CLASS(59, EOSUnexpNetErr),
    KVX_OS_ERROR_CLASS(60, EOSBadRemAdap),
    KVX_OS_ERROR_CLASS(61, EOSPrintqFull),
    KVX_OS_ERROR_CLASS(62, EOSNoSpoolSpace),
    KVX_OS_ERROR_CLASS(63, EOSPrintCancelled),
    KVX_OS_ERROR_CLASS(66, EOSBadDevType),
    KVX_OS_ERROR_CLASS(67, EOSBadNetName),
    KVX_OS_ERROR_CLASS(68, EOSTooManyNames),
    KVX_OS_ERROR_CLASS(69, EOSTooManySess),
    KVX_OS_ERROR_CLASS(70, EOSSharingPaused),
    KVX_OS_ERROR_CLASS(71, EOSReqNotAccep),
    KVX_OS_ERROR_CLASS(72, EOSRedirPaused),
    KVX_OS_ERROR_CLASS(80, EOSFileExists),
    KVX_OS_ERROR_CLASS(82, EOSCannotMake),
    KVX_OS_ERROR_CLASS(83, EOSFailI24),
    KVX_OS_ERROR_CLASS(88, EOSNetWriteFault),
    KVX_OS_ERROR_CLASS(89, EOSNoProcSlots),
    KVX_OS_ERROR_CLASS(102, EOSSemIsSet),
    KVX_OS_ERROR_CLASS(106, EOSSemUserLimit),
    KVX_OS_ERROR_CLASS(107, EOSDiskChange),
    KVX_OS_ERROR_CLASS(108, EOSDriveLocked),
    KVX_OS_ERROR_CLASS(109, EOSBrokenPipe),
    KVX_OS_ERROR_CLASS(110, EOSOpenFailed),
    KVX_OS_ERROR_CLASS(112, EOSDiskFull),
    KVX_OS_ERROR_CLASS(121, EOSSemTimeout),
    KVX_OS_ERROR_CLASS(123, EOSInvalidName),
    KVX_OS_ERROR_CLASS(124, EOSInvalidLevel),
    KVX_OS_ERROR_CLASS(131, EOSNegativeSeek),
    KVX_OS_ERROR_CLASS(132, EOSSeekOnDevice),
    KVX_OS_ERROR_CLASS(133, EOSIsJoinTarget),
    KVX_OS_ERROR_CLASS(134, EOSIsJoined),
    KVX_OS_ERROR_CLASS(135, EOSIsSubsted),
    KVX_OS_ERROR_CLASS(136, EOSNotJoined),
    KVX_OS_ERROR_CLASS(137, EOSNotSubsted),
    KVX_OS_ERROR_CLASS(138, EOSJoinToJoin),
    KVX_OS_ERROR_CLASS(139, EOSSubstToSubst),
    KVX_OS_ERROR_CLASS(140, EOSJoinToSubst),
    KVX_OS_ERROR_CLASS(141, EOSSubstToJoin),
    KVX_OS_ERROR_CLASS(142, EOSBusyDrive),
    KVX_OS_ERROR_CLASS(143, EOSSameDrive),
    KVX_OS_ERROR_CLASS(144, EOSDirNotRoot),
    KVX_OS_ERROR_CLASS(145, EOSDirNotEmpty),
    KVX_OS_ERROR_CLASS(146, EOSIsSubstPath),
    KVX_OS_ERROR_CLASS(147, EOSIsJoinPath),
    KVX_OS_ERROR_CLASS(148, EOSPathBusy),
    KVX_OS_ERROR_CLASS(150, EOSSystemTrace),
    KVX_OS_ERROR_CLASS(154, EOSLabelTooLong),
    KVX_OS_ERROR_CLASS(155, EOSTooManyTcbs),
    KVX_OS_ERROR_CLASS(156, EOSSignalRefused),
    KVX_OS_ERROR_CLASS(157, EOSDiscarded),
    KVX_OS_ERROR_CLASS(158, EOSNotLocked),
    KVX_OS_ERROR_CLASS(160, EOSBadArguments),
    KVX_OS_ERROR_CLASS(161, EOSBadPathname),
    KVX_OS_ERROR_CLASS(162, EOSSignalPending),
    KVX_OS_ERROR_CLASS(167, EOSLockFailed),
    KVX_OS_ERROR_CLASS(170, EOSBusy),
    KVX_OS_ERROR_CLASS(183, EOSAlreadyExists),
    KVX_OS_ERROR_CLASS(187, EOSSemNotFound),
    KVX_OS_ERROR_CLASS(198, EOSInvalidSegdpl),
    KVX_OS_ERROR_CLASS(205, EOSNoSignalSent),
    KVX_OS_ERROR_CLASS(212, EOSLocked),
    KVX_OS_ERROR_CLASS(230, EOSBadPipe),
    KVX_OS_ERROR_CLASS(231, EOSPipeBusy),
    KVX_OS_ERROR_CLASS(232, EOSNoData),
    KVX_OS_ERROR_CLASS(234, EOSMoreData),
    KVX_OS_ERROR_CLASS(259, EOSNoMoreItems),
    KVX_OS_ERROR_CLASS(266, EOSCannotCopy),
    KVX_OS_ERROR_CLASS(267, EOSDirectory),
    KVX_OS_ERROR_CLASS(275, EOSEasDidntFit),
    KVX_OS_ERROR_CLASS(277, EOSEaTableFull),
    KVX_OS_ERROR_CLASS(288, EOSNotOwner),
    KVX_OS_ERROR_CLASS(299, EOSPartialCopy),
    KVX_OS_ERROR_CLASS(535, EOSPipeConnected),
    KVX_OS_ERROR_CLASS(536, EOSPipeListening),
    KVX_OS_ERROR_CLASS(996, EOSIoIncomplete),
    KVX_OS_ERROR_CLASS(997, EOSIoPending),
    KVX_OS_ERROR_CLASS(998, EOSNoaccess),
    KVX_OS_ERROR_CLASS(999, EOSSwaperror),
    KVX_OS_ERROR_CLASS(1004, EOSInvalidFlags),
    KVX_OS_ERROR_CLASS(1006, EOSFileInvalid),
    KVX_OS_ERROR_CLASS(1008, EOSNoToken),
    KVX_OS_ERROR_CLASS(1009, EOSBaddb),
    KVX_OS_ERROR_CLASS(1010, EOSBadkey),
    KVX_OS_ERROR_CLASS(1011, EOSCantopen),
    KVX_OS_ERROR_CLASS(1012, EOSCantread),
    KVX_OS_ERROR_CLASS(1013, EOSCantwrite),
    KVX_OS_ERROR_CLASS(1018, EOSKeyDeleted),
    KVX_OS_ERROR_CLASS(1019, EOSNoLogSpace),
    KVX_OS_ERROR_CLASS(1073, EOSServiceExists),
    KVX_OS_ERROR_CLASS(1100, EOSEndOfMedia),
    KVX_OS_ERROR_CLASS(1111, EOSBusReset),
    KVX_OS_ERROR_CLASS(1117, EOSIoDevice),
    KVX_OS_ERROR_CLASS(1119, EOSIrqBusy),
    KVX_OS_ERROR_CLASS(1120, EOSMoreWrites),
    KVX_OS_ERROR_CLASS(1129, EOSEomOverflow),
    KVX_OS_ERROR_CLASS(1151, EOSAppWrongOs),
    KVX_OS_ERROR_CLASS(1153, EOSRmodeApp),
    KVX_OS_ERROR_CLASS(1154, EOSInvalidDll),
    KVX_OS_ERROR_CLASS(1156, EOSDdeFail),
    KVX_OS_ERROR_CLASS(1200, EOSBadDevice),
    KVX_OS_ERROR_CLASS(1204, EOSBadProvider),
    KVX_OS_ERROR_CLASS(1206, EOSBadProfile),
    KVX_OS_ERROR_CLASS(1222, EOSNoNetwork),
    KVX_OS_ERROR_CLASS(1223, EOSCancelled),
    KVX_OS_ERROR_CLASS(1237, EOSRetry),
    KVX_OS_ERROR_CLASS(1246, EOSContinue),
    KVX_OS_ERROR_CLASS(1307, EOSInvalidOwner),
    KVX_OS_ERROR_CLASS(1316, EOSUserExists),
    KVX_OS_ERROR_CLASS(1317, EOSNoSuchUser),
    KVX_OS_ERROR_CLASS(1318, EOSGroupExists),
    KVX_OS_ERROR_CLASS(1322, EOSLastAdmin),
    KVX_OS_ERROR_CLASS(1326, EOSLogonFailure),
    KVX_OS_ERROR_CLASS(1332, EOSNoneMapped),
    KVX_OS_ERROR_CLASS(1336, EOSInvalidAcl),
    KVX_OS_ERROR_CLASS(1337, EOSInvalidSid),
    KVX_OS_ERROR_CLASS(1356, EOSDomainExists),
    KVX_OS_ERROR_CLASS(1372, EOSSpecialGroup),
    KVX_OS_ERROR_CLASS(1373, EOSSpecialUser),
    KVX_OS_ERROR_CLASS(1376, EOSNoSuchAlias),
    KVX_OS_ERROR_CLASS(1379, EOSAliasExists),
    KVX_OS_ERROR_CLASS(1392, EOSFileCorrupt),
    KVX_OS_ERROR_CLASS(1393, EOSDiskCorrupt),
    KVX_OS_ERROR_CLASS(1413, EOSInvalidIndex),
    KVX_OS_ERROR_CLASS(1425, EOSDcNotFound),
    KVX_OS_ERROR_CLASS(1460, EOSTimeout),
    KVX_OS_ERROR_CLASS(1502, EOSLogFileFull),
    KVX_OS_ERROR_CLASS(1790, EOSTrustFailure),
    KVX_OS_ERROR_CLASS(1901, EOSInvalidTime),
    KVX_OS_ERROR_CLASS(2001, EOSBadDriver),
    KVX_OS_ERROR_CLASS(2202, EOSBadUsername),
    KVX_OS_ERROR_CLASS(2401, EOSOpenFiles),
    KVX_OS_ERROR_CLASS(2404, EOSDeviceInUse),
    KVX_OS_ERROR_CLASS(3004, EOSSplNoAddjob),
    KVX_OS_ERROR_CLASS(4000, EOSWinsInternal),
    KVX_OS_ERROR_CLASS(4002, EOSStaticInit),
    KVX_OS_ERROR_CLASS(4003, EOSIncBackup),
    KVX_OS_ERROR_CLASS(4004, EOSFullBackup),
};
static_assert(std::size(kClasses) == 176);

std::atomic<TOSErrorClassHook> g_classHook{nullptr};
// What the start replaced, put back by the stop.
TOSErrorClassHook g_previousClassHook = nullptr;
TRaiseLastOSErrorHook g_previousRaiseHook = nullptr;
bool g_started = false;

void RaiseReplacement(Cardinal code, const String& info) { RaiseOSErrorFor(code, info); }

} // namespace

namespace {
String OSErrorMessage(Cardinal code, const String& info);
}

TOSErrorClass OSErrorBaseClass() { return &kOSErrorBaseClass; }

TOSErrorClass MapWin32ErrorToClass(Cardinal code)
{
    assert(std::is_sorted(std::begin(kClasses), std::end(kClasses),
                          [](const TOSErrorClassInfo& a, const TOSErrorClassInfo& b) { return a.Code < b.Code; }));
    auto it = std::lower_bound(std::begin(kClasses), std::end(kClasses), code,
                               [](const TOSErrorClassInfo& e, Cardinal c) { return e.Code < c; });
    return it != std::end(kClasses) && it->Code == code ? &*it : &kOSErrorBaseClass;
}

TOSErrorClassHook SetOSErrorClassHook(TOSErrorClassHook hook) { return g_classHook.exchange(hook); }
TOSErrorClassHook GetOSErrorClassHook() { return g_classHook.load(); }

std::unique_ptr<EOSError> CreateOSError(TOSErrorClass cls, Cardinal code, const String& info)
{
    if (cls == nullptr) cls = &kOSErrorBaseClass;
    return cls->Create(OSErrorMessage(code, info), code);
}

std::unique_ptr<EOSError> CreateOSErrorFor(Cardinal code, const String& info)
{
    TOSErrorClassHook hook = g_classHook.load();
    return CreateOSError(hook ? hook(code) : &kOSErrorBaseClass, code, info);
}

namespace {
String OSErrorMessage(Cardinal code, const String& info)
{
    if (code == 0) return u"A call to an OS function failed";
    return Format(u"System Error.  Code: %d.\r\n%s%s", {static_cast<Int64>(code), SysErrorMessage(code), info});
}
} // namespace

void RaiseOSErrorFor(Cardinal code, const String& info)
{
    TOSErrorClassHook hook = g_classHook.load();
    TOSErrorClass cls = hook ? hook(code) : &kOSErrorBaseClass;
    if (cls == nullptr) cls = &kOSErrorBaseClass;
    String message = OSErrorMessage(code, info);
    cls->Raise(message, code);
    throw EOSError(message, code); // not reached: every Raise throws
}

void EOSErrorsStart()
{
    if (g_started) return;
    g_started = true;
    g_previousClassHook = SetOSErrorClassHook(&MapWin32ErrorToClass);
    g_previousRaiseHook = SetRaiseLastOSErrorHook(&RaiseReplacement);
}

void EOSErrorsStop()
{
    if (!g_started) return;
    g_started = false;
    SetOSErrorClassHook(g_previousClassHook);
    SetRaiseLastOSErrorHook(g_previousRaiseHook);
}
