// Receive thread: every byte reaches every subscribed queue in order, it
// stops promptly on request, and an error that escapes its loop is reported.
#include "FakeCaptureClock.h"
#include "PtyPair.h"
#include "uCommThread.h"
#include "uMessageQueue.h"
#include "uSerialEngine.h"

#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

class CommThreadPty : public ::testing::Test {
protected:
    void SetUp() override
    {
        TSerialConfig c;
        c.PortName = pty.SlavePath();
        std::string error;
        ASSERT_TRUE(engine.Open(c, error)) << error;
    }
    PtyPair pty;
    TSerialEngine engine;
    TMessageDispatcher dispatcher;
};

// Collects everything a queue delivers until total bytes have come or the time is up.
std::vector<uint8_t> Collect(TMessageQueue &q, size_t total, int timeoutMs, int32_t &maxPiece)
{
    std::vector<uint8_t> out;
    maxPiece = 0;
    const auto t0 = Clock::now();
    TQueueMessage m;
    while (out.size() < total && MsSince(t0) < timeoutMs) {
        if (q.WaitPop(m, 50) != qrOk)
            continue;
        EXPECT_EQ(m.Direction, 0);
        maxPiece = std::max(maxPiece, m.Length);
        out.insert(out.end(), m.Data, m.Data + m.Length);
    }
    return out;
}

} // namespace

TEST_F(CommThreadPty, EveryQueueReceivesEveryByteInOrder)
{
    TMessageQueue a(1024), b(1024), c(1024);
    for (TMessageQueue *q : {&a, &b, &c})
        dispatcher.Subscribe(q);
    TCommThread thread(&engine, &dispatcher);
    thread.Start();

    std::vector<uint8_t> sent(300000);
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<uint8_t>((i * 131) ^ (i >> 8));
    std::thread writer([&] { pty.WriteMaster(sent); });
    writer.join();

    for (TMessageQueue *q : {&a, &b, &c}) {
        int32_t maxPiece = 0;
        const auto got = Collect(*q, sent.size(), 10000, maxPiece);
        ASSERT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent) << "bytes lost, doubled or reordered";
        EXPECT_LE(maxPiece, 4096);
        EXPECT_EQ(q->Dropped(), 0);
    }
    thread.Terminate();
    thread.WaitFor();
    EXPECT_TRUE(thread.Finished());
    EXPECT_TRUE(thread.FailureText().empty());
}

// A device that sends a few bytes every few milliseconds, then stops: a
// taker that waits (rather than polls) is woken for the chunks without any
// further data, and each chunk keeps the stamp of its arrival, not of the
// wake-up.
TEST_F(CommThreadPty, ATrickleThatStopsReachesAWaitingTakerWithItsArrivalStamps)
{
    TMessageQueue q(1024);
    dispatcher.Subscribe(&q);
    TCommThread thread(&engine, &dispatcher);
    thread.Start();
    // Each piece is written once the one before has been handed on, and a
    // pause of kPauseMs after that: three chunks, pushed at least that far
    // apart however late the receive thread runs.
    constexpr uint64_t kPauseMs = 6;
    for (int32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(pty.WriteMaster(std::string(1, char('a' + i))));
        const auto t0 = Clock::now();
        while (q.Count() < i + 1 && MsSince(t0) < 10000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(q.Count(), i + 1) << "piece " << i << " was not handed on";
        const uint64_t handedOn = GetTickCount64Ms();
        while (GetTickCount64Ms() < handedOn + kPauseMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::string got;
    std::vector<uint64_t> stamps;
    TQueueMessage m;
    while (got.size() < 3) {
        // Far longer than any wake-up delay: a chunk left unannounced fails here.
        ASSERT_EQ(q.WaitPop(m, 10000), qrOk) << "got only \"" << got << "\"";
        got.append(reinterpret_cast<const char *>(m.Data), size_t(m.Length));
        stamps.push_back(m.Timestamp);
    }
    EXPECT_EQ(got, "abc");
    // Stamped at their push, not at the taker's wake-up: as far apart as pushed.
    ASSERT_EQ(stamps.size(), 3u);
    for (size_t i = 1; i < stamps.size(); ++i)
        EXPECT_GE(stamps[i] - stamps[i - 1], kPauseMs) << "chunk " << i;
    thread.Terminate();
    thread.WaitFor();
}

TEST_F(CommThreadPty, IdleThreadEndsSoonAfterTermination)
{
    TCommThread thread(&engine, &dispatcher);
    std::atomic<int> notices{0};
    TCommThread *noticed = nullptr;
    thread.SetOnTerminate([&](TCommThread *t) {
        noticed = t;
        notices.fetch_add(1);
    });
    thread.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(thread.Finished());

    const auto t0 = Clock::now();
    thread.Terminate();
    thread.WaitFor();
    const auto took = MsSince(t0);
    EXPECT_LT(took, 600) << "one read wait of 100 ms is the most it should take";
    EXPECT_TRUE(thread.Finished());
    EXPECT_EQ(notices.load(), 1);
    EXPECT_EQ(noticed, &thread);
    EXPECT_TRUE(thread.FailureText().empty());
}

TEST_F(CommThreadPty, DestroyingARunningThreadStopsIt)
{
    TMessageQueue q(8);
    dispatcher.Subscribe(&q);
    const auto t0 = Clock::now();
    {
        TCommThread thread(&engine, &dispatcher);
        thread.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(MsSince(t0), 1000);
    // The engine is untouched and still usable.
    EXPECT_TRUE(engine.IsOpen());
    EXPECT_EQ(engine.Write(std::vector<uint8_t>{'z'}), 1);
}

namespace {
class ThrowingThread : public TCommThread {
public:
    using TCommThread::TCommThread;

protected:
    void Execute() override { throw std::out_of_range("index 7 beyond 3"); }
};
} // namespace

// A serial line does not wait for its reader: a pacing queue that is full
// refuses chunks (counted), and the thread goes on reading for the others.
TEST_F(CommThreadPty, AFullPacingQueueOfASerialPortRefusesChunksAndReadingGoesOn)
{
    TMessageQueue record(4), other(1024);
    dispatcher.Subscribe(&record);
    dispatcher.Subscribe(&other);
    TCommThread thread(&engine, &dispatcher);
    thread.SetPacingQueue(&record);
    thread.Start();
    std::vector<uint8_t> sent(200000);
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<uint8_t>(i * 7);
    std::thread writer([&] { pty.WriteMaster(sent); });
    int32_t maxPiece = 0;
    const auto got = Collect(other, sent.size(), 10000, maxPiece);
    writer.join();
    EXPECT_TRUE(got == sent) << "the other queue lost bytes";
    EXPECT_GT(record.Dropped(), 0);
    EXPECT_FALSE(thread.WaitingForRoom());
    thread.Terminate();
    thread.WaitFor();
}

TEST(CommThread, EscapedErrorEndsTheLoopWithItsTypeAndMessage)
{
    TSerialEngine engine;
    TMessageDispatcher dispatcher;
    ThrowingThread thread(&engine, &dispatcher);
    std::atomic<int> notices{0};
    thread.SetOnTerminate([&](TCommThread *) { notices.fetch_add(1); });
    thread.Start();
    thread.WaitFor();
    EXPECT_EQ(thread.FailureText(), "std::out_of_range: index 7 beyond 3");
    EXPECT_EQ(notices.load(), 1);
}

TEST(CommThread, NeverStartedThreadIsDestroyedQuietly)
{
    TSerialEngine engine;
    TMessageDispatcher dispatcher;
    std::atomic<int> notices{0};
    {
        TCommThread thread(&engine, &dispatcher);
        thread.SetOnTerminate([&](TCommThread *) { notices.fetch_add(1); });
        thread.WaitFor(); // returns at once
        EXPECT_FALSE(thread.Finished());
    }
    EXPECT_EQ(notices.load(), 0);
}

namespace {
// Reports the size of the stack its body runs on.
class StackProbeThread : public TCommThread {
public:
    using TCommThread::TCommThread;
    size_t StackBytes = 0;

protected:
    void Execute() override
    {
#ifdef _WIN32
        using TLimits = VOID(WINAPI *)(PULONG_PTR, PULONG_PTR);
        auto limits = reinterpret_cast<TLimits>(reinterpret_cast<void (*)()>(
            GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetCurrentThreadStackLimits")));
        if (!limits)
            throw std::runtime_error("no GetCurrentThreadStackLimits");
        ULONG_PTR low = 0, high = 0;
        limits(&low, &high);
        StackBytes = static_cast<size_t>(high - low);
#else
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0)
            throw std::runtime_error("pthread_getattr_np failed");
        pthread_attr_getstacksize(&attr, &StackBytes);
        pthread_attr_destroy(&attr);
#endif
    }
};
} // namespace

TEST(CommThread, RunsOnAFourMebibyteStack)
{
    TSerialEngine engine;
    TMessageDispatcher dispatcher;
    StackProbeThread thread(&engine, &dispatcher);
    thread.Start();
    thread.WaitFor();
    ASSERT_TRUE(thread.FailureText().empty()) << thread.FailureText();
    EXPECT_GE(thread.StackBytes, size_t{4} << 20);
    // The size asked for, not a platform default that happens to be larger.
    EXPECT_LT(thread.StackBytes, size_t{5} << 20);
}

namespace {

TEST_F(CommThreadPty, EachReadIsStampedWithBothClocksAsTheyStandThen)
{
    // The machine sleeps between the two chunks: the steady clock stops,
    // the wall clock goes on. Then the clock is set back an hour.
    const int64_t wall = 1'700'000'000'000'250LL;
    TFakeCaptureClock clock(9'000'000'007, wall);
    TMessageQueue q(16);
    dispatcher.Subscribe(&q);
    TCommThread thread(&engine, &dispatcher);
    thread.Start();
    struct TStep {
        std::function<void()> Before;
        const char *Bytes;
        uint64_t TickUs;
        int64_t WallUs;
    };
    const TStep steps[] = {
        {[] {}, "a", 9'000'000'007, wall},
        {[&] { clock.Suspend(10 * 60'000'000LL); }, "b", 9'000'000'007, wall + 10 * 60'000'000LL},
        {[&] {
             clock.SetWallBy(-3600'000'000LL);
             clock.Advance(1);
         },
         "c", 9'000'000'008, wall + 10 * 60'000'000LL - 3600'000'000LL + 1},
    };
    for (const TStep &s : steps) {
        s.Before();
        pty.WriteMaster(std::string(s.Bytes));
        TQueueMessage m;
        ASSERT_EQ(q.WaitPop(m, 10000), qrOk) << s.Bytes;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(m.Data), size_t(m.Length)), s.Bytes);
        EXPECT_EQ(m.Stamp.TickUs, s.TickUs) << s.Bytes;
        EXPECT_EQ(m.Stamp.WallUs, s.WallUs) << s.Bytes;
    }
    thread.Terminate();
    thread.WaitFor();
}

} // namespace
