// The messaging interface's records and codes, as the logger's MAPI senders
// hand them to a mail client's library. No mail client library exists on
// this platform: the loader finds none, so the senders report that MAPI is
// not installed; tests may register a library of their own in-process
// (windows/Loader.h) that exports these entry points.
#pragma once

#include "rtl/RtlTypes.h"

#include <cstdint>

using LHANDLE = std::uintptr_t;

constexpr Cardinal MAPI_ORIG = 0;
constexpr Cardinal MAPI_TO = 1;
constexpr Cardinal MAPI_LOGON_UI = 0x00000001;
constexpr Cardinal MAPI_DIALOG = 0x00000008;
constexpr Cardinal SUCCESS_SUCCESS = 0;
constexpr Cardinal MAPI_USER_ABORT = 1;
constexpr Cardinal MAPI_E_USER_CANCEL = 0x80040113;

template <class C>
struct TMapiRecipDesc {
    Cardinal ulReserved = 0;
    Cardinal ulRecipClass = 0;
    C* lpszName = nullptr;
    C* lpszAddress = nullptr;
    Cardinal ulEIDSize = 0;
    void* lpEntryID = nullptr;
};

template <class C>
struct TMapiFileDesc {
    Cardinal ulReserved = 0;
    Cardinal flFlags = 0;
    Cardinal nPosition = 0;
    C* lpszPathName = nullptr;
    C* lpszFileName = nullptr;
    void* lpFileType = nullptr;
};

template <class C>
struct TMapiMessage {
    Cardinal ulReserved = 0;
    C* lpszSubject = nullptr;
    C* lpszNoteText = nullptr;
    C* lpszMessageType = nullptr;
    C* lpszDateReceived = nullptr;
    C* lpszConversationID = nullptr;
    Cardinal flFlags = 0;
    TMapiRecipDesc<C>* lpOriginator = nullptr;
    Cardinal nRecipCount = 0;
    TMapiRecipDesc<C>* lpRecips = nullptr;
    Cardinal nFileCount = 0;
    TMapiFileDesc<C>* lpFiles = nullptr;
};

using MapiMessageW = TMapiMessage<Char>;
using MapiMessageA = TMapiMessage<char>;
using MapiRecipDescW = TMapiRecipDesc<Char>;
using MapiFileDescW = TMapiFileDesc<Char>;

// MAPISendMailW and MAPISendMail.
using TMAPISendMailW = Cardinal (*)(LHANDLE session, std::uintptr_t uiParam, MapiMessageW* message, Cardinal flags,
                                    Cardinal reserved);
using TMAPISendMailA = Cardinal (*)(LHANDLE session, std::uintptr_t uiParam, MapiMessageA* message, Cardinal flags,
                                    Cardinal reserved);

// The name of a MAPI failure code ("MAPI_E_NOT_FOUND"); nullptr for any
// other code.
const char* MAPIFailureName(Cardinal code);
