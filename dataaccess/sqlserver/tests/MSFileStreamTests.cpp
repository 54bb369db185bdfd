// FILESTREAM access: the stream over a file handle (read, write, seek,
// size, flush, one close, the system's errors), and what a dataset refuses
// before it asks the server for anything.
#include "MSMetaDataTestSupport.h"

#include "sqlserver/MSAccess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

using namespace MSMetaTest;

namespace MSFileStreamTest {

String FileStreamMessage(const std::function<void()>& Action)
{
    try {
        Action();
    } catch (const Exception& E) {
        return E.GetMessage();
    }
    return u"<no error>";
}

TEST(MSFileStream, ReadsWritesSeeksAndClosesOnce)
{
    char path[] = "/tmp/kvx-filestream-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    auto* s = new TMSFileStream(fd);
    EXPECT_EQ(s->Write("hello world", 11), 11);
    EXPECT_EQ(s->GetSize(), 11);
    s->SetSize(5);
    EXPECT_EQ(s->GetPosition(), 5);
    EXPECT_EQ(s->GetSize(), 5);
    s->Flush();
    char buf[16] = {};
    EXPECT_EQ(s->Seek(1, soBeginning), 1);
    EXPECT_EQ(s->Read(buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf), "ello");
    EXPECT_EQ(s->Read(buf, sizeof buf), 0);

    s->Close();
    EXPECT_EQ(s->GetHandle(), -1);
    s->Close();  // nothing left to close
    // The system's error for a handle that is gone.
    EXPECT_THROW(s->Read(buf, 1), EOSError);
    EXPECT_THROW(s->Write(buf, 1), EOSError);
    EXPECT_THROW(s->Seek(0, soEnd), EOSError);
    EXPECT_THROW(s->Flush(), EOSError);
    delete s;
}

TEST(MSFileStream, DatasetNeedsItsCursorAndATransaction)
{
    std::shared_ptr<TMetaServer> server = NewMetaServer(u"Enterprise Edition");
    RegisterMetaServer(server);
    ScriptStatement(*server, u"FROM shop", {u"id:i", u"doc:x"}, {{u"1", u"x"}});
    TMSConnection c(nullptr);
    c.SetLoginPrompt(false);
    c.SetServer(u"srv");
    TMSQuery q(nullptr);
    q.SetConnection(&c);
    q.SetSQLText(u"SELECT id, doc FROM shop");
    EXPECT_NE(FileStreamMessage([&] { q.GetFileStreamForField(u"doc", daRead); }).find(u"closed dataset"), String::npos);
    q.Open();
    TakeStatements(*server);
    EXPECT_EQ(FileStreamMessage([&] { q.GetFileStreamForField(u"doc", daReadWrite, {ooSequentialScan, ooNoBuffering}); }),
              u"Can't perform operation on inactive transaction");
    EXPECT_TRUE(TakeStatements(*server).empty());
    EXPECT_TRUE(q.GetFileStreams().empty());
}

}  // namespace MSFileStreamTest
