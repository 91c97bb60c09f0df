// Bounded queue and dispatcher: capacity rules, order across wrap-around,
// refusal when full, shutdown/clear, waiting takes, and piecewise broadcast.
#include "uMessageQueue.h"

#include "FakeCaptureClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <future>
#include <tuple>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

std::vector<uint8_t> Payload(const TQueueMessage &m)
{
    return std::vector<uint8_t>(m.Data, m.Data + m.Length);
}

TQueueResult PushU32(TMessageQueue &q, uint32_t value, int32_t dir = 0)
{
    return q.Push(&value, sizeof value, dir);
}

uint32_t AsU32(const TQueueMessage &m)
{
    uint32_t v = 0;
    EXPECT_EQ(m.Length, static_cast<int32_t>(sizeof v));
    std::memcpy(&v, m.Data, sizeof v);
    return v;
}

long long MsSince(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

} // namespace

TEST(MessageQueue, CapacityBelowTwoBecomesTwoAndFullQueueRefuses)
{
    struct Case { int32_t requested; int32_t expected; };
    const Case cases[] = {{-5, 2}, {0, 2}, {1, 2}, {2, 2}, {3, 3}, {1024, 1024}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.requested);
        TMessageQueue q(c.requested);
        EXPECT_EQ(q.Capacity(), c.expected);
        // Exactly Capacity pushes fit; the next is refused and counted.
        for (int32_t i = 0; i < c.expected; ++i)
            ASSERT_EQ(PushU32(q, static_cast<uint32_t>(i)), qrOk);
        EXPECT_EQ(PushU32(q, 0xDEAD), qrFull);
        EXPECT_EQ(PushU32(q, 0xBEEF), qrFull);
        EXPECT_EQ(q.Dropped(), 2);
        EXPECT_EQ(q.Count(), c.expected);
        EXPECT_EQ(q.TotalPushed(), c.expected);
        // The held messages are the oldest ones, in order; the refused never appear.
        TQueueMessage m;
        for (int32_t i = 0; i < c.expected; ++i) {
            ASSERT_EQ(q.TryPop(m), qrOk);
            EXPECT_EQ(AsU32(m), static_cast<uint32_t>(i));
        }
        EXPECT_EQ(q.TryPop(m), qrEmpty);
        EXPECT_EQ(q.TotalPopped(), c.expected);
    }
}

TEST(MessageQueue, OrderSurvivesWrapAroundWithInterleavedPushAndPop)
{
    // Batch sizes chosen so head and tail wrap at different moments.
    // Batch sizes chosen so head and tail wrap at different moments; at most
    // one message is left behind per round, so capacity 4 is never exceeded.
    const int batches[] = {1, 3, 2, 3, 1, 3, 3, 2, 1, 2, 3, 3};
    TMessageQueue q(4);
    uint32_t next_in = 0, next_out = 0;
    TQueueMessage m;
    int round = 0;
    for (int b : batches) {
        for (int i = 0; i < b; ++i)
            ASSERT_EQ(PushU32(q, next_in++), qrOk);
        const int held = static_cast<int>(next_in - next_out);
        const int take = (++round % 2) ? held : held - 1;
        for (int i = 0; i < take; ++i) {
            ASSERT_EQ(q.TryPop(m), qrOk);
            ASSERT_EQ(AsU32(m), next_out++);
        }
        ASSERT_EQ(q.Count(), static_cast<int32_t>(next_in - next_out));
    }
    while (q.TryPop(m) == qrOk)
        ASSERT_EQ(AsU32(m), next_out++);
    EXPECT_EQ(next_out, next_in);
    EXPECT_EQ(q.Dropped(), 0);
}

TEST(MessageQueue, PushClampsLengthAndKeepsPayloadAndDirection)
{
    struct Case { int32_t length; int32_t stored; int32_t direction; };
    const Case cases[] = {
        {5000, 4096, 0}, {4097, 4096, 1}, {4096, 4096, 0}, {1, 1, 1}, {0, 0, 0}, {-1, 0, 1},
    };
    const auto source = Pattern(5000, 3);
    TMessageQueue q(8);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        ASSERT_EQ(q.Push(source.data(), c.length, c.direction), qrOk);
        TQueueMessage m;
        ASSERT_EQ(q.TryPop(m), qrOk);
        EXPECT_EQ(m.Length, c.stored);
        EXPECT_EQ(m.Direction, c.direction);
        EXPECT_EQ(Payload(m), std::vector<uint8_t>(source.begin(), source.begin() + c.stored));
    }
}

TEST(MessageQueue, TimestampsAreTicksAndNeverDecrease)
{
    TMessageQueue q(64);
    const uint64_t before = GetTickCount64Ms();
    for (uint32_t i = 0; i < 50; ++i) {
        ASSERT_EQ(PushU32(q, i), qrOk);
        if (i % 10 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const uint64_t after = GetTickCount64Ms();
    uint64_t last = 0;
    TQueueMessage m;
    while (q.TryPop(m) == qrOk) {
        EXPECT_GE(m.Timestamp, before);
        EXPECT_LE(m.Timestamp, after);
        EXPECT_GE(m.Timestamp, last);
        last = m.Timestamp;
    }
    EXPECT_GT(last, before) << "sleeps between pushes must show in the stamps";
}

TEST(MessageQueue, MessagesCarryBothClocksToTheMicrosecond)
{
    struct TCase {
        const char *Name;
        std::function<void(TMessageQueue &, TMessageQueue &, TMessageDispatcher &)> Push;
        TCaptureStamp Expected;
    };
    const TCaptureStamp given{77'000'001, 1'600'000'000'000'002LL};
    const TCase cases[] = {
        {"push: the clocks at the push",
         [](TMessageQueue &a, TMessageQueue &, TMessageDispatcher &) { a.Push("x", 1, 0); },
         TCaptureStamp{5'000'000'123, 1'700'000'000'000'456LL}},
        {"push with the stamp of its taking",
         [&](TMessageQueue &a, TMessageQueue &, TMessageDispatcher &) { a.Push("x", 1, 1, given); }, given},
        {"broadcast of a read's stamp",
         [&](TMessageQueue &, TMessageQueue &, TMessageDispatcher &d) { d.Broadcast("xy", 2, 0, given); }, given},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        // Each reading of the fake clocks moves them on by 1 us, so a push
        // that read the clocks anew per queue would show in the stamps.
        TFakeCaptureClock clock(5'000'000'123, 1'700'000'000'000'456LL, 1);
        TMessageQueue a(4), b(4);
        TMessageDispatcher d;
        d.Subscribe(&a);
        d.Subscribe(&b);
        c.Push(a, b, d);
        TQueueMessage m;
        ASSERT_EQ(a.TryPop(m), qrOk);
        EXPECT_EQ(m.Stamp.TickUs, c.Expected.TickUs);
        EXPECT_EQ(m.Stamp.WallUs, c.Expected.WallUs);
        EXPECT_EQ(m.Timestamp, c.Expected.TickUs / 1000);
        if (b.TryPop(m) == qrOk) {
            // Every queue holds the one stamp of the broadcast.
            EXPECT_EQ(m.Stamp.TickUs, c.Expected.TickUs);
            EXPECT_EQ(m.Stamp.WallUs, c.Expected.WallUs);
        }
    }
}

TEST(MessageQueue, ABroadcastWithoutAStampGivesEveryQueueAndPieceTheSameOne)
{
    TFakeCaptureClock clock(1'000'000, 2'000'000, 1);
    TMessageQueue a(8), b(8);
    TMessageDispatcher d;
    d.Subscribe(&a);
    d.Subscribe(&b);
    const std::vector<uint8_t> data = Pattern(9000, 1);
    ASSERT_EQ(d.Broadcast(data.data(), int32_t(data.size()), 0), 6);
    TQueueMessage m;
    for (TMessageQueue *q : {&a, &b})
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(q->TryPop(m), qrOk);
            EXPECT_EQ(m.Stamp.TickUs, 1'000'000u) << i;
            EXPECT_EQ(m.Stamp.WallUs, 2'000'000) << i;
        }
}

TEST(MessageQueue, ShutdownRefusesEverythingUntilClear)
{
    TMessageQueue q(4);
    ASSERT_EQ(PushU32(q, 1), qrOk);
    ASSERT_EQ(PushU32(q, 2), qrOk);
    q.Shutdown();
    EXPECT_TRUE(q.IsClosed());

    TQueueMessage m;
    struct Op { const char *name; std::function<TQueueResult()> run; };
    const Op ops[] = {
        {"Push", [&] { return PushU32(q, 3); }},
        {"TryPop", [&] { return q.TryPop(m); }},
        {"WaitPop", [&] { return q.WaitPop(m, 1000); }},
    };
    for (const Op &op : ops) {
        SCOPED_TRACE(op.name);
        const auto t0 = Clock::now();
        EXPECT_EQ(op.run(), qrClosed);
        EXPECT_LT(MsSince(t0), 500) << "a closed queue must not wait";
    }
    EXPECT_EQ(q.TotalPushed(), 2);
    EXPECT_EQ(q.Dropped(), 0) << "a refusal by a closed queue is not a drop";

    q.Clear();
    EXPECT_FALSE(q.IsClosed());
    EXPECT_EQ(q.Count(), 0);
    EXPECT_EQ(q.TryPop(m), qrEmpty) << "Clear discards what was held";
    ASSERT_EQ(PushU32(q, 7), qrOk);
    ASSERT_EQ(q.TryPop(m), qrOk);
    EXPECT_EQ(AsU32(m), 7u);
    // Counters survive Clear.
    EXPECT_EQ(q.TotalPushed(), 3);
    EXPECT_EQ(q.TotalPopped(), 1);
}

TEST(MessageQueue, WaitPopTimesOutOnAnEmptyQueue)
{
    TMessageQueue q(4);
    TQueueMessage m;
    const auto t0 = Clock::now();
    EXPECT_EQ(q.WaitPop(m, 100), qrTimeout);
    const auto waited = MsSince(t0);
    EXPECT_GE(waited, 95);
    EXPECT_LT(waited, 3000);
    EXPECT_EQ(q.WaitPop(m, 0), qrTimeout);
}

TEST(MessageQueue, WaitPopWakesForPushAndForShutdownFromAnotherThread)
{
    // Each event from a second thread must end a long wait with its result.
    struct Case { const char *name; TQueueResult expected; };
    const Case cases[] = {{"push", qrOk}, {"shutdown", qrClosed}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TMessageQueue q(4);
        auto waiter = std::async(std::launch::async, [&q] {
            TQueueMessage m;
            const auto t0 = Clock::now();
            const TQueueResult r = q.WaitPop(m, 10000);
            return std::make_tuple(r, MsSince(t0), r == qrOk ? AsU32(m) : 0u);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (c.expected == qrOk)
            ASSERT_EQ(PushU32(q, 42), qrOk);
        else
            q.Shutdown();
        auto [result, waited, value] = waiter.get();
        EXPECT_EQ(result, c.expected);
        EXPECT_LT(waited, 5000) << "the waiter must be woken, not time out";
        if (c.expected == qrOk) {
            EXPECT_EQ(value, 42u);
        }
    }
}

TEST(MessageQueue, ConcurrentProducerAndWaitingConsumerLoseNothingUnaccounted)
{
    constexpr uint32_t total = 20000;
    TMessageQueue q(16);
    std::atomic<bool> done{false};
    std::vector<uint32_t> received;
    std::thread consumer([&] {
        TQueueMessage m;
        for (;;) {
            const TQueueResult r = q.WaitPop(m, 50);
            if (r == qrOk)
                received.push_back(AsU32(m));
            else if (r == qrClosed || (r == qrTimeout && done.load()))
                break;
        }
    });
    uint32_t accepted = 0;
    for (uint32_t i = 0; i < total; ++i)
        if (PushU32(q, i) == qrOk)
            ++accepted;
    done.store(true);
    consumer.join();
    EXPECT_EQ(received.size(), accepted);
    EXPECT_EQ(static_cast<int64_t>(accepted) + q.Dropped(), static_cast<int64_t>(total));
    for (size_t i = 1; i < received.size(); ++i)
        ASSERT_LT(received[i - 1], received[i]) << "order broken at " << i;
}

// A producer waiting for room in a full queue goes on when a quarter of it
// is free, when the queue shuts down or is cleared, and when its stop flag is
// set and it is woken; with room it does not wait at all.
struct TRoomCase {
    const char *Name;
    std::function<void(TMessageQueue &, std::atomic<bool> &)> Free;
};

void PrintTo(const TRoomCase &c, std::ostream *os)
{
    *os << c.Name;
}

class WaitForRoomCases : public ::testing::TestWithParam<TRoomCase> {};

TEST_P(WaitForRoomCases, AWaitingProducerGoesOn)
{
    TMessageQueue q(8);
    std::atomic<bool> stop{false};
    q.WaitForRoom(stop); // empty: at once
    for (uint32_t i = 0; i < 8; ++i)
        ASSERT_EQ(PushU32(q, i), qrOk);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        q.WaitForRoom(stop);
        done = true;
    });
    GetParam().Free(q, stop);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!done && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool wentOn = done;
    if (!wentOn) {
        // Let a producer that was not woken go, so the test can end.
        stop = true;
        q.Shutdown();
    }
    producer.join();
    EXPECT_TRUE(wentOn);
}

INSTANTIATE_TEST_SUITE_P(
    Room, WaitForRoomCases,
    ::testing::Values(TRoomCase{"AQuarterTaken",
                                [](TMessageQueue &q, std::atomic<bool> &) {
                                    TQueueMessage m;
                                    for (int i = 0; i < 2; ++i)
                                        ASSERT_EQ(q.TryPop(m), qrOk);
                                }},
                      TRoomCase{"Shutdown", [](TMessageQueue &q, std::atomic<bool> &) { q.Shutdown(); }},
                      TRoomCase{"Clear", [](TMessageQueue &q, std::atomic<bool> &) { q.Clear(); }},
                      TRoomCase{"StopAndWake",
                                [](TMessageQueue &q, std::atomic<bool> &stop) {
                                    stop = true;
                                    q.WakeProducer();
                                }}),
    [](const ::testing::TestParamInfo<TRoomCase> &i) { return std::string(i.param.Name); });

TEST(MessageDispatcher, BroadcastCutsPiecesAndSkipsOnlyRefusingQueues)
{
    enum Refuse { none, full, closed };
    struct Case { const char *name; Refuse second; int32_t expected; };
    const Case cases[] = {
        {"all open", none, 9},
        {"second full", full, 6},
        {"second closed", closed, 6},
    };
    const auto data = Pattern(10000, 11);
    const int32_t pieces[] = {4096, 4096, 1808};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TMessageQueue a(8), b(c.second == full ? 2 : 8), d(8);
        if (c.second == full) {
            ASSERT_EQ(PushU32(b, 0), qrOk);
            ASSERT_EQ(PushU32(b, 0), qrOk);
        }
        if (c.second == closed)
            b.Shutdown();
        TMessageDispatcher disp;
        disp.Subscribe(&a);
        disp.Subscribe(&b);
        disp.Subscribe(&d);
        EXPECT_EQ(disp.Broadcast(data.data(), 10000, 0), c.expected);
        for (TMessageQueue *q : {&a, &d}) {
            int32_t offset = 0;
            TQueueMessage m;
            for (int32_t piece : pieces) {
                ASSERT_EQ(q->TryPop(m), qrOk);
                EXPECT_EQ(m.Direction, 0);
                ASSERT_EQ(m.Length, piece);
                EXPECT_EQ(Payload(m), std::vector<uint8_t>(data.begin() + offset,
                                                           data.begin() + offset + piece));
                offset += piece;
            }
            EXPECT_EQ(q->TryPop(m), qrEmpty);
        }
        if (c.second == full) {
            EXPECT_EQ(b.Dropped(), 3);
        }
    }
}

TEST(MessageDispatcher, SubscriptionRules)
{
    const uint8_t byte = 0x5A;
    struct Case {
        const char *name;
        std::function<void(TMessageDispatcher &, TMessageQueue &, TMessageQueue &)> setup;
        int32_t length;
        int32_t expected;   // Broadcast result
        int32_t countA, countB;
    };
    const Case cases[] = {
        {"twice subscribed gets one copy",
         [](auto &d, auto &a, auto &) { d.Subscribe(&a); d.Subscribe(&a); }, 1, 1, 1, 0},
        {"length 0 pushes nothing",
         [](auto &d, auto &a, auto &b) { d.Subscribe(&a); d.Subscribe(&b); }, 0, 0, 0, 0},
        {"negative length pushes nothing",
         [](auto &d, auto &a, auto &) { d.Subscribe(&a); }, -3, 0, 0, 0},
        {"unsubscribed queue is skipped",
         [](auto &d, auto &a, auto &b) { d.Subscribe(&a); d.Subscribe(&b); d.Unsubscribe(&a); },
         1, 1, 0, 1},
        {"unsubscribing a stranger is harmless",
         [](auto &d, auto &, auto &b) { d.Subscribe(&b); d.Unsubscribe(nullptr); }, 1, 1, 0, 1},
        {"no subscribers", [](auto &, auto &, auto &) {}, 1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TMessageQueue a(4), b(4);
        TMessageDispatcher d;
        c.setup(d, a, b);
        EXPECT_EQ(d.Broadcast(&byte, c.length, 1), c.expected);
        EXPECT_EQ(a.Count(), c.countA);
        EXPECT_EQ(b.Count(), c.countB);
    }
}

// A broadcast piece is shared by the queues: what one queue's taker does
// (take it, drop it, clear the queue) must never change what another still
// holds, also once the bytes' memory is reused for later pieces.
TEST(MessageDispatcher, SharedPiecesStayIntactWhateverOtherQueuesDo)
{
    const int64_t liveBefore = TQueueChunk::LiveCount();
    {
        TMessageQueue slow(64), fast(64), tiny(2);
        TMessageDispatcher disp;
        disp.Subscribe(&slow);
        disp.Subscribe(&fast);
        disp.Subscribe(&tiny);
        std::vector<std::vector<uint8_t>> sent;
        TQueueMessage m;
        for (int round = 0; round < 40; ++round) {
            sent.push_back(Pattern(100 + static_cast<size_t>(round) * 97, static_cast<uint8_t>(round)));
            const auto &piece = sent.back();
            // tiny fills after two pieces and refuses the rest.
            const bool tinyTakes = round < 2 || round == 21 || round == 22;
            EXPECT_EQ(disp.Broadcast(piece.data(), static_cast<int32_t>(piece.size()), 0), tinyTakes ? 3 : 2);
            // fast takes each piece at once; its memory is free for reuse
            // as soon as no other queue holds it.
            ASSERT_EQ(fast.TryPop(m), qrOk);
            EXPECT_EQ(Payload(m), piece) << "round " << round;
            if (round == 20)
                tiny.Clear();
        }
        // Refused from round 2 to 20 and from 23 on.
        EXPECT_EQ(tiny.Dropped(), 19 + 17);
        for (size_t i = 0; i < sent.size(); ++i) {
            ASSERT_EQ(slow.TryPop(m), qrOk);
            EXPECT_EQ(Payload(m), sent[i]) << "piece " << i;
        }
        EXPECT_EQ(slow.TryPop(m), qrEmpty);
        EXPECT_EQ(slow.Dropped(), 0);
        EXPECT_EQ(fast.Dropped(), 0);
        // After the clear at round 20 tiny took rounds 21 and 22.
        for (int round : {21, 22}) {
            ASSERT_EQ(tiny.TryPop(m), qrOk);
            EXPECT_EQ(Payload(m), sent[static_cast<size_t>(round)]);
        }
        EXPECT_EQ(tiny.TryPop(m), qrEmpty);
        // Pieces left in a queue when it goes are given back with it.
        disp.Broadcast(sent[0].data(), 10, 0);
    }
    EXPECT_EQ(TQueueChunk::LiveCount(), liveBefore);
}

// A burst is broadcast with "more" and its takers are woken once at its end:
// by a plain broadcast (also one the queue refuses because it is full) or by
// Flush. Nothing of the burst is lost or reordered on the way.
TEST(MessageDispatcher, ABurstWakesItsTakersOnceAtItsEnd)
{
    enum End { plainBroadcast, refusedBroadcast, flush };
    struct Case { const char *name; End end; int32_t capacity; int32_t burst; };
    const Case cases[] = {
        {"plain broadcast", plainBroadcast, 16, 5},
        {"broadcast refused by the full queue", refusedBroadcast, 3, 3},
        {"flush", flush, 16, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TMessageQueue q(c.capacity);
        TMessageDispatcher disp;
        disp.Subscribe(&q);
        // Waits for the first message, then takes the rest as they are.
        std::atomic<bool> started{false};
        auto waiter = std::async(std::launch::async, [&q, &started] {
            std::vector<uint32_t> got;
            TQueueMessage m;
            const auto t0 = Clock::now();
            started.store(true);
            if (q.WaitPop(m, 10000) != qrOk)
                return std::make_pair(got, MsSince(t0));
            const auto waited = MsSince(t0);
            got.push_back(AsU32(m));
            while (q.TryPop(m) == qrOk)
                got.push_back(AsU32(m));
            return std::make_pair(got, waited);
        });
        // A waiter started after the burst would find it at once: let it
        // reach its wait first (a busy machine may start it late).
        while (!started.load())
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<uint32_t> sent;
        for (uint32_t i = 0; i < static_cast<uint32_t>(c.burst); ++i) {
            sent.push_back(100 + i);
            EXPECT_EQ(disp.Broadcast(&sent.back(), sizeof(uint32_t), 0, true), 1);
        }
        // The waiter sleeps on: nothing has woken it yet.
        EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        const uint32_t last = 999;
        switch (c.end) {
        case plainBroadcast:
            EXPECT_EQ(disp.Broadcast(&last, sizeof last, 0), 1);
            sent.push_back(last);
            break;
        case refusedBroadcast:
            EXPECT_EQ(disp.Broadcast(&last, sizeof last, 0), 0);
            EXPECT_EQ(q.Dropped(), 1);
            break;
        case flush:
            disp.Flush();
            break;
        }
        auto [got, waited] = waiter.get();
        EXPECT_LT(waited, 5000) << "the end of the burst must wake the taker";
        // The taker may have been woken before the last push landed.
        TQueueMessage m;
        while (q.TryPop(m) == qrOk)
            got.push_back(AsU32(m));
        EXPECT_EQ(got, sent);
    }
}

// A taker that is only a backstop sleeps through signalled pushes until its
// threshold is held (pushes and Flush alike), while shutdown still wakes it
// at once and a wait that runs out finds what is there.
TEST(MessageQueue, AWakeThresholdLetsTheTakerSleepUntilItIsHeld)
{
    struct Case { const char *name; int32_t pushes; bool shutdown; TQueueResult expected; };
    const Case cases[] = {
        {"below the threshold: the wait runs out with the messages held", 2, false, qrOk},
        {"the threshold reached", 3, false, qrOk},
        {"shutdown below the threshold", 1, true, qrClosed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TMessageQueue q(8);
        q.SetWakeThreshold(3);
        TMessageDispatcher disp;
        disp.Subscribe(&q);
        std::atomic<bool> started{false};
        auto waiter = std::async(std::launch::async, [&q, &started] {
            started.store(true);
            const auto t0 = Clock::now();
            const TQueueResult r = q.WaitReady(1500);
            return std::make_pair(r, MsSince(t0));
        });
        while (!started.load())
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (int32_t i = 0; i < c.pushes; ++i)
            ASSERT_EQ(PushU32(q, uint32_t(i)), qrOk);
        disp.Flush();
        if (c.shutdown)
            q.Shutdown();
        const auto [result, waited] = waiter.get();
        EXPECT_EQ(result, c.expected);
        if (c.shutdown || c.pushes >= 3) {
            EXPECT_LT(waited, 1000) << "woken, not timed out";
        } else {
            EXPECT_GE(waited, 1400) << "no push below the threshold may wake the taker";
            EXPECT_EQ(q.Count(), c.pushes);
        }
    }
}
