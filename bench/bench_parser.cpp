// Frame parsing throughput: chunks of received text cut into frames of 3 or
// 16 numbers ("12.5,-3,4e2" CR LF style), with the frames taken out of the
// frame queue as the curve window does.
#include "uProtocolParser.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// As many whole frames of `values` numbers as fit in one 4096-byte chunk.
std::string FrameChunk(int values, int &frames) {
    static const char *const numbers[] = {"12.5", "-3", "4e2", "0.125", "-17.75", "1e-3"};
    std::string frame;
    for (int i = 0; i < values; ++i) {
        if (i)
            frame += ',';
        frame += numbers[i % 6];
    }
    frame += "\r\n";
    std::string chunk;
    frames = 0;
    while (chunk.size() + frame.size() <= QUEUE_MESSAGE_DATA_SIZE) {
        chunk += frame;
        ++frames;
    }
    return chunk;
}

void BM_ParseFrames(benchmark::State &state) {
    const int values = static_cast<int>(state.range(0));
    int framesPerChunk = 0;
    const std::string chunk = FrameChunk(values, framesPerChunk);
    TProtocolParser parser;
    TParsedFrame frame;
    int64_t frames = 0;
    for (auto _ : state) {
        parser.ProcessChunk(reinterpret_cast<const uint8_t *>(chunk.data()),
                            static_cast<int32_t>(chunk.size()));
        while (parser.FrameQueue().Pop(frame))
            benchmark::DoNotOptimize(frame.Values.data());
        frames += framesPerChunk;
    }
    if (parser.ValidFrames() != frames || parser.InvalidFrames() != 0)
        state.SkipWithError("frames were lost or rejected");
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames),
                                                    benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(chunk.size()));
}
BENCHMARK(BM_ParseFrames)->Arg(3)->Arg(16);

// The same through the input queue, as received chunks reach the parser.
void BM_ParseFramesViaQueue(benchmark::State &state) {
    const int values = static_cast<int>(state.range(0));
    int framesPerChunk = 0;
    const std::string chunk = FrameChunk(values, framesPerChunk);
    TProtocolParser parser;
    TParsedFrame frame;
    int64_t frames = 0;
    for (auto _ : state) {
        parser.Feed(chunk.data(), static_cast<int32_t>(chunk.size()));
        parser.ProcessPending();
        while (parser.FrameQueue().Pop(frame))
            benchmark::DoNotOptimize(frame.Values.data());
        frames += framesPerChunk;
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseFramesViaQueue)->Arg(3);

} // namespace

BENCHMARK_MAIN();
