// The operating-system error classes: one exception class per common
// Windows error code, each a direct descendant of EOSError, so that crash
// reports, exception filters and bug identifiers tell a missing file from
// a refused access by class name alone; the mapping from a code to its
// class, and the replacement of the run time's routine that raises the
// last OS error, which makes that routine raise the mapped class.
#pragma once

#include "rtl/Exceptions.h"
#include "rtl/RtlTypes.h"

#include <memory>

#define KVX_DECLARE_OS_ERROR(Name)                                                 \
    class Name : public EOSError {                                                 \
    public:                                                                        \
        Name(const String& msg, Cardinal code) : EOSError(msg, code) {}          \
        String ClassName() const override { return u## #Name; }                   \
    }

KVX_DECLARE_OS_ERROR(EOSSuccess);
KVX_DECLARE_OS_ERROR(EOSInvalidFunction);
KVX_DECLARE_OS_ERROR(EOSFileNotFound);
KVX_DECLARE_OS_ERROR(EOSPathNotFound);
KVX_DECLARE_OS_ERROR(EOSAccessDenied);
KVX_DECLARE_OS_ERROR(EOSInvalidHandle);
KVX_DECLARE_OS_ERROR(EOSArenaTrashed);
KVX_DECLARE_OS_ERROR(EOSInvalidBlock);
KVX_DECLARE_OS_ERROR(EOSBadFormat);
KVX_DECLARE_OS_ERROR(EOSInvalidAccess);
KVX_DECLARE_OS_ERROR(EOSInvalidData);
KVX_DECLARE_OS_ERROR(EOSOutofmemory);
KVX_DECLARE_OS_ERROR(EOSInvalidDrive);
KVX_DECLARE_OS_ERROR(EOSNotSameDevice);
KVX_DECLARE_OS_ERROR(EOSNoMoreFiles);
KVX_DECLARE_OS_ERROR(EOSWriteProtect);
KVX_DECLARE_OS_ERROR(EOSBadUnit);
KVX_DECLARE_OS_ERROR(EOSNotReady);
KVX_DECLARE_OS_ERROR(EOSBadCommand);
KVX_DECLARE_OS_ERROR(EOSCrc);
KVX_DECLARE_OS_ERROR(EOSBadLength);
KVX_DECLARE_OS_ERROR(EOSSeek);
KVX_DECLARE_OS_ERROR(EOSNotDosDisk);
KVX_DECLARE_OS_ERROR(EOSOutOfPaper);
KVX_DECLARE_OS_ERROR(EOSWriteFault);
KVX_DECLARE_OS_ERROR(EOSReadFault);
KVX_DECLARE_OS_ERROR(EOSGenFailure);
KVX_DECLARE_OS_ERROR(EOSLockViolation);
KVX_DECLARE_OS_ERROR(EOSWrongDisk);
KVX_DECLARE_OS_ERROR(EOSHandleEof);
KVX_DECLARE_OS_ERROR(EOSNotSupported);
KVX_DECLARE_OS_ERROR(EOSRemNotList);
KVX_DECLARE_OS_ERROR(EOSDupName);
KVX_DECLARE_OS_ERROR(EOSBadNetpath);
KVX_DECLARE_OS_ERROR(EOSNetworkBusy);
KVX_DECLARE_OS_ERROR(EOSDevNotExist);
KVX_DECLARE_OS_ERROR(EOSTooManyCmds);
KVX_DECLARE_OS_ERROR(EOSAdapHdwErr);
KVX_DECLARE_OS_ERROR(EOSBadNetResp);
KVX_DECLARE_OS_ERROR(EOSUnexpNetErr);
KVX_DECLARE_OS_ERROR(EOSBadRemAdap);
KVX_DECLARE_OS_ERROR(EOSPrintqFull);
KVX_DECLARE_OS_ERROR(EOSNoSpoolSpace);
KVX_DECLARE_OS_ERROR(EOSPrintCancelled);
KVX_DECLARE_OS_ERROR(EOSBadDevType);
KVX_DECLARE_OS_ERROR(EOSBadNetName);
KVX_DECLARE_OS_ERROR(EOSTooManyNames);
KVX_DECLARE_OS_ERROR(EOSTooManySess);
KVX_DECLARE_OS_ERROR(EOSSharingPaused);
KVX_DECLARE_OS_ERROR(EOSReqNotAccep);
KVX_DECLARE_OS_ERROR(EOSRedirPaused);
KVX_DECLARE_OS_ERROR(EOSFileExists);
KVX_DECLARE_OS_ERROR(EOSCannotMake);
KVX_DECLARE_OS_ERROR(EOSFailI24);
KVX_DECLARE_OS_ERROR(EOSNetWriteFault);
KVX_DECLARE_OS_ERROR(EOSNoProcSlots);
KVX_DECLARE_OS_ERROR(EOSSemIsSet);
KVX_DECLARE_OS_ERROR(EOSSemUserLimit);
KVX_DECLARE_OS_ERROR(EOSDiskChange);
KVX_DECLARE_OS_ERROR(EOSDriveLocked);
KVX_DECLARE_OS_ERROR(EOSBrokenPipe);
KVX_DECLARE_OS_ERROR(EOSOpenFailed);
KVX_DECLARE_OS_ERROR(EOSDiskFull);
KVX_DECLARE_OS_ERROR(EOSSemTimeout);
KVX_DECLARE_OS_ERROR(EOSInvalidName);
KVX_DECLARE_OS_ERROR(EOSInvalidLevel);
KVX_DECLARE_OS_ERROR(EOSNegativeSeek);
KVX_DECLARE_OS_ERROR(EOSSeekOnDevice);
KVX_DECLARE_OS_ERROR(EOSIsJoinTarget);
KVX_DECLARE_OS_ERROR(EOSIsJoined);
KVX_DECLARE_OS_ERROR(EOSIsSubsted);
KVX_DECLARE_OS_ERROR(EOSNotJoined);
KVX_DECLARE_OS_ERROR(EOSNotSubsted);
KVX_DECLARE_OS_ERROR(EOSJoinToJoin);
KVX_DECLARE_OS_ERROR(EOSSubstToSubst);
KVX_DECLARE_OS_ERROR(EOSJoinToSubst);
KVX_DECLARE_OS_ERROR(EOSSubstToJoin);
KVX_DECLARE_OS_ERROR(EOSBusyDrive);
KVX_DECLARE_OS_ERROR(EOSSameDrive);
KVX_DECLARE_OS_ERROR(EOSDirNotRoot);
KVX_DECLARE_OS_ERROR(EOSDirNotEmpty);
KVX_DECLARE_OS_ERROR(EOSIsSubstPath);
KVX_DECLARE_OS_ERROR(EOSIsJoinPath);
KVX_DECLARE_OS_ERROR(EOSPathBusy);
KVX_DECLARE_OS_ERROR(EOSSystemTrace);
KVX_DECLARE_OS_ERROR(EOSLabelTooLong);
KVX_DECLARE_OS_ERROR(EOSTooManyTcbs);
KVX_DECLARE_OS_ERROR(EOSSignalRefused);
KVX_DECLARE_OS_ERROR(EOSDiscarded);
KVX_DECLARE_OS_ERROR(EOSNotLocked);
KVX_DECLARE_OS_ERROR(EOSBadArguments);
KVX_DECLARE_OS_ERROR(EOSBadPathname);
KVX_DECLARE_OS_ERROR(EOSSignalPending);
KVX_DECLARE_OS_ERROR(EOSLockFailed);
KVX_DECLARE_OS_ERROR(EOSBusy);
KVX_DECLARE_OS_ERROR(EOSAlreadyExists);
KVX_DECLARE_OS_ERROR(EOSSemNotFound);
KVX_DECLARE_OS_ERROR(EOSInvalidSegdpl);
KVX_DECLARE_OS_ERROR(EOSNoSignalSent);
KVX_DECLARE_OS_ERROR(EOSLocked);
KVX_DECLARE_OS_ERROR(EOSBadPipe);
KVX_DECLARE_OS_ERROR(EOSPipeBusy);
KVX_DECLARE_OS_ERROR(EOSNoData);
KVX_DECLARE_OS_ERROR(EOSMoreData);
KVX_DECLARE_OS_ERROR(EOSNoMoreItems);
KVX_DECLARE_OS_ERROR(EOSCannotCopy);
KVX_DECLARE_OS_ERROR(EOSDirectory);
KVX_DECLARE_OS_ERROR(EOSEasDidntFit);
KVX_DECLARE_OS_ERROR(EOSEaTableFull);
KVX_DECLARE_OS_ERROR(EOSNotOwner);
KVX_DECLARE_OS_ERROR(EOSPartialCopy);
KVX_DECLARE_OS_ERROR(EOSPipeConnected);
KVX_DECLARE_OS_ERROR(EOSPipeListening);
KVX_DECLARE_OS_ERROR(EOSIoIncomplete);
KVX_DECLARE_OS_ERROR(EOSIoPending);
KVX_DECLARE_OS_ERROR(EOSNoaccess);
KVX_DECLARE_OS_ERROR(EOSSwaperror);
KVX_DECLARE_OS_ERROR(EOSInvalidFlags);
KVX_DECLARE_OS_ERROR(EOSFileInvalid);
KVX_DECLARE_OS_ERROR(EOSNoToken);
KVX_DECLARE_OS_ERROR(EOSBaddb);
KVX_DECLARE_OS_ERROR(EOSBadkey);
KVX_DECLARE_OS_ERROR(EOSCantopen);
KVX_DECLARE_OS_ERROR(EOSCantread);
KVX_DECLARE_OS_ERROR(EOSCantwrite);
KVX_DECLARE_OS_ERROR(EOSKeyDeleted);
KVX_DECLARE_OS_ERROR(EOSNoLogSpace);
KVX_DECLARE_OS_ERROR(EOSServiceExists);
KVX_DECLARE_OS_ERROR(EOSEndOfMedia);
KVX_DECLARE_OS_ERROR(EOSBusReset);
KVX_DECLARE_OS_ERROR(EOSIoDevice);
KVX_DECLARE_OS_ERROR(EOSIrqBusy);
KVX_DECLARE_OS_ERROR(EOSMoreWrites);
KVX_DECLARE_OS_ERROR(EOSEomOverflow);
KVX_DECLARE_OS_ERROR(EOSAppWrongOs);
KVX_DECLARE_OS_ERROR(EOSRmodeApp);
KVX_DECLARE_OS_ERROR(EOSInvalidDll);
KVX_DECLARE_OS_ERROR(EOSDdeFail);
KVX_DECLARE_OS_ERROR(EOSBadDevice);
KVX_DECLARE_OS_ERROR(EOSBadProvider);
KVX_DECLARE_OS_ERROR(EOSBadProfile);
KVX_DECLARE_OS_ERROR(EOSNoNetwork);
KVX_DECLARE_OS_ERROR(EOSCancelled);
KVX_DECLARE_OS_ERROR(EOSRetry);
KVX_DECLARE_OS_ERROR(EOSContinue);
KVX_DECLARE_OS_ERROR(EOSInvalidOwner);
KVX_DECLARE_OS_ERROR(EOSUserExists);
KVX_DECLARE_OS_ERROR(EOSNoSuchUser);
KVX_DECLARE_OS_ERROR(EOSGroupExists);
KVX_DECLARE_OS_ERROR(EOSLastAdmin);
KVX_DECLARE_OS_ERROR(EOSLogonFailure);
KVX_DECLARE_OS_ERROR(EOSNoneMapped);
KVX_DECLARE_OS_ERROR(EOSInvalidAcl);
KVX_DECLARE_OS_ERROR(EOSInvalidSid);
KVX_DECLARE_OS_ERROR(EOSDomainExists);
KVX_DECLARE_OS_ERROR(EOSSpecialGroup);
KVX_DECLARE_OS_ERROR(EOSSpecialUser);
KVX_DECLARE_OS_ERROR(EOSNoSuchAlias);
KVX_DECLARE_OS_ERROR(EOSAliasExists);
KVX_DECLARE_OS_ERROR(EOSFileCorrupt);
KVX_DECLARE_OS_ERROR(EOSDiskCorrupt);
KVX_DECLARE_OS_ERROR(EOSInvalidIndex);
KVX_DECLARE_OS_ERROR(EOSDcNotFound);
KVX_DECLARE_OS_ERROR(EOSTimeout);
KVX_DECLARE_OS_ERROR(EOSLogFileFull);
KVX_DECLARE_OS_ERROR(EOSTrustFailure);
KVX_DECLARE_OS_ERROR(EOSInvalidTime);
KVX_DECLARE_OS_ERROR(EOSBadDriver);
KVX_DECLARE_OS_ERROR(EOSBadUsername);
KVX_DECLARE_OS_ERROR(EOSOpenFiles);
KVX_DECLARE_OS_ERROR(EOSDeviceInUse);
KVX_DECLARE_OS_ERROR(EOSSplNoAddjob);
KVX_DECLARE_OS_ERROR(EOSWinsInternal);
KVX_DECLARE_OS_ERROR(EOSStaticInit);
KVX_DECLARE_OS_ERROR(EOSIncBackup);
KVX_DECLARE_OS_ERROR(EOSFullBackup);

// A class reference of this family: its name and how to make one.
struct TOSErrorClassInfo {
    Cardinal Code;
    const Char* Name;
    std::unique_ptr<EOSError> (*Create)(const String& message, Cardinal code);
    // Throws a new one as its own class (a catch of the class must see it).
    void (*Raise)(const String& message, Cardinal code);
};
using TOSErrorClass = const TOSErrorClassInfo*;

// EOSError itself, the answer for any code outside the table.
TOSErrorClass OSErrorBaseClass();
// The class of the table for code; EOSError for any other code.
TOSErrorClass MapWin32ErrorToClass(Cardinal code);

// The OS-error class hook: what class a failed OS call raises. Empty
// means EOSError. The setter answers the previous hook.
using TOSErrorClassHook = TOSErrorClass (*)(Cardinal code);
TOSErrorClassHook SetOSErrorClassHook(TOSErrorClassHook hook);
TOSErrorClassHook GetOSErrorClassHook();

// "System Error.  Code: %d.\r\n%s%s" with the code, the system's text for it
// and info; code 0 gives "A call to an OS function failed". ErrorCode is code.
std::unique_ptr<EOSError> CreateOSError(TOSErrorClass cls, Cardinal code, const String& info);
// The same with the class the hook gives for code.
std::unique_ptr<EOSError> CreateOSErrorFor(Cardinal code, const String& info);
// Raises CreateOSErrorFor(code, info) as its own class.
[[noreturn]] void RaiseOSErrorFor(Cardinal code, const String& info);

// Sets the class hook and redirects the run time's raise routine; the stop
// puts both previous values back.
void EOSErrorsStart();
void EOSErrorsStop();
