// The framework's byte-stream channel. TCRVio is what a transport offers to
// the code above it: connect, close, and reads and writes that take
// (buffer, offset, count) and answer with the number of bytes moved. The
// base class adds the two behaviours every transport shares: a read-ahead
// buffer, so that many small reads cost one receive, and a bounded retry of
// writes that move nothing. Failures are reported through LastError and
// LastErrorCode with a 0 result; only Connect raises.
//
// Beside it sit the objects that connection parameters carry for transports
// other than a direct socket (the proxy and HTTP tunnel settings) and the
// abstract I/O handler, a hook through which a connection component could
// route its traffic; no handler exists in this system.
#pragma once

#include "classes/Component.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"

class TCRVio : public TObject {
public:
    // Size of the read-ahead buffer, and the smallest request that skips it:
    // a large read goes straight into the caller's buffer, so the copy only
    // pays for itself on small ones.
    static constexpr Integer ReadAheadSize = 32768;
    static constexpr Integer ReadAheadThreshold = 2048;
    // Zero-byte writes tolerated per Write call, with a pause between them.
    static constexpr Integer WriteRetries = 3;
    static constexpr Cardinal WriteRetryPause = 10;

    TCRVio() = default;
    String ClassName() const override { return u"TCRVio"; }

    virtual Integer GetTimeout() const = 0;
    virtual void SetTimeout(Integer Value) = 0;
    // Resets the read-ahead buffer; descendants call it first and answer
    // whether they connected.
    virtual bool TryConnect();
    virtual void Connect() = 0;
    virtual void Close() = 0;
    // One receive / one send; 0 on failure (LastErrorCode set) or when the
    // peer has closed (LastErrorCode 0).
    virtual Integer ReadNoWait(Byte* Buffer, Integer Offset, Integer Count) = 0;
    virtual Integer WriteNoWait(const Byte* Buffer, Integer Offset, Integer Count) = 0;
    // Reads until Count bytes have arrived or a receive gives nothing.
    virtual Integer Read(Byte* Buffer, Integer Offset, Integer Count);
    // Writes until Count bytes have gone, a send fails, or WriteRetries
    // sends in the whole call moved nothing.
    virtual Integer Write(const Byte* Buffer, Integer Offset, Integer Count);
    virtual bool WaitForData(Integer Timeout);

    const String& GetLastError() const { return FLastError; }
    Integer GetLastErrorCode() const { return FLastErrorCode; }

protected:
    String FLastError;
    Integer FLastErrorCode = 0;

private:
    TBytes FReadBuffer;
    Integer FReadBufferLen = 0;
    Integer FReadBufferPos = 0;

    Integer CopyFromReadAhead(Byte* Dest, Integer Count);
};

// Proxy settings of a connection's HTTP tunnel.
class TProxyOptions : public TPersistent {
public:
    String ClassName() const override { return u"TProxyOptions"; }

    const String& GetHostname() const { return FHostname; }
    void SetHostname(const String& Value) { FHostname = Value; }
    Integer GetPort() const { return FPort; }
    void SetPort(Integer Value) { FPort = Value; }
    const String& GetUsername() const { return FUsername; }
    void SetUsername(const String& Value) { FUsername = Value; }
    const String& GetPassword() const { return FPassword; }
    void SetPassword(const String& Value) { FPassword = Value; }

protected:
    // Copies into another TProxyOptions; any other destination is refused.
    void AssignTo(TPersistent* Dest) const override;

private:
    String FHostname;
    Integer FPort = 0;
    String FUsername;
    String FPassword;
};

// HTTP tunnel settings of a connection, with their own proxy settings.
class THttpOptions : public TPersistent {
public:
    String ClassName() const override { return u"THttpOptions"; }

    const String& GetUrl() const { return FUrl; }
    void SetUrl(const String& Value) { FUrl = Value; }
    const String& GetUsername() const { return FUsername; }
    void SetUsername(const String& Value) { FUsername = Value; }
    const String& GetPassword() const { return FPassword; }
    void SetPassword(const String& Value) { FPassword = Value; }
    TProxyOptions* GetProxyOptions() { return &FProxyOptions; }
    const TProxyOptions* GetProxyOptions() const { return &FProxyOptions; }
    // Copies the values; the owned object stays.
    void SetProxyOptions(const TProxyOptions* Value) { FProxyOptions.Assign(Value); }

    // Every setting equal, texts compared exactly; a missing object is never
    // equal.
    bool Equals(const THttpOptions* HttpOptions) const;

protected:
    void AssignTo(TPersistent* Dest) const override;

private:
    String FUrl;
    String FUsername;
    String FPassword;
    TProxyOptions FProxyOptions;
};

// A pluggable transport a connection component may point to. Only the
// contract lives here: the registration slots do nothing, the data slots
// move nothing.
class TCRIOHandler : public TComponent {
public:
    explicit TCRIOHandler(TComponent* AOwner) : TComponent(AOwner) {}
    String ClassName() const override { return u"TCRIOHandler"; }

    virtual String GetHandlerType() const { return String(); }
    // Opens a channel to Server:Port and answers its handle, owned by the
    // caller until Disconnect.
    virtual TObject* Connect(const String& Server, Integer Port, const String& SSL_key, const String& SSL_cert,
                             const String& SSL_ca) = 0;
    virtual void Disconnect(TObject* Handle) { (void)Handle; }
    virtual Integer ReadNoWait(TObject* Handle, Byte* Buffer, Integer Offset, Integer Count);
    virtual Integer Read(TObject* Handle, Byte* Buffer, Integer Offset, Integer Count);
    virtual Integer Write(TObject* Handle, const Byte* Buffer, Integer Offset, Integer Count);
    virtual bool WaitForData(TObject* Handle, Integer Timeout);
    virtual Integer GetTimeout(TObject* Handle);
    virtual void SetTimeout(TObject* Handle, Integer Value);

protected:
    friend class TCRIOHandlerUtils;
    virtual void RegisterClient(TObject* Client) { (void)Client; }
    virtual void UnRegisterClient(TObject* Client) { (void)Client; }
};

// The connection component's way into the handler's registration slots.
class TCRIOHandlerUtils {
public:
    TCRIOHandlerUtils() = delete;
    static void RegisterClient(TCRIOHandler* Obj, TObject* Client) { Obj->RegisterClient(Client); }
    static void UnRegisterClient(TCRIOHandler* Obj, TObject* Client) { Obj->UnRegisterClient(Client); }
};
