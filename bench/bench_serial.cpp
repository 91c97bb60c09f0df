// Serial link throughput: queue and dispatcher costs, and end-to-end ingest
// from a pseudo-terminal through the receive thread into three drained
// queues, against a bare read() loop on the same kind of pty as the floor.
#include "../tests/common/PtyPair.h"
#include "uCommThread.h"
#include "uMessageQueue.h"
#include "uSerialEngine.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Each timed pass moves this many bytes. The readers compare their byte counts with it to know
// when a pass is complete.
constexpr size_t kIngestBytes = 64u << 20;
constexpr size_t kWriteBlock = 64u << 10;

// Push and TryPop alternate on one thread, so the queue never holds more than one message. The
// figure is the bare cost of a pair, without contention or waking another thread.
void BM_QueuePushPop(benchmark::State &state)
{
    TMessageQueue queue(1024);
    std::vector<uint8_t> data(4096, 0xA5);
    TQueueMessage m;
    for (auto _ : state) {
        queue.Push(data.data(), 4096, 0);
        queue.TryPop(m);
        // Using the last byte of the popped message keeps the optimiser from discarding the
        // result.
        benchmark::DoNotOptimize(m.Data[4095]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
    state.counters["drops"] = static_cast<double>(queue.Dropped());
}
BENCHMARK(BM_QueuePushPop);

void BM_DispatchThree(benchmark::State &state)
{
    TMessageQueue a(1024), b(1024), c(1024);
    TMessageDispatcher dispatcher;
    for (TMessageQueue *q : {&a, &b, &c})
        dispatcher.Subscribe(q);
    std::vector<uint8_t> data(4096, 0x5A);
    TQueueMessage m;
    int64_t delivered = 0;
    for (auto _ : state) {
        // Broadcast's return values are summed here and divided by the iteration count below,
        // giving the average per broadcast.
        delivered += dispatcher.Broadcast(data.data(), 4096, 0);
        // Take them out again so the queues never fill.
        a.TryPop(m);
        b.TryPop(m);
        c.TryPop(m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
    state.counters["delivered_per_broadcast"] =
        static_cast<double>(delivered) / static_cast<double>(state.iterations());
    state.counters["drops"] = static_cast<double>(a.Dropped() + b.Dropped() + c.Dropped());
}
BENCHMARK(BM_DispatchThree);

// Pushes total bytes into the master as fast as the pty takes them.
std::thread StartWriter(PtyPair &pty, size_t total)
{
    // The thread keeps a reference to pty, so the caller must join it before pty goes out of
    // scope. The block size is capped for the tail: a total of 100000 would go out as 65536 and
    // then 34464 bytes.
    return std::thread([&pty, total] {
        std::vector<uint8_t> block(kWriteBlock);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<uint8_t>(i * 31);
        for (size_t sent = 0; sent < total; sent += block.size())
            pty.WriteMaster(block.data(), std::min(block.size(), total - sent));
    });
}

// Benchmarks run in the order they are registered, so the floor is normally set first. If a filter
// leaves BM_PtyFloor out, this stays 0 and vs_floor is not reported.
double gFloorMBps = 0; // set by BM_PtyFloor, compared against by BM_PtyIngest

void BM_PtyFloor(benchmark::State &state)
{
    double seconds = 0;
    for (auto _ : state) {
        PtyPair pty;
        std::vector<uint8_t> buf(4096);
        // The clock starts before the writer thread does, so both pty benchmarks include thread
        // start-up but not the opening of the pty.
        const auto t0 = Clock::now();
        std::thread writer = StartWriter(pty, kIngestBytes);
        size_t got = 0;
        while (got < kIngestBytes) {
            const ssize_t n = ::read(pty.Slave(), buf.data(), buf.size());
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        // Taken before the join, so the wait for the writer thread to finish is not counted.
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        writer.join();
        if (got != kIngestBytes)
            state.SkipWithError("short read from the pty");
        state.SetIterationTime(s);
        seconds += s;
    }
    const double bytes = static_cast<double>(kIngestBytes) * static_cast<double>(state.iterations());
    gFloorMBps = bytes / seconds / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["MBps"] = gFloorMBps;
}
BENCHMARK(BM_PtyFloor)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The counters are atomic because the consumer's own thread writes them while the benchmark thread
// polls them. Thread must be joined before the struct is destroyed, or std::thread terminates the
// program.
struct Consumer {
    TMessageQueue Queue{1024};
    std::atomic<size_t> Bytes{0};
    std::atomic<int64_t> LastNs{0};
    std::thread Thread;
};

void BM_PtyIngest(benchmark::State &state)
{
    double seconds = 0;
    int64_t drops = 0;
    for (auto _ : state) {
        PtyPair pty;
        TSerialEngine engine;
        TSerialConfig config;
        config.PortName = pty.SlavePath();
        config.BaudRate = 3000000;
        std::string error;
        if (!engine.Open(config, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        TMessageDispatcher dispatcher;
        Consumer consumers[3];
        std::atomic<bool> stop{false};
        for (Consumer &c : consumers) {
            // All queues are subscribed before the reader starts, so no consumer misses the first
            // chunks.
            dispatcher.Subscribe(&c.Queue);
            c.Thread = std::thread([&c, &stop] {
                TQueueMessage m;
                // The flag is tested only between waits, so the join at shutdown relies on WaitPop
                // also returning when no message comes.
                while (!stop.load(std::memory_order_relaxed)) {
                    if (c.Queue.WaitPop(m, 100) == qrOk) {
                        c.Bytes.fetch_add(static_cast<size_t>(m.Length), std::memory_order_relaxed);
                        // Holds the arrival time of the newest chunk as a raw clock count. The
                        // division by 1e9 below needs steady_clock to tick in nanoseconds.
                        c.LastNs.store(Clock::now().time_since_epoch().count(),
                                       std::memory_order_relaxed);
                    }
                }
            });
        }
        TCommThread reader(&engine, &dispatcher);
        reader.Start();

        const auto t0 = Clock::now();
        std::thread writer = StartWriter(pty, kIngestBytes);
        // The join only shows that the writer is done. Bytes may still be in the pty, the reader
        // or the queues, hence the polling below.
        writer.join();
        // Done when every consumer has everything, or when nothing has moved
        // for a while (some chunks were dropped).
        size_t lastTotal = 0;
        auto lastChange = Clock::now();
        for (;;) {
            size_t total = 0;
            bool all = true;
            for (Consumer &c : consumers) {
                const size_t b = c.Bytes.load();
                total += b;
                all = all && b >= kIngestBytes;
            }
            if (all)
                break;
            // Any progress in the sum over the three consumers restarts the 500 ms limit.
            if (total != lastTotal) {
                lastTotal = total;
                lastChange = Clock::now();
            } else if (Clock::now() - lastChange > std::chrono::milliseconds(500)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The end is the latest arrival at any consumer, not the moment the polling stopped. If
        // the last chunk came at 0.8 s and the idle limit ended the loop at 1.3 s, 0.8 s is
        // reported.
        int64_t endNs = 0;
        for (Consumer &c : consumers)
            endNs = std::max(endNs, c.LastNs.load());
        const double s = static_cast<double>(endNs - t0.time_since_epoch().count()) / 1e9;
        // The order matters: the reader is finished first, so nothing more is broadcast while the
        // consumers stop, and the engine is closed only once no thread is reading from it.
        reader.Terminate();
        reader.WaitFor();
        stop.store(true);
        for (Consumer &c : consumers) {
            c.Thread.join();
            drops += c.Queue.Dropped();
        }
        engine.Close();
        state.SetIterationTime(s);
        seconds += s;
    }
    const double bytes = static_cast<double>(kIngestBytes) * static_cast<double>(state.iterations());
    const double mbps = bytes / seconds / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["MBps"] = mbps;
    state.counters["drops"] = static_cast<double>(drops);
    // Ratio to the bare read loop: 300 MB/s against a floor of 600 gives 0.5.
    if (gFloorMBps > 0)
        state.counters["vs_floor"] = mbps / gFloorMBps;
}
BENCHMARK(BM_PtyIngest)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
