// Screenshots: the PNG file's chunks byte for byte, the IDAT split, the
// 8-bit reduction, what outside PNG readers make of the files, and capture
// from the display sources (none, and a test picture with two monitors).
#include "pallixlog/EScreenshot.h"

#include "pallixlog/EZLib.h"
#include "rtl/Paths.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

#ifdef KVX_HAVE_LIBPNG
#include <png.h>
#endif

namespace {

struct TChunk {
    std::string Type;
    TBytes Data;
};

Cardinal Big32(const Byte* p) { return (Cardinal(p[0]) << 24) | (Cardinal(p[1]) << 16) | (Cardinal(p[2]) << 8) | p[3]; }

// The chunks of a PNG image; every CRC is checked on the way.
std::vector<TChunk> Chunks(const TBytes& png)
{
    static const Byte sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    EXPECT_TRUE(png.size() >= 8 && std::equal(sig, sig + 8, png.begin()));
    std::vector<TChunk> chunks;
    std::size_t p = 8;
    while (p + 12 <= png.size()) {
        const Cardinal length = Big32(&png[p]);
        TChunk c{std::string(png.begin() + p + 4, png.begin() + p + 8),
                 TBytes(png.begin() + p + 8, png.begin() + p + 8 + length)};
        EXPECT_EQ(Big32(&png[p + 8 + length]), ZipCRC32(0, &png[p + 4], length + 4)) << c.Type;
        chunks.push_back(std::move(c));
        p += 12 + length;
    }
    EXPECT_EQ(p, png.size());
    return chunks;
}

TBytes ImageData(const std::vector<TChunk>& chunks)
{
    TBytes all;
    for (const TChunk& c : chunks)
        if (c.Type == "IDAT") all.insert(all.end(), c.Data.begin(), c.Data.end());
    TBytes out;
    Integer n = 0;
    DecompressBuffer(all.data(), static_cast<Integer>(all.size()), out, 0, n);
    return out;
}

TBytes Png(const TBitmap24& picture)
{
    TBytesStream s;
    WriteBitmapAsPNG(picture, &s);
    return s.GetBytes();
}

std::string TempName(const char* stem)
{
    return (std::filesystem::temp_directory_path() /
            (std::string("kvx-shot-") + stem + "-" + std::to_string(getpid()) + ".png"))
        .string();
}

void WriteFile(const std::string& name, const TBytes& bytes)
{
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool Have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

} // namespace

TEST(LoggerPng, ThreeByTwoPicture)
{
    TBitmap24 picture;
    picture.SetSize(3, 2);
    picture.SetPixel(0, 0, 255, 0, 0);
    picture.SetPixel(1, 0, 0, 255, 0);
    picture.SetPixel(2, 0, 0, 0, 255);
    picture.SetPixel(0, 1, 9, 9, 9);
    picture.SetPixel(1, 1, 255, 0, 0);
    // (2, 1) stays black
    const TBytes png = Png(picture);
    const auto chunks = Chunks(png);
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].Type, "IHDR");
    EXPECT_EQ(chunks[0].Data, (TBytes{0, 0, 0, 3, 0, 0, 0, 2, 8, 3, 0, 0, 0}));
    EXPECT_EQ(chunks[1].Type, "PLTE");
    ASSERT_EQ(chunks[1].Data.size(), 768u);
    // Colours in order of first appearance, the rest of the palette black.
    const TBytes firstFive(chunks[1].Data.begin(), chunks[1].Data.begin() + 15);
    EXPECT_EQ(firstFive, (TBytes{255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9, 0, 0, 0}));
    EXPECT_EQ(chunks[2].Type, "IDAT");
    EXPECT_EQ(ImageData(chunks), (TBytes{0, 0, 1, 2, 0, 3, 0, 4}));
    EXPECT_EQ(chunks[3].Type, "IEND");
    EXPECT_TRUE(chunks[3].Data.empty());

    if (Have("pngcheck")) {
        const std::string name = TempName("3x2");
        WriteFile(name, png);
        EXPECT_EQ(std::system(("pngcheck -v " + name + " >/dev/null").c_str()), 0);
        std::filesystem::remove(name);
    }
}

TEST(LoggerPng, NoiseSplitsIdatAndReadsBack)
{
    TBitmap24 picture;
    picture.SetSize(1000, 1000);
    std::mt19937 rng(42);
    for (Byte& b : picture.Pixels) b = static_cast<Byte>(rng());
    const TBytes png = Png(picture);
    const auto chunks = Chunks(png);
    std::size_t idats = 0, last = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (chunks[i].Type != "IDAT") continue;
        ++idats;
        last = i;
    }
    ASSERT_GE(idats, 3u);
    for (std::size_t i = 2; i < last; ++i) {
        ASSERT_EQ(chunks[i].Type, "IDAT");
        EXPECT_EQ(chunks[i].Data.size(), static_cast<std::size_t>(PNGIdatBufferSize));
    }
    EXPECT_GT(chunks[last].Data.size(), 0u);
    EXPECT_LE(chunks[last].Data.size(), static_cast<std::size_t>(PNGIdatBufferSize));

    const TPalettedImage reduced = ReduceTo8Bit(picture);
    const TBytes rows = ImageData(chunks);
    ASSERT_EQ(rows.size(), 1000u * 1001u);
    for (int y = 0; y < 1000; y += 97) {
        EXPECT_EQ(rows[y * 1001u], 0);
        EXPECT_TRUE(std::equal(reduced.Indexes.begin() + y * 1000, reduced.Indexes.begin() + y * 1000 + 1000,
                               rows.begin() + y * 1001 + 1));
    }

#ifdef KVX_HAVE_LIBPNG
    // libpng's colours are the palette entries of our indexes.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
    image.format = PNG_FORMAT_RGB;
    std::vector<Byte> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
    ASSERT_EQ(image.width, 1000u);
    for (std::size_t i = 0; i < reduced.Indexes.size(); ++i) {
        const Byte* c = &reduced.Palette[reduced.Indexes[i] * 3u];
        if (rgb[i * 3] != c[0] || rgb[i * 3 + 1] != c[1] || rgb[i * 3 + 2] != c[2]) {
            ADD_FAILURE() << "pixel " << i;
            break;
        }
    }
#endif
}

TEST(LoggerPng, ReductionToEightBits)
{
    // 256 colours are kept exactly; one more switches to the fixed palette.
    TBitmap24 picture;
    picture.SetSize(257, 1);
    for (int x = 0; x < 256; ++x) picture.SetPixel(x, 0, static_cast<Byte>(x), 1, 2);
    picture.SetPixel(256, 0, 0, 1, 2);
    TPalettedImage exact = ReduceTo8Bit(picture);
    EXPECT_EQ(exact.Indexes[200], 200);
    EXPECT_EQ(exact.Indexes[256], 0);
    EXPECT_EQ(exact.Palette[200 * 3], 200);

    picture.SetPixel(256, 0, 255, 0, 0);
    const struct {
        Byte R, G, B;
        std::array<Byte, 3> Expected;
    } cases[] = {
        {255, 0, 0, {255, 0, 0}},       // exact cube corner
        {250, 130, 5, {255, 128, 0}},   // nearest level per channel
        {118, 110, 114, {112, 112, 112}}, // a grey wins over the cube
        {0, 0, 0, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        picture.SetPixel(0, 0, c.R, c.G, c.B);
        const TPalettedImage fixed = ReduceTo8Bit(picture);
        const Byte* got = &fixed.Palette[fixed.Indexes[0] * 3u];
        EXPECT_EQ((std::array<Byte, 3>{got[0], got[1], got[2]}), c.Expected) << int(c.R) << "," << int(c.G);
        // Nothing in the palette is nearer.
        int best = 1 << 30;
        for (int i = 0; i < 256; ++i) {
            const Byte* p = &fixed.Palette[i * 3u];
            best = std::min(best, (p[0] - c.R) * (p[0] - c.R) + (p[1] - c.G) * (p[1] - c.G) + (p[2] - c.B) * (p[2] - c.B));
        }
        EXPECT_EQ((got[0] - c.R) * (got[0] - c.R) + (got[1] - c.G) * (got[1] - c.G) + (got[2] - c.B) * (got[2] - c.B),
                  best);
    }
}

TEST(LoggerScreenshot, NoDisplayGivesNoScreenshot)
{
    for (int area = ssNone; area <= ssDesktop; ++area) {
        TRect r{1, 2, 3, 4};
        GetScreenshotRect(static_cast<TSendScreenshot>(area), r);
        EXPECT_TRUE(r.IsEmpty()) << area;
        EXPECT_EQ(CaptureScreenshot(r, nullptr, TPoint{}, nullptr), nullptr);
    }
    EXPECT_THROW({ TRect r; GetScreenshotRect(static_cast<TSendScreenshot>(7), r); }, EAssertionFailed);
    const std::string name = TempName("none");
    SaveScreenshot(nullptr, UTF8ToString(name), true);
    EXPECT_FALSE(std::filesystem::exists(name));
    FreeScreenshot(nullptr);
}

namespace {

// A 400 x 200 virtual screen starting at x = -100, two monitors side by
// side; the right one cannot be captured.
class LoggerScreenshotCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        FSource.VirtualScreen = {-100, 0, 300, 200};
        FSource.Picture.SetSize(400, 200);
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 400; ++x) FSource.Picture.SetPixel(x, y, static_cast<Byte>(x), static_cast<Byte>(y), 7);
        FSource.Monitors = {{-100, 0, 100, 200}, {100, 0, 400, 200}};
        FSource.PrimaryScreen = {0, 0, 100, 200};
        FSource.WorkArea = {0, 0, 100, 180};
        FSource.ProcessWindows = {10, 10, 90, 90};
        FSource.Windows = {{Window(1), {20, 20, 60, 40}}, {Window(2), {60, 20, 70, 30}}};
        FSource.Foreground = Window(1);
        FSource.Active = Window(2);
        FPrevious = SetScreenSource(&FSource);
    }
    void TearDown() override { SetScreenSource(FPrevious); }
    static HWND Window(std::uintptr_t n) { return reinterpret_cast<HWND>(n); }

    TPictureScreenSource FSource;
    TScreenSource* FPrevious = nullptr;
};

} // namespace

TEST_F(LoggerScreenshotCapture, AreasAndPixels)
{
    const std::pair<TSendScreenshot, TRect> areas[] = {
        {ssNone, {}},
        {ssForegroundWindow, {20, 20, 60, 40}},
        {ssActiveWindow, {60, 20, 70, 30}},
        {ssApplication, {10, 10, 90, 90}},
        {ssWorkarea, {0, 0, 100, 180}},
        {ssPrimary, {0, 0, 100, 200}},
        {ssDesktop, {-100, 0, 300, 200}},
    };
    for (const auto& [area, expected] : areas) {
        TRect r;
        GetScreenshotRect(area, r);
        EXPECT_EQ(r, expected) << area;
    }
    EXPECT_EQ(CaptureScreenshot({0, 0, 1, 50}, nullptr, TPoint{}, nullptr), nullptr);
    EXPECT_EQ(CaptureScreenshot({0, 0, 50, 1}, nullptr, TPoint{}, nullptr), nullptr);

    // An area over both monitors, with the active control framed.
    const TRect area{50, 10, 150, 60};
    TScreenshot* shot = CaptureScreenshot(area, Window(2), TPoint{5, 6}, nullptr);
    ASSERT_NE(shot, nullptr);
    EXPECT_EQ(shot->Rect, area);
    EXPECT_EQ(shot->CursorPos.x, 5);
    EXPECT_EQ(shot->OriginX, -50);
    EXPECT_EQ(shot->OffsetX, -50);
    EXPECT_EQ(shot->OffsetY, -10);
    const TBitmap24& p = shot->Picture;
    ASSERT_EQ(p.Width, 100);
    ASSERT_EQ(p.Height, 50);
    auto rgb = [&](int x, int y) {
        const Byte* px = p.Pixel(x, y);
        return std::array<int, 3>{px[2], px[1], px[0]};
    };
    // Screen (55, 15) is picture (155, 15).
    EXPECT_EQ(rgb(5, 5), (std::array<int, 3>{155, 15, 7}));
    // The right monitor failed: its part is black.
    EXPECT_EQ(rgb(60, 5), (std::array<int, 3>{0, 0, 0}));
    // Control (60, 20, 70, 30): frames at picture x 10..19, y 10..19.
    EXPECT_EQ(rgb(10, 10), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(rgb(19, 19), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(rgb(11, 15), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(rgb(12, 12), (std::array<int, 3>{162, 22, 7}));
    EXPECT_EQ(rgb(9, 10), (std::array<int, 3>{159, 20, 7}));

    // Saved as a PNG of the area's size.
    const std::string name = TempName("capture");
    SaveScreenshot(shot, UTF8ToString(name), true);
    FreeScreenshot(shot);
    std::ifstream in(name, std::ios::binary);
    const TBytes png{std::istreambuf_iterator<char>(in), {}};
    const auto chunks = Chunks(png);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(Big32(chunks[0].Data.data()), 100u);
    EXPECT_EQ(Big32(chunks[0].Data.data() + 4), 50u);
    EXPECT_EQ(ImageData(chunks).size(), 50u * 101u);
    std::filesystem::remove(name);
}
