// Framing, rendering and decoding of one 50 ms tick of traffic at 1 MB/s:
// the cost a view, a frame log or a headless run pays per tick on top of
// storing. The goal for gap framing with Modbus decoding is 2 ms a tick.
//
//   BM_GapModbusTick/regs:N   Modbus RTU exchanges (read N holding
//                             registers: an 8-byte request, a 5+2N-byte
//                             response), cut by gap:3.5c, rendered as hex
//                             with the decode, the requests paired
//   BM_LineTextTick           mixed text lines cut by line ends, as text
//   BM_ChunkHexTick           read chunks as hex, no decode
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "uFramePipeline.h"
#include "uI18nManager.h"
#include "uToolkit.h"

namespace {

constexpr size_t kTickBytes = 50'000; // 1 MB/s for 50 ms

struct TRec {
    TDataDirection Dir;
    uint64_t TickUs;
    std::vector<uint8_t> Data;
};

std::vector<uint8_t> WithCrc(std::vector<uint8_t> b)
{
    const uint16_t crc = TToolkit::ModbusCRC16(b);
    b.push_back(uint8_t(crc & 0xFF));
    b.push_back(uint8_t(crc >> 8));
    return b;
}

// One tick of exchanges: each frame read in pieces of at most 62 bytes
// (a USB adapter's packets) 0.1 ms apart, frames 5 ms apart.
std::vector<TRec> ModbusTick(int regs, uint64_t &clock)
{
    const std::vector<uint8_t> request = WithCrc({0x01, 0x03, 0x00, 0x10, 0x00, uint8_t(regs)});
    std::vector<uint8_t> body = {0x01, 0x03, uint8_t(2 * regs)};
    for (int i = 0; i < regs; ++i) {
        body.push_back(uint8_t(i >> 8));
        body.push_back(uint8_t(i));
    }
    const std::vector<uint8_t> response = WithCrc(body);
    std::vector<TRec> recs;
    size_t bytes = 0;
    bool req = true;
    while (bytes < kTickBytes) {
        const std::vector<uint8_t> &f = req ? request : response;
        for (size_t at = 0; at < f.size(); at += 62) {
            const size_t n = std::min<size_t>(62, f.size() - at);
            recs.push_back({req ? ddTX : ddRX, clock, std::vector<uint8_t>(f.begin() + at, f.begin() + at + n)});
            clock += 100;
        }
        bytes += f.size();
        clock += 5000;
        req = !req;
    }
    return recs;
}

std::vector<TRec> TextTick(uint64_t &clock)
{
    std::vector<TRec> recs;
    unsigned seed = 7;
    std::string pending;
    size_t bytes = 0;
    int i = 0;
    while (bytes < kTickBytes) {
        seed = seed * 1103515245u + 12345u;
        std::string line = "[" + std::to_string(100000 + i++) + "] temp=" + std::to_string((seed >> 16) % 100) +
                           " hum=" + std::to_string((seed >> 8) % 100) + " status OK\r\n";
        pending += line;
        if (pending.size() >= 200) {
            // Reads cut lines anywhere.
            recs.push_back({ddRX, clock, std::vector<uint8_t>(pending.begin(), pending.end())});
            bytes += pending.size();
            pending.clear();
            clock += 200;
        }
    }
    return recs;
}

void RunTicks(benchmark::State &state, const TFramingRule &rule, double charUs, const TFrameRenderOptions &opts,
              const std::vector<TRec> &tick)
{
    TFramePipeline p(rule, charUs, opts);
    size_t chars = 0;
    int64_t frames = 0;
    const TFramePipeline::TSink sink = [&](const TFrame &, const std::string &entry) {
        chars += entry.size();
        ++frames;
    };
    uint64_t shift = 0;
    uint64_t span = tick.back().TickUs - tick.front().TickUs + 10000;
    for (auto _ : state) {
        for (size_t i = 0; i < tick.size(); ++i) {
            const TRec &r = tick[i];
            TCaptureStamp st;
            st.TickUs = r.TickUs + shift;
            st.WallUs = 1'700'000'000'000'000 + int64_t(st.TickUs);
            p.Feed(r.Dir, st, r.Data.data(), r.Data.size(), int32_t(i), sink);
        }
        p.Idle(tick.back().TickUs + shift + 60000, sink);
        shift += span;
    }
    benchmark::DoNotOptimize(chars);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTickBytes));
    state.counters["frames_per_tick"] = double(frames) / double(state.iterations());
    state.counters["text_per_tick_KiB"] = double(chars) / double(state.iterations()) / 1024.0;
}

TFramingRule Rule(const char *text)
{
    TFramingRule r;
    std::string why;
    TFramingRule::Parse(text, r, why);
    return r;
}

void BM_GapModbusTick(benchmark::State &state)
{
    I18n().SetLanguage(lgEnglish, false);
    uint64_t clock = 1'000'000;
    const std::vector<TRec> tick = ModbusTick(int(state.range(0)), clock);
    TFrameRenderOptions o;
    o.Hex = o.Modbus = true;
    o.Timestamps = o.TimeDelta = true;
    RunTicks(state, Rule("gap:3.5c"), TFramer::CharTimeUs(115200, 8, 'N', 0), o, tick);
}
BENCHMARK(BM_GapModbusTick)->ArgNames({"regs"})->Arg(10)->Arg(125)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_LineTextTick(benchmark::State &state)
{
    uint64_t clock = 1'000'000;
    const std::vector<TRec> tick = TextTick(clock);
    TFrameRenderOptions o;
    o.Timestamps = true;
    o.Encoding = "UTF-8";
    RunTicks(state, Rule("line"), 0, o, tick);
}
BENCHMARK(BM_LineTextTick)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_ChunkHexTick(benchmark::State &state)
{
    uint64_t clock = 1'000'000;
    const std::vector<TRec> tick = TextTick(clock);
    TFrameRenderOptions o;
    o.Hex = true;
    RunTicks(state, Rule("chunk"), 0, o, tick);
}
BENCHMARK(BM_ChunkHexTick)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
