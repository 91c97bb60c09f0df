// Record store throughput against plain writes of the same bytes in the same
// run, and random reads of stored records.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <filesystem>
#include <random>
#include <unistd.h>

#include "uAppPaths.h"
#include "uFileStore.h"

namespace {

constexpr int32_t kRecord = 4096;
constexpr int kRecycle = 16384; // start over every 64 MiB so the disk does not fill

// The process id in the name keeps benchmark processes running at the same time off each other's
// files.
std::string BenchPath(const char *name)
{
    return (TAppPaths::TempDir() / (std::string("tarvi_bench_") + name + "_" + std::to_string(::getpid()))).string();
}

// A fixed pattern that repeats every 256 bytes, so each benchmark writes identical data.
TBytes Payload()
{
    TBytes d(kRecord);
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<uint8_t>(i * 31);
    return d;
}

void BM_StoreAppend(benchmark::State &state)
{
    const std::string path = BenchPath("append.logstore");
    std::filesystem::remove(path);
    TFileStore store(path);
    const TBytes d = Payload();
    uint64_t tick = 0;
    for (auto _ : state) {
        store.Append(++tick, ddRX, d.data(), kRecord);
        // Each pass appends one record, so the equality test meets the limit exactly. Clearing
        // happens with the timer paused and does not count as append cost.
        if (store.Count() == kRecycle) {
            state.PauseTiming();
            store.Clear();
            state.ResumeTiming();
        }
    }
    // Header bytes are included so the rate compares directly with BM_RawWrite, which writes
    // header and payload together.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (kRecord + TFileStore::HeaderSize));
    std::filesystem::remove(path);
}
BENCHMARK(BM_StoreAppend);

// The same 13 + 4096 bytes per record with one write() each, no index.
void BM_RawWrite(benchmark::State &state)
{
    const std::string path = BenchPath("raw.bin");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Zeros stand in for the header, since only its size affects the cost of the write.
    TBytes rec(TFileStore::HeaderSize, 0);
    const TBytes d = Payload();
    rec.insert(rec.end(), d.begin(), d.end());
    int n = 0;
    for (auto _ : state) {
        // A short write is treated as a failure too, because the byte total assumes whole records.
        if (::write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size()))
            state.SkipWithError("write failed");
        if (++n == kRecycle) {
            state.PauseTiming();
            n = 0;
            // Both calls are needed: ftruncate leaves the file offset where it was, so without the
            // seek the next write would land at the old position and leave a hole before it.
            if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
                state.SkipWithError("truncate failed");
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(rec.size()));
    ::close(fd);
    std::filesystem::remove(path);
}
BENCHMARK(BM_RawWrite);

void BM_StoreGetRecord(benchmark::State &state)
{
    const std::string path = BenchPath("read.logstore");
    std::filesystem::remove(path);
    TFileStore store(path);
    const TBytes d = Payload();
    const int records = 8192;
    for (int i = 0; i < records; ++i)
        store.Append(static_cast<uint64_t>(i), ddRX, d.data(), kRecord);
    // The fixed seed gives the same sequence of picks in every run. Both bounds of the
    // distribution are inclusive, hence records - 1.
    std::mt19937 rng(1);
    std::uniform_int_distribution<int32_t> pick(0, records - 1);
    TStoreRecord rec;
    for (auto _ : state) {
        store.GetRecord(pick(rng), rec);
        benchmark::DoNotOptimize(rec.Data.data());
    }
    // Only payload bytes are counted here, unlike in BM_StoreAppend.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecord);
    std::filesystem::remove(path);
}
BENCHMARK(BM_StoreGetRecord);

} // namespace

BENCHMARK_MAIN();
