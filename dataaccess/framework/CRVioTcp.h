// The TCP channel of the framework, over POSIX sockets. It carries the DB
// monitor stream to the external monitor program.
//
// A connection uses only the first address the resolver answers, with TCP
// keep-alive (first probe after 15 s idle, then every 1 s) so that a dead
// monitor is noticed, and without the Nagle delay, since each write is a
// whole message that should leave at once. Send and receive time-outs are
// applied to the socket. When a connect time-out is set, the connect steps
// run on a separate thread (TConnector) that the caller waits for; an
// attempt that overruns is cancelled, and its socket closed, before the
// call returns.
#pragma once

#include "framework/CRVio.h"

#include "rtl/Exceptions.h"
#include "rtl/RtlTypes.h"

#include <condition_variable>
#include <mutex>
#include <thread>

KVX_DECLARE_EXCEPTION(SocketException, Exception);

enum TIPVersion { ivIPv4, ivIPv6, ivIPBoth };

class TCRVioTcp : public TCRVio {
public:
    // Keep-alive timing, in milliseconds.
    static constexpr Integer KeepAliveTime = 15000;
    static constexpr Integer KeepAliveInterval = 1000;

    TCRVioTcp() = default;
    TCRVioTcp(const String& Hostname, Integer Port, TIPVersion IPVersion);
    ~TCRVioTcp() override;
    String ClassName() const override { return u"TCRVioTcp"; }

    Integer GetTimeout() const override { return FReceiveTimeout; }
    // Sets both the receive and the connect time-out, in seconds.
    void SetTimeout(Integer Value) override;
    bool TryConnect() override;
    // TryConnect, raising SocketException with LastError when it fails.
    void Connect() override;
    void Close() override;
    Integer ReadNoWait(Byte* Buffer, Integer Offset, Integer Count) override;
    Integer WriteNoWait(const Byte* Buffer, Integer Offset, Integer Count) override;
    Integer Write(const Byte* Buffer, Integer Offset, Integer Count) override;
    // Waits at most Timeout seconds (negative: no limit) for the socket to
    // become readable; bytes already in the read-ahead buffer do not count.
    bool WaitForData(Integer Timeout) override;
    virtual int GetSocket() const { return FSd; }

    bool IsActive() const { return FSd != -1; }

    // Host, port and IP version can change only while the socket is closed.
    const String& GetHost() const { return FHostname; }
    void SetHost(const String& Value);
    Integer GetPort() const { return FPort; }
    void SetPort(Integer Value);
    TIPVersion GetIPVersion() const { return FIPVersion; }
    void SetIPVersion(TIPVersion Value);
    // Time-outs in seconds. A changed send or receive time-out reaches an
    // open socket at once; a send time-out of 0 leaves the socket's unset,
    // a receive time-out of 0 means no limit.
    Integer GetConnectionTimeout() const { return FConnectionTimeout; }
    void SetConnectionTimeout(Integer Value) { FConnectionTimeout = Value; }
    Integer GetSendTimeout() const { return FSendTimeout; }
    void SetSendTimeout(Integer Value);
    Integer GetReceiveTimeout() const { return FReceiveTimeout; }
    void SetReceiveTimeout(Integer Value);

private:
    friend class TConnector;

    String FHostname;
    Integer FPort = 0;
    Integer FConnectionTimeout = 0;
    Integer FSendTimeout = 0;
    Integer FReceiveTimeout = 30;
    TIPVersion FIPVersion = ivIPv4;
    int FSd = -1;

    // Resolves, creates the socket and connects; CancelFd, when not -1,
    // becomes readable to abandon a connect in progress.
    bool ConnectSteps(int CancelFd);
    void SetNoDelay();
    void ApplySendTimeout();
    void ApplyReceiveTimeout();
    void SetSocketError(const Char* Fmt, int Err);
    [[noreturn]] void RaiseActive(const Char* Msg);
};

// Runs the connect steps of one TCRVioTcp on its own thread, so that the
// caller can stop waiting after the connect time-out.
class TConnector {
public:
    // Starts the thread at once.
    explicit TConnector(TCRVioTcp* Vio);
    // Cancels an attempt still running and waits for the thread to leave,
    // which it does promptly: the only blocking step it cannot cut short is
    // name resolution.
    ~TConnector();
    TConnector(const TConnector&) = delete;
    TConnector& operator=(const TConnector&) = delete;

    // True when the thread has not finished within Timeout milliseconds.
    bool Wait(Cardinal Timeout);
    // The connect steps' answer; valid once Wait has answered False.
    bool GetResult() const { return FResult; }

private:
    TCRVioTcp* FVio;  // not owned
    int FCancelFd = -1;
    std::mutex FLock;
    std::condition_variable FDone;
    bool FFinished = false;
    bool FResult = false;
    std::thread FThread;

    void Execute();
};
