// The real main window (offscreen) under a flood and under steady traffic:
// a writer thread feeds the master side of a pseudo-terminal, the window's
// own receive thread reads the slave side, and the window's own timers store
// and show the text, as in use.
//
//   BM_PtyFloor      a bare read() loop on the same kind of pty: the floor
//                    the other figures are compared with, in this process
//   BM_FloodStall    100 MB as fast as the pty takes it. Counters: the
//                    largest gap between two runs of a 10 ms probe timer
//                    (goal <= 50 ms), bytes stored = bytes written, and the
//                    rate until the window has shown the last line, as a
//                    ratio to the floor (goal >= 0.5)
//   BM_SteadyCpu     1 MB/s and 11.5 KB/s for 10 s each: the process's CPU
//                    time (getrusage, the writer thread's own time taken
//                    off) as % of one core (goals <= 2 % and <= 1.0 %), and
//                    the share and the wake-ups (context switches a second)
//                    of the UI, receive and capture threads
//   BM_FileSendStall a 64 KB file sent at 9600 baud to a peer that reads at
//                    that pace (960 bytes a second), about 68 s: the largest
//                    gap between two runs of a 10 ms probe timer, i.e. the
//                    longest the UI thread waited during the send (goal <=
//                    50 ms), the longest modem-status poll and Send press
//                    meanwhile, and that every byte arrived once
//   BM_IdleCpu       a connected port on which nothing arrives (a pty, or
//                    a raw TCP connection to a silent loopback server), the
//                    window up, for 10 s: the process's CPU time as % of
//                    one core (goal <= 0.1 %), and the wake-ups (context
//                    switches) of the UI, receive and capture threads
//   BM_TwoPorts      two tabs of one window on two ptys. flood: 2 x 50 MB
//                    at once; each tab keeps every byte of its own port
//                    (stored equals written) and shows its last line at
//                    >= 0.45 of the bare read loop's rate. 115200: both
//                    ports at 11.52 KB/s for 10 s; the process's CPU time
//                    (goal <= 2 x that of one port at the same rate,
//                    measured first in the same run)
//   BM_SteadyFloor   the same traffic into the least any terminal does with
//                    it: one thread that waits for the pty and reads it, and
//                    an empty 20-a-second display timer. What that costs on
//                    this machine is the floor of BM_SteadyCpu (in a virtual
//                    machine each wake-up and system call costs many times
//                    what it does on bare hardware), with the share of its
//                    reader and of the UI thread
#include "uBenchQt.h"
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/common/LoopbackServer.h"
#include "../tests/common/PtyPair.h"
#include "uAppPaths.h"
#include "uHardwareDiscovery.h"
#include "uCommandManager.h"
#include "uFileSendPanel.h"
#include "uFileStore.h"
#include "uMainForm.h"
#include "uSessionTab.h"
#include "uReceiveArea.h"
#include "uRecvView.h"
#include "uTerminalSession.h"
#include "uThreadName.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFloodBytes = 100u * 1000 * 1000;
constexpr size_t kFloorBytes = 64u << 20;
constexpr size_t kWriteBlock = 64u << 10;

double gFloorMBps = 0; // set by BM_PtyFloor (or measured by the first user)

// Terminal text, about 60 bytes a line, numbered so no two lines are equal.
std::string FloodText(size_t bytes, const std::string &lastLine)
{
    std::string s;
    s.reserve(bytes + 128);
    char line[128];
    for (unsigned i = 0; s.size() + lastLine.size() < bytes; ++i) {
        const int n = std::snprintf(line, sizeof line, "[%09u] ADC ch%u: %u, %u status OK ......\r\n", i, i % 8,
                                    (i * 2654435761u) >> 16, (i * 40503u) & 0xFFFF);
        s.append(line, size_t(n));
    }
    s.resize(bytes - lastLine.size());
    s += lastLine;
    return s;
}

double CpuSeconds(int who)
{
    rusage u{};
    ::getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double MeasureFloor()
{
    PtyPair pty;
    std::vector<uint8_t> block(kWriteBlock, 'x');
    std::vector<uint8_t> buf(4096);
    const auto t0 = Clock::now();
    std::thread writer([&] {
        for (size_t sent = 0; sent < kFloorBytes; sent += block.size())
            pty.WriteMaster(block.data(), std::min(block.size(), kFloorBytes - sent));
    });
    size_t got = 0;
    while (got < kFloorBytes) {
        const ssize_t n = ::read(pty.Slave(), buf.data(), buf.size());
        if (n <= 0)
            break;
        got += size_t(n);
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    writer.join();
    return got == kFloorBytes ? double(got) / s / 1e6 : 0;
}

void BM_PtyFloor(benchmark::State &state)
{
    double sum = 0;
    for (auto _ : state) {
        const double mbps = MeasureFloor();
        if (mbps <= 0)
            state.SkipWithError("short read from the pty");
        state.SetIterationTime(double(kFloorBytes) / 1e6 / std::max(mbps, 1e-9));
        sum += mbps;
    }
    gFloorMBps = sum / double(state.iterations());
    state.counters["MBps"] = gFloorMBps;
}
BENCHMARK(BM_PtyFloor)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// One scratch folder for the process: the language settings stay where the
// program folder was when they were first used.
const std::filesystem::path &ScratchDir()
{
    static QTemporaryDir dir;
    static const std::filesystem::path path = [] {
        const std::filesystem::path p(dir.path().toStdString());
        std::filesystem::create_directories(p / "prog");
        std::filesystem::create_directories(p / "tmp");
        return p;
    }();
    return path;
}

// The main window on scratch folders, connected to a fresh pty.
struct TWindowRig {
    bool AppReady = (BenchApp(), true);
    PtyPair Pty;
    std::unique_ptr<TMainForm> Window;
    // The window's first tab, the one on the pty.
    TSessionTab *Form = nullptr;
    std::string Error;

    // baud: the rate chosen in the connection bar (empty: the default);
    // port: a port name typed into it (empty: the pty's).
    explicit TWindowRig(const QString &baud = {}, const std::string &port = {})
    {
        TAppPaths::SetProgramDir(ScratchDir() / "prog");
        TAppPaths::SetTempDir(ScratchDir() / "tmp");
        TSessionTab::SetPortEnumerator([] { return std::vector<TSerialPortInfo>(); });
        Window = std::make_unique<TMainForm>(std::make_unique<TNoDialogs>());
        Form = Window->Tab(0);
        Window->resize(1024, 700);
        Window->show();
        QApplication::processEvents();
        if (port.empty())
            Form->SelectPort(QString::fromStdString(Pty.SlavePath()));
        else
            Form->cmbPort->setEditText(QString::fromStdString(port));
        if (!Connect(*Form, baud))
            Error = "cannot open " + (port.empty() ? Pty.SlavePath() : port);
    }
    ~TWindowRig()
    {
        Window.reset();
        TSessionTab::SetPortEnumerator({});
        TAppPaths::Reset();
    }

    TReceiveArea &Area() { return Form->ReceiveArea(); }

    // Opens a second tab on pty, connected; the first tab stays in front.
    TSessionTab *Second = nullptr;
    bool OpenSecondTab(PtyPair &pty, const QString &baud = {})
    {
        Second = Window->NewTerminalTab();
        if (!Second)
            return false;
        Second->SelectPort(QString::fromStdString(pty.SlavePath()));
        const bool open = Connect(*Second, baud);
        Window->SetCurrentIndex(0);
        return open;
    }

    // Opens tab's chosen port at baud (its own when empty) and waits: the
    // port opens on a worker and its result arrives as an event.
    static bool Connect(TSessionTab &tab, const QString &baud)
    {
        if (!baud.isEmpty())
            tab.cmbBaud->setCurrentText(baud);
        tab.btnConnectClick();
        QElapsedTimer waited;
        waited.start();
        while (tab.Session().Opening() && waited.elapsed() < 10000)
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        return tab.IsPortOpen();
    }

    // The marker is among the view's last lines and the view has painted
    // since it got there.
    bool Shows(const QString &marker, int paintsBefore)
    {
        TRecvView &v = *Area().memoRecv;
        const int n = v.LineCount();
        for (int i = std::max(0, n - 3); i < n; ++i)
            if (v.Line(i).contains(marker))
                return v.PaintCount() > paintsBefore;
        return false;
    }
};

void BM_FloodStall(benchmark::State &state)
{
    if (gFloorMBps <= 0)
        gFloorMBps = MeasureFloor();
    for (auto _ : state) {
        TWindowRig rig;
        if (!rig.Error.empty()) {
            state.SkipWithError(rig.Error.c_str());
            break;
        }
        const QString marker = QStringLiteral("FLOOD-END-%1").arg(::getpid());
        const std::string text = FloodText(kFloodBytes, marker.toStdString() + "\r\n");

        std::atomic<bool> writerDone{false};
        const auto t0 = Clock::now();
        std::thread writer([&] {
            for (size_t sent = 0; sent < text.size(); sent += kWriteBlock)
                rig.Pty.WriteMaster(text.data() + sent, std::min(kWriteBlock, text.size() - sent));
            writerDone = true;
        });

        // The probe: a 10 ms timer whose runs should never be far apart.
        double maxGapMs = 0;
        Clock::time_point last = Clock::now();
        Clock::time_point shownAt{};
        int paintsSeen = -1;
        int64_t lastRx = -1;
        Clock::time_point lastMove = Clock::now();
        QEventLoop loop;
        QTimer probe;
        probe.setTimerType(Qt::PreciseTimer);
        probe.setInterval(10);
        QObject::connect(&probe, &QTimer::timeout, &loop, [&] {
            const Clock::time_point now = Clock::now();
            maxGapMs = std::max(maxGapMs, std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
            if (paintsSeen < 0 && rig.Area().RxBytes() >= int64_t(text.size()))
                paintsSeen = rig.Area().memoRecv->PaintCount() - 1;
            if (paintsSeen >= 0 && rig.Shows(marker, paintsSeen)) {
                shownAt = now;
                loop.quit();
            }
            // Gives up once nothing has moved for a while (chunks were lost).
            const int64_t rx = rig.Area().RxBytes();
            if (rx != lastRx) {
                lastRx = rx;
                lastMove = now;
            } else if (now - lastMove > std::chrono::seconds(10) && writerDone.load()) {
                loop.quit();
            }
        });
        probe.start();
        loop.exec();
        probe.stop();
        writer.join();

        const int64_t stored = rig.Area().RxBytes();
        // Stored in order: the record read back equals what was written.
        bool same = stored == int64_t(text.size());
        if (same) {
            TFileStore &store = *rig.Form->Store();
            size_t pos = 0;
            TStoreRecord rec;
            for (int32_t i = 0; same && i < store.Count(); ++i) {
                if (!store.GetRecord(i, rec) || rec.Direction != ddRX)
                    continue;
                same = text.compare(pos, rec.Data.size(),
                                    reinterpret_cast<const char *>(rec.Data.data()), rec.Data.size()) == 0;
                pos += rec.Data.size();
            }
            same = same && pos == text.size();
        }
        const double seconds = shownAt == Clock::time_point{}
                                   ? 0
                                   : std::chrono::duration<double>(shownAt - t0).count();
        const double mbps = seconds > 0 ? double(text.size()) / 1e6 / seconds : 0;
        state.SetIterationTime(seconds > 0 ? seconds : 1);
        state.counters["probe_gap_max_ms"] = maxGapMs;
        state.counters["written_MB"] = double(text.size()) / 1e6;
        state.counters["stored_MB"] = double(stored) / 1e6;
        state.counters["stored_equals_written"] = same ? 1 : 0;
        state.counters["drops"] = double(rig.Form->Session().Dropped().Record);
        state.counters["shown_MBps"] = mbps;
        state.counters["floor_MBps"] = gFloorMBps;
        state.counters["vs_floor"] = gFloorMBps > 0 ? mbps / gFloorMBps : 0;
        // Also on stderr: a failed run shows no counters in the table.
        const TTerminalSession::TDropCounts drops = rig.Form->Session().Dropped();
        std::fprintf(stderr,
                     "BM_FloodStall: written %.1f MB, stored %.1f MB, same %s, record drops %lld, "
                     "probe gap max %.0f ms, shown after %.2f s, floor %.1f MB/s\n",
                     double(text.size()) / 1e6, double(stored) / 1e6, same ? "yes" : "NO",
                     static_cast<long long>(drops.Record), maxGapMs, seconds, gFloorMBps);
        if (seconds <= 0)
            state.SkipWithError("the last line was never shown");
        else if (!same)
            state.SkipWithError("the record differs from what was written");
    }
}
BENCHMARK(BM_FloodStall)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_FileSendStall(benchmark::State &state)
{
    constexpr size_t kFileBytes = 64u << 10;
    constexpr double kPeerBytesPerSecond = 960; // 9600 baud, 8N1
    for (auto _ : state) {
        TWindowRig rig(QStringLiteral("9600"));
        if (!rig.Error.empty()) {
            state.SkipWithError(rig.Error.c_str());
            break;
        }
        std::string content(kFileBytes, '\0');
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = char('A' + i % 26);
        const std::filesystem::path file = ScratchDir() / "tmp" / "send64k.bin";
        std::ofstream(file, std::ios::binary) << content;

        // The device: takes the line's bytes no faster than 9600 baud carries them.
        std::atomic<bool> stop{false};
        std::string received;
        const auto t0 = Clock::now();
        std::thread peer([&] {
            std::vector<char> buf(4096);
            while (!stop.load() && received.size() < kFileBytes) {
                const double allowed =
                    std::chrono::duration<double>(Clock::now() - t0).count() * kPeerBytesPerSecond -
                    double(received.size());
                if (allowed < 1) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                pollfd p{rig.Pty.Master(), POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0)
                    continue;
                const ssize_t n =
                    ::read(rig.Pty.Master(), buf.data(), std::min(buf.size(), size_t(allowed)));
                if (n > 0)
                    received.append(buf.data(), size_t(n));
            }
        });

        if (!rig.Form->FileSendPanel().StartFile(QString::fromStdString(file.string()))) {
            stop = true;
            peer.join();
            state.SkipWithError("the file send did not start");
            break;
        }
        double maxGapMs = 0, maxPollMs = 0, maxSendMs = 0;
        int presses = 0;
        Clock::time_point last = Clock::now();
        Clock::time_point doneAt{};
        QEventLoop loop;
        QTimer probe;
        probe.setTimerType(Qt::PreciseTimer);
        probe.setInterval(10);
        QObject::connect(&probe, &QTimer::timeout, &loop, [&] {
            const Clock::time_point now = Clock::now();
            maxGapMs = std::max(maxGapMs, std::chrono::duration<double, std::milli>(now - last).count());
            // What the line bar's poll and a Send press cost meanwhile.
            uint32_t bits = 0;
            auto t = Clock::now();
            rig.Form->Session().PollModemStatus(bits);
            maxPollMs = std::max(maxPollMs, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
            if (++presses % 100 == 0) {
                t = Clock::now();
                rig.Form->Session().SendCommand(TSerialCommand{}, TSender::Manual);
                maxSendMs =
                    std::max(maxSendMs, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
            }
            last = Clock::now();
            if (!rig.Form->Session().FileSending() && received.size() >= kFileBytes) {
                doneAt = now;
                loop.quit();
            } else if (now - t0 > std::chrono::seconds(150)) {
                loop.quit();
            }
        });
        probe.start();
        loop.exec();
        probe.stop();
        stop = true;
        peer.join();

        const bool same = received == content;
        const double seconds = doneAt == Clock::time_point{} ? 0 : std::chrono::duration<double>(doneAt - t0).count();
        state.SetIterationTime(seconds > 0 ? seconds : 1);
        state.counters["ui_wait_max_ms"] = maxGapMs;
        state.counters["modem_poll_max_ms"] = maxPollMs;
        state.counters["send_press_max_ms"] = maxSendMs;
        state.counters["sent_KB"] = double(rig.Form->Session().TxBytes()) / 1024;
        state.counters["received_equals_file"] = same ? 1 : 0;
        std::fprintf(stderr,
                     "BM_FileSendStall: %zu bytes at 9600 baud in %.1f s, received same %s, TX %lld, "
                     "longest UI-thread wait %.1f ms, modem poll max %.3f ms, send press max %.3f ms\n",
                     kFileBytes, seconds, same ? "yes" : "NO",
                     static_cast<long long>(rig.Form->Session().TxBytes()), maxGapMs, maxPollMs, maxSendMs);
        if (seconds <= 0)
            state.SkipWithError("the send did not end");
        else if (!same)
            state.SkipWithError("the peer did not receive the file as it is");
    }
}
BENCHMARK(BM_FileSendStall)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// CPU time of each of this process's threads so far, in seconds, summed by
// thread name; the main (UI) thread is "ui".
std::map<std::string, double> ThreadCpuSeconds()
{
    std::map<std::string, double> byName;
    const std::string mainTid = std::to_string(::getpid());
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        uint64_t ns = 0;
        std::ifstream(task.path() / "schedstat") >> ns;
        std::string name;
        std::ifstream comm(task.path() / "comm");
        std::getline(comm, name);
        if (task.path().filename() == mainTid)
            name = "ui";
        byName[name] += double(ns) / 1e9;
    }
    return byName;
}

// Context switches of each of this process's threads so far, summed by
// thread name as ThreadCpuSeconds: each is a wake-up after a wait.
std::map<std::string, int64_t> ThreadSwitches()
{
    std::map<std::string, int64_t> byName;
    const std::string mainTid = std::to_string(::getpid());
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string name;
        std::ifstream comm(task.path() / "comm");
        std::getline(comm, name);
        if (task.path().filename() == mainTid)
            name = "ui";
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                byName[name] += std::stoll(line.substr(line.find(':') + 1));
        }
    }
    return byName;
}

struct TSteadyCpu {
    double Pct = 0;                         // the process, the writer's own time taken off
    std::map<std::string, double> Thread;   // by thread name, as Pct
    std::map<std::string, double> Wakes;    // by thread name, context switches a second
};

// Sets the share of the named threads as counters: name_pct.
void ThreadCounters(benchmark::State &state, const TSteadyCpu &cpu, std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        const auto it = cpu.Thread.find(name);
        std::string key = name;
        std::replace(key.begin(), key.end(), '-', '_');
        state.counters[key + "_pct"] = it == cpu.Thread.end() ? 0 : it->second;
        const auto w = cpu.Wakes.find(name);
        state.counters[key + "_wakes_per_s"] = w == cpu.Wakes.end() ? 0 : w->second;
    }
}

// Runs the event loop for ms, asleep between events (a processEvents loop
// would spin and fill a profile of the measured span's neighbourhood).
void RunEventsFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the window's event loop until finished() or the deadline, looking
// seldom: this check's own wake-ups count in the process's time (at 50 a
// second they cost more than an idle window).
void RunWindowUntil(const std::function<bool()> &finished, Clock::time_point deadline)
{
    QEventLoop loop;
    QTimer check;
    check.setInterval(100);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (finished() || Clock::now() > deadline)
            loop.quit();
    });
    check.start();
    loop.exec();
}

// args: rate in bytes/s, seconds
// Writes rate bytes a second of text into pty for seconds, in 10 ms steps
// as a device at that rate would, while the event loop runs until done()
// (asked every 100 ms) or 5 s past the end. The process's CPU time over
// the span, the writer's own taken off, and each thread's, as % of one core.
TSteadyCpu SteadyCpuPct(PtyPair &pty, int64_t rate, int seconds, const std::function<bool(size_t)> &done)
{
    const std::string text = FloodText(size_t(rate * seconds), "END\r\n");
    // Let the window settle before the measured span.
    RunEventsFor(300);

    std::atomic<double> writerCpu{0};
    const std::map<std::string, double> threads0 = ThreadCpuSeconds();
    const std::map<std::string, int64_t> switches0 = ThreadSwitches();
    const double cpu0 = CpuSeconds(RUSAGE_SELF);
    const auto t0 = Clock::now();
    std::thread writer([&] {
        TThreadName::SetCurrent("bench-writer");
        size_t sent = 0;
        for (int64_t tick = 1; sent < text.size(); ++tick) {
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10 * tick));
            const size_t due = std::min(text.size(), size_t(double(rate) * 0.01 * double(tick)));
            if (due > sent)
                pty.WriteMaster(text.data() + sent, due - sent);
            sent = std::max(sent, due);
        }
        writerCpu = CpuSeconds(RUSAGE_THREAD);
    });
    RunWindowUntil([&] { return done(text.size()); }, t0 + std::chrono::seconds(seconds + 5));
    writer.join();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    TSteadyCpu cpu;
    cpu.Pct = 100.0 * (CpuSeconds(RUSAGE_SELF) - cpu0 - writerCpu.load()) / wall;
    for (const auto &[name, spent] : ThreadCpuSeconds()) {
        const auto before = threads0.find(name);
        cpu.Thread[name] = 100.0 * (spent - (before == threads0.end() ? 0 : before->second)) / wall;
    }
    for (const auto &[name, n] : ThreadSwitches()) {
        const auto before = switches0.find(name);
        cpu.Wakes[name] = double(n - (before == switches0.end() ? 0 : before->second)) / wall;
    }
    return cpu;
}

// 1 MB/s and 11.5 KB/s, 10 s each, timed by the run itself.
void SteadyRuns(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"Bps", "s"})
        ->Args({1000000, 10})
        ->Args({11520, 10})
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
}

void BM_SteadyCpu(benchmark::State &state)
{
    const int64_t rate = state.range(0);
    const int seconds = int(state.range(1));
    for (auto _ : state) {
        TWindowRig rig;
        if (!rig.Error.empty()) {
            state.SkipWithError(rig.Error.c_str());
            break;
        }
        size_t expected = 0;
        const auto t0 = Clock::now();
        const TSteadyCpu cpu = SteadyCpuPct(rig.Pty, rate, seconds, [&](size_t total) {
            expected = total;
            return rig.Area().RxBytes() >= int64_t(total);
        });
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        state.counters["cpu_pct_of_core"] = cpu.Pct;
        ThreadCounters(state, cpu, {"ui", "tarvi-rx", "tarvi-capture"});
        state.counters["stored_equals_written"] = rig.Area().RxBytes() == int64_t(expected) ? 1 : 0;
        state.counters["rate_KBps"] = double(rate) / 1000.0;
    }
}
BENCHMARK(BM_SteadyCpu)->Apply(SteadyRuns);

// A device server on the loopback interface that takes one raw TCP
// connection and holds it, silent, without a wake-up of its own.
struct TSilentPeer {
    LoopbackServer Server;
    std::promise<void> Done;
    std::thread Thread;

    TSilentPeer()
        : Thread([this, done = Done.get_future()] {
              LoopbackConn c = Server.Accept(10000);
              done.wait();
          })
    {
    }
    ~TSilentPeer()
    {
        Done.set_value();
        Thread.join();
    }
};

void BM_IdleCpu(benchmark::State &state)
{
    const int seconds = int(state.range(0));
    const bool network = state.range(1) != 0;
    for (auto _ : state) {
        std::unique_ptr<TSilentPeer> peer = network ? std::make_unique<TSilentPeer>() : nullptr;
        TWindowRig rig({}, peer ? peer->Server.Address("tcp") : std::string());
        if (!rig.Error.empty()) {
            state.SkipWithError(rig.Error.c_str());
            break;
        }
        // tabs 2: a second tab, connected to a pty of its own, as idle.
        PtyPair second;
        if (state.range(2) > 1 && !rig.OpenSecondTab(second)) {
            state.SkipWithError("cannot open the second tab's pty");
            break;
        }
        // Let the window settle (its first ticks, the connected state).
        RunEventsFor(500);

        const std::map<std::string, double> threads0 = ThreadCpuSeconds();
        const std::map<std::string, int64_t> switches0 = ThreadSwitches();
        const double cpu0 = CpuSeconds(RUSAGE_SELF);
        const auto t0 = Clock::now();
        // One timer of the bench's own: the end of the span.
        QEventLoop loop;
        QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
        loop.exec();
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
        const std::map<std::string, double> threads1 = ThreadCpuSeconds();
        const std::map<std::string, int64_t> switches1 = ThreadSwitches();
        state.SetIterationTime(wall);
        state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
        for (const char *name : {"ui", "tarvi-rx", "tarvi-capture"}) {
            std::string key = name;
            std::replace(key.begin(), key.end(), '-', '_');
            const auto c1 = threads1.find(name), c0 = threads0.find(name);
            state.counters[key + "_pct"] =
                c1 == threads1.end() ? 0 : 100.0 * (c1->second - (c0 == threads0.end() ? 0 : c0->second)) / wall;
            const auto s1 = switches1.find(name), s0 = switches0.find(name);
            state.counters[key + "_wakes_per_s"] =
                s1 == switches1.end() ? 0 : double(s1->second - (s0 == switches0.end() ? 0 : s0->second)) / wall;
        }
        std::fprintf(stderr, "BM_IdleCpu: %s, %.3f %% of a core over %.1f s\n", network ? "tcp" : "pty",
                     100.0 * cpu / wall, wall);
    }
}
// tcp 0: a pty; 1: a raw TCP port on the loopback interface. tabs 2: a
// second tab, connected to a pty of its own, as idle beside the first.
BENCHMARK(BM_IdleCpu)
    ->ArgNames({"s", "tcp", "tabs"})
    ->Args({10, 0, 1})
    ->Args({10, 1, 1})
    ->Args({10, 0, 2})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_SteadyFloor(benchmark::State &state)
{
    const int64_t rate = state.range(0);
    const int seconds = int(state.range(1));
    BenchApp();
    for (auto _ : state) {
        PtyPair pty;
        std::atomic<size_t> got{0};
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            TThreadName::SetCurrent("floor-reader");
            std::vector<uint8_t> buf(4096);
            while (!stop.load()) {
                pollfd p{pty.Slave(), POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0)
                    continue;
                const ssize_t n = ::read(pty.Slave(), buf.data(), buf.size());
                if (n > 0)
                    got += size_t(n);
            }
        });
        QTimer display;
        display.setInterval(50);
        QObject::connect(&display, &QTimer::timeout, [] {});
        display.start();
        const auto t0 = Clock::now();
        const TSteadyCpu cpu = SteadyCpuPct(pty, rate, seconds, [&](size_t total) { return got.load() >= total; });
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        stop = true;
        reader.join();
        state.counters["cpu_pct_of_core"] = cpu.Pct;
        ThreadCounters(state, cpu, {"ui", "floor-reader"});
        state.counters["rate_KBps"] = double(rate) / 1000.0;
    }
}
BENCHMARK(BM_SteadyFloor)->Apply(SteadyRuns);

// The tab's received bytes, read back from its store, equal text.
bool StoredEquals(TSessionTab &tab, const std::string &text)
{
    TFileStore &store = *tab.Store();
    size_t pos = 0;
    TStoreRecord rec;
    for (int32_t i = 0; i < store.Count(); ++i) {
        if (!store.GetRecord(i, rec) || rec.Direction != ddRX)
            continue;
        if (pos + rec.Data.size() > text.size() ||
            text.compare(pos, rec.Data.size(), reinterpret_cast<const char *>(rec.Data.data()), rec.Data.size()) != 0)
            return false;
        pos += rec.Data.size();
    }
    return pos == text.size();
}

// SteadyCpuPct for several ports at once: one writer per pty, each rate
// bytes a second; the writers' own time taken off.
double SteadyCpuPctMany(const std::vector<PtyPair *> &ptys, int64_t rate, int seconds,
                        const std::function<bool(size_t)> &done)
{
    const std::string text = FloodText(size_t(rate * seconds), "END\r\n");
    RunEventsFor(300);
    std::atomic<double> writersCpu{0};
    const double cpu0 = CpuSeconds(RUSAGE_SELF);
    const auto t0 = Clock::now();
    std::vector<std::thread> writers;
    for (PtyPair *pty : ptys) {
        writers.emplace_back([&, pty] {
            TThreadName::SetCurrent("bench-writer");
            size_t sent = 0;
            for (int64_t tick = 1; sent < text.size(); ++tick) {
                std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10 * tick));
                const size_t due = std::min(text.size(), size_t(double(rate) * 0.01 * double(tick)));
                if (due > sent)
                    pty->WriteMaster(text.data() + sent, due - sent);
                sent = std::max(sent, due);
            }
            double mine = CpuSeconds(RUSAGE_THREAD);
            double was = writersCpu.load();
            while (!writersCpu.compare_exchange_weak(was, was + mine)) {
            }
        });
    }
    RunWindowUntil([&] { return done(text.size()); }, t0 + std::chrono::seconds(seconds + 5));
    for (std::thread &w : writers)
        w.join();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return 100.0 * (CpuSeconds(RUSAGE_SELF) - cpu0 - writersCpu.load()) / wall;
}

// arg 0: both tabs flooded at once; arg 115200: both at 11.52 KB/s, against one.
void BM_TwoPorts(benchmark::State &state)
{
    const int64_t baud = state.range(0);
    if (baud == 0 && gFloorMBps <= 0)
        gFloorMBps = MeasureFloor();
    for (auto _ : state) {
        if (baud > 0) {
            constexpr int64_t kRate = 11520;
            constexpr int kSeconds = 10;
            const QString baudText = QString::number(baud);
            double one = 0;
            {
                TWindowRig rig(baudText);
                if (!rig.Error.empty()) {
                    state.SkipWithError(rig.Error.c_str());
                    break;
                }
                one = SteadyCpuPctMany({&rig.Pty}, kRate, kSeconds,
                                       [&](size_t total) { return rig.Area().RxBytes() >= int64_t(total); });
            }
            TWindowRig rig(baudText);
            PtyPair second;
            if (!rig.Error.empty() || !rig.OpenSecondTab(second, baudText)) {
                state.SkipWithError("cannot open both ports");
                break;
            }
            size_t expected = 0;
            const auto t0 = Clock::now();
            const double two = SteadyCpuPctMany({&rig.Pty, &second}, kRate, kSeconds, [&](size_t total) {
                expected = total;
                return rig.Area().RxBytes() >= int64_t(total) &&
                       rig.Second->ReceiveArea().RxBytes() >= int64_t(total);
            });
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
            const bool both = rig.Area().RxBytes() == int64_t(expected) &&
                              rig.Second->ReceiveArea().RxBytes() == int64_t(expected);
            state.counters["one_port_cpu_pct"] = one;
            state.counters["two_ports_cpu_pct"] = two;
            state.counters["two_vs_one"] = one > 0 ? two / one : 0;
            state.counters["stored_equals_written"] = both ? 1 : 0;
            std::fprintf(stderr, "BM_TwoPorts/115200: one port %.3f %%, two ports %.3f %% of a core (x%.2f)%s\n", one,
                         two, one > 0 ? two / one : 0, both ? "" : ", BYTES MISSING");
            continue;
        }

        TWindowRig rig;
        PtyPair second;
        if (!rig.Error.empty() || !rig.OpenSecondTab(second)) {
            state.SkipWithError("cannot open both ports");
            break;
        }
        TSessionTab *tabs[2] = {rig.Form, rig.Second};
        PtyPair *ptys[2] = {&rig.Pty, &second};
        std::string texts[2];
        QString markers[2];
        for (int t = 0; t < 2; ++t) {
            markers[t] = QStringLiteral("FLOOD-END-%1-%2").arg(::getpid()).arg(t);
            texts[t] = FloodText(kFloodBytes / 2, markers[t].toStdString() + "\r\n");
        }
        const auto t0 = Clock::now();
        std::vector<std::thread> writers;
        for (int t = 0; t < 2; ++t)
            writers.emplace_back([&, t] {
                for (size_t sent = 0; sent < texts[t].size(); sent += kWriteBlock)
                    ptys[t]->WriteMaster(texts[t].data() + sent, std::min(kWriteBlock, texts[t].size() - sent));
            });
        // Each tab's end: its last line in its view (painted, for the tab
        // in front; the other one is not drawn while hidden).
        Clock::time_point shownAt[2]{};
        int paintsSeen = -1;
        QEventLoop loop;
        QTimer probe;
        probe.setInterval(10);
        QObject::connect(&probe, &QTimer::timeout, &loop, [&] {
            const Clock::time_point now = Clock::now();
            for (int t = 0; t < 2; ++t) {
                if (shownAt[t] != Clock::time_point{} || tabs[t]->ReceiveArea().RxBytes() < int64_t(texts[t].size()))
                    continue;
                TRecvView &v = *tabs[t]->ReceiveArea().memoRecv;
                if (t == 0 && paintsSeen < 0)
                    paintsSeen = v.PaintCount() - 1;
                bool holds = false;
                for (int i = std::max(0, v.LineCount() - 3); i < v.LineCount(); ++i)
                    holds = holds || v.Line(i).contains(markers[t]);
                if (holds && (t == 1 || v.PaintCount() > paintsSeen))
                    shownAt[t] = now;
            }
            if ((shownAt[0] != Clock::time_point{} && shownAt[1] != Clock::time_point{}) ||
                now - t0 > std::chrono::seconds(120))
                loop.quit();
        });
        probe.start();
        loop.exec();
        for (std::thread &w : writers)
            w.join();
        double worst = 1e9;
        for (int t = 0; t < 2; ++t) {
            const double secs =
                shownAt[t] == Clock::time_point{} ? 0 : std::chrono::duration<double>(shownAt[t] - t0).count();
            const double mbps = secs > 0 ? double(texts[t].size()) / 1e6 / secs : 0;
            const bool same = StoredEquals(*tabs[t], texts[t]);
            const std::string tab = "tab" + std::to_string(t);
            state.counters[tab + "_MBps"] = mbps;
            state.counters[tab + "_vs_floor"] = gFloorMBps > 0 ? mbps / gFloorMBps : 0;
            state.counters[tab + "_stored_equals_written"] = same ? 1 : 0;
            worst = std::min(worst, gFloorMBps > 0 ? mbps / gFloorMBps : 0);
            std::fprintf(stderr, "BM_TwoPorts/flood: tab %d: %.1f MB in %.2f s = %.1f MB/s (%.2f of the floor %.1f MB/s), same %s\n",
                         t, double(texts[t].size()) / 1e6, secs, mbps, gFloorMBps > 0 ? mbps / gFloorMBps : 0,
                         gFloorMBps, same ? "yes" : "NO");
            if (!same)
                state.SkipWithError("a tab's record differs from what its port received");
        }
        state.counters["floor_MBps"] = gFloorMBps;
        state.counters["worst_vs_floor"] = worst;
        const double total = std::chrono::duration<double>(std::max(shownAt[0], shownAt[1]) - t0).count();
        state.SetIterationTime(total > 0 ? total : 1);
    }
}
BENCHMARK(BM_TwoPorts)->ArgNames({"baud"})->Arg(0)->Arg(115200)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
