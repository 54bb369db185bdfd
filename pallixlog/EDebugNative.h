// The logger's own debug-information source: the second half of the
// per-module logger data (a "PXDATA" resource, a block appended to the
// module's file, or a ".pxdbg" file beside it) holds the module's units,
// procedures and line numbers with their code ranges, zlib-packed, with
// names enciphered (ECipher). The same reader loads the module's options
// from the container and checks the container's password word.
//
// Everything read here is outside input. Offsets, lengths, counts and
// packed and plain sizes are checked against the data before use; data
// that does not add up raises EInvalidDebugInformation inside the reader
// and the module simply gets no source from it.
#pragma once

#include "pallixlog/EBase.h"
#include "pallixlog/ECipher.h"
#include "pallixlog/EClasses.h"
#include "pallixlog/EModules.h"
#include "rtl/RtlTypes.h"
#include "rtl/Streams.h"

#include <functional>
#include <memory>
#include <vector>

KVX_DECLARE_EXCEPTION(EInvalidDebugInformation, EPallixLogGeneralError);
KVX_DECLARE_EXCEPTION(EInvalidDebugInformationVersion, EInvalidDebugInformation);
KVX_DECLARE_EXCEPTION(EDebugInfoWrongCompressedData, EInvalidDebugInformation);

// The newest data version this reader understands.
constexpr Word PallixDataVersion = 7007;

// --- the decoded tables ------------------------------------------------------------------
// Addresses are offsets from the module's code start (base + 0x1000).

struct TLineRec {
    Integer No = 0;
    Cardinal Addr = 0;
    Cardinal Size = 0;
};

class TLines {
public:
    Integer GetCount() const { return static_cast<Integer>(FList.size()); }
    const TLineRec& GetItem(Integer index) const { return FList.at(static_cast<std::size_t>(index)); }
    TLineRec& Item(Integer index) { return FList.at(static_cast<std::size_t>(index)); }
    void Add(Integer no, Cardinal addr);
    // The first line whose range holds addr, nil when none.
    const TLineRec* FindLine(Cardinal addr) const;
    void Sort();

private:
    std::vector<TLineRec> FList;
};

struct TProcRec {
    String Name;
    Cardinal Addr = 0;
    Cardinal Size = 0;
    ::TLines Lines; // qualified: a local class of that name elsewhere must not hide it
};

class TProcedures {
public:
    Integer GetCount() const { return static_cast<Integer>(FList.size()); }
    const TProcRec& GetItem(Integer index) const { return FList.at(static_cast<std::size_t>(index)); }
    TProcRec& Item(Integer index) { return FList.at(static_cast<std::size_t>(index)); }
    TProcRec& Add(const String& name, Cardinal addr);
    void Delete(Integer index) { FList.erase(FList.begin() + index); }
    const TProcRec* FindProc(Cardinal addr) const;
    void Sort();

private:
    std::vector<TProcRec> FList;
};

struct TUnitRec {
    String Name;
    String FileName;
    Cardinal Addr = 0;
    Cardinal Size = 0;
    TProcedures Procedures;
    Integer ModuleInd = 0;
    Integer SegmentInd = 0;
    Cardinal AbsAddr = 0;
    bool Code = true;
};

class TUnitList {
public:
    explicit TUnitList(Word pxVer = PallixDataVersion) : FPXVer(pxVer) {}
    Integer GetCount() const { return static_cast<Integer>(FList.size()); }
    const TUnitRec& GetItem(Integer index) const { return FList.at(static_cast<std::size_t>(index)); }
    TUnitRec& Item(Integer index) { return FList.at(static_cast<std::size_t>(index)); }
    TUnitRec& Add();
    Word GetPXVer() const { return FPXVer; }
    // From the last unit backwards, the first holding the address.
    const TUnitRec* FindUnit(Cardinal address) const;
    // By file name, else by unit name equal to the source's file name, else
    // to that name without extension.
    const TUnitRec* FindUnit(const String& source) const;
    // Sizes of units, procedures and lines (and, below 7000, sorting first).
    void Complete();

private:
    std::vector<TUnitRec> FList;
    Word FPXVer;
};

// --- the source ----------------------------------------------------------------------------

class TPXDebugInfoNative;

// Decodes the unit tables of one source's data.
class TPXDebugScanner {
public:
    // Checks the format at once (see GetValidFormat).
    TPXDebugScanner(TPXDebugInfoNative* debugInfo);
    bool GetValidFormat() const { return FValidFormat; }
    Word GetPXVer() const { return FPXVer; }
    const String& GetModuleName() const { return FModuleName; }
    // Drops the decoded tables (a password became known).
    void ClearCache();

    Cardinal ModuleStartFromAddr(Cardinal addr);
    String ModuleNameFromAddr(Cardinal addr);
    String UnitNameFromAddr(Cardinal addr);
    String SourceNameFromAddr(Cardinal addr);
    String ProcNameFromAddr(Cardinal addr, Integer& offset);
    Integer LineNumberFromAddr(Cardinal addr, Integer& offset);
    bool IsModuleNameValid(const String& name);
    // The decoded tables, nil when they cannot be decoded.
    const TUnitList* GetUnitList();

private:
    void DecodeTables();

    TPXDebugInfoNative* FDebugInfo;
    Integer FDataStart = 0;
    Word FPXVer = 0;
    String FModuleName;
    std::unique_ptr<TUnitList> FUnitList;
    bool FCached = false;
    bool FValidFormat = false;
};

// The password-request slot: asked for a module's password when the
// empty password does not open its data. Nil: no password is known.
using TDebugPasswordRequest = std::function<String(NativeUInt module)>;
void SetDebugPasswordRequest(TDebugPasswordRequest request);

class TPXDebugInfoNative : public TPXDebugInfoSource {
public:
    static constexpr bool ClassHeuristic = false;
    explicit TPXDebugInfoNative(NativeUInt module);
    ~TPXDebugInfoNative() override;
    String ClassName() const override { return u"TPXDebugInfoNative"; }

    bool Heuristic() override { return ClassHeuristic; }
    bool InitializeSource() override;
    bool GetLocationInfo(NativeUInt address, TPXLocationInfo& info) override;
    String GetUnitInfoByAddr(NativeUInt address) override;
    void Revalidate() override;

    using TSetOptionsProc = std::function<void(TStream& stream, Word version, bool useMainModuleOptions)>;
    using TAskPasswordProc = std::function<bool(NativeUInt module, Cardinal value)>;
    using TLoadDebugInfoProc = std::function<void(TStream& stream, Integer size)>;
    // Reads one container (the resource form). Raises on data too new,
    // data that does not inflate or a short stream.
    static bool _LoadData(TStream& stream, NativeUInt module, const TSetOptionsProc& setOptions,
                          const TAskPasswordProc& askPassword, const TLoadDebugInfoProc& loadDebugInfo,
                          Word& pallixVersion, TDateTime& compilationDate, bool& useMainModuleOptions,
                          Cardinal& encryptedMagicCode, bool& encrypted);

    bool AskPassword(NativeUInt module, Cardinal value);

    // A stream of raw unit tables given from outside (not owned), with its
    // version word (0: the current one) and password.
    void SetExternalStream(TStream* stream, Word version, const String& password);

    // Takes the bytes of a standalone debug stream (what a ".pxdbg" file
    // holds) without the module-name check; false when their format is not
    // valid.
    bool UseStandaloneData(const TBytes& bytes);

    TStream* GetStream() const { return FStream.get(); }
    // The module's file name, for images laid out by the image loader too.
    String ModuleFileName() const;
    TPallixModuleInfoEx* GetModuleInfo() const { return FModuleInfo; }
    bool GetIsValidEncryptPassword() const { return FIsValidEncryptPassword; }
    bool GetHasEncryptedData() const { return FHasEncryptedData; }
    void SetHasEncryptedData() { FHasEncryptedData = true; }
    const String& GetEncryptPassword() const { return FEncryptPassword; }
    TPXDebugScanner* GetScanner() const { return FScanner.get(); }

private:
    bool LoadFromResource();
    bool LoadFromTail();
    bool LoadStandalone(const String& fileName);

    std::unique_ptr<TPXDebugScanner> FScanner;
    std::unique_ptr<TMemoryStream> FStream;
    TStream* FExternalStream = nullptr;
    Word FExternalStreamVersion = 0;
    TPallixModuleInfoEx* FModuleInfo = nullptr;
    String FEncryptPassword;
    Cardinal FEncryptedMagicCode = 0;
    bool FIsValidEncryptPassword = false;
    bool FHasEncryptedData = false;
    bool FFromSideFile = false;
};

// The hooks this unit installs at start: the modules list's options
// factory and the formatters' name preparation.
void EDebugNativeStart();
void EDebugNativeStop();
