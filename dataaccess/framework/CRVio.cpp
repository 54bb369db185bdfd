// The channel base: read-ahead and write retries shared by every transport,
// and the option objects and I/O handler contract of connection parameters.
#include "framework/CRVio.h"

#include "rtl/SysServices.h"

#include <algorithm>
#include <cassert>
#include <cstring>

bool TCRVio::TryConnect()
{
    FReadBuffer.assign(ReadAheadSize, 0);
    FReadBufferLen = 0;
    FReadBufferPos = 0;
    return false;
}

Integer TCRVio::CopyFromReadAhead(Byte* Dest, Integer Count)
{
    assert(FReadBufferPos <= FReadBufferLen);
    Integer n = std::min(Count, FReadBufferLen - FReadBufferPos);
    if (n > 0) {
        std::memcpy(Dest, FReadBuffer.data() + FReadBufferPos, static_cast<std::size_t>(n));
        FReadBufferPos += n;
    }
    if (FReadBufferPos == FReadBufferLen) {
        FReadBufferLen = 0;
        FReadBufferPos = 0;
    }
    return n;
}

Integer TCRVio::Read(Byte* Buffer, Integer Offset, Integer Count)
{
    if (Count <= 0)
        return 0;
    Integer total = CopyFromReadAhead(Buffer + Offset, Count);
    if (total == Count)
        return total;

    if (Count - total < ReadAheadThreshold) {
        // A channel read before TryConnect has no buffer yet.
        if (FReadBuffer.size() < static_cast<std::size_t>(ReadAheadSize))
            FReadBuffer.assign(ReadAheadSize, 0);
        // The buffer is empty here: the copy above drained it.
        assert(FReadBufferLen == 0 && FReadBufferPos == 0);
        Integer got = ReadNoWait(FReadBuffer.data(), 0, ReadAheadSize);
        if (got == 0 && FLastErrorCode != 0)
            return total;
        FReadBufferLen = got;
        total += CopyFromReadAhead(Buffer + Offset + total, Count - total);
    }

    while (total < Count) {
        Integer got = ReadNoWait(Buffer, Offset + total, Count - total);
        if (got <= 0)
            break;
        total += got;
    }
    return total;
}

Integer TCRVio::Write(const Byte* Buffer, Integer Offset, Integer Count)
{
    Integer total = 0;
    Integer budget = WriteRetries;
    while (total < Count) {
        Integer sent = WriteNoWait(Buffer, Offset + total, Count - total);
        if (sent > 0) {
            total += sent;
            continue;
        }
        if (FLastErrorCode != 0)
            break;
        if (--budget == 0)
            break;
        Sleep(WriteRetryPause);
    }
    return total;
}

bool TCRVio::WaitForData(Integer /*Timeout*/) { return false; }

// ---------------------------------------------------------------------------
// Option objects

void TProxyOptions::AssignTo(TPersistent* Dest) const
{
    if (auto* d = dynamic_cast<TProxyOptions*>(Dest)) {
        d->FHostname = FHostname;
        d->FPort = FPort;
        d->FUsername = FUsername;
        d->FPassword = FPassword;
        return;
    }
    TPersistent::AssignTo(Dest);
}

void THttpOptions::AssignTo(TPersistent* Dest) const
{
    if (auto* d = dynamic_cast<THttpOptions*>(Dest)) {
        d->FUrl = FUrl;
        d->FUsername = FUsername;
        d->FPassword = FPassword;
        d->FProxyOptions.Assign(&FProxyOptions);
        return;
    }
    TPersistent::AssignTo(Dest);
}

bool THttpOptions::Equals(const THttpOptions* HttpOptions) const
{
    if (HttpOptions == nullptr)
        return false;
    const TProxyOptions& a = FProxyOptions;
    const TProxyOptions& b = HttpOptions->FProxyOptions;
    return FUrl == HttpOptions->FUrl && FUsername == HttpOptions->FUsername && FPassword == HttpOptions->FPassword &&
           a.GetHostname() == b.GetHostname() && a.GetPort() == b.GetPort() && a.GetUsername() == b.GetUsername() &&
           a.GetPassword() == b.GetPassword();
}

// ---------------------------------------------------------------------------
// I/O handler: the base moves nothing.

Integer TCRIOHandler::ReadNoWait(TObject*, Byte*, Integer, Integer) { return 0; }
Integer TCRIOHandler::Read(TObject*, Byte*, Integer, Integer) { return 0; }
Integer TCRIOHandler::Write(TObject*, const Byte*, Integer, Integer) { return 0; }
bool TCRIOHandler::WaitForData(TObject*, Integer) { return false; }
Integer TCRIOHandler::GetTimeout(TObject*) { return 0; }
void TCRIOHandler::SetTimeout(TObject*, Integer) {}
