// Screenshots of crash reports: the dialog layer captures an area of the
// screen when a report is made, with a red frame around the active control,
// and the report files later hold it as "BugReport.png". The PNG encoder is
// the logger's own: one 8-bit palette image (IHDR, PLTE, IDAT chunks,
// IEND), plain byte work over zlib.
#pragma once

#include "pallixlog/EClasses.h"

#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "windows/Screen.h"

#include <array>
#include <vector>

KVX_DECLARE_EXCEPTION(EPNGException, Exception);
KVX_DECLARE_EXCEPTION(EPNGZLibError, EPNGException);

// Which area a report captures is the option sndScreenshot's TSendScreenshot.

// One capture, owned by the caller until FreeScreenshot.
struct TScreenshot {
    TRect Rect;
    HWND ActiveControl = nullptr;
    TPoint CursorPos;
    HCURSOR Cursor = nullptr;
    int OriginX = 0; // virtual-screen corner plus area corner
    int OriginY = 0;
    int OffsetX = 0; // where the virtual screen's corner lands in Picture
    int OffsetY = 0;
    TBitmap24 Picture;
};

// The picture as PNG writes it: one palette index per pixel, rows top to
// bottom, and 256 palette entries of red, green, blue.
struct TPalettedImage {
    int Width = 0;
    int Height = 0;
    std::vector<Byte> Indexes;
    std::array<Byte, 768> Palette{};
};

// At most 256 colours keep them exactly, in order of first appearance (top
// row first); more are mapped to the nearest colour of a fixed palette: a
// cube of 6 reds, 7 greens and 6 blues, then 4 greys. No dithering.
TPalettedImage ReduceTo8Bit(const TBitmap24& picture);

void GetScreenshotRect(TSendScreenshot area, TRect& rect);
// nullptr when the rectangle is at most one pixel wide or high. A cursor
// position of (0, 0) and a null cursor take the current ones.
TScreenshot* CaptureScreenshot(const TRect& rect, HWND activeControl, TPoint cursorPos, HCURSOR cursor);
// Nothing for nullptr. Writes a PNG (a bitmap file when that fails); a file
// that ends up empty is removed.
void SaveScreenshot(TScreenshot* screenshot, const String& fileName, bool convertTo8Bit);
void FreeScreenshot(TScreenshot* screenshot);

void WriteBitmapAsPNG(const TBitmap24& bitmap, TStream* stream);

// The largest IDAT chunk; the compressed image data is cut into chunks of
// exactly this size, the last one shorter.
constexpr Integer PNGIdatBufferSize = 0x3FFFF;
