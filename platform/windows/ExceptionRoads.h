// The raise road of C++ exceptions: programs that link the interposed
// __cxa_throw (interpose/RaiseInterpose.cpp) tell the raise slot here of
// every exception thrown, before the unwinding starts, the way the
// run-time's raise procedure is told on the platform the logger was
// designed for. Nothing is called while the slot is empty, and a library
// linked into a program without the interposition simply never hears of a
// raise.
#pragma once

#include <typeinfo>

// object: the thrown object as __cxa_throw receives it; type: its dynamic
// type; returnAddress: the code that threw. Must not throw.
using TRaiseHook = void (*)(void* object, const std::type_info* type, void* returnAddress);
TRaiseHook SetRaiseHook(TRaiseHook hook); // answers the previous one
TRaiseHook GetRaiseHook();

// Set by the interposition object when it is linked into the program.
void MarkRaiseInterpositionLinked();
bool IsRaiseInterpositionLinked();
