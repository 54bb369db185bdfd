// Starting a program from one command-line text, as the mail-shell sender
// does with the mail program registered for mailto: links. The platform
// here has no such call: the text is split into arguments by the same
// rules the original platform's programs parse their command lines with,
// and the program is started with posix_spawnp (looked up on PATH). The
// started program is not waited for; a helper thread reaps it when it ends.
//
// Tests may replace the start itself with a hook that records the
// arguments instead of starting anything.
#pragma once

#include "rtl/RtlTypes.h"

#include <functional>
#include <vector>

// Splits a command line: blanks and tabs separate arguments outside double
// quotes; 2n backslashes before a quote give n backslashes and the quote
// opens or closes quoting, 2n+1 give n backslashes and a literal quote;
// inside quotes two quotes give one literal quote. The first argument (the
// program) ends at its closing quote or the first blank, backslashes taken
// literally.
std::vector<String> CommandLineToArgs(const String& commandLine);

// Starts the program of the command line. False with the thread's last
// error set when it cannot be started (an empty command line:
// ERROR_INVALID_PARAMETER).
bool CreateProcessW(const String& commandLine);

// Called with the split arguments in place of the start; answers whether
// the start succeeded (and sets the last error when not). An empty hook
// restores the real start.
using TProcessStartHook = std::function<bool(const std::vector<String>& args)>;
void SetProcessStartHook(TProcessStartHook hook);
