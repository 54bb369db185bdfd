// The kind of a memory block as the memory filter records it in a block's
// header and as a leak item of a call-stack list carries it. It lives on
// its own so that the filter's header and the call-stack list's header can
// meet in one translation unit.
#pragma once

#include "rtl/RtlTypes.h"

enum TBlockType : Byte { btData = 0, btObject = 1, btString = 2, btDynArray = 3 };
