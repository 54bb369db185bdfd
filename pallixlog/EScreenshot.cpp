// Screenshot capture and the PNG writer (see EScreenshot.h).
//
// Capture copies each monitor that meets the area into a black picture of
// the area's size, so a monitor that fails leaves its part black. The
// active control's frame is placed by the area's corner, the same reference
// as the monitor images, so that frame and pixels line up wherever the
// virtual screen starts. The cursor is not drawn: there is no cursor image
// to draw here.
//
// The PNG writer streams the rows through zlib into a fixed 0x3FFFF-byte
// buffer that goes out as one IDAT chunk each time it fills, so memory
// stays flat whatever the picture's size.
#include "pallixlog/EScreenshot.h"

#include "pallixlog/EZLib.h"
#include "rtl/Paths.h"

#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace {

// ---- 8-bit reduction ----

// Levels of the fixed palette's cube; the greys fill the last four slots.
constexpr Byte kRedBlue[6] = {0, 51, 102, 153, 204, 255};
constexpr Byte kGreen[7] = {0, 43, 85, 128, 170, 213, 255};
constexpr Byte kGreys[4] = {64, 112, 160, 208};

int NearestLevel(const Byte* levels, int count, int value)
{
    int best = 0;
    for (int i = 1; i < count; ++i)
        if (std::abs(levels[i] - value) < std::abs(levels[best] - value)) best = i;
    return best;
}

int Distance(int r1, int g1, int b1, int r2, int g2, int b2)
{
    return (r1 - r2) * (r1 - r2) + (g1 - g2) * (g1 - g2) + (b1 - b2) * (b1 - b2);
}

void FixedPalette(std::array<Byte, 768>& palette)
{
    int i = 0;
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 7; ++g)
            for (int b = 0; b < 6; ++b, ++i) {
                palette[i * 3] = kRedBlue[r];
                palette[i * 3 + 1] = kGreen[g];
                palette[i * 3 + 2] = kRedBlue[b];
            }
    for (Byte grey : kGreys) {
        palette[i * 3] = palette[i * 3 + 1] = palette[i * 3 + 2] = grey;
        ++i;
    }
    assert(i == 256);
}

// The nearest fixed-palette entry. The cube is a grid, so its nearest point
// is the nearest level per channel; only the greys need comparing.
Byte NearestFixed(int r, int g, int b)
{
    const int ri = NearestLevel(kRedBlue, 6, r), gi = NearestLevel(kGreen, 7, g), bi = NearestLevel(kRedBlue, 6, b);
    int best = ri * 42 + gi * 6 + bi;
    int bestDistance = Distance(r, g, b, kRedBlue[ri], kGreen[gi], kRedBlue[bi]);
    for (int k = 0; k < 4; ++k) {
        const int d = Distance(r, g, b, kGreys[k], kGreys[k], kGreys[k]);
        if (d < bestDistance) {
            bestDistance = d;
            best = 252 + k;
        }
    }
    return static_cast<Byte>(best);
}

// ---- PNG chunks ----

void PutBig32(Byte* p, Cardinal v)
{
    p[0] = static_cast<Byte>(v >> 24);
    p[1] = static_cast<Byte>(v >> 16);
    p[2] = static_cast<Byte>(v >> 8);
    p[3] = static_cast<Byte>(v);
}

void WriteChunk(TStream* stream, const char* type, const Byte* data, Cardinal length)
{
    if (std::strlen(type) != 4) throw EAssertionFailed(u"PNG chunk type must have 4 characters");
    Byte head[8];
    PutBig32(head, length);
    std::memcpy(head + 4, type, 4);
    stream->WriteBuffer(head, 8);
    if (length > 0) stream->WriteBuffer(data, static_cast<Integer>(length));
    Byte crc[4];
    PutBig32(crc, ZipCRC32(ZipCRC32(0, type, 4), data, length));
    stream->WriteBuffer(crc, 4);
}

// A 24-bit bitmap file (bottom-up rows padded to 4 bytes): the fallback
// when the PNG cannot be written.
void WriteBitmapFile(const TBitmap24& picture, TStream* stream)
{
    const Cardinal stride = (static_cast<Cardinal>(picture.Width) * 3 + 3) & ~3u;
    const Cardinal imageSize = stride * static_cast<Cardinal>(picture.Height);
    Byte header[54] = {'B', 'M'};
    auto put32 = [&](int at, Cardinal v) {
        for (int i = 0; i < 4; ++i) header[at + i] = static_cast<Byte>(v >> (8 * i));
    };
    put32(2, 54 + imageSize);
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<Cardinal>(picture.Width));
    put32(22, static_cast<Cardinal>(picture.Height));
    header[26] = 1;
    header[28] = 24;
    put32(34, imageSize);
    stream->WriteBuffer(header, 54);
    std::vector<Byte> row(stride, 0);
    for (int y = picture.Height - 1; y >= 0; --y) {
        std::memcpy(row.data(), picture.Pixel(0, y), static_cast<std::size_t>(picture.Width) * 3);
        stream->WriteBuffer(row.data(), static_cast<Integer>(stride));
    }
}

TBitmap24 Expand(const TPalettedImage& image)
{
    TBitmap24 out;
    out.SetSize(image.Width, image.Height);
    for (std::size_t i = 0; i < image.Indexes.size(); ++i) {
        const Byte* c = &image.Palette[image.Indexes[i] * 3u];
        out.Pixels[i * 3] = c[2];
        out.Pixels[i * 3 + 1] = c[1];
        out.Pixels[i * 3 + 2] = c[0];
    }
    return out;
}

} // namespace

TPalettedImage ReduceTo8Bit(const TBitmap24& picture)
{
    TPalettedImage image;
    image.Width = picture.Width;
    image.Height = picture.Height;
    const std::size_t count = static_cast<std::size_t>(picture.Width) * picture.Height;
    image.Indexes.resize(count);

    // First pass: the exact palette, given up at the 257th colour.
    std::unordered_map<Cardinal, Byte> seen;
    bool exact = true;
    for (std::size_t i = 0; i < count && exact; ++i) {
        const Byte* p = &picture.Pixels[i * 3];
        const Cardinal rgb = (Cardinal(p[2]) << 16) | (Cardinal(p[1]) << 8) | p[0];
        auto it = seen.find(rgb);
        if (it == seen.end()) {
            if (seen.size() == 256) {
                exact = false;
                break;
            }
            const Byte index = static_cast<Byte>(seen.size());
            image.Palette[index * 3u] = p[2];
            image.Palette[index * 3u + 1] = p[1];
            image.Palette[index * 3u + 2] = p[0];
            it = seen.emplace(rgb, index).first;
        }
        image.Indexes[i] = it->second;
    }
    if (exact) return image;

    image.Palette.fill(0);
    FixedPalette(image.Palette);
    for (std::size_t i = 0; i < count; ++i) {
        const Byte* p = &picture.Pixels[i * 3];
        image.Indexes[i] = NearestFixed(p[2], p[1], p[0]);
    }
    return image;
}

void WriteBitmapAsPNG(const TBitmap24& bitmap, TStream* stream)
{
    const TPalettedImage image = ReduceTo8Bit(bitmap);

    static const Byte kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    stream->WriteBuffer(kSignature, 8);

    Byte ihdr[13] = {};
    PutBig32(ihdr, static_cast<Cardinal>(image.Width));
    PutBig32(ihdr + 4, static_cast<Cardinal>(image.Height));
    ihdr[8] = 8; // bit depth
    ihdr[9] = 3; // indexed colour
    WriteChunk(stream, "IHDR", ihdr, 13);
    WriteChunk(stream, "PLTE", image.Palette.data(), 768);

    z_stream zs{};
    // The version names the interface the writer was made for; zlib checks
    // its major number.
    if (deflateInit_(&zs, 9, "1.2.5", static_cast<int>(sizeof(z_stream))) != Z_OK)
        throw EPNGZLibError(u"Error initializing ZLib");
    std::vector<Byte> out(PNGIdatBufferSize);
    std::vector<Byte> row(static_cast<std::size_t>(image.Width) + 1);
    auto flushFull = [&] {
        if (zs.avail_out == 0) {
            WriteChunk(stream, "IDAT", out.data(), PNGIdatBufferSize);
            zs.next_out = out.data();
            zs.avail_out = PNGIdatBufferSize;
        }
    };
    try {
        zs.next_out = out.data();
        zs.avail_out = PNGIdatBufferSize;
        for (int y = 0; y < image.Height; ++y) {
            row[0] = 0; // filter: none
            std::memcpy(row.data() + 1, image.Indexes.data() + static_cast<std::size_t>(y) * image.Width,
                        static_cast<std::size_t>(image.Width));
            zs.next_in = row.data();
            zs.avail_in = static_cast<uInt>(row.size());
            while (zs.avail_in > 0) {
                if (deflate(&zs, Z_NO_FLUSH) != Z_OK) throw EPNGZLibError(u"Error compressing data");
                flushFull();
            }
        }
        for (;;) {
            const int code = deflate(&zs, Z_FINISH);
            if (code != Z_OK && code != Z_STREAM_END) throw EPNGZLibError(u"Error flushing compressed data");
            flushFull();
            if (code == Z_STREAM_END) break;
        }
        const Cardinal rest = PNGIdatBufferSize - zs.avail_out;
        if (rest > 0) WriteChunk(stream, "IDAT", out.data(), rest);
    } catch (...) {
        deflateEnd(&zs);
        throw;
    }
    if (deflateEnd(&zs) != Z_OK) throw EPNGZLibError(u"Error finalizing ZLib");
    WriteChunk(stream, "IEND", nullptr, 0);
}

void GetScreenshotRect(TSendScreenshot area, TRect& rect)
{
    TScreenSource& screen = GetScreenSource();
    rect = TRect{};
    switch (area) {
    case ssNone: break;
    case ssForegroundWindow: screen.GetWindowRect(screen.GetForegroundWindow(), rect); break;
    case ssActiveWindow: screen.GetWindowRect(screen.GetActiveWindow(), rect); break;
    case ssApplication: rect = screen.GetProcessWindowsRect(); break;
    case ssWorkarea: rect = screen.GetWorkArea(); break;
    case ssPrimary: rect = screen.GetPrimaryScreen(); break;
    case ssDesktop: rect = screen.GetVirtualScreen(); break;
    default: throw EAssertionFailed(u"GetScreenshotRect: unknown screenshot area");
    }
}

TScreenshot* CaptureScreenshot(const TRect& rect, HWND activeControl, TPoint cursorPos, HCURSOR cursor)
{
    if (rect.Width() <= 1 || rect.Height() <= 1) return nullptr;
    TScreenSource& screen = GetScreenSource();
    auto shot = std::make_unique<TScreenshot>();
    shot->Rect = rect;
    shot->ActiveControl = activeControl;
    shot->CursorPos = cursorPos;
    if (cursorPos.x == 0 && cursorPos.y == 0) GetCursorPos(shot->CursorPos);
    shot->Cursor = cursor ? cursor : GetCursor();
    const TRect desktop = screen.GetVirtualScreen();
    shot->OriginX = desktop.Left + rect.Left;
    shot->OriginY = desktop.Top + rect.Top;
    shot->OffsetX = desktop.Left - shot->OriginX;
    shot->OffsetY = desktop.Top - shot->OriginY;
    TBitmap24& picture = shot->Picture;
    picture.SetSize(rect.Width(), rect.Height());

    for (const TRect& monitor : screen.GetMonitors()) {
        if (IntersectRect(monitor, rect).IsEmpty()) continue;
        TBitmap24 pixels;
        if (!screen.CaptureMonitor(monitor, pixels) || pixels.Width != monitor.Width() ||
            pixels.Height != monitor.Height())
            continue; // this part stays black
        const int dx = shot->OffsetX + monitor.Left, dy = shot->OffsetY + monitor.Top;
        const int x0 = std::max(0, dx), x1 = std::min(picture.Width, dx + pixels.Width);
        if (x1 <= x0) continue;
        for (int y = std::max(0, dy); y < std::min(picture.Height, dy + pixels.Height); ++y)
            std::memcpy(picture.Pixel(x0, y), pixels.Pixel(x0 - dx, y - dy), static_cast<std::size_t>(x1 - x0) * 3);
    }

    TRect control;
    if (activeControl && screen.GetWindowRect(activeControl, control)) {
        control.Left -= rect.Left;
        control.Right -= rect.Left;
        control.Top -= rect.Top;
        control.Bottom -= rect.Top;
        auto plot = [&](int x, int y) {
            if (x >= 0 && y >= 0 && x < picture.Width && y < picture.Height) picture.SetPixel(x, y, 255, 0, 0);
        };
        // Two nested one-pixel frames.
        for (int inset = 0; inset < 2; ++inset) {
            const int l = control.Left + inset, t = control.Top + inset;
            const int r = control.Right - 1 - inset, b = control.Bottom - 1 - inset;
            if (r < l || b < t) break;
            for (int x = l; x <= r; ++x) plot(x, t), plot(x, b);
            for (int y = t; y <= b; ++y) plot(l, y), plot(r, y);
        }
    }
    return shot.release();
}

void SaveScreenshot(TScreenshot* screenshot, const String& fileName, bool convertTo8Bit)
{
    if (screenshot == nullptr) return;
    Int64 size = 0;
    {
        TFileStream file(fileName, fmCreate | fmShareExclusive);
        const Int64 start = file.GetPosition();
        const TBitmap24 picture = convertTo8Bit ? Expand(ReduceTo8Bit(screenshot->Picture)) : screenshot->Picture;
        try {
            WriteBitmapAsPNG(picture, &file);
        } catch (const Exception&) {
            file.SetPosition(start);
            try {
                WriteBitmapFile(picture, &file);
            } catch (const Exception&) {
                // What was written stays; an empty file goes below.
            }
            try {
                file.SetSize(file.GetPosition());
            } catch (const Exception&) {
            }
        }
        size = file.GetSize();
    }
    if (size == 0) DeleteFile(fileName);
}

void FreeScreenshot(TScreenshot* screenshot) { delete screenshot; }
