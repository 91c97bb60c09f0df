// Session log writing: lines per second into both log files for records of
// a typical small chunk and of a full 4096-byte chunk (with rotation at the
// normal 10 MiB limit).
#include "uLogManager.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <chrono>
#include <string>

namespace {

void BM_LogWriter(benchmark::State &state) {
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::temp_directory_path() / ("tarvi_bench_log_" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::remove_all(dir);
    TMessageQueue queue(2);
    auto record = std::make_unique<TQueueMessage>();
    record->Direction = 0;
    record->Length = static_cast<int32_t>(state.range(0));
    for (int32_t i = 0; i < record->Length; ++i)
        record->Data[i] = static_cast<uint8_t>("Temp=23.5C,Hum=41%\r\n\x01\xE4"[i % 22]);
    int64_t lines = 0;
    {
        TLogThread writer(queue, (dir / "bench.bin.log").string(),
                          (dir / "bench.txt.log").string());
        writer.OpenFiles();
        if (writer.OpenFailed()) {
            state.SkipWithError("log files could not be created");
            return;
        }
        for (auto _ : state) {
            record->Stamp = TCaptureClock::Now();
            record->Timestamp = record->Stamp.TickMs();
            if (!writer.WriteRecord(*record)) {
                state.SkipWithError("writing stopped");
                break;
            }
            ++lines; // one line in each file
        }
    }
    fs::remove_all(dir);
    state.counters["lines/s"] =
        benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(lines * state.range(0));
}
BENCHMARK(BM_LogWriter)->Arg(64)->Arg(4096);

} // namespace

BENCHMARK_MAIN();
