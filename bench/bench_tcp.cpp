// Network port ingest: bytes sent as fast as possible through a loopback TCP
// connection.
//
// BM_TcpReceive: read by the receive thread (TCommThread on a TSerialEngine
// opened on tcp://127.0.0.1:PORT) and broadcast into the window's queues,
// each drained by its own consumer thread as the window, the log writer and
// the parser do. In the same run a bare socket read loop with the same
// 4096-byte reads takes the same stream; the ratio of the two rates (time
// until the last byte was read and broadcast) is the figure of merit (goal:
// at least 0.7). Also reported: chunks the queues refused because a
// consumer fell behind, and the share of the bytes the first queue delivered.
//
// BM_TcpIngest: the whole road into the record through a terminal session
// (receive thread, record queue, capture thread, record store on disk).
// The record keeps every byte of a network port: reported are the bytes the
// peer wrote, the bytes stored (equal when nothing was lost), the rate from
// the first byte sent to the last one stored, and the chunks the record
// refused (0).
//
//   bench_tcp            64 MiB per transfer (256 MiB for the session),
//                        three rounds of each, 1 and 3 queues
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "uCommThread.h"
#include "uFileStore.h"
#include "uMessageQueue.h"
#include "uSerialEngine.h"
#include "uTerminalSession.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kTransfer = size_t{64} << 20;
constexpr size_t kIngestTransfer = size_t{256} << 20;
constexpr int kRounds = 3;

class Listener {
public:
    explicit Listener(size_t transfer = kTransfer) : FTransfer(transfer)
    {
        FFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FFd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(FFd, 4);
        socklen_t len = sizeof a;
        ::getsockname(FFd, reinterpret_cast<sockaddr *>(&a), &len);
        FPort = ntohs(a.sin_port);
    }
    ~Listener() { ::close(FFd); }
    uint16_t Port() const { return FPort; }

    // Accepts one client, waits for its go byte, sends the transfer, closes.
    std::thread Serve()
    {
        return std::thread([this] {
            const int c = ::accept(FFd, nullptr, nullptr);
            char go = 0;
            if (::recv(c, &go, 1, 0) != 1) {
                ::close(c);
                return;
            }
            std::vector<char> block(65536);
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<char>(i * 7);
            size_t sent = 0;
            while (sent < FTransfer) {
                const ssize_t n = ::send(c, block.data(), std::min(block.size(), FTransfer - sent), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            FSent = sent;
            ::close(c);
        });
    }
    // Bytes the last Serve wrote (read after joining it).
    size_t Sent() const { return FSent; }

private:
    size_t FTransfer;
    size_t FSent = 0;
    int FFd = -1;
    uint16_t FPort = 0;
};

// Seconds for the bare read loop to take the whole transfer.
double BareRound(Listener &listener)
{
    std::thread server = listener.Serve();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(listener.Port());
    ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    const auto start = Clock::now();
    ::send(fd, "g", 1, MSG_NOSIGNAL);
    std::vector<char> buffer(TCommThread::BufferSize);
    size_t got = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
        benchmark::DoNotOptimize(buffer.data());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    server.join();
    return got == kTransfer ? seconds : -1;
}

struct TarviResult {
    double Seconds = -1;
    int64_t Dropped = 0;
    size_t Received = 0;
};

TarviResult TarviRound(Listener &listener, int queues)
{
    TarviResult r;
    std::thread server = listener.Serve();
    TSerialEngine engine;
    TSerialConfig config;
    config.PortName = "tcp://127.0.0.1:" + std::to_string(listener.Port());
    std::string error;
    if (!engine.Open(config, error)) {
        std::fprintf(stderr, "open failed: %s\n", error.c_str());
        server.join();
        return r;
    }
    TMessageDispatcher dispatcher;
    std::vector<std::unique_ptr<TMessageQueue>> q;
    for (int i = 0; i < queues; ++i) {
        q.push_back(std::make_unique<TMessageQueue>(1024));
        dispatcher.Subscribe(q.back().get());
    }
    std::atomic<size_t> mainBytes{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> consumers;
    for (int i = 0; i < queues; ++i) {
        consumers.emplace_back([&, i] {
            TQueueMessage m;
            while (!stop) {
                if (q[static_cast<size_t>(i)]->WaitPop(m, 20) == qrOk && i == 0)
                    mainBytes += static_cast<size_t>(m.Length);
            }
        });
    }
    TCommThread thread(&engine, &dispatcher);
    thread.Start();
    const auto start = Clock::now();
    engine.Write(reinterpret_cast<const uint8_t *>("g"), 1);
    // The sender closes after the last byte: the engine counts the port lost
    // once the receive thread has read and broadcast everything before it.
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (engine.IsOpen() && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!engine.IsOpen())
        r.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Let the consumers take what is still queued.
    for (int i = 0; i < 100 && q[0]->Count() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r.Received = mainBytes;
    thread.Terminate();
    thread.WaitFor();
    stop = true;
    for (auto &c : consumers)
        c.join();
    for (auto &queue : q)
        r.Dropped += queue->Dropped();
    engine.Close();
    server.join();
    return r;
}

void BM_TcpReceive(benchmark::State &state)
{
    const int queues = static_cast<int>(state.range(0));
    Listener listener;
    double bare = 0, tarvi = 0;
    int64_t dropped = 0;
    size_t delivered = 0;
    bool complete = true;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const double b = BareRound(listener);
            const TarviResult t = TarviRound(listener, queues);
            complete = complete && b > 0 && t.Seconds > 0;
            delivered += t.Received;
            bare += b;
            tarvi += t.Seconds;
            dropped += t.Dropped;
        }
    }
    const double mb = double(kTransfer) * kRounds * double(state.iterations()) / 1e6;
    state.counters["bare_MBps"] = bare > 0 ? mb / bare : 0;
    state.counters["tarvi_MBps"] = tarvi > 0 ? mb / tarvi : 0;
    state.counters["ratio"] = (complete && tarvi > 0) ? bare / tarvi : 0;
    state.counters["queue_drops"] = double(dropped);
    // Share of the bytes that the window's queue handed to its consumer
    // (below 1 only when a consumer fell behind and its queue refused chunks).
    const double fraction = double(delivered) / (double(kTransfer) * kRounds * double(state.iterations()));
    state.counters["delivered"] = fraction;
    state.counters["complete"] = complete ? 1 : 0;
    std::fprintf(stderr, "BM_TcpReceive/%d: bare %.0f MB/s, tarvi %.0f MB/s, ratio %.2f, drops %lld, delivered %.3f%s\n",
                 queues, bare > 0 ? mb / bare : 0.0, tarvi > 0 ? mb / tarvi : 0.0, tarvi > 0 ? bare / tarvi : 0.0,
                 static_cast<long long>(dropped), fraction, complete ? "" : " (incomplete)");
}

struct IngestResult {
    double Seconds = -1;
    size_t Written = 0;
    int64_t Stored = 0;
    int64_t Dropped = 0;
};

IngestResult IngestRound(Listener &listener, const std::filesystem::path &dir)
{
    IngestResult r;
    std::thread server = listener.Serve();
    TTerminalSession session(dir);
    TSerialConfig config;
    config.PortName = "tcp://127.0.0.1:" + std::to_string(listener.Port());
    std::string error;
    if (!session.Open(config, error)) {
        std::fprintf(stderr, "open failed: %s\n", error.c_str());
        server.join();
        return r;
    }
    const auto start = Clock::now();
    session.SendBytes({'g'});
    // The peer closes after its last byte: the engine counts the port lost
    // once everything before it has been read; then the store has it all
    // once the record queue is empty.
    const auto limit = Clock::now() + std::chrono::seconds(120);
    while ((session.Engine().IsOpen() || session.RecvQueue().Count() > 0) && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    session.DrainReceived();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    server.join();
    session.Close();
    session.DrainReceived();
    r.Written = listener.Sent();
    r.Stored = session.Store().TotalBytes(ddRX);
    r.Dropped = session.Dropped().Record;
    if (r.Written == kIngestTransfer)
        r.Seconds = seconds;
    return r;
}

void BM_TcpIngest(benchmark::State &state)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("tarvi_bench_tcp_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    Listener listener(kIngestTransfer);
    double seconds = 0;
    double written = 0, stored = 0, dropped = 0;
    bool complete = true;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const IngestResult r = IngestRound(listener, dir);
            complete = complete && r.Seconds > 0 && r.Stored == static_cast<int64_t>(r.Written);
            seconds += r.Seconds > 0 ? r.Seconds : 0;
            written += double(r.Written);
            stored += double(r.Stored);
            dropped += double(r.Dropped);
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    state.counters["bytes_written"] = written;
    state.counters["bytes_stored"] = stored;
    state.counters["stored_MBps"] = seconds > 0 ? stored / 1e6 / seconds : 0;
    state.counters["record_drops"] = dropped;
    state.counters["complete"] = complete ? 1 : 0;
    std::fprintf(stderr, "BM_TcpIngest: written %.0f bytes, stored %.0f bytes, %.0f MB/s, record drops %.0f%s\n",
                 written, stored, seconds > 0 ? stored / 1e6 / seconds : 0.0, dropped,
                 complete ? "" : " (incomplete)");
}

} // namespace

BENCHMARK(BM_TcpIngest)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_TcpReceive)->ArgName("queues")->Arg(1)->Arg(3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
