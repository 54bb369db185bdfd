// Our stand-in for the system's Internet client library, over libcurl: the
// entry points the logger's web senders load (HTTP upload posted in pieces,
// FTP folders and uploads, reply reading, options, the server's last reply
// text), with the Internet error numbers as the thread's last error.
//
// HTTP: the request collects its headers and the written pieces and goes
// out as one request when it is ended (HttpEndRequestW) or sent whole
// (HttpSendRequestW); status, reason and reply body are then read from the
// request handle. FTP: the connection logs in when it is made and keeps its
// control connection; folders are made with MKD and a file opened for
// writing is stored with STOR (binary, TYPE I) as its pieces are written,
// on a worker thread fed by InternetWriteFile. Paths are sent to the server
// as given (relative paths are relative to the login directory).
#pragma once

#include "rtl/RtlTypes.h"

#include <functional>

using HINTERNET = void*;

// Error numbers of the Internet client (thread's last error on failure).
enum : Cardinal {
    ERROR_INTERNET_TIMEOUT = 12002,
    ERROR_INTERNET_EXTENDED_ERROR = 12003,
    ERROR_INTERNET_INTERNAL_ERROR = 12004,
    ERROR_INTERNET_INVALID_URL = 12005,
    ERROR_INTERNET_NAME_NOT_RESOLVED = 12007,
    ERROR_INTERNET_INVALID_OPTION = 12009,
    ERROR_INTERNET_OPERATION_CANCELLED = 12017,
    ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018,
    ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019,
    ERROR_INTERNET_CANNOT_CONNECT = 12029,
    ERROR_INTERNET_CONNECTION_ABORTED = 12030,
    ERROR_INTERNET_CONNECTION_RESET = 12031,
    ERROR_HTTP_HEADER_NOT_FOUND = 12150,
    ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157,
};

constexpr Cardinal INTERNET_OPEN_TYPE_PRECONFIG = 0;
constexpr Cardinal INTERNET_OPEN_TYPE_DIRECT = 1;
constexpr Cardinal INTERNET_OPEN_TYPE_PROXY = 3;
constexpr Cardinal INTERNET_SERVICE_FTP = 1;
constexpr Cardinal INTERNET_SERVICE_HTTP = 3;

constexpr Cardinal INTERNET_FLAG_PASSIVE = 0x08000000;
constexpr Cardinal INTERNET_FLAG_SECURE = 0x00800000;
constexpr Cardinal INTERNET_FLAG_IGNORE_CERT_CN_INVALID = 0x00001000;
constexpr Cardinal INTERNET_FLAG_IGNORE_CERT_DATE_INVALID = 0x00002000;
constexpr Cardinal INTERNET_FLAG_NO_AUTO_REDIRECT = 0x00200000;
constexpr Cardinal SECURITY_FLAG_IGNORE_UNKNOWN_CA = 0x00000100;

constexpr Cardinal INTERNET_OPTION_CONNECT_TIMEOUT = 2;
constexpr Cardinal INTERNET_OPTION_RECEIVE_TIMEOUT = 6;
constexpr Cardinal INTERNET_OPTION_SECURITY_FLAGS = 31;
constexpr Cardinal INTERNET_OPTION_PROXY_USERNAME = 43;
constexpr Cardinal INTERNET_OPTION_PROXY_PASSWORD = 44;

constexpr Cardinal HTTP_QUERY_CONTENT_LENGTH = 5;
constexpr Cardinal HTTP_QUERY_STATUS_CODE = 19;
constexpr Cardinal HTTP_QUERY_STATUS_TEXT = 20;
constexpr Cardinal HTTP_QUERY_RAW_HEADERS_CRLF = 22;
constexpr Cardinal HTTP_QUERY_REFRESH = 46;
constexpr Cardinal HTTP_ADDREQ_FLAG_ADD = 0x20000000;
constexpr Cardinal HTTP_ADDREQ_FLAG_REPLACE = 0x80000000;

constexpr Cardinal GENERIC_WRITE = 0x40000000;
constexpr Cardinal GENERIC_READ = 0x80000000;
constexpr Cardinal FTP_TRANSFER_TYPE_BINARY = 2;
constexpr Cardinal INTERNET_CONNECTION_LAN = 2;

struct INTERNET_BUFFERSW {
    Cardinal dwStructSize = sizeof(INTERNET_BUFFERSW);
    INTERNET_BUFFERSW* Next = nullptr;
    const Char* lpcszHeader = nullptr;
    Cardinal dwHeadersLength = 0;
    Cardinal dwHeadersTotal = 0;
    void* lpvBuffer = nullptr;
    Cardinal dwBufferLength = 0;
    Cardinal dwBufferTotal = 0;
    Cardinal dwOffsetLow = 0;
    Cardinal dwOffsetHigh = 0;
};

HINTERNET InternetOpenW(const Char* agent, Cardinal accessType, const Char* proxy, const Char* proxyBypass,
                        Cardinal flags);
HINTERNET InternetConnectW(HINTERNET internet, const Char* serverName, Word port, const Char* userName,
                           const Char* password, Cardinal service, Cardinal flags, NativeUInt context);
HINTERNET HttpOpenRequestW(HINTERNET connect, const Char* verb, const Char* objectName, const Char* version,
                           const Char* referrer, const Char** acceptTypes, Cardinal flags, NativeUInt context);
// length: characters, or 0xFFFFFFFF for a terminated text.
bool HttpAddRequestHeadersW(HINTERNET request, const Char* headers, Cardinal length, Cardinal modifiers);
bool HttpSendRequestW(HINTERNET request, const Char* headers, Cardinal headersLength, const void* optional,
                      Cardinal optionalLength);
bool HttpSendRequestExW(HINTERNET request, const INTERNET_BUFFERSW* buffersIn, INTERNET_BUFFERSW* buffersOut,
                        Cardinal flags, NativeUInt context);
bool InternetWriteFile(HINTERNET file, const void* buffer, Cardinal size, Cardinal* written);
bool HttpEndRequestW(HINTERNET request, INTERNET_BUFFERSW* buffersOut, Cardinal flags, NativeUInt context);
// bufferLength in bytes; on ERROR_INSUFFICIENT_BUFFER it holds the size
// needed with the terminating character.
bool HttpQueryInfoW(HINTERNET request, Cardinal infoLevel, void* buffer, Cardinal* bufferLength, Cardinal* index);
bool InternetCloseHandle(HINTERNET handle);
bool InternetQueryOptionW(HINTERNET handle, Cardinal option, void* buffer, Cardinal* bufferLength);
bool InternetSetOptionW(HINTERNET handle, Cardinal option, const void* buffer, Cardinal bufferLength);
HINTERNET FtpOpenFileW(HINTERNET connect, const Char* fileName, Cardinal access, Cardinal flags, NativeUInt context);
bool FtpCreateDirectoryW(HINTERNET connect, const Char* directory);
// The calling thread's last server reply (FTP); length in characters.
bool InternetGetLastResponseInfoW(Cardinal* error, Char* buffer, Cardinal* bufferLength);
HINTERNET InternetOpenUrlW(HINTERNET internet, const Char* url, const Char* headers, Cardinal headersLength,
                           Cardinal flags, NativeUInt context);
bool InternetReadFile(HINTERNET file, void* buffer, Cardinal size, Cardinal* read);
// The bytes of the reply that a read would give now without waiting; 0 at
// its end. A request is answered whole before its status can be queried,
// so this never waits.
bool InternetQueryDataAvailable(HINTERNET file, Cardinal* bytesAvailable, Cardinal flags, NativeUInt context);
bool InternetGetConnectedState(Cardinal* flags, Cardinal reserved);

// The message the library's own message table holds for one of its error
// numbers; empty for other codes.
String WinInetMessageText(Cardinal code);

// Sees the size of every InternetWriteFile call (any thread); nullptr
// removes it. For tests of how uploads are cut into pieces.
using TInternetWriteObserver = std::function<void(HINTERNET handle, Cardinal size)>;
void SetInternetWriteObserver(TInternetWriteObserver observer);

// What may end a transfer early. The source is called on the thread that
// starts the transfer (a request, an FTP connection, folder or file) and
// answers that thread's check; the check is asked while the transfer waits
// for its server (about once a second when nothing moves, more often when
// bytes do), on whichever thread runs it: an FTP file's transfer runs on a
// thread of its own, and must still end when its caller's state says so.
// True ends the transfer at once, failing with
// ERROR_INTERNET_OPERATION_CANCELLED. A caller that must end a transfer
// another thread waits in (a stop request) sets a source; nullptr removes it.
using TInternetCancelCheck = std::function<bool()>;
using TInternetCancelSource = TInternetCancelCheck (*)();
void SetInternetCancelSource(TInternetCancelSource source);
