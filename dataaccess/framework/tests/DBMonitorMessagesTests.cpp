// The DB monitor wire format, its reader, and the socket packer against a
// real loopback listener.
#include "framework/DBMonitorMessages.h"

#include "DBMonitorTestSupport.h"

#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

using namespace dbmtest;

namespace {

// Writes the encoding into memory, as the socket packer would send it.
class MemoryPacker : public TMessagePacker {
public:
    std::string Bytes;
    void WriteByte(Byte v) override { Bytes += static_cast<char>(v); }
    void WriteInteger(Integer v) override
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            Bytes += static_cast<char>(static_cast<Cardinal>(v) >> shift);
    }
    void WriteString(const String& v) override
    {
        UTF8String u = StringToUTF8(v);
        WriteInteger(static_cast<Integer>(u.size()));
        Bytes += u;
    }
    void Message(const TMonitorMessage& m)
    {
        WriteInteger(m.MessageType);
        m.Write(*this);
    }
};

// Expected bytes, spelled out.
std::string I(uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string S(const std::string& utf8) { return I(static_cast<uint32_t>(utf8.size())) + utf8; }

void FillSample(TEventStartMessage& m)
{
    m.ProcessId = 100;
    m.EventType = 10;
    m.Description = u"SQL Execute";
    m.EventID = 7;
    m.StartTime = 0xFFFFFFFE;
    m.ObjectID = 0x1234;
    m.ObjectName = u"Q1";
    m.ObjectType = 4;
    m.ObjectTypeName = u"TMSQuery";
    m.ParentID = 0x99;
    m.ParentName = u"Conn1";
    m.ParentType = 1;
    m.ParentTypeName = u"TMSConnection";
    m.SQL = u"select 1";
}

std::string Decode(const std::string& bytes, std::unique_ptr<TMonitorMessage>* msg)
{
    TMemoryMessageUnPacker u(reinterpret_cast<const Byte*>(bytes.data()), bytes.size());
    *msg = ReadMonitorMessage(u);
    return bytes.substr(u.GetPosition());
}

} // namespace

TEST(DBMonitorMessages, EncodingOfEachMessageType)
{
    TEventMessage finished;
    finished.ProcessId = 100;
    finished.EventType = 1;

    TStartupMessage startup;
    startup.ProcessId = 100;
    startup.Description = u"Zarv monitoring is started";
    startup.ExeName = u"/opt/kvx/KVXRecImport";
    startup.Host = u"not sent";

    TEventStartMessage start;
    FillSample(start);
    std::string startFields = I(100) + I(10) + S("SQL Execute") + I(7) + I(0xFFFFFFFE) + I(0x1234) + S("Q1") + I(4) +
                              S("TMSQuery") + I(0x99) + S("Conn1") + I(1) + S("TMSConnection") + S("select 1");

    TEventStartMessage startWithExtras;
    FillSample(startWithExtras);
    startWithExtras.Params = {{u"ID", u"Integer", u"IN", u"5"}};
    startWithExtras.CallStack = {u"a", u"b"};

    TEventEndMessage end;
    end.ProcessId = 100;
    end.EventType = 16;
    end.Description = u"Größe";  // counted in UTF-8 bytes: 7, not 5
    end.EventID = 7;
    end.EndTime = 3;
    end.Failed = true;
    end.ErrorText = u"Error: x";
    end.Params = {{u"P", u"String[2]", u"IN", u"'ab'"}, {u"N", u"Integer", u"OUT", u"<NULL>"}};
    end.RowsAffected = 3;

    struct Case {
        const char* name;
        const TMonitorMessage* msg;
        std::string expected;
    };
    const Case cases[] = {
        {"finished, empty description", &finished, I(1) + I(100) + I(1) + I(0)},
        {"startup", &startup,
         I(2) + I(100) + I(0) + S("Zarv monitoring is started") + S("/opt/kvx/KVXRecImport")},
        {"start without parameters or stack", &start, I(4) + startFields + I(0) + I(0)},
        {"start with both", &startWithExtras,
         I(4) + startFields + I(1) + S("ID") + S("Integer") + S("IN") + S("5") + I(2) + S("a") + S("b")},
        {"end", &end,
         I(5) + I(100) + I(16) + S("Gr\xC3\xB6\xC3\x9F" "e") + I(7) + I(3) + I(1) + S("Error: x") + I(2) + S("P") +
             S("String[2]") + S("IN") + S("'ab'") + S("N") + S("Integer") + S("OUT") + S("<NULL>") + I(3)},
    };
    for (const Case& c : cases) {
        MemoryPacker p;
        p.Message(*c.msg);
        EXPECT_EQ(p.Bytes, c.expected) << c.name;
    }
}

TEST(DBMonitorMessages, ReadMirrorsWrite)
{
    TEventStartMessage start;
    FillSample(start);
    start.Params = {{u"ID", u"Integer", u"IN", u"5"}, {u"Name", u"String[3]", u"IN/OUT", u"'Zé'"}};
    start.CallStack = {u"frame 1"};
    TEventEndMessage end;
    end.ProcessId = 9;
    end.EventType = 10;
    end.EventID = 7;
    end.EndTime = 0x80000001;
    end.Failed = true;
    end.ErrorText = u"timeout";
    end.RowsAffected = -1;

    MemoryPacker p;
    p.Message(start);
    p.Message(end);
    p.WriteInteger(mtKeepAlive);

    std::unique_ptr<TMonitorMessage> msg;
    std::string rest = Decode(p.Bytes, &msg);
    auto* s = dynamic_cast<TEventStartMessage*>(msg.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ProcessId, 100);
    EXPECT_EQ(s->StartTime, 0xFFFFFFFEu);
    EXPECT_EQ(s->ParentTypeName, u"TMSConnection");
    EXPECT_EQ(s->SQL, u"select 1");
    ASSERT_EQ(s->Params.size(), 2u);
    EXPECT_EQ(s->Params[1].Value, u"'Zé'");
    EXPECT_EQ(s->Params[1].ParamType, u"IN/OUT");
    EXPECT_EQ(s->CallStack, std::vector<String>{u"frame 1"});

    rest = Decode(rest, &msg);
    auto* e = dynamic_cast<TEventEndMessage*>(msg.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->EndTime, 0x80000001u);
    EXPECT_TRUE(e->Failed);
    EXPECT_EQ(e->ErrorText, u"timeout");
    EXPECT_EQ(e->RowsAffected, -1);
    EXPECT_TRUE(e->Params.empty());

    rest = Decode(rest, &msg);
    EXPECT_EQ(msg, nullptr);  // the keep-alive
    EXPECT_TRUE(rest.empty());
}

// The stream is outside input: damage raises, and a count never makes the
// reader allocate more than the bytes behind it could hold.
TEST(DBMonitorMessages, MalformedStreamRaises)
{
    std::string head = I(5) + I(1) + I(10) + S("d") + I(7) + I(0) + I(0) + S("");
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"cut integer", std::string("\0\0\0", 3)},
        {"unused type 3", I(3) + I(1)},
        {"unknown type", I(0x7FFFFFFF)},
        {"string longer than the stream", I(1) + I(1) + I(1) + I(1000) + "abc"},
        {"negative string length", I(1) + I(1) + I(1) + I(0xFFFFFFFF)},
        {"negative parameter count", head + I(0xFFFFFFFF)},
        {"huge parameter count", head + I(0x7FFFFFFF) + S("a") + S("b")},
        {"huge call-stack count", I(4) + std::string(4 * 14, '\0') + I(0) + I(0x7FFFFFFF)},
        {"missing rows affected", head + I(0)},
    };
    for (const auto& [name, bytes] : cases) {
        std::unique_ptr<TMonitorMessage> msg;
        EXPECT_THROW(Decode(bytes, &msg), EMonitorStreamError) << name;
    }
}

TEST(DBMonitorMessages, CallStackTree)
{
    auto* root = new TCallStackItem;
    auto* a = new TCallStackItem;
    auto* b = new TCallStackItem;
    auto* c = new TCallStackItem;
    a->SetParent(root);
    b->SetParent(a);
    c->SetParent(b);
    ASSERT_EQ(root->GetChilds(), std::vector<TCallStackItem*>{a});
    a->Excluded = true;
    b->Shortened = true;
    EXPECT_EQ(c->ParentNotExcluded(), b);
    EXPECT_EQ(c->ParentNotExcludedFromTree(), root);
    EXPECT_TRUE(b->ExcludedFromTree());
    EXPECT_EQ(b->ParentNotExcluded(), root);
    root->Excluded = true;
    EXPECT_EQ(b->ParentNotExcluded(), nullptr);

    // Moving an item leaves one owner; destroying the root frees the tree.
    c->SetParent(root);
    EXPECT_TRUE(b->GetChilds().empty());
    EXPECT_EQ(root->GetChilds().size(), 2u);
    delete root;
}

namespace {

struct DBMonitorPacker : ::testing::Test {
    Listener listener;
    TSocketMessagePacker packer;
    void SetUp() override
    {
        ASSERT_TRUE(listener.Ok());
        packer.SetHost(u"127.0.0.1");
        packer.SetPort(listener.Port());
    }
};

} // namespace

TEST_F(DBMonitorPacker, MessagesOnTheWire)
{
    ASSERT_TRUE(packer.Open());
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    // The default send time-out of 1000 ms is 1 s on the socket.
    EXPECT_EQ(packer.GetVio()->GetSendTimeout(), 1);

    ASSERT_TRUE(packer.CheckActive());
    TEventStartMessage start;
    FillSample(start);
    start.SQL = String(100000, u'x');
    packer.WriteMessage(start);
    EXPECT_EQ(packer.GetBufferSize(), TSocketMessagePacker::MaxBufferSize);
    TEventMessage finished;
    finished.EventType = 1;
    finished.Description = u"ü";
    packer.WriteMessage(finished);
    packer.Close();
    EXPECT_FALSE(packer.IsActive());

    std::string bytes;
    ASSERT_TRUE(ReadUntilClosed(peer, bytes));
    ASSERT_EQ(bytes.substr(0, 4), std::string("\0\0\0\x06", 4));
    std::size_t rest = 1;
    auto msgs = WireDecoder(bytes).Decode(&rest);
    EXPECT_EQ(rest, 0u);
    ASSERT_EQ(TypeSequence(msgs), "6 4 1");
    EXPECT_EQ(msgs[1].SQL, std::string(100000, 'x'));
    EXPECT_EQ(msgs[1].ObjectName, "Q1");
    EXPECT_EQ(msgs[2].Description, "\xC3\xBC");
}

TEST_F(DBMonitorPacker, ShortSendTimeoutLeavesTheSocketUnlimited)
{
    packer.SetSendTimeout(999);
    ASSERT_TRUE(packer.Open());
    EXPECT_EQ(packer.GetVio()->GetSendTimeout(), 0);
    timeval tv{-1, 0};
    socklen_t len = sizeof tv;
    getsockopt(packer.GetVio()->GetSocket(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 0);
}

// After a failed attempt the next one waits ReconnectTimeout ms, measured on
// the wrapping 32-bit tick counter (moved here rather than waited for).
TEST_F(DBMonitorPacker, ReconnectGapAfterFailure)
{
    listener.Stop();
    SetTickCountBase(0xFFFFF000u);
    EXPECT_FALSE(packer.Open());
    ASSERT_TRUE(listener.Restart());

    SetTickCountBase(0xFFFFF000u + 4000);  // past the wrap, inside the gap
    EXPECT_FALSE(packer.Open());
    EXPECT_FALSE(listener.HasPending(200)) << "a connection was attempted inside the gap";

    // The failure was stamped a little after the counter was set.
    SetTickCountBase(0xFFFFF000u + 6000);
    EXPECT_TRUE(packer.Open());
    EXPECT_GE(listener.Accept(), 0);
    // Success resets the gap: the next failure starts a new one.
    packer.Close();
    listener.Stop();
    EXPECT_FALSE(packer.Open());
    ASSERT_TRUE(listener.Restart());
    EXPECT_FALSE(packer.Open());
    EXPECT_FALSE(listener.HasPending(200));
}

// A peer that goes away is noticed by a failing send, which closes the
// connection without raising.
TEST_F(DBMonitorPacker, BrokenConnectionCloses)
{
    ASSERT_TRUE(packer.Open());
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    close(peer);
    TEventMessage msg;
    for (int i = 0; i < 50 && packer.IsActive(); ++i) {
        EXPECT_NO_THROW(packer.WriteMessage(msg));
        Sleep(10);
    }
    EXPECT_FALSE(packer.IsActive());
    EXPECT_FALSE(packer.CheckActive());
}
