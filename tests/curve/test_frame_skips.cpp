// Each parsed frame tells how many frames were lost right before it
// (rejected, or pushed out of the full frame queue), so the curve can leave
// a gap there instead of joining across.
#include "uProtocolParser.h"

#include <gtest/gtest.h>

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
