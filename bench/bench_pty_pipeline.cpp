// The whole receive path under a fast device, offscreen: a writer thread
// paced to a fixed rate feeds the master side of a real pseudo-terminal; the
// receive thread (TCommThread reading a TSerialEngine opened on the slave
// path) hands the chunks to the window's 1024-slot receive queue; the main
// thread drains that queue every 50 ms into the session store and renders it
// into the receive view, exactly as the window's timer does.
//
// Reported per run: chunks the queue dropped (must be 0), whether every byte
// written reached the store in order, the achieved rate, the UI tick's cost
// and the process's resident memory at the end.
//
//   bench_pty_pipeline                      10 MB/s for 10 s (about 15 s in all)
//   TARVI_BENCH_PTY_GIB=1 bench_pty_pipeline
//                                           also 1 GiB through the pty at 10 MB/s
//                                           for the memory figure (about two minutes)
#include "uBenchQt.h"
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "uCommThread.h"
#include "uDialogs.h"
#include "uFileStore.h"
#include "uMessageQueue.h"
#include "uTerminalSession.h"
#include "uReceiveArea.h"
#include "uRecvView.h"
#include "uSerialEngine.h"

namespace {

using Clock = std::chrono::steady_clock;

// Mixed terminal text (log lines, numbers, now and then Chinese in UTF-8);
// the writer repeats it. Its length is not a multiple of any chunk size, so
// chunk boundaries wander through lines and characters.
const std::string &Pattern()
{
    static const std::string text = [] {
        std::string s;
        unsigned seed = 4711;
        auto rnd = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
        for (int i = 0; s.size() < (4u << 20) + 77; ++i) {
            // Appended piece by piece: chains of operator+ on temporaries
            // trip a false warning of the optimiser.
            std::string line;
            line.append("[").append(std::to_string(200000 + i)).append("] ");
            switch (rnd() % 3) {
            case 0:
                line.append("ADC ch").append(std::to_string(rnd() % 8)).append(": ");
                line.append(std::to_string(rnd())).append(", ").append(std::to_string(rnd()));
                break;
            case 1:
                line.append("\xE4\xBC\xA0\xE6\x84\x9F\xE5\x99\xA8 reading \xE6\xAD\xA3\xE5\xB8\xB8 ");
                line.append(std::to_string(rnd()));
                break;
            default:
                line.append("heartbeat uptime=").append(std::to_string(rnd() * 7)).append("ms");
                break;
            }
            while (line.size() < 40 + rnd() % 40)
                line += '.';
            s.append(line).append("\r\n");
        }
        return s;
    }();
    return text;
}

// FNV-1a over a byte stream, fed piece by piece.
struct THash {
    uint64_t Value = 1469598103934665603ull;
    void Add(const uint8_t *p, size_t n)
    {
        uint64_t h = Value;
        for (size_t i = 0; i < n; ++i)
            h = (h ^ p[i]) * 1099511628211ull;
        Value = h;
    }
};

int64_t StatusKiB(const char *key)
{
    std::ifstream status("/proc/self/status");
    std::string k;
    while (status >> k) {
        if (k == key) {
            int64_t kib = 0;
            status >> kib;
            return kib;
        }
        std::getline(status, k);
    }
    return -1;
}

// A raw pseudo-terminal; the slave descriptor is kept open so the line stays
// up while the engine opens the slave by its path.
struct TPty {
    int Master = -1;
    int Slave = -1;
    std::string Path;
    TPty()
    {
        char name[256] = {0};
        if (::openpty(&Master, &Slave, name, nullptr, nullptr) != 0)
            return;
        Path = name;
        termios t{};
        if (::tcgetattr(Slave, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(Slave, TCSANOW, &t);
        }
    }
    ~TPty()
    {
        if (Master >= 0)
            ::close(Master);
        if (Slave >= 0)
            ::close(Slave);
    }
    bool Ok() const { return Master >= 0 && !Path.empty(); }
};

struct TRunResult {
    std::string Error;
    int64_t Written = 0;
    int64_t Stored = 0;
    bool SameBytes = false;
    int64_t Dropped = 0;
    double Seconds = 0;
    double TickMedianMs = 0;
    double TickP99Ms = 0;
    double TickMaxMs = 0;
    int32_t QueuePeak = 0;
    int64_t RssKiB = 0;
    int64_t PeakRssKiB = 0;
    int32_t ViewLines = 0;
};

// Streams total bytes at rate bytes/s through the pty into a receive area.
TRunResult RunStream(int64_t total, int64_t rate)
{
    TRunResult res;
    BenchApp();
    TPty pty;
    if (!pty.Ok()) {
        res.Error = std::string("openpty failed: ") + std::strerror(errno);
        return res;
    }
    QTemporaryDir dir;
    // The window's session: its store, its receive queue on its dispatcher.
    TTerminalSession session(dir.path().toStdString());
    TFileStore *store = &session.Store();
    TMessageQueue &queue = session.RecvQueue();
    TMessageDispatcher &dispatcher = session.Dispatcher();
    TNoDialogs dialogs;

    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *pnlReceive = new QWidget(&window);
    auto *pnlSendOptions = new QWidget(&window);
    layout->addWidget(pnlReceive, 1);
    layout->addWidget(pnlSendOptions);
    TReceiveArea area(session, dialogs, &window);
    area.Build(pnlReceive, pnlSendOptions);
    area.cmbEncoding->setCurrentText(QStringLiteral("UTF-8"));
    // The area's own timer is replaced by one that also measures each tick.
    area.tmrUIRefresh->stop();
    window.resize(780, 560);
    window.show();
    QApplication::processEvents();

    TSerialEngine engine;
    TSerialConfig config;
    config.PortName = pty.Path;
    config.BaudRate = 921600;
    std::string error;
    if (!engine.Open(config, error)) {
        res.Error = "cannot open " + pty.Path + ": " + error;
        return res;
    }
    auto thread = std::make_unique<TCommThread>(&engine, &dispatcher);
    thread->Start();

    // The writer: paced by a schedule, not by sleeping a fixed time per
    // chunk, so that late wake-ups are made up for.
    std::atomic<int64_t> written{0};
    std::atomic<bool> writerDone{false};
    std::atomic<bool> stop{false};
    std::string writeError;
    THash sent;
    const Clock::time_point start = Clock::now();
    std::thread writer([&] {
        const std::string &p = Pattern();
        const size_t chunk = 16 * 1024;
        size_t pos = 0;
        int64_t done = 0;
        while (done < total && !stop.load()) {
            const auto due = start + std::chrono::nanoseconds(int64_t(double(done) * 1e9 / double(rate)));
            std::this_thread::sleep_until(due);
            size_t n = size_t(std::min<int64_t>(int64_t(chunk), total - done));
            n = std::min(n, p.size() - pos);
            const auto *data = reinterpret_cast<const uint8_t *>(p.data() + pos);
            size_t off = 0;
            while (off < n) {
                const ssize_t w = ::write(pty.Master, data + off, n - off);
                if (w < 0) {
                    if (errno == EINTR)
                        continue;
                    writeError = std::strerror(errno);
                    stop.store(true);
                    break;
                }
                off += size_t(w);
            }
            sent.Add(data, off);
            done += int64_t(off);
            written.store(done);
            pos += off;
            if (pos >= p.size())
                pos = 0;
        }
        writerDone.store(true);
    });

    std::vector<double> ticks;
    ticks.reserve(size_t(double(total) / double(rate) * 25) + 1000);
    int32_t queuePeak = 0;
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(50);
    Clock::time_point drainDeadline{};
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        queuePeak = std::max(queuePeak, queue.Count());
        const Clock::time_point t0 = Clock::now();
        area.tmrUIRefreshTimer();
        ticks.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!writerDone.load())
            return;
        if (drainDeadline == Clock::time_point{})
            drainDeadline = Clock::now() + std::chrono::seconds(3);
        // Done once everything written has been stored, or the tail is lost.
        if (area.RxBytes() >= written.load() || Clock::now() > drainDeadline)
            loop.quit();
    });
    tick.start();
    loop.exec();
    tick.stop();
    res.Seconds = std::chrono::duration<double>(Clock::now() - start).count();

    stop.store(true);
    writer.join();
    thread->Terminate();
    thread->WaitFor();
    thread.reset();
    engine.Close();
    // Whatever the receive thread queued after the last tick.
    area.tmrUIRefreshTimer();

    res.Written = written.load();
    res.Stored = area.RxBytes();
    res.Dropped = queue.Dropped();
    res.QueuePeak = queuePeak;
    res.ViewLines = area.memoRecv->LineCount();
    res.RssKiB = StatusKiB("VmRSS:");
    res.PeakRssKiB = StatusKiB("VmHWM:");
    if (!writeError.empty())
        res.Error = "write to the pty failed: " + writeError;

    // The store must hold the very bytes written, in order.
    THash got;
    int64_t storedBytes = 0;
    TStoreRecord rec;
    for (int32_t i = 0, n = store->Count(); i < n; ++i) {
        if (!store->GetRecord(i, rec))
            continue;
        got.Add(rec.Data.data(), rec.Data.size());
        storedBytes += int64_t(rec.Data.size());
    }
    res.SameBytes = storedBytes == res.Written && got.Value == sent.Value;

    std::sort(ticks.begin(), ticks.end());
    if (!ticks.empty()) {
        res.TickMedianMs = ticks[ticks.size() / 2];
        res.TickP99Ms = ticks[std::min(ticks.size() - 1, ticks.size() * 99 / 100)];
        res.TickMaxMs = ticks.back();
    }
    return res;
}

void Report(benchmark::State &state, const char *name, const TRunResult &r)
{
    state.counters["written_MB"] = double(r.Written) / 1e6;
    state.counters["stored_MB"] = double(r.Stored) / 1e6;
    state.counters["store_equals_written"] = r.SameBytes ? 1 : 0;
    state.counters["queue_drops"] = double(r.Dropped);
    state.counters["queue_peak"] = r.QueuePeak;
    state.counters["MBps"] = r.Seconds > 0 ? double(r.Written) / 1e6 / r.Seconds : 0;
    state.counters["tick_ms_p50"] = r.TickMedianMs;
    state.counters["tick_ms_p99"] = r.TickP99Ms;
    state.counters["tick_ms_max"] = r.TickMaxMs;
    state.counters["rss_MiB"] = double(r.RssKiB) / 1024.0;
    state.counters["peak_rss_MiB"] = double(r.PeakRssKiB) / 1024.0;
    state.counters["view_lines"] = r.ViewLines;
    // Also on stderr: a failed run shows no counters in the table.
    std::fprintf(stderr,
                 "%s: written %.1f MB, stored %.1f MB, same bytes %s, drops %lld, queue peak %d, %.2f MB/s, "
                 "tick p50 %.1f ms p99 %.1f ms max %.1f ms, RSS %.1f MiB (peak %.1f MiB)\n",
                 name, double(r.Written) / 1e6, double(r.Stored) / 1e6, r.SameBytes ? "yes" : "NO",
                 static_cast<long long>(r.Dropped), r.QueuePeak,
                 r.Seconds > 0 ? double(r.Written) / 1e6 / r.Seconds : 0.0, r.TickMedianMs, r.TickP99Ms,
                 r.TickMaxMs, double(r.RssKiB) / 1024.0, double(r.PeakRssKiB) / 1024.0);
    if (!r.Error.empty())
        state.SkipWithError(r.Error.c_str());
    else if (r.Dropped != 0 || !r.SameBytes)
        state.SkipWithError(("lost data: " + std::to_string(r.Dropped) + " chunks dropped, " +
                             std::to_string(r.Stored) + " of " + std::to_string(r.Written) + " bytes stored" +
                             (r.SameBytes ? "" : ", store differs from what was written"))
                                .c_str());
}

// args: rate in MB/s, seconds
void BM_PtyStream(benchmark::State &state)
{
    const int64_t rate = state.range(0) * 1000000;
    const int64_t total = rate * state.range(1);
    for (auto _ : state)
        Report(state, "BM_PtyStream", RunStream(total, rate));
}
BENCHMARK(BM_PtyStream)->ArgNames({"MBps", "s"})->Args({10, 10})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// args: MiB in all, rate in MB/s. Opt-in: it runs for about two minutes.
void BM_PtyStreamMemory(benchmark::State &state)
{
    const int64_t total = state.range(0) << 20;
    const int64_t rate = state.range(1) * 1000000;
    for (auto _ : state)
        Report(state, "BM_PtyStreamMemory", RunStream(total, rate));
}
const bool kMemoryRegistered = [] {
    if (std::getenv("TARVI_BENCH_PTY_GIB"))
        benchmark::RegisterBenchmark("BM_PtyStreamMemory", BM_PtyStreamMemory)
            ->ArgNames({"MiB", "MBps"})
            ->Args({1024, 10})
            ->Iterations(1)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
    return true;
}();

} // namespace

BENCHMARK_MAIN();
