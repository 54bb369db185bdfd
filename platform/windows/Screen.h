// The display as the logger's screenshots see it: window and area
// rectangles, the monitors and their pixels. A service host has no display,
// so the default source answers every rectangle empty and captures nothing;
// a test installs a source that shows a given 24-bit picture as the virtual
// screen, with windows and areas placed on it.
#pragma once

#include "rtl/RtlTypes.h"
#include "windows/Desktop.h"
#include "windows/Messages.h"

#include <map>
#include <vector>

// Screen coordinates: Right and Bottom lie just outside the rectangle.
struct TRect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;

    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
    bool IsEmpty() const { return Right <= Left || Bottom <= Top; }
    bool operator==(const TRect&) const = default;
};

// The overlap of two rectangles; empty when they do not meet.
TRect IntersectRect(const TRect& a, const TRect& b);

// A 24-bit picture: rows top to bottom, each pixel blue, green, red.
struct TBitmap24 {
    int Width = 0;
    int Height = 0;
    std::vector<Byte> Pixels;

    // A black picture of the given size.
    void SetSize(int width, int height);
    Byte* Pixel(int x, int y) { return Pixels.data() + (static_cast<std::size_t>(y) * Width + x) * 3; }
    const Byte* Pixel(int x, int y) const { return Pixels.data() + (static_cast<std::size_t>(y) * Width + x) * 3; }
    void SetPixel(int x, int y, Byte red, Byte green, Byte blue);
};

class TScreenSource {
public:
    virtual ~TScreenSource() = default;
    virtual HWND GetForegroundWindow() { return nullptr; }
    virtual HWND GetActiveWindow() { return nullptr; }
    virtual bool GetWindowRect(HWND window, TRect& rect)
    {
        (void)window;
        rect = TRect{};
        return false;
    }
    // The rectangle covering the current process's windows.
    virtual TRect GetProcessWindowsRect() { return {}; }
    virtual TRect GetWorkArea() { return {}; }
    // (0, 0, width, height) of the primary screen.
    virtual TRect GetPrimaryScreen() { return {}; }
    virtual TRect GetVirtualScreen() { return {}; }
    virtual std::vector<TRect> GetMonitors() { return {}; }
    // A picture of the monitor's size with its pixels; false on failure.
    virtual bool CaptureMonitor(const TRect& monitor, TBitmap24& picture)
    {
        (void)monitor;
        (void)picture;
        return false;
    }
};

// Never null: the source without a display unless one was installed.
TScreenSource& GetScreenSource();
// Installs a source (not owned; nullptr restores the default) and answers
// the one it replaces (nullptr for the default).
TScreenSource* SetScreenSource(TScreenSource* source);

// A source showing a picture as the virtual screen, whose top-left corner
// is VirtualScreen's. Monitors and windows are placed by the test; a
// monitor outside the picture fails to capture.
class TPictureScreenSource : public TScreenSource {
public:
    TBitmap24 Picture;
    TRect VirtualScreen;
    TRect PrimaryScreen;
    TRect WorkArea;
    TRect ProcessWindows;
    std::vector<TRect> Monitors;
    std::map<HWND, TRect> Windows;
    HWND Foreground = nullptr;
    HWND Active = nullptr;

    HWND GetForegroundWindow() override { return Foreground; }
    HWND GetActiveWindow() override { return Active; }
    bool GetWindowRect(HWND window, TRect& rect) override;
    TRect GetProcessWindowsRect() override { return ProcessWindows; }
    TRect GetWorkArea() override { return WorkArea; }
    TRect GetPrimaryScreen() override { return PrimaryScreen; }
    TRect GetVirtualScreen() override { return VirtualScreen; }
    std::vector<TRect> GetMonitors() override { return Monitors; }
    bool CaptureMonitor(const TRect& monitor, TBitmap24& picture) override;
};
