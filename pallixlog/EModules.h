// The modules list: the process's loaded modules sorted by handle, each
// with the facts a report shows about it (file, description, version,
// size, time, kind, code and data ranges); the process-wide shared list
// whose records also carry the module's logger data (its version word,
// compilation date and options object); the finders of that data (a
// "PXDATA" resource or a tail appended to the file); module facts used
// elsewhere (file version and description, build time); the life cycle of
// the per-module options; and the modules table of a crash report.
#pragma once

#include "pallixlog/EClasses.h"
#include "rtl/Lists.h"
#include "rtl/RtlTypes.h"
#include "rtl/Streams.h"

#include <memory>
#include <vector>

struct TPallixModuleInfo {
    NativeUInt Handle = 0; // 0 for a record whose module was unloaded (Cleanup)
    String Name;
    String Description;
    String Version;
    Cardinal Size = 0;
    Cardinal VirtualSize = 0;
    TModuleType ModuleType = mtUnknown;
    TDateTime LastModified = 0;
    NativeUInt CodeBegin = 0, CodeEnd = 0;
    NativeUInt DataBegin = 0, DataEnd = 0;
    Integer ObjectModelVersion = 0;
    const void* ClassReader = nullptr;

    virtual ~TPallixModuleInfo() = default;
};

struct TPallixFunctionInfo {
    String Name;
    NativeUInt Addr = 0;
    Cardinal Size = 0;
};

// Item access, deletion and clearing only: nothing in the system adds
// entries.
class TPallixFunctionsList {
public:
    Integer GetCount() const { return static_cast<Integer>(FItems.size()); }
    const TPallixFunctionInfo& GetItem(Integer index) const { return FItems.at(index); }
    void Delete(Integer index) { FItems.erase(FItems.begin() + index); }
    void Clear() { FItems.clear(); }

private:
    std::vector<TPallixFunctionInfo> FItems;
};

struct TPallixExtraInformation {
    Word PallixVersion = 0;
    TDateTime CompilationDate = 0; // UTC; 0 until the data is loaded
    TPallixModuleOptions* Options = nullptr; // owned
    TMemoryStream* DebugInformation = nullptr; // stays empty here
    bool Encrypted = false;
};

// A record of the shared list: the base facts (this record's base part)
// and the per-module extras.
struct TPallixModuleInfoEx : TPallixModuleInfo {
    TPallixModuleInfo& BaseInfo() { return *this; }
    TPallixFunctionsList FunctionsList;
    TPallixExtraInformation ExtraInformation;
};

class TPallixModulesList;

// The captions of the modules table; descendants lay it out.
class TModulesFormatter : public TBaseFormatter {
public:
    String ClassName() const override { return u"TModulesFormatter"; }
    // nil: the default texts; an options object: its customised, expanded
    // texts; another modules formatter: its captions.
    void Assign(const TPersistent* source) override;
    virtual TModulesFormatter* CreateSame() const = 0;

    TPallixModulesList* GetModulesList() const { return FModulesList; }
    void SetModulesList(TPallixModulesList* list)
    {
        FModulesList = list;
        Changed();
    }
    const String& GetCaptionHeader() const { return FCaptionHeader; }
    void SetCaptionHeader(const String& value)
    {
        FCaptionHeader = value;
        Changed();
    }

protected:
    TPallixModulesList* FModulesList = nullptr;
    String FCaptionHeader, FCaptionHandle, FCaptionName, FCaptionDescription, FCaptionVersion, FCaptionSize,
        FCaptionLastModified, FCaptionPath;
};

class TPallixModulesFormatter : public TModulesFormatter {
public:
    // Takes the main module's options when the shared list exists, the
    // default texts otherwise; the header caption starts empty.
    TPallixModulesFormatter();
    String ClassName() const override { return u"TPallixModulesFormatter"; }
    TModulesFormatter* CreateSame() const override;
    void Calculate() override;
    String GetItemText(Integer index) override;
    // Not supported: fails with "Unsuppported".
    void SetText(const String& text) override;
    void SetAsStrings(const TStrings* lines);
    TStrings* GetAsStrings() override;
    Integer GetLineLen() const { return FLineLen; }

private:
    std::vector<String> Cells(Integer index) const;

    Integer FMaxHandle = 0, FMaxName = 0, FMaxDescription = 0, FMaxVersion = 0, FMaxSize = 0, FMaxPath = 0,
            FMaxLastModified = 0, FLineLen = 0;
};

class TPallixModulesList : public TInterfacedPersistent {
public:
    TPallixModulesList();
    ~TPallixModulesList() override;
    String ClassName() const override { return u"TPallixModulesList"; }

    virtual String GetItemText(Integer index);
    virtual Integer GetCount();
    virtual void Changed();
    virtual TPallixModuleInfo* NewItem();
    virtual void ClearItem(TPallixModuleInfo* item);
    virtual bool CanAddModule();
    virtual TPallixModuleInfo* UpdateModuleInfo(NativeUInt module, const String& name, bool loaded);
    virtual Integer Add(TPallixModuleInfo* item);
    virtual void Delete(Integer index);
    virtual void Clear();
    virtual void Refresh(bool fullRefresh);

    TPallixModuleInfo* GetItem(Integer index) { return FModules.at(static_cast<std::size_t>(index)); }
    String ToString();
    TModulesFormatter* GetFormatter();
    void SetFormatter(const TModulesFormatter* value);

    TPallixModuleInfo* ModuleInfoByHandle(NativeUInt module);
    TPallixModuleInfo* ModuleInfoByAddr(NativeUInt addr);
    TPallixModuleInfo* FindModuleInfoByHandle(NativeUInt module);
    TPallixModuleInfo* FindModuleInfoByAddr(NativeUInt addr);

    void Assign(const TPersistent* source) override;

protected:
    void BeforeDestruction() override;
    // The index of the last record whose handle is not above module, -1
    // when none.
    Integer FindIndex(NativeUInt module) const;
    void DeleteUnloaded();

    std::vector<TPallixModuleInfo*> FModules;
    TModulesFormatter* FFormatter = nullptr;
    bool FCanAddModule = false;
};

class TPallixModulesListEx : public TPallixModulesList {
public:
    String ClassName() const override { return u"TPallixModulesListEx"; }
    String GetItemText(Integer index) override;
    Integer GetCount() override;
    TPallixModuleInfo* NewItem() override;
    void ClearItem(TPallixModuleInfo* item) override;
    bool CanAddModule() override { return true; }
    TPallixModuleInfo* UpdateModuleInfo(NativeUInt module, const String& name, bool loaded) override;
    Integer Add(TPallixModuleInfo* item) override;
    void Delete(Integer index) override;
    void Clear() override;
    void Refresh(bool fullRefresh) override;

    void Lock();
    void Unlock();
    TPallixModuleInfoEx* ModuleInfoByHandleEx(NativeUInt module);
    TPallixModuleInfoEx* ModuleInfoByAddrEx(NativeUInt addr);
    // Records of unloaded modules get handle 0 and move to the front.
    void Cleanup();
    // Drops records whose file changed on disk, then refreshes.
    void Purge();

private:
    // Forgets an options object destroyed elsewhere.
    void OptionsDeleted(TPallixModuleOptions* options);

    bool FInRefresh = false;
};

// --- the shared list and the free routines ---------------------------------------------

// The shared list, created on first use; nil once the logger is shutting down.
TPallixModulesListEx* GetModulesList();
// The shared list or nil; never creates it.
TPallixModulesListEx* PeekModulesList();
// Frees the shared list (the final cleanup; tests).
void FreeModulesList();

// The text table of a list (a new, empty one for nil); a non-empty
// caption replaces the header for this call only.
String ModulesListToText(TPallixModulesList* list, const String& caption = String());

using TModuleOptionsFactory = TPallixModuleOptions* (*)(NativeUInt module);
void SetModuleOptionsFactory(TModuleOptionsFactory factory);
TModuleOptionsFactory GetModuleOptionsFactory();
TPallixModuleOptions* GetModuleOptions(NativeUInt module);
TPallixModuleOptions* GetMainModuleOptions();
// Forgets the main options (they are owned elsewhere) and frees the
// options made for want of any.
void ResetMainModuleOptions();
// The ending when the main module has no options: 31 after the fatal
// report, 11 should that return. Tests replace it with one that returns.
using TModulesTerminateProc = void (*)(Cardinal exitCode);
void SetModulesTerminateProc(TModulesTerminateProc proc);

const void* GetModuleResource(NativeUInt module, const String& name, NativeUInt type, Cardinal& size);
bool ModuleHasDataResource(NativeUInt module);
bool ModuleHasDataTail(NativeUInt module, const String& fileName = String());
bool ModuleHasLoggerData(NativeUInt module, const String& fileName = String());
Word GetModuleDataVersion(NativeUInt module, const String& fileName = String());
bool IsModuleDataEncrypted(NativeUInt module);
bool IsKnownModule(NativeUInt module);

void GetFileVersionAndDescription(const String& fileName, String& description, String& version);
TDateTime GetModuleBuildTime(NativeUInt module);
bool GetModuleCompilationDate(NativeUInt module, bool toLocal, TDateTime& date);

// The file name of a loaded module (an exact handle), empty when none.
String GetLoadedModuleFileName(NativeUInt module);

void EModulesStart();
// Saves the main options' text for the final reports and frees the list.
void EModulesStop();
// The saved text of the main options, nil when none (tests).
const Char* GetPendingOptionsText();
