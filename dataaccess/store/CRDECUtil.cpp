// The protection chain and the byte helpers shared by the ciphers, hashes
// and the random generator.
#include "store/CRDECUtil.h"

#include "store/CRTypes.h"

#include <cassert>
#include <cerrno>

#include <sys/random.h>

TProtection::TProtection(TProtection* AProtection)
{
    SetProtection(AProtection);
    FActions = AllPActions;
}

TProtection::~TProtection()
{
    FProtection = nullptr;
}

TProtection* TProtection::GetProtection()
{
    // An object built by another copy of the library still counts as a
    // protection when its class name matches (the class-test hook decides).
    if (FProtection != nullptr && !IsClass<TProtection>(FProtection))
        FProtection = nullptr;
    return FProtection;
}

void TProtection::SetProtection(TProtection* Value)
{
    if (Value == FProtection)
        return;
    for (TProtection* P = Value; P != nullptr && IsClass<TProtection>(P); P = P->FProtection) {
        if (P == this)
            throw Exception(u"Circular Protection detected, Protection Object is invalid");
    }
    FProtection = Value;
}

void TProtection::BeforeCode(TPAction Action)
{
    if (TProtection* P = GetProtection())
        P->BeforeCode(Action);
}

void TProtection::AfterCode(TPAction Action)
{
    if (TProtection* P = GetProtection())
        P->AfterCode(Action);
}

void TProtection::ProcessCode(void* Buffer, Integer Size, TPAction Action)
{
    if (TProtection* P = GetProtection())
        P->ProcessCode(Buffer, Size, Action);
}

Integer TProtection::CodeBuffer(void* Buffer, Integer BufferSize, TPAction Action)
{
    BeforeCode(Action);
    try {
        ProcessCode(Buffer, BufferSize, Action);
    } catch (...) {
        AfterCode(Action);
        throw;
    }
    AfterCode(Action);
    return BufferSize;
}

// ---------------------------------------------------------------------------

void ByteSwap32Buffer(const void* Source, void* Dest, Integer Count)
{
    auto* S = static_cast<const Byte*>(Source);
    auto* D = static_cast<Byte*>(Dest);
    for (Integer I = 0; I < Count; ++I)
        StoreLE32(D + 4 * I, ByteSwap32(LoadLE32(S + 4 * I)));
}

void XorBuffers(void* Dest, Integer WordIndex, const void* Source, Integer Count)
{
    auto* D = static_cast<Byte*>(Dest) + 4 * static_cast<NativeInt>(WordIndex);
    auto* S = static_cast<const Byte*>(Source);
    for (Integer I = 0; I < Count; ++I)
        D[I] ^= S[I];
}

LongWord ScrambleBuffer(LongWord State, void* Buffer, Integer Len)
{
    if (Buffer == nullptr)
        return State;
    auto* B = static_cast<Byte*>(Buffer);
    for (Integer I = 0; I < Len; ++I) {
        State = (State & 0xFFFFFF00u) | ((State ^ B[I]) & 0xFFu);
        State = State * 134775813u + 1u;
        B[I] = static_cast<Byte>(State >> 24);
    }
    return State;
}

Integer CompareBytes(const void* A, const void* B, Integer Len)
{
    auto* X = static_cast<const Byte*>(A);
    auto* Y = static_cast<const Byte*>(B);
    for (Integer I = 0; I < Len; ++I) {
        if (X[I] != Y[I])
            return static_cast<Integer>(X[I]) - static_cast<Integer>(Y[I]);
    }
    return 0;
}

void ZeroBytes(TBytes& Bytes, Integer Offset, Integer Len)
{
    assert(Offset >= 0 && Len >= 0 && static_cast<std::size_t>(Offset) + Len <= Bytes.size());
    if (Len > 0)
        std::memset(Bytes.data() + Offset, 0, static_cast<std::size_t>(Len));
}

void MoveBytes(const void* Source, void* Dest, Integer Count)
{
    if (Count > 0)
        std::memmove(Dest, Source, static_cast<std::size_t>(Count));
}

void SystemRandomBytes(void* Buffer, Integer Count)
{
    auto* P = static_cast<Byte*>(Buffer);
    while (Count > 0) {
        ssize_t Got = getrandom(P, static_cast<std::size_t>(Count), 0);
        if (Got < 0) {
            if (errno == EINTR)
                continue;
            throw EOSError(u"The system random source failed", static_cast<Cardinal>(errno));
        }
        P += Got;
        Count -= static_cast<Integer>(Got);
    }
}
