// Conversion speed on receive-sized chunks (4 KiB), reported as bytes/s.
#include <benchmark/benchmark.h>

#include "uToolkit.h"

namespace {

TBytes Chunk()
{
    TBytes d(4096);
    // 131 is odd, so every run of 256 indexes gives each byte value exactly once (7, 138, 13,
    // ...), and the 4096 bytes hold each value 16 times.
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<uint8_t>(i * 131 + 7);
    return d;
}

void BM_BytesToHex(benchmark::State &state)
{
    const TBytes d = Chunk();
    for (auto _ : state) {
        std::string s = TToolkit::BytesToHex(d);
        // Marks the result as used, so the optimizer cannot drop the conversion being timed.
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}
BENCHMARK(BM_BytesToHex);

// Chinese text with ASCII digits and line breaks, as a device would log it.
void BM_BytesToStringGBK(benchmark::State &state)
{
    const TBytes line = TToolkit::StringToBytes(
        "\xE6\xB8\xA9\xE5\xBA\xA6=25.3 \xE6\xB9\xBF\xE5\xBA\xA6=61% \xE7\x8A\xB6\xE6\x80\x81:\xE6\xAD\xA3\xE5\xB8\xB8\r\n", "GBK");
    TBytes d;
    // Adds whole lines only, so the block never ends inside a two-byte character: a line is 30
    // bytes in GBK, and 136 copies give 4080 bytes.
    while (d.size() + line.size() <= 4096)
        d.insert(d.end(), line.begin(), line.end());
    TToolkit::BytesToString(d.data(), 2, "GBK"); // table set-up stays out of the timing
    for (auto _ : state) {
        std::string s = TToolkit::BytesToString(d.data(), static_cast<int32_t>(d.size()), "GBK");
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}
BENCHMARK(BM_BytesToStringGBK);

void BM_HexToBytes(benchmark::State &state)
{
    const std::string hex = TToolkit::BytesToHex(Chunk());
    for (auto _ : state) {
        TBytes b = TToolkit::HexToBytes(hex);
        benchmark::DoNotOptimize(b.data());
    }
    // Counts the hex characters read, not the bytes produced: about three characters per byte, so
    // this rate does not compare directly with that of BM_BytesToHex.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(hex.size()));
}
BENCHMARK(BM_HexToBytes);

} // namespace

BENCHMARK_MAIN();
