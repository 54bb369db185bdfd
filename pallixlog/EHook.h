// Code hooks: the logger sends routines of the run time, of libraries and of
// itself to its own handlers. Two ways exist. A code hook patches the first
// instructions of a routine with a jump to the handler and keeps a
// trampoline that runs the displaced instructions and jumps back
// (THookedProcedures). An import hook rewrites the slots through which a
// module calls a library's export: the GOT slots of an ELF object, or the
// import-address table of a PE image (THookedDLLProcedures). Both lists
// remember every hook so that each can be removed.
//
// This is the logger's lowest layer: nothing here raises. Failures answer a
// fall-back result (the procedure itself, 0 or false) and set the thread's
// last error: ERROR_BAD_ENVIRONMENT (no list), ERROR_INVALID_PARAMETER,
// ERROR_GEN_FAILURE (the routine cannot be patched), ERROR_INVALID_FUNCTION
// (not hooked, nothing imported), ERROR_BAD_FORMAT (no import table).
//
// Code hooks work on a TCodeView: this process (x86-64), or an image view
// holding 32-bit code, which tests and the fuzzer patch as i386 code.
#pragma once

#include "pallixlog/ETypes.h"
#include "rtl/CodePages.h"
#include "rtl/RtlTypes.h"
#include "rtl/SysServices.h"
#include "windows/CodeView.h"

#include <cstddef>
#include <vector>

constexpr Cardinal ERROR_BAD_ENVIRONMENT = 10;
constexpr Cardinal ERROR_BAD_FORMAT = 11;
constexpr Cardinal ERROR_GEN_FAILURE = 31;

// --- memory for trampolines ------------------------------------------------

// Finds room for a trampoline block near code so that a 32-bit relative
// jump reaches both ways.
class THookMemory {
public:
    virtual ~THookMemory() = default;
    // Commits size bytes readable and writable at exactly address; false
    // when anything is there already.
    virtual bool AllocateAt(NativeUInt address, std::size_t size) = 0;
    // Commits size bytes anywhere; 0 when there is no room.
    virtual NativeUInt AllocateAnywhere(std::size_t size) = 0;
    virtual void Release(NativeUInt block, std::size_t size) = 0;
    // Step between candidate addresses.
    virtual NativeUInt Granularity() const { return 0x10000; }
};

// Anonymous mappings of this process.
THookMemory& ProcessHookMemory();

// Free (never marked) parts of an image view become committed blocks.
class TImageHookMemory : public THookMemory {
public:
    explicit TImageHookMemory(TImageCodeView& view) : FView(view) {}
    bool AllocateAt(NativeUInt address, std::size_t size) override;
    NativeUInt AllocateAnywhere(std::size_t size) override;
    void Release(NativeUInt block, std::size_t size) override;

private:
    struct TBlock {
        NativeUInt Address;
        std::size_t Size;
    };
    TImageCodeView& FView;
    std::vector<TBlock> FBlocks;
    std::vector<TBlock> FReleased;
};

// Room for a block of size bytes near address: past the region holding
// address, on the next granularity boundary, then past each region in the
// way. Outside ±2 GiB of address in 64-bit code it gives up (0).
NativeUInt AllocateNearCode(NativeUInt address, std::size_t size, const TCodeView& view, THookMemory& memory);

// --- code hooks -------------------------------------------------------------

struct THookedProcedure {
    NativeUInt Root = 0;            // the address the caller asked to hook
    NativeUInt Procedure = 0;       // the patched code
    NativeUInt Handler = 0;         // where the patch jumps
    NativeUInt Trampoline = 0;      // runs the routine as it was
    NativeUInt TrampolineBlock = 0; // allocated block, or 0
    Integer TrampolineSize = 0;     // copied bytes + 5; -1 for a hot patch
    std::vector<Byte> SavedBytes;   // the overwritten bytes
    Cardinal SavedSize = 0;         // 0 for a hot patch (7 bytes saved from Procedure - 5)
};

class THookedProcedures {
public:
    explicit THookedProcedures(TCodeView& view = ProcessCodeView(), THookMemory& memory = ProcessHookMemory());
    ~THookedProcedures(); // frees records and blocks, restores nothing
    THookedProcedures(const THookedProcedures&) = delete;
    THookedProcedures& operator=(const THookedProcedures&) = delete;

    // The trampoline, or 0 when the routine cannot be hooked.
    NativeUInt HookProcedure(NativeUInt procedure, NativeUInt handler, NativeUInt root);
    // Address: a record's Procedure, Trampoline or Handler.
    bool UnhookProcedure(NativeUInt address);
    void Delete(Integer index);
    const THookedProcedure& GetItem(Integer index) const;
    Integer GetCount() const { return static_cast<Integer>(FItems.size()); }
    TCodeView& GetView() const { return FView; }

private:
    NativeUInt HookHotPatch(NativeUInt procedure, NativeUInt handler, NativeUInt root, NativeUInt continuation);
    NativeUInt HookNormal(NativeUInt procedure, NativeUInt handler, NativeUInt root, Cardinal covered);
    void PatchEntry(NativeUInt address, const Byte* bytes, Cardinal count);

    TCodeView& FView;
    THookMemory& FMemory;
    std::vector<THookedProcedure> FItems;
};

// The process's list; nullptr outside EHook.Init .. EHook.Done.
THookedProcedures* HookedProcedures();

// The address that runs the routine as it was; procedure itself on failure.
void* InstallProcedureHook(void* procedure, void* handler);
bool RemoveProcedureHook(void* address);
// The same on a list of one's own (an image view).
NativeUInt InstallProcedureHook(THookedProcedures* list, NativeUInt procedure, NativeUInt handler);
bool RemoveProcedureHook(THookedProcedures* list, NativeUInt address);

// The class is not used: the method's code is hooked.
void* HookClassMethod(const void* classRef, void* method, void* handler);
bool UnhookClassMethod(void* handler);

// Resolves a run-time routine by id; installed by the exception hooks.
using TKnownProcedureResolver = void* (*)(Integer id);
TKnownProcedureResolver GetKnownProcedureResolver();
void SetKnownProcedureResolver(TKnownProcedureResolver resolver);
void* HookKnownProcedure(Integer id, void* handler);

// --- import hooks ------------------------------------------------------------

struct THookedDLLProcedure {
    NativeUInt ImportModule = 0; // the module whose slots changed
    String ExportModule;         // the library's name
    NativeUInt Procedure = 0;    // the export
    NativeUInt Handler = 0;
};

class THookedDLLProcedures {
public:
    // Rewrites the slots of importModule (an ELF object's header or a PE
    // image laid out at its RVAs) that import exportModule and hold
    // procedure. Answers procedure, or 0 with the last error.
    NativeUInt HookDLLProcedure(NativeUInt importModule, const String& exportModule, bool unhook,
                                const String& procedureName, NativeUInt handler, NativeUInt procedure);
    void Delete(Integer index);
    const THookedDLLProcedure& GetItem(Integer index) const;
    Integer GetCount() const { return static_cast<Integer>(FItems.size()); }

private:
    std::vector<THookedDLLProcedure> FItems;
};

THookedDLLProcedures* HookedDLLProcedures();

// Hooks procedureName of the loaded library exportModule in every listed
// module that is loaded. A name is a loaded object's file name or path
// (letter case ignored); "" names the main program. procedure receives the
// export's address. True when any module was hooked.
bool HookImportedProcedure(const std::vector<String>& importModuleNames, const String& exportModule,
                           const String& procedureName, void* handler, void*& procedure);
// Address: the export or the handler of an earlier import hook.
bool UnhookImportedProcedure(void* address);

// The handle of a loaded ELF object (or of a PE image laid out in this
// process) by name as above; 0 when none.
NativeUInt FindLoadedModule(const String& name);

// "EHook.Init" creates both lists; "EHook.Done" removes every import hook
// and every code hook (last to first) and frees the lists.
void EHookStart();
void EHookStop();
