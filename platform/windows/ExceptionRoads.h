// The raise road of C++ exceptions: programs that link the interposed
// __cxa_throw (interpose/RaiseInterpose.cpp) tell the raise slot here of
// every exception thrown, before the unwinding starts, the way the
// run-time's raise procedure is told on the platform the logger was
// designed for. Nothing is called while the slot is empty, and a library
// linked into a program without the interposition simply never hears of a
// raise.
#pragma once

#include <typeinfo>

// Where the raise happened: the registers the throwing code had at its call
// of __cxa_throw, as the platform's first-chance dispatch hands the raise's
// context to its handlers. ReturnAddress is the code that threw (the call's
// return address), StackPointer the thrower's stack pointer once the call
// returns, FramePointer its frame-pointer register (whatever it held).
struct TRaiseSite {
    void* ReturnAddress = nullptr;
    void* StackPointer = nullptr;
    void* FramePointer = nullptr;
};

// object: the thrown object as __cxa_throw receives it; type: its dynamic
// type. Must not throw.
using TRaiseHook = void (*)(void* object, const std::type_info* type, const TRaiseSite& site);
TRaiseHook SetRaiseHook(TRaiseHook hook); // answers the previous one
TRaiseHook GetRaiseHook();

// Set by the interposition object when it is linked into the program.
void MarkRaiseInterpositionLinked();
bool IsRaiseInterpositionLinked();
