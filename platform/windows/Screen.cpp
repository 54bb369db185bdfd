// The display sources of the logger's screenshots. See Screen.h.

#include "windows/Screen.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

TScreenSource& NoDisplay()
{
    static TScreenSource source;
    return source;
}

std::atomic<TScreenSource*> gSource{nullptr};

} // namespace

TRect IntersectRect(const TRect& a, const TRect& b)
{
    TRect r{std::max(a.Left, b.Left), std::max(a.Top, b.Top), std::min(a.Right, b.Right), std::min(a.Bottom, b.Bottom)};
    return r.IsEmpty() ? TRect{} : r;
}

void TBitmap24::SetSize(int width, int height)
{
    Width = std::max(width, 0);
    Height = std::max(height, 0);
    Pixels.assign(static_cast<std::size_t>(Width) * Height * 3, 0);
}

void TBitmap24::SetPixel(int x, int y, Byte red, Byte green, Byte blue)
{
    Byte* p = Pixel(x, y);
    p[0] = blue;
    p[1] = green;
    p[2] = red;
}

TScreenSource& GetScreenSource()
{
    TScreenSource* s = gSource.load();
    return s ? *s : NoDisplay();
}

TScreenSource* SetScreenSource(TScreenSource* source) { return gSource.exchange(source); }

bool TPictureScreenSource::GetWindowRect(HWND window, TRect& rect)
{
    auto it = Windows.find(window);
    if (it == Windows.end()) {
        rect = TRect{};
        return false;
    }
    rect = it->second;
    return true;
}

bool TPictureScreenSource::CaptureMonitor(const TRect& monitor, TBitmap24& picture)
{
    // The monitor in picture coordinates must lie inside the picture.
    const int x0 = monitor.Left - VirtualScreen.Left;
    const int y0 = monitor.Top - VirtualScreen.Top;
    if (monitor.IsEmpty() || x0 < 0 || y0 < 0 || x0 + monitor.Width() > Picture.Width ||
        y0 + monitor.Height() > Picture.Height)
        return false;
    picture.SetSize(monitor.Width(), monitor.Height());
    for (int y = 0; y < monitor.Height(); ++y)
        std::memcpy(picture.Pixel(0, y), Picture.Pixel(x0, y0 + y), static_cast<std::size_t>(monitor.Width()) * 3);
    return true;
}
