// Constant tables of the ciphers that cannot be derived cheaply at start-up:
// Blowfish's initial state (the fractional hexadecimal digits of pi) and
// CAST-128's eight S-boxes.
#pragma once

#include "rtl/RtlTypes.h"

extern const LongWord BlowfishInitP[18];
extern const LongWord BlowfishInitS[4][256];

extern const LongWord CastS1[256];
extern const LongWord CastS2[256];
extern const LongWord CastS3[256];
extern const LongWord CastS4[256];
extern const LongWord CastS5[256];
extern const LongWord CastS6[256];
extern const LongWord CastS7[256];
extern const LongWord CastS8[256];
