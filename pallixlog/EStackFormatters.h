// The call-stack formatters: render a call-stack list (ECallStack.h) as
// text lines for crash reports, dialogs and the log. TPallixStackFormatter,
// a list's default formatter, draws a boxed table with one row per frame
// and a header block per thread or leak; TSimpleStackFormatter lists the
// first thread one line per frame, TCompactStackFormatter likewise with
// lines and addresses only. All share TPallixBaseStackFormatter: the 28
// captions, the tracer masks that decide which frames are shown and the
// header texts.
#pragma once

#include "pallixlog/ECallStack.h"
#include "pallixlog/EClasses.h"
#include "rtl/Lists.h"
#include "rtl/RtlTypes.h"

// The name-preparation hook of protected debug information: a name of a
// stack with protected names may have to be shown in its protected form.
using TStackNamePreparationHook = String (*)(const String& name, TPallixBaseStackList* stack, bool hasEncryptedData);
void SetStackNamePreparationHook(TStackNamePreparationHook hook);
TStackNamePreparationHook GetStackNamePreparationHook();

class TPallixBaseStackFormatter : public TBaseFormatter {
public:
    // The captions of the main module's options (the default texts
    // without them), no header caption, the default masks.
    TPallixBaseStackFormatter();
    String ClassName() const override { return u"TPallixBaseStackFormatter"; }
    // A new formatter of the same class with default settings.
    virtual TPallixBaseStackFormatter* CreateSame() const = 0;

    // nil: default texts and masks; another stack formatter: its captions
    // and masks; an options object: its texts and render masks.
    void Assign(const TPersistent* source) override;
    void AssignTo(TPersistent* dest) const override;
    virtual void SetCallStack(TPallixBaseStackList* list);
    TPallixBaseStackList* GetCallStack() const { return FCallStack; }

    Cardinal GetAllowedMethods() const { return FAllowedMethods; }
    void SetAllowedMethods(Cardinal value);
    Cardinal GetDisabledMethods() const { return FDisabledMethods; }
    void SetDisabledMethods(Cardinal value);
    const String& GetCaptionHeader() const { return FCaptionHeader; }
    void SetCaptionHeader(const String& value);

    bool CanShowWaitChains() const;
    static String PrepareName(const String& name, TPallixBaseStackList* stack, bool hasEncryptedData);
    // The header block of the thread of item index, or of its leak.
    virtual void GetItemHeaderText(Integer index, Integer number, String& text, bool outOfProcess, HWCT session,
                                   bool full, const TPallixDebugInfo& item);

    // Lines cannot be parsed back into a stack.
    void SetText(const String& text) override;
    void SetAsStrings(const TStrings* lines);
    // Every line ended by CR LF.
    String GetText();

protected:
    TPallixBaseStackList* FCallStack = nullptr;
    String FCaptionHeader, FCaptionMethods, FCaptionDebugLevel, FCaptionStackAddress, FCaptionAddress,
        FCaptionModule, FCaptionOffset, FCaptionUnit, FCaptionClass, FCaptionProcedure, FCaptionLine,
        FCaptionExceptionThread, FCaptionRunningThread, FCaptionCallingThread, FCaptionThreadID,
        FCaptionThreadPriority, FCaptionThreadClass, FCaptionMainThread, FCaptionParentID, FCaptionThreadName,
        FCaptionDeadLockDetected, FCaptionWaitChain, FCaptionCustomComment, FCaptionLeakData, FCaptionLeakTitle,
        FCaptionLeakType, FCaptionLeakSize, FCaptionLeakCount;
    Cardinal FAllowedMethods = 0x7FFFFFFE;
    Cardinal FDisabledMethods = 0x80000000;

    bool MethodsAllowed(Cardinal methods) const
    {
        return (methods & FAllowedMethods) != 0 && (methods & FDisabledMethods) == 0;
    }
};

// The boxed table.
class TPallixStackFormatter : public TPallixBaseStackFormatter {
public:
    TPallixStackFormatter();
    String ClassName() const override { return u"TPallixStackFormatter"; }
    TPallixBaseStackFormatter* CreateSame() const override;
    void Assign(const TPersistent* source) override;
    void SetCallStack(TPallixBaseStackList* list) override;
    void Calculate() override;
    String GetItemText(Integer index) override;
    TStrings* GetAsStrings() override;
    virtual bool IsItemShown(Integer index) const;

    TPallixDebugDetails GetDebugDetails() const { return FDebugDetails; }
    void SetDebugDetails(TPallixDebugDetails value);
    Integer GetTargetVersion() const { return FTargetVersion; }
    // 7: the ten-column table; 6: the older six columns.
    void SetTargetVersion(Integer value);
    Integer GetLineLen() const { return FLineLen; }
    Integer GetMaxMethods() const { return FMaxMethods; }
    Integer GetMaxDetails() const { return FMaxDetails; }
    Integer GetMaxStackAddress() const { return FMaxStackAddress; }
    Integer GetMaxAddress() const { return FMaxAddress; }
    Integer GetMaxModule() const { return FMaxModule; }
    Integer GetMaxOffset() const { return FMaxOffset; }

private:
    std::vector<String> Cells(const TPallixDebugInfo& item) const;
    String FormatRow(const std::vector<String>& cells) const;
    void AddBoxed(TStrings& lines, const String& text) const;

    Integer FMaxMethods = 0, FMaxDetails = 0, FMaxStackAddress = 0, FMaxAddress = 0, FMaxModule = 0,
            FMaxOffset = 0, FMaxUnit = 0, FMaxClass = 0, FMaxProc = 0, FMaxLine = 0, FLineLen = 0;
    bool FHasEncryptedData = false;
    TPallixDebugDetails FDebugDetails{ddUnit, ddProcedure, ddSourceCode};
    Integer FTargetVersion = 7;
};

// One line per frame of the first thread.
class TSimpleStackFormatter : public TPallixBaseStackFormatter {
public:
    String ClassName() const override { return u"TSimpleStackFormatter"; }
    TPallixBaseStackFormatter* CreateSame() const override;
    String GetItemText(Integer index) override;
    TStrings* GetAsStrings() override;
};

// As the simple form, each line with the source line and address only.
class TCompactStackFormatter : public TSimpleStackFormatter {
public:
    String ClassName() const override { return u"TCompactStackFormatter"; }
    TPallixBaseStackFormatter* CreateSame() const override;
    String GetItemText(Integer index) override;
};

// A list's formatter: one of the class of like (a stack formatter), else
// a TPallixStackFormatter, bound to list.
TBaseFormatter* CreateStackFormatter(TPallixBaseStackList* list, const TBaseFormatter* like);

// The text of list (an empty list of the default class for nil), each line
// ended by CR LF; formatter's settings and a non-empty captionHeader apply
// for this call only.
String CallStackToText(TPallixBaseStackList* list, const String& captionHeader = String(),
                       const TPallixBaseStackFormatter* formatter = nullptr);
