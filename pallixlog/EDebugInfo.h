// Turns a code address into a location (module, unit, class, procedure,
// line, source file) through pluggable debug-information sources.
//
// Each loaded module gets at most one usable source, an instance of the
// first registered source class that can read the module's debug data:
// exact formats are asked before heuristic ones, in registration order.
// The rest of the logger asks through the safe entry points below, which
// never raise and always answer at least the bare address, normalised.
//
// The location record TPXLocationInfo and the source base class
// TPXDebugInfoSource live in EClasses.h; this header includes it.
//
// A source class plugs in like this:
//
//   class TMySource : public TPXDebugInfoSource {
//   public:
//       static constexpr bool ClassHeuristic = false;   // exact format
//       explicit TMySource(NativeUInt module) : TPXDebugInfoSource(module) {}
//       bool Heuristic() override { return ClassHeuristic; }
//       bool InitializeSource() override;               // false: no data here
//       bool GetLocationInfo(NativeUInt address, TPXLocationInfo& info) override;
//   };
//   RegisterDebugInfoSource(DebugInfoSourceClassOf<TMySource>());
#pragma once

#include "pallixlog/ECallStack.h"
#include "pallixlog/EClasses.h"
#include "rtl/RtlTypes.h"

#include <vector>

// --- source classes --------------------------------------------------------------

// What the registry keeps in place of a class reference: the class-level
// answer to "is this format a guess?" and the constructor for one module.
// A record without a constructor is not a valid class and is skipped.
struct TPXDebugInfoSourceClassRec {
    bool Heuristic;
    TPXDebugInfoSource* (*Create)(NativeUInt module);
};
using TPXDebugInfoSourceClass = const TPXDebugInfoSourceClassRec*;

// The one record of class T. T is heuristic unless it declares
// `static constexpr bool ClassHeuristic = false;`.
template <class T>
TPXDebugInfoSourceClass DebugInfoSourceClassOf()
{
    static const TPXDebugInfoSourceClassRec rec{
        [] {
            if constexpr (requires { T::ClassHeuristic; }) return bool(T::ClassHeuristic);
            else return true;
        }(),
        [](NativeUInt module) -> TPXDebugInfoSource* { return new T(module); }};
    return &rec;
}

// The source of a module without debug information.
class TEmptyDebugInfoSource : public TPXDebugInfoSource {
public:
    using TPXDebugInfoSource::TPXDebugInfoSource;
    String ClassName() const override { return u"TEmptyDebugInfoSource"; }
    bool InitializeSource() override { return false; }
    bool GetLocationInfo(NativeUInt, TPXLocationInfo&) override { return false; }
};

// --- the live sources ----------------------------------------------------------------

class TPXDebugInfoList {
public:
    TPXDebugInfoList() = default;
    ~TPXDebugInfoList();
    TPXDebugInfoList(const TPXDebugInfoList&) = delete;
    TPXDebugInfoList& operator=(const TPXDebugInfoList&) = delete;

    // The registered classes (process-wide, in asking order within each pass).
    static void RegisterDebugInfoSource(TPXDebugInfoSourceClass cls);
    static void RegisterDebugInfoSourceFirst(TPXDebugInfoSourceClass cls);
    static void UnRegisterDebugInfoSource(TPXDebugInfoSourceClass cls);
    // Creates the class list (not while the logger is finalizing); false
    // when there is none afterwards.
    static bool NeedInfoSourceClassList();
    // A copy of the registered classes, in order.
    static std::vector<TPXDebugInfoSourceClass> RegisteredClasses();

    // The process-wide critical section of the logger.
    void Lock();
    void Unlock();

    // The usable source of a module: nil for module 0, an unknown handle
    // or a module known to have no debug information (after its first
    // look-up, which answers the new empty source itself).
    TPXDebugInfoSource* GetItemFromModule(NativeUInt module);
    Integer GetCount();
    TPXDebugInfoSource* GetItems(Integer index);
    bool GetLocationInfo(NativeUInt address, TPXLocationInfo& info);
    String GetUnitInfoByAddr(NativeUInt address);
    // Destroys every source (through DestroySource).
    void Clear();
    // How many sources were created for modules so far (tests).
    Integer CreatedSources() const { return FCreated; }

private:
    TPXDebugInfoSource* CreateSource(NativeUInt module);
    void SourceDeleted(TPXDebugInfoSource* source);
    void RevalidateIfNeeded(NativeUInt module);
    // Drops the live list's verdicts "no debug information" (a class
    // registered since may name those modules).
    static void ForgetEmptySources();

    std::vector<TPXDebugInfoSource*> FItems;
    Integer FCreated = 0;
    bool FClearing = false;
};

// The sources list, created on first use (nil while the logger finalizes).
TPXDebugInfoList* GetDebugInfoList();
// The list or nil; never creates it.
TPXDebugInfoList* PeekDebugInfoList();
// Destroys every live source (under the write lock and the list lock).
void ClearDebugInfoSources();
// Clears and frees the list.
void FreeDebugInfoList();

// Unit routines over the class registry (they take the lock).
void RegisterDebugInfoSource(TPXDebugInfoSourceClass cls);
void RegisterDebugInfoSourceFirst(TPXDebugInfoSourceClass cls);
void UnRegisterDebugInfoSource(TPXDebugInfoSourceClass cls);

// When set, the next look-up in a module whose debug data is encrypted
// clears it and revalidates every live source (a password became known).
void SetDebugInfoRevalidation(bool value);
bool GetDebugInfoRevalidation();

// --- safe entry points (none raises) --------------------------------------------------

void GetLocationInfoSafe(NativeUInt address, TPXLocationInfo& info);
bool FindLocationInfoSafe(NativeUInt address, TPXLocationInfo& info);
void GetLocationInfoForAddr(NativeUInt address, TPXLocationInfo& info);
String GetUnitInfoSafe(NativeUInt address);
String GetAddressText(NativeUInt address);
bool FillStackItem(NativeUInt address, Cardinal threadId, bool runningThread, TPallixDebugInfo& item,
                   bool errorLine);
bool GetStackItemForAddress(NativeUInt address, TPallixDebugInfo& item);

// Completes a raw location: module facts, split names, source file,
// program blocks, the procedure-line offset and the detail reached.
void NormalizeLocationInfo(TPXLocationInfo& info);
String LocationInfoToText(const TPXLocationInfo& info, bool showModule, bool showOffsets, bool showLine,
                          bool showAddress, bool showRelativeAddress, bool showLineOffset);

// The start/stop failure handler while this unit is up: reports the
// failing unit with the location of the fault and ends the process (31).
void DebugInfoInitDoneErrorHandler(TInitDoneProc routine, const String& unitName);

void EDebugInfoStart();
void EDebugInfoStop();

// The file name of a source's module; images laid out by the image loader
// are known to the modules enumeration only.
String DebugSourceFileName(const TPXDebugInfoSource& source);
