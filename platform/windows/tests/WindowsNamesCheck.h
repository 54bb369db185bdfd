// Included last by the translation units that put this system's Windows
// names next to a database client library's headers (each library in both
// include orders): those units compiling at all is most of the proof, the
// checks below pin down the shared names and use them across the boundary.
#pragma once

#include "windows/Messages.h"

#include <gtest/gtest.h>

#include <type_traits>

static_assert(std::is_same_v<UINT, unsigned int>);
static_assert(std::is_same_v<DWORD, unsigned int> || std::is_same_v<DWORD, unsigned long>);
static_assert(sizeof(DWORD) == 4);
static_assert(std::is_same_v<HWND, void*>);
static_assert(sizeof(WPARAM) == sizeof(void*) && sizeof(LPARAM) == sizeof(void*));

// A window made and messaged through values of the client library's own
// types (handle, 32-bit words): the message arrives unchanged.
template <class ClientHandle, class ClientWord>
void ExpectMessageThroughClientTypes()
{
    UINT got = 0;
    WPARAM gotW = 0;
    ClientHandle wnd = AllocateHWnd([&](TMessage& m) {
        got = m.Msg;
        gotW = m.wParam;
    });
    ASSERT_NE(wnd, nullptr);
    ClientWord msg = WM_USER + 7;
    EXPECT_TRUE(PostMessage(wnd, msg, 0xFFFFFFFFu, 0));
    ProcessMessages();
    EXPECT_EQ(got, WM_USER + 7);
    EXPECT_EQ(gotW, 0xFFFFFFFFu);
    DeallocateHWnd(wnd);
}
