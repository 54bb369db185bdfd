// Tests that take an exception through the whole report road (manager,
// dialog, report files, senders) without capturing a real stack: a one-frame
// call stack, and an exception handed to a fresh exception manager.
#pragma once

#include "pallixlog/ECallStack.h"
#include "pallixlog/EException.h"
#include "pallixlog/EExceptionManager.h"
#include "pallixlog/EExceptionReaders.h"
#include "rtl/Exceptions.h"

#include <gtest/gtest.h>

namespace logtest {

// A report is made only for an exception with a call stack: one frame, as a
// capture from a context would give.
inline void GiveOneFrameStack(TPallixExceptionInfo* info, const String& module, const String& unit,
                              const String& procedure)
{
    TPallixBaseStackList* stack = CreateChecked<TPallixStackListV7>();
    stack->SetCaptureWCTInfo(false);
    TPallixDebugInfo frame;
    frame.Methods = 0x20;
    frame.Location.ModuleName = module;
    frame.Location.UnitName = unit;
    frame.Location.ProcedureName = procedure;
    frame.Location.DebugDetail = ddProcedure;
    stack->Add(frame);
    info->SetCallStack(stack);
    FreeStackList(stack);
}

// An EConvertError with that one-frame stack handed to a fresh manager as an
// unhandled exception (its object then releases its information as a raise
// would), then the manager stopped: its answer.
inline TResponse HandToFreshManager(const String& message, const String& module, const String& unit,
                                    const String& procedure)
{
    EExceptionManagerInit();
    TExceptionManager* manager = GetExceptionManager();
    EXPECT_NE(manager, nullptr);
    if (manager == nullptr) return TResponse();
    manager->SetMode(emD2009);
    TResponse response;
    {
        EConvertError e(message);
        TPallixExceptionInfo* info = manager->Info(e, 0x1000, false, false);
        EXPECT_NE(info, nullptr);
        if (info != nullptr) {
            GiveOneFrameStack(info, module, unit, procedure);
            response = manager->Handle(info, false, false);
        }
        const NativeUInt object = ObjectOfException(e);
        TPallixExceptionInfo* tied = manager->FindAssociatedInfo(object);
        manager->ExceptionObjectReleased(object, tied ? reinterpret_cast<NativeUInt>(tied) : pxrReleased);
    }
    manager->ClearThreadExceptions();
    EExceptionManagerDone();
    return response;
}

}  // namespace logtest
