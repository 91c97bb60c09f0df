// Frame parsing throughput: chunks of received text cut into frames of 3 or
// 16 numbers ("12.5,-3,4e2" CR LF style), with the frames taken out of the
// frame queue as the curve window does; and binary frames with a checksum.
#include "uProtocolParser.h"

#include <benchmark/benchmark.h>

#include <cstring>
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

// Feeds chunk to parser once an iteration and takes every frame out, as
// the parser thread and the plot tick do; every frame must come out valid.
void ParseChunkRepeatedly(benchmark::State &state, TProtocolParser &parser, const std::string &chunk,
                          int framesPerChunk)
{
    TParsedFrame frame;
    int64_t frames = 0;
    for (auto _ : state) {
        parser.ProcessChunk(reinterpret_cast<const uint8_t *>(chunk.data()),
                            static_cast<int32_t>(chunk.size()));
        while (parser.FrameQueue().Pop(frame))
            benchmark::DoNotOptimize(frame.Values.data());
        frames += framesPerChunk;
    }
    if (parser.ValidFrames() != frames || parser.InvalidFrames() != 0 || parser.BadChecksums() != 0)
        state.SkipWithError("frames were lost or rejected");
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames),
                                                    benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(chunk.size()));
}

void BM_ParseFrames(benchmark::State &state) {
    const int values = static_cast<int>(state.range(0));
    int framesPerChunk = 0;
    const std::string chunk = FrameChunk(values, framesPerChunk);
    TProtocolParser parser;
    ParseChunkRepeatedly(state, parser, chunk, framesPerChunk);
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

// Binary frames of 3 little-endian f32 behind AA 55 with CRC-16/MODBUS,
// through the frame parser and out of the frame queue.
void BM_BinaryParser(benchmark::State &state) {
    TProtocolConfig cfg;
    cfg.Binary = true;
    cfg.BinaryFormat.Sync = {0xAA, 0x55};
    cfg.BinaryFormat.Fields.assign(3, TBinaryField::bfF32);
    cfg.BinaryFormat.Checksum = TChecksumKind::ckCrc16Modbus;
    const size_t frameSize = static_cast<size_t>(cfg.BinaryFormat.FrameSize());
    std::string chunk;
    int framesPerChunk = 0;
    for (float k = 0; chunk.size() + frameSize <= QUEUE_MESSAGE_DATA_SIZE; k += 1) {
        uint8_t frame[16] = {0xAA, 0x55};
        const float values[3] = {k, -k * 0.5f, 3.25f};
        std::memcpy(frame + 2, values, 12); // the bench hosts are little-endian
        const uint16_t crc = BinaryChecksum::Crc16Modbus(frame + 2, 12);
        frame[14] = static_cast<uint8_t>(crc);
        frame[15] = static_cast<uint8_t>(crc >> 8);
        chunk.append(reinterpret_cast<const char *>(frame), frameSize);
        ++framesPerChunk;
    }
    TProtocolParser parser;
    parser.SetConfig(cfg);
    ParseChunkRepeatedly(state, parser, chunk, framesPerChunk);
}
BENCHMARK(BM_BinaryParser);

} // namespace

BENCHMARK_MAIN();
