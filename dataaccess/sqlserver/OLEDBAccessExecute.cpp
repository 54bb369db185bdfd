// What follows the provider's Execute: the worker that waits for a
// non-blocking execution while the caller goes on, the walk over a batch's
// results, and reading a long value the provider hands over as a stream.
//
// The worker calls only WaitForAsynchCompletion and Abort and raises
// through the connection's check; the completion, error handling and the
// after-execute callback all run on the main thread, delivered by the
// wrapper (OLEDBAccessThreads.cpp).
#include "sqlserver/OLEDBAccess.h"
#include "sqlserver/OLEDBAccessThreads.h"

#include "rtl/Format.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <vector>

namespace {

constexpr DWORD AsynchPollMs = 100;
constexpr DBLENGTH FirstPieceSize = 10240;

}  // namespace

thread_local bool OLEDBDeferErrorHandler = false;

void TOLEDBThreadWrapper::DoException(const Exception& E)
{
    if (const auto* error = dynamic_cast<const EOLEDBError*>(&E)) {
        std::unique_ptr<EOLEDBError> copy = error->Clone();
        try {
            copy->Raise();
        } catch (...) {
            SetException(std::current_exception());
        }
        return;
    }
    TCRThreadWrapper::DoException(E);
}

// ---------------------------------------------------------------------------
// Non-blocking execution

void TOLEDBCommand::StartAsynchWait()
{
    assert(FExecutor == nullptr);
    FExecuteFailed = false;
    auto* executor = new TOLEDBThreadWrapper(CRThreadClassOf<TExecuteThread>(), true);
    auto* thread = static_cast<TExecuteThread*>(executor->GetThread());
    thread->FRunMethod = [this, thread] { WaitAsynchCompletion(thread); };
    executor->OnException = [this](TObject* Sender, Exception& E, bool& Fail) {
        DoExecuteException(Sender, E, Fail);
    };
    executor->OnTerminate = [this](TObject* Sender) { DoExecuteTerminate(Sender); };
    executor->SetFreeOnTerminate(true);
    {
        std::lock_guard<std::mutex> lock(FBreakExecCS);
        FExecutor = executor;
    }
    executor->Resume();
}

void TOLEDBCommand::WaitAsynchCompletion(TCRThread* Thread)
{
    OLEDBDeferErrorHandler = true;
    struct TRelease {
        ComPtr<ISSAsynchStatus>& Status;
        ~TRelease() { Status = nullptr; }
    } release{FISSAsynchStatus};
    while (!Thread->GetTerminated()) {
        const HRESULT hr = FISSAsynchStatus->WaitForAsynchCompletion(AsynchPollMs);
        if (hr == S_OK)
            return;
        if (hr != DB_S_ASYNCHRONOUS)
            FConnection->Check(hr, nullptr);
    }
    FISSAsynchStatus->Abort(DB_NULL_HCHAPTER, DBASYNCHOP_OPEN);
    // A broken-off execution is a failure for the after-execute callback.
    FConnection->OLEDBError(DB_E_CANCELED, nullptr);
}

void TOLEDBCommand::DoExecuteException(TObject* /*Sender*/, Exception& E, bool& Fail)
{
    FExecuteFailed = true;
    if (dynamic_cast<EOLEDBError*>(&E) && FConnection)
        FConnection->DoError(E, Fail);
}

void TOLEDBCommand::DoExecuteTerminate(TObject* /*Sender*/)
{
    {
        std::lock_guard<std::mutex> lock(FBreakExecCS);
        FExecutor = nullptr;
    }
    const bool success = !FExecuteFailed;
    FExecuteFailed = false;
    if (!success) {
        ClearIMultipleResults();
        FIUnknownNext = nullptr;
        FIUnknown = nullptr;
        FreeParamsAccessor();
    }
    EndExecute(success);
}

// ---------------------------------------------------------------------------
// Results of a batch

void TOLEDBCommand::GetNextResult(ComPtr<IUnknown>& Result, Integer& RowsAffected)
{
    GetNextResult(Result, RowsAffected, nullptr);
}

void TOLEDBCommand::GetNextResult(ComPtr<IUnknown>& Result, Integer& RowsAffected, const EOLEDBError* Previous)
{
    Result = nullptr;
    HRESULT previous = S_OK;
    HRESULT hr = S_OK;
    try {
        for (;;) {
            DBROWCOUNT rows = -1;
            ComPtr<IUnknown> result;
            hr = FIMultipleResults->GetResult(nullptr, 0, IID_IUnknown, &rows, result.Put());
            if (hr == DB_E_OBJECTOPEN && !result && previous != DB_E_OBJECTOPEN)
                ReadOutParams();
            else if (hr != DB_S_NORESULT)
                Check(hr, [this](HRESULT Status) { return AnalyzeParamsStatus(Status); });
            FConnection->OLEDBError(0, FComponent);
            if (result) {
                Result = std::move(result);
                RowsAffected = static_cast<Integer>(rows);
                break;
            }
            if (rows != -1)
                RowsAffected = static_cast<Integer>(rows);
            if (FWaitForBreak) {
                FWaitForBreak = false;
                FConnection->OLEDBError(DB_E_CANCELED, FComponent);
            }
            // An object still open twice running would never close by itself.
            if ((hr != S_OK && hr != DB_E_OBJECTOPEN) || (hr == DB_E_OBJECTOPEN && previous == hr))
                break;
            previous = hr;
        }
    } catch (const EOLEDBError& E) {
        std::unique_ptr<EOLEDBError> gathered = Previous ? MergeErrors(*Previous, E) : E.Clone();
        if (FIMultipleResults && !Result && hr != DB_S_NORESULT) {
            // The statements after a failed one still run: their errors
            // join this one (the walk raises the gathered error).
            GetNextResult(Result, RowsAffected, gathered.get());
        }
        if (!Result && FIMultipleResults)
            ClearIMultipleResults();
        gathered->Raise();
    }
    if (!Result)
        ClearIMultipleResults();
}

// ---------------------------------------------------------------------------
// Long values from a stream

void TOLEDBCommand::ReadBlobFromStream(ISequentialStream* Stream, DBLENGTH Length, TBlob* Blob, bool SkipPrefix,
                                       TCompressBlobMode CompressMode)
{
    if (!Stream)
        return;
    ComPtr<ISequentialStream> owned = ComPtr<ISequentialStream>::Attach(Stream);
    assert(Blob != nullptr);
    auto read = [&](void* Dest, ULONG Count) -> ULONG {
        ULONG got = 0;
        const HRESULT hr = owned->Read(Dest, Count, &got);
        if (FAILED(hr))
            FConnection->OLEDBError(hr, FComponent);
        return std::min(got, Count);
    };
    if (SkipPrefix) {
        Byte prefix[2];
        ULONG skipped = 0;
        while (skipped < sizeof prefix) {
            const ULONG got = read(prefix + skipped, sizeof prefix - skipped);
            if (got == 0)
                break;
            skipped += got;
        }
    }
    const DBLENGTH pieceSize = Length > 0 && Length < DBLENGTH(DefaultPieceSize) ? Length : DefaultPieceSize;
    DBLENGTH left = Length;
    bool first = true;
    for (;;) {
        DBLENGTH size = first ? std::min(FirstPieceSize, pieceSize) : pieceSize;
        if (Length > 0)
            size = std::min(size, left);
        first = false;
        PPieceHeader piece = nullptr;
        TBlob::AllocPiece(piece, static_cast<Integer>(size));
        ULONG got = 0;
        try {
            // A short answer is not the end: only an empty one is.
            while (got < size) {
                const ULONG n = read(static_cast<Byte*>(PieceData(piece)) + got, static_cast<ULONG>(size - got));
                if (n == 0)
                    break;
                got += n;
            }
        } catch (...) {
            piece->Used = static_cast<Integer>(got);
            Blob->AppendPiece(piece);
            throw;
        }
        piece->Used = static_cast<Integer>(got);
        if (got == 0) {
            Blob->FreePiece(piece);
        } else {
            Blob->CompressPiece(piece);
            Blob->AppendPiece(piece);
        }
        if (Length > 0) {
            left -= got;
            if (left == 0)
                break;
            if (got < size)
                throw EOLEDBError(0, Format(u"Stream ended after %d of %d bytes",
                                            {static_cast<Int64>(Length - left), static_cast<Int64>(Length)}));
        } else if (got < size) {
            break;
        }
    }
    if (CompressMode == cbClient || CompressMode == cbClientServer)
        if (auto* compressed = dynamic_cast<TCompressedBlob*>(Blob))
            compressed->SetCompressed(true);
}
