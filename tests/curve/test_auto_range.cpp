// The automatic vertical range of the live curve: headroom, widening at
// once, shrinking only after a delay.
#include "uAutoRange.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

TEST(AutoRange, HeadroomAboveAndBelow)
{
    double lo, hi;
    TAutoRange::WithHeadroom(0, 10, lo, hi);
    EXPECT_DOUBLE_EQ(lo, -0.5);
    EXPECT_DOUBLE_EQ(hi, 10.5);
    TAutoRange::WithHeadroom(-200, -100, lo, hi);
    EXPECT_DOUBLE_EQ(lo, -205);
    EXPECT_DOUBLE_EQ(hi, -95);
    // A flat curve gets room around it rather than lying on the frame.
    TAutoRange::WithHeadroom(3, 3, lo, hi);
    EXPECT_DOUBLE_EQ(lo, 2);
    EXPECT_DOUBLE_EQ(hi, 4);
    TAutoRange::WithHeadroom(1000, 1000, lo, hi);
    EXPECT_DOUBLE_EQ(lo, 900);
    EXPECT_DOUBLE_EQ(hi, 1100);
}

struct TStep {
    double Lo, Hi;      // data extent fed
    uint64_t AtMs;      // clock
    double WantLo, WantHi; // range shown afterwards
};

struct TRangeCase {
    const char *Name;
    std::vector<TStep> Steps;
};

// Failure messages name the case, not the bytes of the struct.
void PrintTo(const TRangeCase &c, std::ostream *os)
{
    *os << c.Name;
}

class AutoRangeSteps : public ::testing::TestWithParam<TRangeCase> {};

TEST_P(AutoRangeSteps, ShowsTheExpectedRange)
{
    TAutoRange r;
    int k = 0;
    for (const TStep &s : GetParam().Steps) {
        r.Update(s.Lo, s.Hi, s.AtMs);
        ASSERT_TRUE(r.Valid());
        EXPECT_DOUBLE_EQ(r.Lo(), s.WantLo) << "step " << k;
        EXPECT_DOUBLE_EQ(r.Hi(), s.WantHi) << "step " << k;
        ++k;
    }
}

const TRangeCase RangeCases[] = {
    {"FirstUpdateTakesTheDataAtOnce", {{0, 10, 0, -0.5, 10.5}}},
    {"WidensAtOnceOnTheSideThatNeedsIt",
     {{0, 10, 0, -0.5, 10.5}, {0, 20, 50, -1, 21}, {-10, 5, 100, -10.75, 21}}},
    {"SmallChangesInsideDoNotMoveIt",
     {{0, 10, 0, -0.5, 10.5}, {0.5, 9.8, 50, -0.5, 10.5}, {0.2, 9.9, 5000, -0.5, 10.5}}},
    {"ShrinksOnlyAfterTheDelay",
     {{0, 20, 0, -1, 21},
      {0, 10, 100, -1, 21},
      {0, 10, 1000, -1, 21},
      {0, 10, 2099, -1, 21},
      {0, 10, 2100, -0.5, 10.5}}},
    {"ALargeValueReturningRestartsTheDelay",
     {{0, 20, 0, -1, 21},
      {0, 10, 100, -1, 21},
      {0, 19, 1500, -1, 21}, // not clearly smaller: the wait starts over
      {0, 10, 2200, -1, 21},
      {0, 10, 4000, -1, 21},
      {0, 10, 4200, -0.5, 10.5}}},
    {"NotANumberKeepsTheRange", {{0, 10, 0, -0.5, 10.5}, {NAN, 10, 50, -0.5, 10.5}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, AutoRangeSteps, ::testing::ValuesIn(RangeCases),
                         [](const auto &info) { return std::string(info.param.Name); });

TEST(AutoRange, ResetTakesTheNextDataAtOnce)
{
    TAutoRange r;
    EXPECT_FALSE(r.Valid());
    r.Update(0, 100, 0);
    r.Reset();
    EXPECT_FALSE(r.Valid());
    r.Update(0, 10, 10);
    EXPECT_DOUBLE_EQ(r.Hi(), 10.5);
}

} // namespace
