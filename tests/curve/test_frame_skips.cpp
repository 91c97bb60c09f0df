// Each parsed frame tells how many frames were lost right before it
// (rejected, or pushed out of the full frame queue), so the curve can leave
// a gap there instead of joining across.
#include "uProtocolParser.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

namespace {

struct TSkipCase {
    const char *Name;
    std::vector<std::string> Chunks; // fed and processed one after another
    bool ResetBetween;               // ResetCounters after the first chunk
    std::vector<int32_t> Skipped;    // of the frames popped, in order
};

// Failure messages name the case, not the bytes of the struct.
void PrintTo(const TSkipCase &c, std::ostream *os)
{
    *os << c.Name;
}

class FrameSkips : public ::testing::TestWithParam<TSkipCase> {};

TEST_P(FrameSkips, CountTheFramesLostBefore)
{
    const TSkipCase &c = GetParam();
    TProtocolParser p;
    p.SetNumberFormat(TNumberFormat{});
    for (std::size_t i = 0; i < c.Chunks.size(); ++i) {
        p.ProcessChunk(reinterpret_cast<const uint8_t *>(c.Chunks[i].data()),
                       static_cast<int32_t>(c.Chunks[i].size()));
        if (i == 0 && c.ResetBetween)
            p.ResetCounters();
    }
    std::vector<int32_t> skipped;
    TParsedFrame f;
    while (p.FrameQueue().Pop(f))
        skipped.push_back(f.Skipped);
    EXPECT_EQ(skipped, c.Skipped);
}

const TSkipCase SkipCases[] = {
    {"NoneLost", {"1\r\n2\r\n3\r\n"}, false, {0, 0, 0}},
    {"OneRejected", {"1\r\nx\r\n2\r\n3\r\n"}, false, {0, 1, 0}},
    {"SeveralRejectedInARow", {"1\r\nx\r\n\r\n1,,\r\n2\r\n"}, false, {0, 3}},
    {"RejectedBeforeTheFirst", {"x\r\n1\r\n"}, false, {1}},
    {"RejectedAcrossChunks", {"1\r\nx", "y\r\n2\r\n"}, false, {0, 1}},
    {"ResetForgetsEarlierLosses", {"x\r\n", "1\r\n"}, true, {0}},
};

INSTANTIATE_TEST_SUITE_P(Cases, FrameSkips, ::testing::ValuesIn(SkipCases),
                         [](const auto &info) { return std::string(info.param.Name); });

TEST(FrameSkips, FramesPushedOutOfTheQueueCountOnTheOldestKept)
{
    TFrameQueue q;
    TParsedFrame f;
    f.Values = {1};
    f.Skipped = 2; // the first frame pushed out had a loss before it too
    q.Push(f);
    f.Skipped = 0;
    for (int i = 1; i < TFrameQueue::Capacity + 5; ++i)
        q.Push(f);
    ASSERT_EQ(q.Count(), TFrameQueue::Capacity);
    TParsedFrame out;
    ASSERT_TRUE(q.Pop(out));
    EXPECT_EQ(out.Skipped, 2 + 5);
    ASSERT_TRUE(q.Pop(out));
    EXPECT_EQ(out.Skipped, 0);
}

// A device at 10 000 frames a second brings 500 frames per 50 ms plot tick;
// a tick that comes a whole interval late (the window busy painting, a menu
// open) must still find every frame.
TEST(FrameSkips, FastStreamOutlastsALateTick)
{
    TProtocolParser p;
    const TBinaryFormat format{{0xAA, 0x55}, std::vector<TBinaryField>(16, TBinaryField::bfF32),
                               TByteOrder::boLittle, TChecksumKind::ckCrc16Modbus};
    TProtocolConfig cfg;
    cfg.Binary = true;
    cfg.BinaryFormat = format;
    p.SetConfig(cfg);
    std::vector<uint8_t> frame(static_cast<size_t>(format.FrameSize()), 0);
    frame[0] = 0xAA;
    frame[1] = 0x55;
    constexpr int Frames = 10000 * 100 / 1000; // 100 ms at 10 kHz
    for (int i = 0; i < Frames; ++i) {
        const uint32_t bits = std::bit_cast<uint32_t>(static_cast<float>(i));
        for (int b = 0; b < 4; ++b)
            frame[2 + b] = static_cast<uint8_t>(bits >> (8 * b));
        const uint16_t crc = BinaryChecksum::Crc16Modbus(frame.data() + 2, 64);
        frame[66] = static_cast<uint8_t>(crc & 0xFF);
        frame[67] = static_cast<uint8_t>(crc >> 8);
        p.ProcessChunk(frame.data(), static_cast<int32_t>(frame.size()));
    }
    EXPECT_EQ(p.ValidFrames(), Frames);
    EXPECT_EQ(p.DroppedFrames(), 0);
    TParsedFrame f;
    for (int i = 0; i < Frames; ++i) {
        ASSERT_TRUE(p.FrameQueue().Pop(f)) << "frame " << i;
        ASSERT_EQ(f.Values.size(), 16u);
        EXPECT_EQ(f.Values[0], i);
        EXPECT_EQ(f.Skipped, 0);
    }
    EXPECT_FALSE(p.FrameQueue().Pop(f));
}

TEST(FrameSkips, FlushedRemainderAndClearAll)
{
    TProtocolParser p;
    p.SetNumberFormat(TNumberFormat{});
    const std::string a = "1\r\n2";
    p.ProcessChunk(reinterpret_cast<const uint8_t *>(a.data()), static_cast<int32_t>(a.size()));
    p.FlushPending(); // "2" without an end marker: rejected
    const std::string b = "3\r\n";
    p.ProcessChunk(reinterpret_cast<const uint8_t *>(b.data()), static_cast<int32_t>(b.size()));
    TParsedFrame f;
    ASSERT_TRUE(p.FrameQueue().Pop(f));
    EXPECT_EQ(f.Skipped, 0);
    ASSERT_TRUE(p.FrameQueue().Pop(f));
    EXPECT_EQ(f.Skipped, 1);

    const std::string c = "x\r\n";
    p.ProcessChunk(reinterpret_cast<const uint8_t *>(c.data()), static_cast<int32_t>(c.size()));
    p.ClearAll(); // an import starts afresh
    p.ProcessChunk(reinterpret_cast<const uint8_t *>(b.data()), static_cast<int32_t>(b.size()));
    ASSERT_TRUE(p.FrameQueue().Pop(f));
    EXPECT_EQ(f.Skipped, 0);
}

} // namespace
