// ScopeExit.h - runs a step when the enclosing scope ends, on every path
// out of it (the system's try/finally): `ScopeExit done{[&] { Unlock(); }};`.
#pragma once

template <class F>
struct ScopeExit {
    F Fn;
    ~ScopeExit() { Fn(); }
};
template <class F>
ScopeExit(F) -> ScopeExit<F>;
