// Core services that many logger modules share once the run-time library is
// up: the logger-wide multi-reader single-writer lock, the start/stop
// failure handler that turns a failing module into a fatal report, the roots
// of the logger's own errors, resolving an export or failing with a worded
// error, opening a file or URL through the shell, putting text and file
// lists on the clipboard, and a cursor service for the dialogs.
#pragma once

#include "pallixlog/EBase.h"
#include "pallixlog/ELowLevel.h"
#include "rtl/Exceptions.h"
#include "windows/Desktop.h"
#include "windows/Loader.h"

#include <atomic>

KVX_DECLARE_EXCEPTION(EPallixLogError, Exception);
KVX_DECLARE_EXCEPTION(EPallixLogInternalError, EPallixLogError);
KVX_DECLARE_EXCEPTION(EPallixLogInitDoneFailure, EPallixLogInternalError);

// A missing export of a system library.
class EFuncNotFoundError : public EPallixLogInternalError {
public:
    EFuncNotFoundError(const String& moduleName, const String& message, const String& functionName)
        : EPallixLogInternalError(message), FModuleName(moduleName), FFunctionName(functionName)
    {
    }
    String ClassName() const override { return u"EFuncNotFoundError"; }
    const String& GetModuleName() const { return FModuleName; }
    const String& GetFunctionName() const { return FFunctionName; }

private:
    String FModuleName;
    String FFunctionName;
};

// --- the logger-wide read/write lock ---------------------------------------------
// Many readers or one writer; the writer may re-enter as a reader, and a
// reader as the writer. Created on first use.

void BeginReadAccess();
void EndReadAccess();
// True when no other writer went in while this caller waited.
bool BeginWriteAccess();
void EndWriteAccess();
// Threads waiting for the write side now (diagnostics and tests).
Integer WriteAccessWaiters();

// --- the memory filter's leak-check hooks ------------------------------------------
// Run once each by the memory filter's stop, before and after its final
// leak check. A module links a step in by keeping the value it finds,
// storing its own step, and calling the kept one first.
using TMemLeaksCheckHook = void (*)();
extern std::atomic<TMemLeaksCheckHook> MemLeaksBeginCheckHook;
extern std::atomic<TMemLeaksCheckHook> MemLeaksEndCheckHook;

// --- services --------------------------------------------------------------------

// Raises EFuncNotFoundError naming the function, the module's file name
// without folder and the system text of the failure.
FARPROC GetProcAddressOrRaise(HMODULE module, const String& name);
// Raises EOSError when the shell cannot open the target.
void ShellOpenFile(const String& target, const String& parameters, int show);
// Several file names are separated by single NULs. Silent on failure.
void CopyTextAndFilesToClipboard(const String& text, const String& files);
void ClipboardPutData(UINT format, const void* data, std::size_t count);
// The arrow lets the window under the pointer choose its own cursor.
LRESULT SetCursorSafe(HCURSOR cursor);
bool FileNameExists(const String& name);
bool IsPXLogFileExtension(const String& name);
HCURSOR GetArrowCursor();
HCURSOR GetHandCursor();
HCURSOR GetWaitCursor();

// The start/stop failure hook: reports the failing module and ends the
// process with exit code 31.
void BasicInitDoneErrorHandler(TInitDoneProc routine, const String& moduleName);

void ECoreStart();
void ECoreStop();
