// The DB monitor wire protocol: the messages a process sends to the external
// DB monitor program over one TCP connection, their byte encoding, and the
// packer that buffers and sends them.
//
// The stream flows one way and has no framing beyond its encoding: a message
// is a 32-bit big-endian type followed by its class's fields, each class
// writing its parent's fields first. Integers and cardinals are 4 bytes,
// most significant first; a string is its UTF-8 byte count as an integer and
// the bytes; a boolean is the integer 0 or 1. Type 6 is a keep-alive with no
// fields, which the sender uses to probe the connection.
//
// The read side (TMessageUnPacker, the messages' Read, ReadMonitorMessage)
// decodes such a stream; nothing in this system reads one, but the monitor
// program's decoder is built from it, so it treats its input as untrusted:
// a malformed stream raises EMonitorStreamError and never makes it allocate
// more than the input holds.
#pragma once

#include "framework/CRVioTcp.h"

#include "rtl/Exceptions.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"

#include <memory>
#include <vector>

KVX_DECLARE_EXCEPTION(EMonitorStreamError, Exception);

enum : Integer {
    mtEvent = 1,
    mtStartup = 2,
    mtEventStart = 4,
    mtEventEnd = 5,
    mtKeepAlive = 6,
};

// One parameter of a traced statement, as text.
struct TMsgSQLParam {
    String Name;
    String DataType;
    String ParamType;
    String Value;
};
using TMsgSQLParams = std::vector<TMsgSQLParam>;

class TMessagePacker {
public:
    virtual ~TMessagePacker() = default;
    virtual void WriteByte(Byte Value) = 0;
    virtual void WriteInteger(Integer Value) = 0;
    virtual void WriteString(const String& Value) = 0;
};

class TMessageUnPacker {
public:
    virtual ~TMessageUnPacker() = default;
    virtual Byte ReadByte() = 0;
    virtual Integer ReadInteger() = 0;
    virtual Cardinal ReadCardinal() = 0;
    virtual String ReadString() = 0;
};

// Reads from a byte range that the caller keeps alive. Reading past its end
// raises EMonitorStreamError.
class TMemoryMessageUnPacker : public TMessageUnPacker {
public:
    TMemoryMessageUnPacker(const Byte* Data, std::size_t Size) : FData(Data), FSize(Size) {}
    Byte ReadByte() override;
    Integer ReadInteger() override;
    Cardinal ReadCardinal() override;
    String ReadString() override;

    std::size_t GetPosition() const { return FPos; }
    std::size_t GetRemaining() const { return FSize - FPos; }

private:
    const Byte* FData;
    std::size_t FSize;
    std::size_t FPos = 0;

    const Byte* Take(std::size_t Count);
};

class TMonitorMessage : public TObject {
public:
    String ClassName() const override { return u"TMonitorMessage"; }
    // The fields after the type; the packer writes the type itself.
    virtual void Write(TMessagePacker& Packer) const;
    virtual void Read(TMessageUnPacker& UnPacker);

    Integer MessageType = 0;
    Integer ProcessId = 0;
};

class TEventMessage : public TMonitorMessage {
public:
    TEventMessage() { MessageType = mtEvent; }
    String ClassName() const override { return u"TEventMessage"; }
    void Write(TMessagePacker& Packer) const override;
    void Read(TMessageUnPacker& UnPacker) override;

    Integer EventType = 0;
    String Description;
    // Kept by a receiver; not transmitted.
    TDateTime TimeStamp = 0;
    Integer Index = 0;
};

class TStartupMessage : public TEventMessage {
public:
    TStartupMessage() { MessageType = mtStartup; }
    String ClassName() const override { return u"TStartupMessage"; }
    void Write(TMessagePacker& Packer) const override;
    void Read(TMessageUnPacker& UnPacker) override;

    String ExeName;
    String Host;  // not transmitted
};

class TEventEndMessage;
class TEventSender;
class TCallStackItem;

class TEventStartMessage : public TEventMessage {
public:
    TEventStartMessage() { MessageType = mtEventStart; }
    String ClassName() const override { return u"TEventStartMessage"; }
    void Write(TMessagePacker& Packer) const override;
    void Read(TMessageUnPacker& UnPacker) override;

    Integer EventID = 0;
    Cardinal StartTime = 0;
    Integer ObjectID = 0;
    String ObjectName;
    Integer ObjectType = 0;
    String ObjectTypeName;
    Integer ParentID = 0;
    String ParentName;
    Integer ParentType = 0;
    String ParentTypeName;
    String SQL;
    TMsgSQLParams Params;
    std::vector<String> CallStack;
    // A receiver's links, not owned and not transmitted.
    TEventSender* SenderObject = nullptr;
    TEventEndMessage* EndEvent = nullptr;
    TCallStackItem* CallStackItem = nullptr;
};

class TEventEndMessage : public TEventMessage {
public:
    TEventEndMessage() { MessageType = mtEventEnd; }
    String ClassName() const override { return u"TEventEndMessage"; }
    void Write(TMessagePacker& Packer) const override;
    void Read(TMessageUnPacker& UnPacker) override;

    Integer EventID = 0;
    Cardinal EndTime = 0;
    bool Failed = false;
    String ErrorText;
    TMsgSQLParams Params;
    Integer RowsAffected = 0;
};

// Reads one message: its type, then the fields of that type's class. A
// keep-alive answers nullptr; an unknown type raises EMonitorStreamError.
std::unique_ptr<TMonitorMessage> ReadMonitorMessage(TMessageUnPacker& UnPacker);

// A node of a call-stack tree that a viewer builds from received stacks.
class TCallStackItem : public TObject {
public:
    TCallStackItem() = default;
    // Frees the children.
    ~TCallStackItem() override;
    String ClassName() const override { return u"TCallStackItem"; }

    TCallStackItem* GetParent() const { return FParent; }
    // A different parent takes this item among its children (and frees it
    // with them); the old parent lets it go.
    void SetParent(TCallStackItem* Value);
    const std::vector<TCallStackItem*>& GetChilds() const { return FChilds; }

    bool ExcludedFromTree() const { return Excluded || Shortened; }
    TCallStackItem* ParentNotExcluded() const;
    TCallStackItem* ParentNotExcludedFromTree() const;

    String Name;
    bool Excluded = false;
    bool Shortened = false;
    bool Highlighted = false;

private:
    TCallStackItem* FParent = nullptr;
    std::vector<TCallStackItem*> FChilds;
};

// One traced object as a viewer lists it.
class TEventSender : public TObject {
public:
    String ClassName() const override { return u"TEventSender"; }

    bool Deleted = false;
    String Name;
    Integer ObjectType = 0;
    String TypeName;
    TEventSender* Parent = nullptr;
    bool Highlighted = false;
};

// Buffers one message at a time and sends it through a TCP channel. Used by
// the DB monitor client's send thread only, so it holds no lock.
class TSocketMessagePacker : public TMessagePacker {
public:
    static constexpr Integer InitialBufferSize = 1024;
    static constexpr Integer MaxBufferSize = 32768;
    static constexpr Integer DefaultPort = 1000;

    TSocketMessagePacker();
    ~TSocketMessagePacker() override;

    // Connects, unless the last attempt failed less than ReconnectTimeout
    // milliseconds ago. An empty host is the local machine, port 0 is 1000.
    bool Open();
    void Close();
    bool IsActive() const;
    // Probes an open connection with a keep-alive; a failed send closes it.
    bool CheckActive();
    // Sends one message. A socket failure closes the connection and is not
    // reported; what was cut short is not resent.
    void WriteMessage(const TMonitorMessage& Msg);

    void ClearBuffer() { FOffset = 0; }
    // Makes room for ACount more bytes: grows the buffer (doubling, up to
    // MaxBufferSize), and sends what it holds when that is not enough.
    void CheckAndRealloc(Integer ACount);
    // Sends the buffered bytes; SocketException when not all of them went.
    void Flush();
    void WriteByte(Byte Value) override;
    void WriteInteger(Integer Value) override;
    void WriteString(const String& Value) override;

    const String& GetHost() const { return FHost; }
    void SetHost(const String& Value) { FHost = Value; }
    Integer GetPort() const { return FPort; }
    void SetPort(Integer Value) { FPort = Value; }
    Cardinal GetReconnectTimeout() const { return FReconnectTimeout; }
    void SetReconnectTimeout(Cardinal Value) { FReconnectTimeout = Value; }
    Cardinal GetSendTimeout() const { return FSendTimeout; }
    void SetSendTimeout(Cardinal Value) { FSendTimeout = Value; }
    // The channel, for inspecting its socket.
    TCRVioTcp* GetVio() const { return FVio.get(); }
    Integer GetBufferSize() const { return static_cast<Integer>(FBuffer.size()); }

private:
    String FHost;
    Integer FPort = 0;
    Cardinal FReconnectTimeout = 5000;
    Cardinal FSendTimeout = 1000;
    std::unique_ptr<TCRVioTcp> FVio;
    Cardinal FLastConnectTime = 0;
    bool FLastConnectFailed = false;
    TBytes FBuffer;
    Integer FOffset = 0;
};
