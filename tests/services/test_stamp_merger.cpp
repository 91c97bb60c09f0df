// Joining two sides' chunks by their capture stamps: the hold keeps the
// true order of chunks that reach the merger apart, and a chunk later than
// the hold is joined at once, raised to the last stamp, never dropped.
#include "uStampMerger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Joined {
    int Side;
    uint64_t TickUs;
    int64_t WallUs;
    std::string Data;
    bool Late;
};

class StampMergerTest : public ::testing::Test {
protected:
    TStampMerger::TSink Sink()
    {
        return [this](int side, const TCaptureStamp &stamp, const uint8_t *data, size_t count, bool late) {
            Out.push_back({side, stamp.TickUs, stamp.WallUs, std::string(data, data + count), late});
        };
    }
    void Add(TStampMerger &m, int side, uint64_t tickUs, const std::string &data)
    {
        m.Add(side, TCaptureStamp{tickUs, int64_t(tickUs) + 5000000}, reinterpret_cast<const uint8_t *>(data.data()),
              data.size());
    }
    std::string Order() const
    {
        std::string s;
        for (const Joined &j : Out)
            s += (j.Side == 0 ? "A:" : "B:") + j.Data + (j.Late ? "(late) " : " ");
        return s;
    }
    std::vector<Joined> Out;
};

TEST_F(StampMergerTest, ChunksWithinTheHoldAreJoinedInStampOrder)
{
    TStampMerger m(1000);
    // B's chunk reaches the merger first but was taken after A's.
    Add(m, 1, 2000, "b1");
    Add(m, 0, 1500, "a1");
    Add(m, 0, 2600, "a2");
    // Nothing is old enough yet.
    EXPECT_EQ(0, m.Take(2400, Sink()));
    EXPECT_TRUE(m.Holding());
    // a1 (1500) and b1 (2000) are, a2 (2600) is not.
    EXPECT_EQ(2, m.Take(3000, Sink()));
    EXPECT_EQ("A:a1 B:b1 ", Order());
    EXPECT_EQ(1, m.Flush(Sink()));
    EXPECT_EQ("A:a1 B:b1 A:a2 ", Order());
    EXPECT_FALSE(m.Holding());
    EXPECT_EQ(0, m.LateChunks());
    // Equal stamps: A first, every time.
    Add(m, 1, 5000, "b2");
    Add(m, 0, 5000, "a3");
    m.Flush(Sink());
    EXPECT_EQ("A:a1 B:b1 A:a2 A:a3 B:b2 ", Order());
}

TEST_F(StampMergerTest, AChunkLaterThanTheHoldIsJoinedAtOnceRaisedToTheLastStamp)
{
    TStampMerger m(1000);
    Add(m, 1, 10000, "b1");
    EXPECT_EQ(1, m.Take(20000, Sink()));
    // A's chunk was taken before b1 but arrives after it was joined.
    Add(m, 0, 9000, "a1");
    Add(m, 1, 19500, "b2"); // still within the hold at 20000
    EXPECT_EQ(1, m.Take(20000, Sink()));
    ASSERT_EQ(2u, Out.size());
    EXPECT_EQ("B:b1 A:a1(late) ", Order());
    // Its steady stamp keeps the joined stream in order; its wall time
    // still says when it came.
    EXPECT_EQ(10000u, Out[1].TickUs);
    EXPECT_EQ(9000 + 5000000, Out[1].WallUs);
    EXPECT_EQ(1, m.LateChunks());
    m.Flush(Sink());
    EXPECT_EQ("B:b1 A:a1(late) B:b2 ", Order());
    // A reset forgets the order (and the count) with the record.
    m.Reset();
    Add(m, 0, 100, "a");
    m.Flush(Sink());
    EXPECT_FALSE(Out.back().Late);
    EXPECT_EQ(0, m.LateChunks());
}

} // namespace
