// Encoding, decoding and sending of DB monitor messages.
#include "framework/DBMonitorMessages.h"

#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

void WriteParams(TMessagePacker& p, const TMsgSQLParams& params)
{
    p.WriteInteger(static_cast<Integer>(params.size()));
    for (const TMsgSQLParam& param : params) {
        p.WriteString(param.Name);
        p.WriteString(param.DataType);
        p.WriteString(param.ParamType);
        p.WriteString(param.Value);
    }
}

Integer ReadCount(TMessageUnPacker& u)
{
    Integer n = u.ReadInteger();
    if (n < 0)
        throw EMonitorStreamError(u"Invalid item count %d in the monitor stream", {n});
    return n;
}

// Entries are appended as they arrive rather than sized from the count up
// front: a count is only a claim, and the bytes behind it bound the memory.
void ReadParams(TMessageUnPacker& u, TMsgSQLParams& params)
{
    Integer n = ReadCount(u);
    params.clear();
    for (Integer i = 0; i < n; ++i) {
        TMsgSQLParam param;
        param.Name = u.ReadString();
        param.DataType = u.ReadString();
        param.ParamType = u.ReadString();
        param.Value = u.ReadString();
        params.push_back(std::move(param));
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Messages

void TMonitorMessage::Write(TMessagePacker& Packer) const { Packer.WriteInteger(ProcessId); }
void TMonitorMessage::Read(TMessageUnPacker& UnPacker) { ProcessId = UnPacker.ReadInteger(); }

void TEventMessage::Write(TMessagePacker& Packer) const
{
    TMonitorMessage::Write(Packer);
    Packer.WriteInteger(EventType);
    Packer.WriteString(Description);
}

void TEventMessage::Read(TMessageUnPacker& UnPacker)
{
    TMonitorMessage::Read(UnPacker);
    EventType = UnPacker.ReadInteger();
    Description = UnPacker.ReadString();
}

void TStartupMessage::Write(TMessagePacker& Packer) const
{
    TEventMessage::Write(Packer);
    Packer.WriteString(ExeName);
}

void TStartupMessage::Read(TMessageUnPacker& UnPacker)
{
    TEventMessage::Read(UnPacker);
    ExeName = UnPacker.ReadString();
}

void TEventStartMessage::Write(TMessagePacker& Packer) const
{
    TEventMessage::Write(Packer);
    Packer.WriteInteger(EventID);
    Packer.WriteInteger(static_cast<Integer>(StartTime));
    Packer.WriteInteger(ObjectID);
    Packer.WriteString(ObjectName);
    Packer.WriteInteger(ObjectType);
    Packer.WriteString(ObjectTypeName);
    Packer.WriteInteger(ParentID);
    Packer.WriteString(ParentName);
    Packer.WriteInteger(ParentType);
    Packer.WriteString(ParentTypeName);
    Packer.WriteString(SQL);
    WriteParams(Packer, Params);
    Packer.WriteInteger(static_cast<Integer>(CallStack.size()));
    for (const String& line : CallStack)
        Packer.WriteString(line);
}

void TEventStartMessage::Read(TMessageUnPacker& UnPacker)
{
    TEventMessage::Read(UnPacker);
    EventID = UnPacker.ReadInteger();
    StartTime = UnPacker.ReadCardinal();
    ObjectID = UnPacker.ReadInteger();
    ObjectName = UnPacker.ReadString();
    ObjectType = UnPacker.ReadInteger();
    ObjectTypeName = UnPacker.ReadString();
    ParentID = UnPacker.ReadInteger();
    ParentName = UnPacker.ReadString();
    ParentType = UnPacker.ReadInteger();
    ParentTypeName = UnPacker.ReadString();
    SQL = UnPacker.ReadString();
    ReadParams(UnPacker, Params);
    Integer n = ReadCount(UnPacker);
    CallStack.clear();
    for (Integer i = 0; i < n; ++i)
        CallStack.push_back(UnPacker.ReadString());
}

void TEventEndMessage::Write(TMessagePacker& Packer) const
{
    TEventMessage::Write(Packer);
    Packer.WriteInteger(EventID);
    Packer.WriteInteger(static_cast<Integer>(EndTime));
    Packer.WriteInteger(Failed ? 1 : 0);
    Packer.WriteString(ErrorText);
    WriteParams(Packer, Params);
    Packer.WriteInteger(RowsAffected);
}

void TEventEndMessage::Read(TMessageUnPacker& UnPacker)
{
    TEventMessage::Read(UnPacker);
    EventID = UnPacker.ReadInteger();
    EndTime = UnPacker.ReadCardinal();
    Failed = UnPacker.ReadInteger() != 0;
    ErrorText = UnPacker.ReadString();
    ReadParams(UnPacker, Params);
    RowsAffected = UnPacker.ReadInteger();
}

std::unique_ptr<TMonitorMessage> ReadMonitorMessage(TMessageUnPacker& UnPacker)
{
    Integer type = UnPacker.ReadInteger();
    std::unique_ptr<TMonitorMessage> msg;
    switch (type) {
    case mtEvent: msg = std::make_unique<TEventMessage>(); break;
    case mtStartup: msg = std::make_unique<TStartupMessage>(); break;
    case mtEventStart: msg = std::make_unique<TEventStartMessage>(); break;
    case mtEventEnd: msg = std::make_unique<TEventEndMessage>(); break;
    case mtKeepAlive: return nullptr;
    default: throw EMonitorStreamError(u"Unknown message type %d in the monitor stream", {type});
    }
    msg->Read(UnPacker);
    return msg;
}

// ---------------------------------------------------------------------------
// Reading from memory

const Byte* TMemoryMessageUnPacker::Take(std::size_t Count)
{
    if (Count > FSize - FPos)
        throw EMonitorStreamError(u"Unexpected end of the monitor stream");
    const Byte* p = FData + FPos;
    FPos += Count;
    return p;
}

Byte TMemoryMessageUnPacker::ReadByte() { return *Take(1); }

Cardinal TMemoryMessageUnPacker::ReadCardinal()
{
    const Byte* p = Take(4);
    return (Cardinal(p[0]) << 24) | (Cardinal(p[1]) << 16) | (Cardinal(p[2]) << 8) | Cardinal(p[3]);
}

Integer TMemoryMessageUnPacker::ReadInteger() { return static_cast<Integer>(ReadCardinal()); }

String TMemoryMessageUnPacker::ReadString()
{
    Integer n = ReadCount(*this);
    const Byte* p = Take(static_cast<std::size_t>(n));
    return UTF8ToString(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)));
}

// ---------------------------------------------------------------------------
// Call-stack tree

TCallStackItem::~TCallStackItem()
{
    for (TCallStackItem* child : FChilds) {
        child->FParent = nullptr;
        delete child;
    }
}

void TCallStackItem::SetParent(TCallStackItem* Value)
{
    if (Value == FParent)
        return;
    // Each item has one owner; leaving the old parent keeps it from being
    // freed twice.
    if (FParent != nullptr)
        std::erase(FParent->FChilds, this);
    FParent = Value;
    if (Value != nullptr)
        Value->FChilds.push_back(this);
}

TCallStackItem* TCallStackItem::ParentNotExcluded() const
{
    TCallStackItem* p = FParent;
    while (p != nullptr && p->Excluded)
        p = p->FParent;
    return p;
}

TCallStackItem* TCallStackItem::ParentNotExcludedFromTree() const
{
    TCallStackItem* p = FParent;
    while (p != nullptr && p->ExcludedFromTree())
        p = p->FParent;
    return p;
}

// ---------------------------------------------------------------------------
// Socket packer

TSocketMessagePacker::TSocketMessagePacker()
    : FVio(std::make_unique<TCRVioTcp>(String(), 0, ivIPv4)), FBuffer(InitialBufferSize)
{
}

TSocketMessagePacker::~TSocketMessagePacker() { Close(); }

bool TSocketMessagePacker::Open()
{
    // Unsigned difference: right across the wrap of the tick counter.
    if (FLastConnectFailed && GetTickCount() - FLastConnectTime < FReconnectTimeout)
        return false;
    try {
        FVio->Close();
        FVio->SetHost(FHost.empty() ? String(u"localhost") : FHost);
        FVio->SetPort(FPort == 0 ? DefaultPort : FPort);
        if (FVio->TryConnect()) {
            FVio->SetSendTimeout(static_cast<Integer>(FSendTimeout / 1000));
            FLastConnectFailed = false;
            return true;
        }
    } catch (...) {
        Close();
        FLastConnectFailed = true;
        FLastConnectTime = GetTickCount();
        throw;
    }
    Close();
    FLastConnectFailed = true;
    FLastConnectTime = GetTickCount();
    return false;
}

void TSocketMessagePacker::Close() { FVio->Close(); }

bool TSocketMessagePacker::IsActive() const { return FVio->IsActive(); }

bool TSocketMessagePacker::CheckActive()
{
    if (!IsActive())
        return false;
    try {
        FOffset = 0;
        WriteInteger(mtKeepAlive);
        Flush();
    } catch (const SocketException&) {
        Close();
    }
    return IsActive();
}

void TSocketMessagePacker::WriteMessage(const TMonitorMessage& Msg)
{
    try {
        FOffset = 0;
        WriteInteger(Msg.MessageType);
        Msg.Write(*this);
        Flush();
    } catch (const SocketException&) {
        Close();
    }
}

void TSocketMessagePacker::CheckAndRealloc(Integer ACount)
{
    Integer size = static_cast<Integer>(FBuffer.size());
    if (size - FOffset < ACount && size < MaxBufferSize) {
        Integer grown = std::min(std::max(size * 2, FOffset + ACount), MaxBufferSize);
        FBuffer.resize(static_cast<std::size_t>(grown));
        size = grown;
    }
    if (size - FOffset < ACount)
        Flush();
}

void TSocketMessagePacker::Flush()
{
    if (FOffset > 0) {
        Integer written = FVio->Write(FBuffer.data(), 0, FOffset);
        if (written < FOffset)
            throw SocketException(FVio->GetLastError());
    }
    FOffset = 0;
}

void TSocketMessagePacker::WriteByte(Byte Value)
{
    CheckAndRealloc(1);
    FBuffer[static_cast<std::size_t>(FOffset++)] = Value;
}

void TSocketMessagePacker::WriteInteger(Integer Value)
{
    CheckAndRealloc(4);
    Cardinal v = static_cast<Cardinal>(Value);
    Byte* p = FBuffer.data() + FOffset;
    p[0] = static_cast<Byte>(v >> 24);
    p[1] = static_cast<Byte>(v >> 16);
    p[2] = static_cast<Byte>(v >> 8);
    p[3] = static_cast<Byte>(v);
    FOffset += 4;
}

void TSocketMessagePacker::WriteString(const String& Value)
{
    UTF8String bytes = StringToUTF8(Value);
    // Byte counts travel as 32-bit integers.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX))
        throw EMonitorStreamError(u"Text too long for the monitor stream");
    WriteInteger(static_cast<Integer>(bytes.size()));
    std::size_t done = 0;
    while (done < bytes.size()) {
        Integer left = static_cast<Integer>(bytes.size() - done);
        CheckAndRealloc(left);
        Integer piece = std::min(left, static_cast<Integer>(FBuffer.size()) - FOffset);
        assert(piece > 0);
        std::memcpy(FBuffer.data() + FOffset, bytes.data() + done, static_cast<std::size_t>(piece));
        FOffset += piece;
        done += static_cast<std::size_t>(piece);
    }
}
