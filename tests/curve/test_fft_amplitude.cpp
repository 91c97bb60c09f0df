// The spectrum of known signals: where a sine's peak lies, how high it is,
// and what too few samples, silence and odd sizes give.
#include "uSampleHistory.h"
#include "uFftAmplitude.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

constexpr double Pi = 3.14159265358979323846;

std::vector<double> Sine(int n, double rate, double freq, double amp, double offset = 0, double phase = 0.3)
{
    std::vector<double> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<std::size_t>(i)] = offset + amp * std::sin(2 * Pi * freq * i / rate + phase);
    return v;
}

} // namespace

TEST(FftAmplitude, ASinePeaksAtItsFrequencyWithItsAmplitude)
{
    struct TCase {
        int Size;
        double Rate, Freq, Amp, Offset;
    };
    // On a bin, between two bins, near the top, with a DC offset, tiny and
    // large amplitudes.
    const TCase cases[] = {
        {4096, 1000, 125, 2, 0},          {4096, 1000, 125.12207, 1, 0},   {256, 100, 10.2, 5, 0},
        {16384, 48000, 1000, 0.01, 0},    {1024, 10, 4.6, 1, 0},           {4096, 1000, 50, 3, 40},
        {2048, 1, 0.1234, 1000, -5},      {512, 44100, 12345.6, 0.5, 0},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.Size << " points, " << c.Freq << " of " << c.Rate);
        TFftAmplitude s(c.Size);
        ASSERT_EQ(s.Size(), c.Size);
        const std::vector<double> x = Sine(c.Size, c.Rate, c.Freq, c.Amp, c.Offset);
        s.Compute(x.data(), static_cast<int>(x.size()), c.Rate);
        const TFftAmplitude::TPeak p = s.Peak();
        ASSERT_TRUE(p.Found);
        const double bin = c.Rate / c.Size;
        EXPECT_NEAR(p.Frequency, c.Freq, bin);
        EXPECT_NEAR(s.Frequency(p.Bin), c.Freq, bin);
        // The Hann window's coherent gain is taken out: 20 log10 A.
        EXPECT_NEAR(p.Db, 20 * std::log10(c.Amp), 1.0);
        EXPECT_DOUBLE_EQ(s.Frequency(s.Bins() - 1), c.Rate / 2);
    }
}

TEST(FftAmplitude, FewerSamplesThanTheSizeAreWindowedOverTheirOwnLength)
{
    TFftAmplitude s(4096);
    const std::vector<double> x = Sine(1000, 1000, 200, 4);
    s.Compute(x.data(), 1000, 1000);
    const TFftAmplitude::TPeak p = s.Peak();
    ASSERT_TRUE(p.Found);
    EXPECT_NEAR(p.Frequency, 200, 1000.0 / 1000);
    EXPECT_NEAR(p.Db, 20 * std::log10(4.0), 1.0);

    // More than the size: the newest samples count.
    std::vector<double> y(8192, 0.0);
    const std::vector<double> tail = Sine(4096, 1000, 300, 1);
    std::copy(tail.begin(), tail.end(), y.begin() + 4096);
    s.Compute(y.data(), 8192, 1000);
    EXPECT_NEAR(s.Peak().Frequency, 300, 1000.0 / 4096);
}

TEST(FftAmplitude, SilenceAndTooFewSamplesHaveNoPeak)
{
    TFftAmplitude s(256);
    const std::vector<double> zero(256, 0.0);
    s.Compute(zero.data(), 256, 100);
    EXPECT_FALSE(s.Peak().Found);
    EXPECT_DOUBLE_EQ(s.Db()[10], TFftAmplitude::FloorDb);
    const double one = 3;
    s.Compute(&one, 1, 100);
    EXPECT_FALSE(s.Peak().Found);
    // Missing values (NaN) count as zero instead of spoiling every bin.
    std::vector<double> x = Sine(256, 100, 20, 1);
    x[17] = std::nan("");
    s.Compute(x.data(), 256, 100);
    ASSERT_TRUE(s.Peak().Found);
    EXPECT_NEAR(s.Peak().Frequency, 20, 100.0 / 256);
}

TEST(FftAmplitude, SizesArePowersOfTwoFrom256To16384)
{
    struct TCase {
        int Asked, Valid, Made;
    };
    const TCase cases[] = {{256, true, 256},   {16384, true, 16384}, {4096, true, 4096}, {100, false, 256},
                           {3000, false, 2048}, {32768, false, 16384}, {0, false, 256}};
    for (const TCase &c : cases) {
        EXPECT_EQ(TFftAmplitude::ValidSize(c.Asked), bool(c.Valid)) << c.Asked;
        EXPECT_EQ(TFftAmplitude(c.Asked).Size(), c.Made) << c.Asked;
    }
}

TEST(SampleHistory, KeepsTheNewestFramesAndMeasuresTheirRate)
{
    TSampleHistory h(8);
    EXPECT_EQ(h.MeasuredRate(8), 0);
    for (int i = 0; i < 11; ++i) {
        const double v[2] = {double(i), -double(i)};
        // 250 frames a second, two to a chunk stamp.
        h.Push(1'000'000 + uint64_t(i / 2) * 8000, i, v, i == 10 ? 1 : 2);
    }
    ASSERT_EQ(h.Count(), 8);
    EXPECT_EQ(h.SampleIndex(0), 3);
    EXPECT_EQ(h.Value(0, 7), 10);
    EXPECT_TRUE(std::isnan(h.Value(1, 7))); // the last frame had one value
    std::vector<double> out;
    h.Newest(1, 3, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], -8);
    EXPECT_EQ(out[1], -9);
    // Frames 3 .. 10 over stamps 1 .. 5 of 8 ms: 7 steps in 32 ms.
    EXPECT_NEAR(h.MeasuredRate(8), 7 / 0.032, 1e-9);
    h.Clear();
    EXPECT_EQ(h.Count(), 0);
}
