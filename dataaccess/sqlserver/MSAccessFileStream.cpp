// FILESTREAM access of the SQL Server datasets. Inside a transaction the
// server hands out the path of a FILESTREAM value and a transaction
// context; the native client's OpenSqlFilestream turns both into a file
// handle, which TMSFileStream reads and writes directly. On this platform a
// handle is a file descriptor.
//
// The dataset keeps every stream it opened and frees them when its cursor
// closes; a stream freed first takes itself out of the dataset's list.
#include "sqlserver/MSAccess.h"

#include "rtl/SysServices.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <unistd.h>

namespace {

const Char* const SInactiveTransaction = u"Can't perform operation on inactive transaction";

// The native client's open flags of each option.
constexpr Integer OpenOptionFlags[] = {0x1, 0x2, 0x4, 0x8, 0x10};

[[noreturn]] void RaiseErrno()
{
    RaiseLastOSError(SetLastErrorFromErrno());
}

}  // namespace

// ---------------------------------------------------------------------------
// TMSFileStream

TMSFileStream::~TMSFileStream()
{
    try {
        Close();
    } catch (...) {
        // A destructor lets no error out: the handle is gone either way.
    }
    if (FOwner != nullptr)
        FOwner->erase(std::remove(FOwner->begin(), FOwner->end(), this), FOwner->end());
}

Integer TMSFileStream::Read(void* Buffer, Integer Count)
{
    if (Count <= 0)
        return 0;
    ssize_t n;
    do
        n = ::read(FHandle, Buffer, static_cast<std::size_t>(Count));
    while (n < 0 && errno == EINTR);
    if (n < 0)
        RaiseErrno();
    return static_cast<Integer>(n);
}

Integer TMSFileStream::Write(const void* Buffer, Integer Count)
{
    if (Count <= 0)
        return 0;
    ssize_t n;
    do
        n = ::write(FHandle, Buffer, static_cast<std::size_t>(Count));
    while (n < 0 && errno == EINTR);
    if (n < 0)
        RaiseErrno();
    return static_cast<Integer>(n);
}

Int64 TMSFileStream::Seek(Int64 Offset, TSeekOrigin Origin)
{
    const int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
    const off_t at = ::lseek(FHandle, static_cast<off_t>(Offset), whence);
    if (at < 0)
        RaiseErrno();
    return static_cast<Int64>(at);
}

void TMSFileStream::SetSize(Int64 NewSize)
{
    Seek(NewSize, soBeginning);
    if (::ftruncate(FHandle, static_cast<off_t>(NewSize)) != 0)
        RaiseErrno();
}

void TMSFileStream::Flush()
{
    if (::fsync(FHandle) != 0)
        RaiseErrno();
}

void TMSFileStream::Close()
{
    if (FHandle < 0)
        return;
    const int handle = FHandle;
    // Closed once: a failing close has still released the descriptor.
    FHandle = -1;
    if (::close(handle) != 0 && errno != EINTR)
        RaiseErrno();
}

// ---------------------------------------------------------------------------
// TCustomMSDataSet

void TCustomMSDataSet::CloseFileStreams()
{
    while (!FFileStreamList.empty()) {
        TMSFileStream* stream = FFileStreamList.back();
        delete stream;  // takes itself out of the list
        assert(FFileStreamList.empty() || FFileStreamList.back() != stream);
    }
}

TMSFileStream* TCustomMSDataSet::GetFileStreamForField(const String& FieldName,
                                                       TMSSqlFilestreamDesiredAccess DesiredAccess,
                                                       TMSSqlFilestreamOpenOptions OpenOptions, Int64 AllocationSize)
{
    CheckActive();
    TCustomDAConnection* connection = UsedConnection();
    if (connection == nullptr || !connection->GetInTransaction())
        throw Exception(SInactiveTransaction);

    String path;
    Variant context;
    BeginConnection();
    try {
        CheckDataSetService();
        auto* service = dynamic_cast<TCustomMSDataSetService*>(GetDataSetService());
        assert(service != nullptr);
        service->GetFilestreamContext(FieldName, path, context);
    } catch (...) {
        EndConnection();
        throw;
    }
    EndConnection();

    Integer flags = 0;
    for (int o = ooAsync; o <= ooRandomAccess; ++o)
        if (OpenOptions.Contains(static_cast<TMSSqlFilestreamOpenOption>(o)))
            flags |= OpenOptionFlags[o];
    Int64 allocation = AllocationSize;
    Int64* allocationRef = AllocationSize > 0 ? &allocation : nullptr;
    const TBytes bytes = context.AsBytes();

    LoadNativeClientLibrary();
    void* opened = GetOpenSqlFilestream()(path.c_str(), static_cast<Integer>(DesiredAccess), flags, bytes.data(),
                                          bytes.size(), allocationRef);
    const auto value = reinterpret_cast<std::intptr_t>(opened);
    // INVALID_HANDLE_VALUE and anything that is no descriptor.
    if (value < 0 || value > INT32_MAX)
        RaiseLastOSError();
    const auto handle = static_cast<Integer>(value);

    for (TMSFileStream* s : FFileStreamList)
        if (s->GetHandle() == handle)
            return s;
    auto* stream = new TMSFileStream(handle);
    stream->FOwner = &FFileStreamList;
    FFileStreamList.push_back(stream);
    return stream;
}
