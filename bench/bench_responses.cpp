// The response time of an auto-response rule on a pseudo-terminal, the way
// the window answers: received bytes go from the receive thread to the
// responder's frame tap, the reply is handed to the event loop of the main
// thread and written by the session's sender thread. A peer thread on the
// far end sends "ping <n>\n" at 1 kHz and times each from the write of its
// last byte to the read of the reply's last byte ("frame end to reply on
// the line"). Reported: median, 99th percentile and worst, in microseconds.
#include "uBenchQt.h"
#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "uResponder.h"
#include "uTerminalSession.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TPeerResult {
    std::vector<double> LatencyUs;
    int InOrder = 0;
};

// Sends count pings periodUs apart on fd and reads the replies.
TPeerResult RunPeer(int fd, int count, int periodUs)
{
    TPeerResult res;
    std::vector<Clock::time_point> sent(static_cast<size_t>(count));
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::string rest;
        char buf[4096];
        int got = 0;
        const auto giveUp = Clock::now() + std::chrono::seconds(30);
        while (got < count && Clock::now() < giveUp) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                continue;
            const auto now = Clock::now();
            rest.append(buf, static_cast<size_t>(n));
            for (size_t at; (at = rest.find('\n')) != std::string::npos;) {
                const std::string line = rest.substr(0, at);
                rest.erase(0, at + 1);
                if (line.rfind("pong ", 0) != 0)
                    continue;
                const int i = std::atoi(line.c_str() + 5);
                if (i == got)
                    ++res.InOrder;
                if (i >= 0 && i < count)
                    res.LatencyUs.push_back(std::chrono::duration<double, std::micro>(now - sent[static_cast<size_t>(i)]).count());
                ++got;
            }
        }
        done = true;
    });
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const auto due = start + std::chrono::microseconds(static_cast<int64_t>(i) * periodUs);
        while (Clock::now() < due) {
            if (due - Clock::now() > std::chrono::microseconds(300))
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        const std::string ping = "ping " + std::to_string(i) + "\n";
        sent[static_cast<size_t>(i)] = Clock::now();
        if (::write(fd, ping.data(), ping.size()) != static_cast<ssize_t>(ping.size()))
            break;
        sent[static_cast<size_t>(i)] = Clock::now();
    }
    reader.join();
    return res;
}

void BM_RuleResponseLatency(benchmark::State &state)
{
    BenchApp();
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        int master = -1, slave = -1;
        char name[256] = {0};
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            state.SkipWithError("openpty failed");
            return;
        }
        termios t{};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
        const auto dir = std::filesystem::temp_directory_path() / ("tarvi_bench_rsp_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        QObject receiver;
        {
            TTerminalSession session(dir);
            auto poster = [&receiver](std::function<void()> fn) {
                QMetaObject::invokeMethod(&receiver, std::move(fn), Qt::QueuedConnection);
            };
            session.SetPoster(poster);
            TResponder responder(session, poster);
            TSerialConfig c;
            c.PortName = name;
            std::string error;
            if (!session.Open(c, error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            TResponseRule rule;
            rule.matchKind = TMatchKind::Regex;
            rule.match = "^ping (\\d+)";
            rule.reply = "pong $1\n";
            if (!responder.Start({rule}, "line", nullptr, 0, error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            TPeerResult res;
            std::atomic<bool> finished{false};
            std::thread peer([&] {
                res = RunPeer(master, count, 1000);
                finished = true;
            });
            QEventLoop loop;
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
                if (finished)
                    loop.quit();
            });
            poll.start(5);
            loop.exec();
            peer.join();
            responder.Stop();
            session.Close();
            std::sort(res.LatencyUs.begin(), res.LatencyUs.end());
            const size_t n = res.LatencyUs.size();
            state.counters["answered"] = static_cast<double>(n);
            state.counters["in_order"] = res.InOrder;
            if (n > 0) {
                state.counters["median_us"] = res.LatencyUs[n / 2];
                state.counters["p99_us"] = res.LatencyUs[std::min(n - 1, n * 99 / 100)];
                state.counters["max_us"] = res.LatencyUs[n - 1];
            }
            QCoreApplication::processEvents();
        }
        ::close(master);
        ::close(slave);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

} // namespace

BENCHMARK(BM_RuleResponseLatency)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
