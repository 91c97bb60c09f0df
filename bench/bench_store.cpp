// Record store throughput against plain writes of the same bytes in the same
// run, random reads of stored records, and the indexing of a store a dead
// session left (the start-up recovery scan): headers read in blocks against
// one read per header, per million records.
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

// The same header + 4096 bytes per record with one write() each, no index.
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

// A million records of 11 bytes: what a day of a device talking at
// 115 200 baud in short lines leaves, in a file of 32 MB.
constexpr int32_t kScanRecords = 1'000'000;

struct TScanFile {
    std::string Path = BenchPath("scan.logstore");
    TScanFile()
    {
        std::filesystem::remove(Path);
        TFileStore store(Path);
        const TBytes line = {'1', '2', '.', '5', ',', '-', '3', ',', '4', '\r', '\n'};
        for (int32_t i = 0; i < kScanRecords; ++i)
            store.AppendLater(TCaptureStamp{uint64_t(i) * 1000, int64_t(i) * 1000}, ddRX, line.data(),
                              int32_t(line.size()));
        store.Flush();
    }
    ~TScanFile()
    {
        std::error_code ec;
        std::filesystem::remove(Path, ec);
    }
};

const std::string &ScanFile()
{
    static const TScanFile file;
    return file.Path;
}

// One read per header, as the scan did before it read in blocks.
int32_t IndexOneHeaderAtATime(const std::string &path)
{
    const StoreFile::THandle h = StoreFile::OpenOwned(path);
    const int64_t size = StoreFile::EndOfFile(h);
    std::vector<TStoreIndexEntry> index;
    int64_t at = 0;
    while (at + TFileStore::HeaderSize <= size) {
        uint8_t head[TFileStore::HeaderSize];
        StoreFile::ReadExact(h, at, head, sizeof head);
        uint32_t len = 0;
        for (int i = 0; i < 4; ++i)
            len |= uint32_t(head[9 + i]) << (8 * i);
        if (at + TFileStore::HeaderSize + int64_t(len) > size)
            break;
        index.push_back(TStoreIndexEntry{at, int32_t(len), TDataDirection(head[8] & 1), 0, 0});
        at += TFileStore::HeaderSize + int64_t(len);
    }
    StoreFile::Close(h);
    return int32_t(index.size());
}

// Arg 0: one read per header; 1: the store's own reading, in blocks.
void BM_ScanStore(benchmark::State &state)
{
    const std::string &path = ScanFile();
    const bool blocks = state.range(0) == 1;
    for (auto _ : state) {
        const int32_t n = blocks ? TFileStore::OpenExisting(path)->Count() : IndexOneHeaderAtATime(path);
        if (n != kScanRecords)
            state.SkipWithError("records missing");
        benchmark::DoNotOptimize(n);
    }
    state.counters["records"] = kScanRecords;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kScanRecords);
}
BENCHMARK(BM_ScanStore)->ArgNames({"blocks"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
