// Worker threads: events reach the main thread only when it pumps, in
// order; a raising handler does not stop delivery; the worker's exception
// and end are delivered once; a wrapper can free itself from its handler.
#include "MessagePump.h"
#include "sqlserver/OLEDBAccessThreads.h"

#include "store/Win32Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

class TNumber : public TObject {
public:
    explicit TNumber(int v) : Value(v) {}
    int Value;
};

// A worker that runs a test-supplied body.
class TBodyThread : public TCRThread {
public:
    using TCRThread::TCRThread;
    static inline std::function<void(TCRThread*)> Body;

protected:
    void InternalExecute() override
    {
        if (Body)
            Body(this);
    }
};

struct ShownErrors {
    std::vector<String> Messages;
    ShownErrors()
    {
        SetApplicationOnException([this](TObject*, std::exception_ptr E) {
            try {
                std::rethrow_exception(E);
            } catch (const Exception& X) {
                Messages.push_back(X.GetMessage());
            }
        });
    }
    ~ShownErrors() { SetApplicationOnException(nullptr); }
};

TEST(OLEDBThreadsTest, PostedEventsWaitForThePumpAndSurviveARaisingHandler)
{
    ShownErrors shown;
    std::atomic<bool> posted{false};
    TBodyThread::Body = [&](TCRThread* T) {
        for (int i = 1; i <= 3; ++i)
            T->PostEvent(std::make_unique<TNumber>(i));
        posted = true;
    };
    auto* w = new TCRThreadWrapper(CRThreadClassOf<TBodyThread>(), true);
    std::vector<int> got;
    int terminated = 0;
    w->OnPostEvent = [&](TObject*, TObject* E) {
        got.push_back(static_cast<TNumber*>(E)->Value);
        if (got.size() == 1)
            throw Exception(u"handler failed");
    };
    w->OnTerminate = [&](TObject*) { ++terminated; };
    w->Resume();
    while (!posted || w->GetThreadState() != tsFinished)
        std::this_thread::yield();
    // Nothing is delivered before the owner pumps.
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(PumpUntil([&] { return terminated > 0; }));
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(shown.Messages, std::vector<String>{u"handler failed"});
    // The end is delivered once, however long the owner pumps.
    for (int i = 0; i < 50; ++i) {
        TMsg msg;
        if (WaitForMessage(msg, 1))
            DispatchMessage(msg);
    }
    EXPECT_EQ(terminated, 1);
    w->Free();
    TBodyThread::Body = nullptr;
}

TEST(OLEDBThreadsTest, WorkerExceptionIsCopiedAndShownWhenLeftFailing)
{
    for (bool keepFail : {true, false}) {
        ShownErrors shown;
        TBodyThread::Body = [](TCRThread*) { throw EConvertError(u"bad value"); };
        auto* w = new TCRThreadWrapper(CRThreadClassOf<TBodyThread>(), true);
        String seen;
        std::vector<String> order;
        w->OnException = [&](TObject*, Exception& E, bool& Fail) {
            seen = E.GetMessage();
            order.push_back(u"exception");
            Fail = keepFail;
        };
        w->OnTerminate = [&](TObject*) { order.push_back(u"terminate"); };
        w->Resume();
        w->WaitFor();  // delivers directly, no pump needed
        EXPECT_EQ(seen, u"bad value");
        EXPECT_EQ(order, (std::vector<String>{u"exception", u"terminate"}));
        EXPECT_EQ(shown.Messages.size(), keepFail ? 1u : 0u);
        w->Free();
    }
    TBodyThread::Body = nullptr;
}

TEST(OLEDBThreadsTest, FreeOnTerminateFreesOnceEvenWhenTheHandlerFrees)
{
    const Integer before = CRThreadWrapperCount();
    TBodyThread::Body = nullptr;
    {
        auto* w = new TCRThreadWrapper(CRThreadClassOf<TBodyThread>(), true);
        w->SetFreeOnTerminate(true);
        bool ended = false;
        w->OnTerminate = [&](TObject*) { ended = true; };
        w->Resume();
        EXPECT_TRUE(PumpUntil([&] { return ended; }));
        EXPECT_EQ(CRThreadWrapperCount(), before);
    }
    {
        // A handler that frees its own wrapper: it goes after delivery.
        auto* w = new TCRThreadWrapper(CRThreadClassOf<TBodyThread>(), true);
        bool ended = false;
        w->OnTerminate = [&](TObject* S) {
            ended = true;
            static_cast<TCRThreadWrapper*>(S)->Free();
            EXPECT_EQ(CRThreadWrapperCount(), before + 1);
        };
        w->Resume();
        EXPECT_TRUE(PumpUntil([&] { return ended; }));
        EXPECT_EQ(CRThreadWrapperCount(), before);
    }
}

TEST(OLEDBThreadsTest, TerminateReleasesASendingWorkerAndIgnoresASuspendedOne)
{
    std::atomic<int> sendsDone{0};
    TBodyThread::Body = [&](TCRThread* T) {
        TNumber n(7);
        T->SendEvent(&n);  // blocks: the owner does not pump
        ++sendsDone;
        T->SendEvent(&n);  // terminated: returns at once
        ++sendsDone;
    };
    auto* w = new TCRThreadWrapper(CRThreadClassOf<TBodyThread>(), true);
    int sent = 0;
    w->OnSendEvent = [&](TObject*, TObject* E) { sent += static_cast<TNumber*>(E)->Value; };
    // Suspended: Terminate does nothing, the worker never ran.
    w->Terminate();
    EXPECT_EQ(w->GetThreadState(), tsSuspended);
    w->Resume();
    w->Terminate();
    EXPECT_EQ(sendsDone.load(), 2);
    // The released event was never delivered: it is gone with the worker.
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(w->GetThreadState(), tsFinished);
    w->Free();

    // A pumping owner delivers the synchronous event and the worker goes on.
    sendsDone = 0;
    TBodyThread::Body = [&](TCRThread* T) {
        TNumber n(5);
        T->SendEvent(&n);
        ++sendsDone;
    };
    sent = 0;
    w = new TCRThreadWrapper(CRThreadClassOf<TBodyThread>(), true);
    w->OnSendEvent = [&](TObject*, TObject* E) { sent += static_cast<TNumber*>(E)->Value; };
    w->Resume();
    EXPECT_TRUE(PumpUntil([&] { return sendsDone.load() == 1; }));
    EXPECT_EQ(sent, 5);
    w->Free();
    TBodyThread::Body = nullptr;
}

}  // namespace
