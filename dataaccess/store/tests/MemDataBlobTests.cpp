#include "store/MemDataBlob.h"

#include "store/MemUtils.h"

#include "rtl/CodePages.h"
#include "rtl/Streams.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Blobs are destroyed by dropping their last reference.
template <class T>
struct Ref {
    T* p;
    explicit Ref(T* obj) : p(obj) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref()
    {
        if (p)
            p->Free();
    }
    T* operator->() const { return p; }
    T* get() const { return p; }
};

TBytes Pattern(std::size_t n, unsigned seed = 1)
{
    TBytes b(n);
    std::mt19937 rng(seed);
    for (auto& x : b)
        x = static_cast<Byte>(rng());
    return b;
}

TBytes BlobReadAll(TCRBlobData* d)
{
    TBytes out(d->GetSize());
    if (!out.empty())
        out.resize(d->Read(0, 0, out.data()));
    return out;
}

// Used bytes of each piece.
std::vector<Integer> PieceUse(TCRBlobData* d)
{
    std::vector<Integer> used;
    for (PPieceHeader p = d->GetFirstPiece(); p; p = p->Next)
        used.push_back(p->Used);
    return used;
}

// Data made of exactly these pieces, so that a test controls where pieces
// end.
void SetPieces(TCRBlobData* d, const std::vector<std::string>& pieces)
{
    d->Clear();
    for (const std::string& s : pieces) {
        PPieceHeader p = nullptr;
        TCRBlobData::AllocPiece(p, static_cast<Integer>(s.size()));
        std::memcpy(PieceData(p), s.data(), s.size());
        p->Used = static_cast<Integer>(s.size());
        d->AppendPiece(p);
    }
}

std::string AsText(TCRBlobData* d)
{
    const TBytes b = BlobReadAll(d);
    return std::string(b.begin(), b.end());
}

// The stored bytes of every piece, whatever they hold.
TBytes RawBytes(TCRBlobData* d)
{
    TBytes out;
    for (PPieceHeader p = d->GetFirstPiece(); p; p = p->Next)
        out.insert(out.end(), static_cast<Byte*>(PieceData(p)), static_cast<Byte*>(PieceData(p)) + p->Used);
    return out;
}

std::string Utf16Bytes(const String& s)
{
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

class AcpGuard {
public:
    explicit AcpGuard(Cardinal cp) : FOld(GetACP()) { SetACP(cp); }
    ~AcpGuard() { SetACP(FOld); }

private:
    Cardinal FOld;
};

} // namespace

// ---------------------------------------------------------------------------
// Pieces, reads and writes

TEST(BlobData, PiecesOfLargeWrite)
{
    EXPECT_EQ(PieceHeaderSize, 14 + 2 * static_cast<Integer>(sizeof(void*)));
    Ref<TBlob> blob(new TBlob());
    const TBytes data = Pattern(100000);
    blob->Write(0, 100000, data.data());
    std::vector<Integer> sizes;
    for (PPieceHeader p = blob->FirstPiece(); p; p = p->Next) {
        sizes.push_back(p->Size);
        EXPECT_NE(p->Blob, 0);
    }
    EXPECT_EQ(sizes, (std::vector<Integer>{65514, 65514}));
    EXPECT_EQ(PieceUse(blob->GetData()), (std::vector<Integer>{65514, 34486}));
    EXPECT_EQ(blob->GetSize(), 100000u);
    EXPECT_EQ(blob->GetAsBytes(), data);

    // Reads across the piece boundary, at the end and beyond it.
    Byte buf[100];
    EXPECT_EQ(blob->Read(65500, 100, buf), 100u);
    EXPECT_EQ(std::memcmp(buf, data.data() + 65500, 100), 0);
    EXPECT_EQ(blob->Read(99990, 100, buf), 10u);
    EXPECT_EQ(blob->Read(100000, 10, buf), 0u);
    EXPECT_EQ(blob->Read(200000, 0, buf), 0u);
    TBytes tail(500);
    EXPECT_EQ(blob->Read(99500, 0, tail.data()), 500u);
    EXPECT_EQ(std::memcmp(tail.data(), data.data() + 99500, 500), 0);
}

// Writes, size changes and truncation against a plain byte model, with tiny
// pieces so that every operation crosses piece boundaries and partly filled
// pieces sit in the middle of the value.
TEST(BlobData, MatchesByteModel)
{
    Ref<TCRBlobData> d(new TCRBlobData());
    d->SetPieceSize(7);
    TBytes model;
    std::mt19937 rng(42);
    for (int step = 0; step < 3000; ++step) {
        const int op = static_cast<int>(rng() % 10);
        if (op < 6) {
            const Cardinal pos = static_cast<Cardinal>(rng() % (model.size() + 5));
            const TBytes src = Pattern(rng() % 20 + 1, static_cast<unsigned>(step));
            d->Write(pos, static_cast<Cardinal>(src.size()), src.data());
            const std::size_t at = std::min<std::size_t>(pos, model.size());
            if (model.size() < at + src.size())
                model.resize(at + src.size());
            std::copy(src.begin(), src.end(), model.begin() + static_cast<std::ptrdiff_t>(at));
        } else if (op < 8) {
            const Cardinal size = static_cast<Cardinal>(rng() % (model.size() + 10));
            d->SetSize(size);
            model.resize(size, 0);
        } else if (op < 9) {
            const Cardinal size = static_cast<Cardinal>(rng() % (model.size() + 1));
            d->Truncate(size);
            if (size < model.size())
                model.resize(size);
        } else if (model.size() > 3) {
            const Cardinal pos = static_cast<Cardinal>(rng() % model.size());
            TBytes got(model.size());
            const Cardinal n = d->Read(pos, 3, got.data());
            ASSERT_EQ(n, std::min<Cardinal>(3, static_cast<Cardinal>(model.size()) - pos));
            ASSERT_EQ(std::memcmp(got.data(), model.data() + pos, n), 0);
        }
        ASSERT_EQ(d->GetSize(), model.size()) << "step " << step;
        ASSERT_EQ(BlobReadAll(d.get()), model) << "step " << step;
        if (step % 500 == 499) {
            d->Defrag();
            ASSERT_LE(PieceUse(d.get()).size(), 1u);
            ASSERT_EQ(BlobReadAll(d.get()), model);
        }
    }
}

TEST(BlobData, SizeTruncateAndPieceHandOver)
{
    Ref<TCRBlobData> d(new TCRBlobData());
    SetPieces(d.get(), {"abc", "def", "ghi"});
    d->Truncate(4);
    EXPECT_EQ(PieceUse(d.get()), (std::vector<Integer>{3, 1, 0}));
    d->SetSize(6);
    EXPECT_EQ(AsText(d.get()), std::string("abcd\0\0", 6));
    d->Write(4, 4, "WXYZ"); // over the zero bytes and on at the end
    EXPECT_EQ(AsText(d.get()), "abcdWXYZ");

    // CopyTo hands the pieces over and keeps one piece with the same bytes.
    Ref<TCRBlobData> dest(new TCRBlobData());
    PPieceHeader old = d->GetFirstPiece();
    d->CopyTo(dest.get());
    EXPECT_EQ(dest->GetFirstPiece(), old);
    EXPECT_EQ(AsText(dest.get()), "abcdWXYZ");
    EXPECT_EQ(PieceUse(d.get()), (std::vector<Integer>{8}));
    EXPECT_EQ(AsText(d.get()), "abcdWXYZ");

    d->Compress();
    d->Truncate(0);
    EXPECT_TRUE(d->IsEmpty());
}

// ---------------------------------------------------------------------------
// Line breaks

TEST(BlobData, LineBreaksAcrossPieces)
{
    struct Case {
        std::vector<std::string> pieces;
        std::string withCR;
    };
    const Case cases[] = {
        {{"a\nb"}, "a\r\nb"},                       // LF inside a piece
        {{"ab\n", "cd"}, "ab\r\ncd"},               // LF at the end of a piece
        {{"ab\r", "\ncd"}, "ab\r\ncd"},             // CR LF split over two pieces
        {{"a\rb"}, "a\rb"},                         // lone CR stays
        {{"ab\r", "cd"}, "ab\rcd"},                 // lone CR at a piece end
        {{"ab", "\r"}, "ab\r\n"},                   // CR ending the data
        {{"\n\n", "\r\n\r"}, "\r\n\r\n\r\n\r\n"},   // only breaks
    };
    for (const Case& c : cases) {
        Ref<TCRBlobData> d(new TCRBlobData());
        SetPieces(d.get(), c.pieces);
        d->AddCRString();
        EXPECT_EQ(AsText(d.get()), c.withCR) << c.pieces[0];
        std::string lf = c.withCR;
        for (std::size_t at; (at = lf.find("\r\n")) != std::string::npos;)
            lf.replace(at, 2, "\n");
        // Back again, with the pairs split between pieces.
        std::vector<std::string> halves;
        for (std::size_t i = 0; i < c.withCR.size(); i += 3)
            halves.push_back(c.withCR.substr(i, 3));
        SetPieces(d.get(), halves);
        d->RemoveCRString();
        EXPECT_EQ(AsText(d.get()), lf) << c.pieces[0];
    }
}

TEST(BlobData, LineBreaksInUtf16)
{
    // U+0A0D and U+0D0A hold the bytes of CR and LF but are neither.
    const String text = u"\u8A0A\n\u0A0D\u0D0Ax\r\ny\r";
    Ref<TCRBlobData> d(new TCRBlobData());
    const std::string bytes = Utf16Bytes(text);
    SetPieces(d.get(), {bytes.substr(0, 3), bytes.substr(3, 8), bytes.substr(11)});
    d->AddCRUnicode();
    EXPECT_EQ(AsText(d.get()), Utf16Bytes(u"\u8A0A\r\n\u0A0D\u0D0Ax\r\ny\r"));
    d->RemoveCRUnicode();
    EXPECT_EQ(AsText(d.get()), Utf16Bytes(u"\u8A0A\n\u0A0D\u0D0Ax\ny\r"));
}

TEST(BlobData, LineBreakOutputPieces)
{
    Ref<TCRBlobData> d(new TCRBlobData());
    d->SetPieceSize(1000);
    SetPieces(d.get(), {std::string(30, '\n')});
    d->AddCRString();
    EXPECT_EQ(AsText(d.get()), [] {
        std::string s;
        for (int i = 0; i < 30; ++i)
            s += "\r\n";
        return s;
    }());
    // A small input gets one output piece of twice its size, and back one
    // no larger than the input.
    ASSERT_EQ(PieceUse(d.get()), (std::vector<Integer>{60}));
    EXPECT_EQ(d->GetFirstPiece()->Size, 60);
    EXPECT_NE(d->GetFirstPiece()->Blob, 0);
    d->RemoveCRString();
    ASSERT_EQ(PieceUse(d.get()), (std::vector<Integer>{30}));
    EXPECT_LE(d->GetFirstPiece()->Size, 60);
}

// ---------------------------------------------------------------------------
// Character forms

TEST(BlobData, SizesAndPositionsInSingleByteCodePage)
{
    AcpGuard acp(1252);
    Ref<TCRBlobData> uni(new TCRBlobData());
    SetPieces(uni.get(), {Utf16Bytes(u"a\u00E9\u20AC")});
    EXPECT_EQ(uni->GetSizeAnsi(), 3u);
    EXPECT_EQ(uni->TranslatePositionToAnsi(0), 0u);
    EXPECT_EQ(uni->TranslatePositionToAnsi(2), 4u);
    EXPECT_EQ(uni->TranslatePositionToAnsi(3), 6u);
    EXPECT_THROW(uni->TranslatePositionToAnsi(4), Exception);

    Ref<TCRBlobData> ansi(new TCRBlobData());
    SetPieces(ansi.get(), {"a\xE9", "b"});
    EXPECT_EQ(ansi->GetSizeUni(), 6u);
    EXPECT_EQ(ansi->TranslatePositionToUni(4), 2u);
    EXPECT_EQ(ansi->TranslatePositionToUni(6), 3u);
    try {
        ansi->TranslatePositionToUni(3);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.GetMessage(), u"Invalid BLOB position");
    }
}

// In a double-byte code page a position can fall inside a character, and a
// character can be split between two pieces.
TEST(BlobData, SizesAndPositionsInDoubleByteCodePage)
{
    AcpGuard acp(932);
    // U+3042 is 82 A0; U+1F600 is a surrogate pair with no 932 form ("?").
    Ref<TCRBlobData> uni(new TCRBlobData());
    const std::string bytes = Utf16Bytes(u"a\u3042b\U0001F600");
    SetPieces(uni.get(), {bytes.substr(0, 3), bytes.substr(3, 5), bytes.substr(8)});
    EXPECT_EQ(uni->GetSizeAnsi(), 5u);
    struct Case {
        Cardinal pos;
        Integer uni; // -1: invalid
    };
    for (const Case c : {Case{1, 2}, Case{2, -1}, Case{3, 4}, Case{4, 6}, Case{5, 10}, Case{6, -1}}) {
        if (c.uni < 0)
            EXPECT_THROW(uni->TranslatePositionToAnsi(c.pos), Exception) << c.pos;
        else
            EXPECT_EQ(uni->TranslatePositionToAnsi(c.pos), static_cast<Cardinal>(c.uni)) << c.pos;
    }

    Ref<TCRBlobData> ansi(new TCRBlobData());
    SetPieces(ansi.get(), {"a\x82", "\xA0" "b"});
    EXPECT_EQ(ansi->GetSizeUni(), 6u);
    for (const Case c : {Case{2, 1}, Case{3, -1}, Case{4, 3}, Case{6, 4}, Case{8, -1}}) {
        if (c.uni < 0)
            EXPECT_THROW(ansi->TranslatePositionToUni(c.pos), Exception) << c.pos;
        else
            EXPECT_EQ(ansi->TranslatePositionToUni(c.pos), static_cast<Cardinal>(c.uni)) << c.pos;
    }
}

TEST(Blob, TypedAccessConvertsBetweenForms)
{
    AcpGuard acp(1252);
    Ref<TBlob> ansi(new TBlob(false));
    ansi->SetAsWideString(u"caf\u00E9");
    EXPECT_EQ(ansi->GetSize(), 4u);
    EXPECT_EQ(ansi->GetAsAnsiString(), "caf\xE9");
    EXPECT_EQ(ansi->GetAsString(), u"caf\u00E9");

    Ref<TBlob> uni(new TBlob(true));
    uni->SetAsAnsiString("caf\xE9");
    EXPECT_EQ(uni->GetSize(), 8u);
    EXPECT_EQ(uni->GetAsWideString(), u"caf\u00E9");
    EXPECT_EQ(uni->GetAsAnsiString(), "caf\xE9");
    EXPECT_EQ(uni->GetSizeAnsi(), 4u);
    // An odd byte count still yields its last, half-filled character.
    uni->SetAsBytes({0x41, 0x00, 0x42});
    EXPECT_EQ(uni->GetAsWideString(), String(u"A\u0042"));

    EXPECT_THROW(uni->SetIsUnicode(false), Exception);
    uni->Clear();
    uni->SetIsUnicode(false);
    EXPECT_FALSE(uni->GetIsUnicode());
}

TEST(Blob, AddCRFollowsTheBlobsForm)
{
    Ref<TBlob> uni(new TBlob(true));
    uni->SetAsWideString(u"a\nb");
    uni->AddCR();
    EXPECT_EQ(uni->GetAsWideString(), u"a\r\nb");
    uni->RemoveCR();
    EXPECT_EQ(uni->GetAsWideString(), u"a\nb");
}

// ---------------------------------------------------------------------------
// Rollback

TEST(Blob, RollbackCycle)
{
    Ref<TBlob> blob(new TBlob());
    blob->SetAsAnsiString("old");
    EXPECT_THROW(blob->SaveToRollback(), Exception);
    blob->EnableRollback();

    blob->Write(0, 3, "new");
    EXPECT_TRUE(blob->CanRollback());
    EXPECT_EQ(blob->GetAsAnsiString(), "new");
    blob->SetUseRollback(true);
    EXPECT_TRUE(blob->GetUseRollback());
    EXPECT_EQ(blob->GetAsAnsiString(), "old");
    blob->SetUseRollback(false);
    EXPECT_EQ(blob->GetAsAnsiString(), "new");
    blob->Cancel();
    EXPECT_EQ(blob->GetAsAnsiString(), "old");
    EXPECT_FALSE(blob->CanRollback());

    blob->Truncate(1);
    blob->Commit();
    EXPECT_EQ(blob->GetAsAnsiString(), "o");
    EXPECT_FALSE(blob->CanRollback());

    // Clear of an empty blob is no change; of a full one it is.
    blob->Clear();
    EXPECT_TRUE(blob->CanRollback());
    blob->Commit();
    blob->Clear();
    EXPECT_FALSE(blob->CanRollback());

    // Committing or cancelling while the old data is shown leaves the blob
    // with live data of its own.
    blob->SetAsAnsiString("x");
    blob->SetUseRollback(true);
    blob->Cancel();
    EXPECT_FALSE(blob->GetUseRollback());
    EXPECT_EQ(blob->GetAsAnsiString(), "");
    blob->SetAsAnsiString("y");
    blob->SetUseRollback(true);
    blob->Commit();
    EXPECT_EQ(blob->GetAsAnsiString(), "y");
}

TEST(Blob, ClonesShareAndAssignCopies)
{
    Ref<TBlob> blob(new TBlob(true));
    blob->SetAsWideString(u"shared");
    Ref<TBlob> clone(blob->Clone());
    EXPECT_EQ(clone->GetData(), blob->GetData());
    EXPECT_EQ(blob->GetData()->GetRefCount(), 2);
    EXPECT_TRUE(clone->GetIsUnicode());
    Ref<TBlob> empty(blob->Clone(false, false));
    EXPECT_TRUE(empty->IsEmpty());

    blob->EnableRollback();
    blob->SetAsWideString(u"changed");
    Ref<TBlob> fromRollback(blob->Clone(true));
    EXPECT_EQ(fromRollback->GetAsWideString(), u"shared");

    Ref<TBlob> copy(new TBlob());
    copy->Assign(blob.get());
    EXPECT_TRUE(copy->GetIsUnicode());
    EXPECT_EQ(copy->GetAsWideString(), u"changed");
    EXPECT_NE(copy->GetData(), blob->GetData());
}

// ---------------------------------------------------------------------------
// Streams

TEST(Blob, StreamsAndFiles)
{
    const TBytes data = Pattern(150000, 7);
    TBytesStream in(data);
    in.SetPosition(1000); // loading starts at the beginning regardless
    Ref<TBlob> blob(new TBlob());
    blob->LoadFromStream(&in);
    EXPECT_EQ(blob->GetAsBytes(), data);
    EXPECT_EQ(PieceUse(blob->GetData()).size(), 3u);

    TBytesStream out(TBytes(10, 0xFF));
    blob->SaveToStream(&out);
    EXPECT_EQ(out.GetBytes(), data);

    const std::string path = ::testing::TempDir() + "kvx_blob_file.bin";
    const String file(path.begin(), path.end());
    blob->SaveToFile(file);
    Ref<TBlob> back(new TBlob());
    back->LoadFromFile(file);
    EXPECT_EQ(back->GetAsBytes(), data);
    std::remove(path.c_str());

    TBytesStream none;
    back->LoadFromStream(&none);
    EXPECT_TRUE(back->IsEmpty());
}

// ---------------------------------------------------------------------------
// Compressed blobs

namespace {

TBytes Image(const TBytes& value, Integer recordedSize, bool corruptMarker = false)
{
    uLongf len = compressBound(static_cast<uLong>(value.size()));
    TBytes z(len);
    compress(z.data(), &len, value.data(), static_cast<uLong>(value.size()));
    z.resize(len);
    TBytes img(CompressedBlobMarker, CompressedBlobMarker + 16);
    if (corruptMarker)
        img[5] ^= 0xFF;
    for (int i = 0; i < 4; ++i)
        img.push_back(static_cast<Byte>(static_cast<Cardinal>(recordedSize) >> (8 * i)));
    img.insert(img.end(), z.begin(), z.end());
    return img;
}

void SetRaw(TCRBlobData* d, const TBytes& bytes)
{
    SetPieces(d, {std::string(bytes.begin(), bytes.end())});
}

String MessageOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Exception& e) {
        return e.ClassName() + u": " + e.GetMessage();
    }
    return u"no error";
}

} // namespace

TEST(CompressedBlob, SmallValuesStayPlainLargerOnesBecomeImages)
{
    Ref<TCompressedBlob> blob(new TCompressedBlob());
    blob->SetAsBytes(TBytes(50, 'x'));
    blob->SetCompressed(true);
    EXPECT_FALSE(blob->GetCompressed());
    EXPECT_EQ(MessageOf([&] { blob->GetCompressedSize(); }), u"Exception: Blob is not compressed");

    const TBytes value(51, 'x');
    blob->SetAsBytes(value);
    blob->SetCompressed(true);
    ASSERT_TRUE(blob->GetCompressed());
    const TBytes image = RawBytes(blob->GetData());
    ASSERT_GT(image.size(), 20u);
    EXPECT_LT(image.size(), 51u);
    EXPECT_EQ(TBytes(image.begin(), image.begin() + 16),
              (TBytes{0x39, 0x8C, 0x9D, 0xF1, 0x58, 0x55, 0x49, 0x38, 0xA6, 0x52, 0x87, 0xCE, 0xE0, 0xC6, 0xDA, 0x7E}));
    EXPECT_EQ(TBytes(image.begin() + 16, image.begin() + 20), (TBytes{51, 0, 0, 0}));
    // Any zlib inflates the stream.
    TBytes inflated(51);
    uLongf len = 51;
    ASSERT_EQ(uncompress(inflated.data(), &len, image.data() + 20, static_cast<uLong>(image.size() - 20)), Z_OK);
    EXPECT_EQ(len, 51u);
    EXPECT_EQ(inflated, value);

    EXPECT_EQ(blob->GetSize(), 51u);
    EXPECT_EQ(blob->GetCompressedSize(), image.size());
    // A whole read leaves the image; a partial one makes the value plain.
    EXPECT_EQ(blob->GetAsBytes(), value);
    EXPECT_TRUE(blob->GetCompressed());
    Byte buf[60] = {};
    EXPECT_EQ(blob->Read(1, 0, buf), 50u);
    EXPECT_EQ(TBytes(buf, buf + 50), TBytes(50, 'x'));
    EXPECT_FALSE(blob->GetCompressed());
    EXPECT_EQ(RawBytes(blob->GetData()), value);

    // Random bytes would not shrink: they stay plain, yet the change is
    // reported.
    auto* data = static_cast<TCompressedBlobData*>(blob->GetData());
    const TBytes noise = Pattern(4000, 3);
    blob->SetAsBytes(noise);
    EXPECT_TRUE(data->SetCompressed(true));
    EXPECT_FALSE(data->IsCompressed());
    EXPECT_EQ(blob->GetAsBytes(), noise);
    EXPECT_FALSE(data->SetCompressed(false));
}

TEST(CompressedBlob, ChangesToACompressedValue)
{
    const TBytes value = [] {
        TBytes v;
        for (int i = 0; i < 300; ++i)
            v.push_back(static_cast<Byte>('a' + i % 5));
        return v;
    }();
    Ref<TCompressedBlob> blob(new TCompressedBlob());
    auto compressed = [&] {
        blob->SetAsBytes(value);
        blob->SetCompressed(true);
        ASSERT_TRUE(blob->GetCompressed());
    };

    // A whole rewrite stays compressed when it is worth it, else plain.
    compressed();
    const TBytes other(300, 'z');
    blob->Write(0, 300, other.data());
    EXPECT_TRUE(blob->GetCompressed());
    EXPECT_EQ(blob->GetAsBytes(), other);

    // Any other change works on the plain value.
    compressed();
    blob->Write(299, 2, "XY");
    EXPECT_FALSE(blob->GetCompressed());
    TBytes expect = value;
    expect[299] = 'X';
    expect.push_back('Y');
    EXPECT_EQ(blob->GetAsBytes(), expect);

    compressed();
    blob->SetSize(10);
    EXPECT_EQ(blob->GetAsBytes(), TBytes(value.begin(), value.begin() + 10));
    compressed();
    blob->Truncate(5);
    EXPECT_EQ(blob->GetAsBytes(), TBytes(value.begin(), value.begin() + 5));
    compressed();
    blob->Truncate(0);
    EXPECT_TRUE(blob->IsEmpty());

    // Line breaks and the character forms apply to the value, not to the
    // image.
    AcpGuard acp(1252);
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "line\n";
    blob->SetAsAnsiString(text);
    blob->SetCompressed(true);
    ASSERT_TRUE(blob->GetCompressed());
    EXPECT_EQ(blob->GetSizeUni(), 2 * text.size());
    blob->AddCR();
    std::string withCR;
    for (int i = 0; i < 40; ++i)
        withCR += "line\r\n";
    EXPECT_EQ(blob->GetAsAnsiString(), withCR);

    // A clone is a plain blob over the same data.
    blob->SetCompressed(true);
    Ref<TBlob> clone(blob->Clone());
    EXPECT_EQ(clone->ClassName(), u"TBlob");
    EXPECT_EQ(clone->GetAsAnsiString(), withCR);
}

// Stored images come from outside: every kind of damage ends in its own
// error, before anything is allocated from an impossible size.
TEST(CompressedBlob, DamagedImages)
{
    const TBytes value(1000, 'q');
    TBytes truncated = Image(value, 1000);
    truncated.resize(truncated.size() - 6);
    TBytes corrupt = Image(value, 1000);
    for (std::size_t i = 22; i < corrupt.size(); ++i)
        corrupt[i] ^= 0x5A;
    TBytes negative = Image(value, 1000);
    negative[19] = 0x80;

    struct Case {
        const char* name;
        TBytes image;
        String whole;   // whole read
        String partial; // read from position 1
    };
    const Case cases[] = {
        {"fewer bytes than recorded", Image(value, 1200), u"Exception: Invalid uncompressed blob size",
         u"Exception: Invalid uncompressed blob size"},
        {"more bytes than recorded", Image(value, 900), u"Exception: Invalid compressed blob data",
         u"Exception: Invalid compressed blob data"},
        {"truncated stream", truncated, u"Exception: Invalid compressed blob data",
         u"Exception: Invalid compressed blob data"},
        {"corrupt stream", corrupt, u"Exception: Invalid compressed blob data",
         u"Exception: Invalid compressed blob data"},
        {"size beyond any inflation", Image(value, 0x7FFFFFF0), u"Exception: Invalid compressed blob size",
         u"Exception: Invalid compressed blob size"},
        {"negative size", negative, u"ERangeError: Range check error", u"ERangeError: Range check error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<TCompressedBlob> blob(new TCompressedBlob());
        auto* data = static_cast<TCompressedBlobData*>(blob->GetData());
        SetRaw(data, c.image);
        ASSERT_TRUE(blob->GetCompressed());
        EXPECT_EQ(MessageOf([&] {
                      TBytes out(1000);
                      blob->Read(0, static_cast<Cardinal>(out.size()), out.data());
                      blob->Read(0, 0, out.data());
                  }),
                  c.whole);
        EXPECT_EQ(MessageOf([&] {
                      Byte b[4];
                      blob->Read(1, 4, b);
                  }),
                  c.partial);
        // The stored image survives a failed attempt.
        EXPECT_EQ(RawBytes(data), c.image);
    }

    // Fed straight to the decoder, short images and foreign headers fail
    // before inflation.
    Ref<TCompressedBlobData> d(new TCompressedBlobData());
    Byte out[16];
    Integer len = 16;
    const TBytes full = Image(value, 1000);
    SetRaw(d.get(), TBytes(full.begin(), full.begin() + 20));
    EXPECT_EQ(MessageOf([&] { d->UncompressTo(out, len); }), u"Exception: Invalid compressed blob size");
    SetRaw(d.get(), Image(value, 1000, true));
    EXPECT_FALSE(d->IsCompressed());
    EXPECT_EQ(MessageOf([&] { d->UncompressTo(out, len); }), u"Exception: Invalid compressed blob header");

    // Plain data that happens to start with the marker counts as an image.
    TBytes lookalike(CompressedBlobMarker, CompressedBlobMarker + 16);
    lookalike.resize(25, 0);
    SetRaw(d.get(), lookalike);
    EXPECT_TRUE(d->IsCompressed());
}

TEST(CompressedBlob, MissingCompressor)
{
    Ref<TCompressedBlob> blob(new TCompressedBlob());
    blob->SetAsBytes(TBytes(100, 'c'));
    const TCompressProc saved = GetCompressProc();
    SetCompressProc(nullptr);
    EXPECT_EQ(MessageOf([&] { blob->SetCompressed(true); }), u"Exception: Compressor function is not linked");
    SetCompressProc(saved);
    EXPECT_EQ(blob->GetAsBytes(), TBytes(100, 'c'));
}
