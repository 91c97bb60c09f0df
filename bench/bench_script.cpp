// Lua scripts: the time from Stop to the end of a runaway script (the
// window's Stop must end it within 100 ms), for a plain endless loop, one
// that catches errors with pcall, and one blocked in read(); and the round
// trip of send() and read() through the session on a pseudo-terminal that
// echoes.
#include <benchmark/benchmark.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "uAppPaths.h"
#include "uI18nManager.h"
#include "uScriptEngine.h"
#include "uTerminalSession.h"

namespace {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

// A raw pseudo-terminal whose far end echoes every byte on a thread of its own.
struct TEchoPty {
    int Master = -1, Slave = -1;
    std::string Path;
    std::atomic<bool> Stop{false};
    std::thread Echo;
    TEchoPty()
    {
        char name[128];
        if (openpty(&Master, &Slave, name, nullptr, nullptr) != 0)
            return;
        termios t{};
        tcgetattr(Slave, &t);
        cfmakeraw(&t);
        tcsetattr(Slave, TCSANOW, &t);
        Path = name;
        Echo = std::thread([this] {
            char buf[4096];
            while (!Stop.load()) {
                fd_set fds;
                FD_ZERO(&fds);
                FD_SET(Master, &fds);
                timeval tv{0, 20000};
                if (select(Master + 1, &fds, nullptr, nullptr, &tv) <= 0)
                    continue;
                const ssize_t n = read(Master, buf, sizeof buf);
                if (n > 0 && write(Master, buf, static_cast<size_t>(n)) < 0)
                    break;
            }
        });
    }
    ~TEchoPty()
    {
        Stop = true;
        if (Echo.joinable())
            Echo.join();
        close(Master);
        close(Slave);
    }
};

struct TBenchSession {
    fs::path Dir;
    std::unique_ptr<TTerminalSession> Session;
    std::unique_ptr<TScriptEngine> Engine;
    std::atomic<int> Printed{0};
    TBenchSession()
    {
        Dir = fs::temp_directory_path() / ("tarvi_bench_script_" + std::to_string(getpid()));
        fs::create_directories(Dir);
        TAppPaths::SetTempDir(Dir);
        I18n().SetLanguage(lgEnglish, false);
        Session = std::make_unique<TTerminalSession>(Dir);
        Engine = std::make_unique<TScriptEngine>(*Session);
        Engine->SetOutput([this](const std::string &) { ++Printed; });
    }
    ~TBenchSession()
    {
        Engine.reset();
        Session.reset();
        std::error_code ec;
        fs::remove_all(Dir, ec);
    }
};

// Median and maximum of the stop times, in milliseconds, as counters.
void StopTime(benchmark::State &state, const std::string &body)
{
    TBenchSession b;
    TEchoPty pty;
    std::string error;
    TSerialConfig c;
    c.PortName = pty.Path;
    if (!b.Session->Open(c, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<double> ms;
    for (auto _ : state) {
        b.Printed = 0;
        b.Engine->Start("print('up')\n" + body, "bench.lua");
        while (b.Printed.load() == 0)
            std::this_thread::yield();
        // Let the loop get going before it is stopped.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto t0 = TClock::now();
        b.Engine->Stop();
        b.Engine->WaitFinished(10000);
        const auto t1 = TClock::now();
        b.Engine->Join();
        const double took = std::chrono::duration<double, std::milli>(t1 - t0).count();
        ms.push_back(took);
        state.SetIterationTime(took / 1000.0);
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
}

void BM_StopEndlessLoop(benchmark::State &state) { StopTime(state, "while true do end"); }
void BM_StopLoopInPcall(benchmark::State &state)
{
    StopTime(state, "while true do pcall(function() local s = 0 for i = 1, 1e9 do s = s + i end end) end");
}
void BM_StopBlockedRead(benchmark::State &state) { StopTime(state, "while true do read(1000000) end"); }
void BM_StopStringWork(benchmark::State &state)
{
    StopTime(state, "local t = {} while true do t[#t % 100 + 1] = string.rep('x', 1000):upper() end");
}

// One send() and the read() of its echo, through the session and a pty.
void BM_SendReadRoundTrip(benchmark::State &state)
{
    TBenchSession b;
    TEchoPty pty;
    std::string error;
    TSerialConfig c;
    c.PortName = pty.Path;
    if (!b.Session->Open(c, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    b.Engine->SetFramingRule([] {
        TFramingRule r;
        r.Kind = TFrameKind::Line;
        return r;
    }(), 0);
    const int rounds = 200;
    double totalMs = 0;
    for (auto _ : state) {
        const auto t0 = TClock::now();
        b.Engine->Start("for i = 1, " + std::to_string(rounds) +
                            " do send('ping ' .. i .. '\\n') assert(read(5000)) end",
                        "bench.lua");
        b.Engine->WaitFinished(60000);
        totalMs += std::chrono::duration<double, std::milli>(TClock::now() - t0).count();
        b.Engine->Join();
        if (b.Engine->Result().End != TScriptEnd::Finished) {
            state.SkipWithError(b.Engine->Result().Error.c_str());
            return;
        }
    }
    // Wall time: the script thread waits, so CPU time says nothing here.
    state.counters["round_trip_ms"] = totalMs / static_cast<double>(state.iterations() * rounds);
}

} // namespace

BENCHMARK(BM_StopEndlessLoop)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopLoopInPcall)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopBlockedRead)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopStringWork)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendReadRoundTrip)->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
