// The QPainter line chart of the curve window: tick steps, ranges, drawing
// of only the shown range with per-column extremes, and the mouse tools.
#include "uCurveChart.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

namespace {

using TRun = std::pair<std::size_t, std::size_t>;

struct TStepCase {
    double Span, Pixels, MinPixels, Expected;
};

TEST(CurveChart, NiceStepIsOneTwoFiveTimesPowerOfTenAndKeepsSpacing)
{
    const TStepCase cases[] = {
        {100, 800, 80, 10},   // exactly 80 px per 10
        {60, 880, 80, 10},    // 5.45 needed -> 10 (146 px apart)
        {1000, 880, 80, 100}, // 90.9 -> 100
        {3600, 880, 80, 500}, // 327 -> 500
        {0.9, 300, 28, 0.1},  // 0.084 -> 0.1
        {7, 300, 28, 1},      // 0.65 -> 1
        {13, 300, 28, 2},     // 1.21 -> 2
        {1e-3, 400, 28, 1e-4},
        {2.5e6, 880, 80, 5e5},
    };
    for (const auto &c : cases) {
        const double step = TCurveChart::NiceStep(c.Span, c.Pixels, c.MinPixels);
        EXPECT_NEAR(step, c.Expected, c.Expected * 1e-9) << c.Span << " over " << c.Pixels;
        const double spacing = step * c.Pixels / c.Span;
        EXPECT_GE(spacing, c.MinPixels * (1 - 1e-9));
        // 1 -> 2 -> 5 -> 10 never more than 2.5 times the minimum.
        EXPECT_LE(spacing, c.MinPixels * 2.5 + 1e-9);
    }
}

TEST(CurveChart, SeriesSplitsIntoRisingRunsAndTrimsFromTheFront)
{
    TCurveSeries s;
    for (int i = 0; i < 5; ++i)
        s.Add(i, i * 10);
    for (int i = 0; i < 3; ++i) // the sample counter was reset
        s.Add(i, -i);
    auto runs = s.Runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], TRun(0, 5));
    EXPECT_EQ(runs[1], TRun(5, 8));

    s.TrimTo(4); // keeps x = 4 of the first run and the second run
    EXPECT_EQ(s.Count(), 4u);
    EXPECT_DOUBLE_EQ(s.Point(0).x(), 4);
    runs = s.Runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].first, 1u);

    s.TrimTo(3); // the first run is gone entirely
    runs = s.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], TRun(0, 3));

    double lo = 0, hi = 0;
    ASSERT_TRUE(s.YBoundsIn(1, 2, lo, hi));
    EXPECT_DOUBLE_EQ(lo, -2);
    EXPECT_DOUBLE_EQ(hi, -1);
    EXPECT_FALSE(s.YBoundsIn(5, 9, lo, hi));
}

TEST(CurveChart, AutomaticAndFixedBounds)
{
    TCurveChart chart;
    auto *a = chart.AddSeries("a", Qt::red);
    auto *b = chart.AddSeries("b", Qt::blue);
    for (int i = 0; i <= 100; ++i) {
        a->Add(i, i);
        b->Add(i, -i / 2.0);
    }
    // x over the samples exactly; y with 5 % headroom above and below.
    QRectF e = chart.CurrentExtent();
    EXPECT_DOUBLE_EQ(e.left(), 0);
    EXPECT_DOUBLE_EQ(e.right(), 100);
    EXPECT_DOUBLE_EQ(e.top(), -57.5);
    EXPECT_DOUBLE_EQ(e.bottom(), 107.5);

    // Fixed x, automatic y: y follows the points inside the x range only.
    auto &x = chart.Extent();
    x.XMin = 40;
    x.XMax = 60;
    x.UseXMin = x.UseXMax = true;
    e = chart.CurrentExtent();
    EXPECT_DOUBLE_EQ(e.top(), -34.5);
    EXPECT_DOUBLE_EQ(e.bottom(), 64.5);

    // A hidden series no longer counts.
    b->Visible = false;
    e = chart.CurrentExtent();
    EXPECT_DOUBLE_EQ(e.top(), 39);

    // Only the maximum fixed: the minimum stays automatic.
    x.YMax = 55;
    x.UseYMax = true;
    e = chart.CurrentExtent();
    EXPECT_DOUBLE_EQ(e.top(), 39);
    EXPECT_DOUBLE_EQ(e.bottom(), 55);

    // A held range replaces the data's while both vertical bounds are
    // automatic.
    x.UseYMax = false;
    chart.HoldAutoY(-3, 70);
    e = chart.CurrentExtent();
    EXPECT_DOUBLE_EQ(e.top(), -3);
    EXPECT_DOUBLE_EQ(e.bottom(), 70);
    chart.ReleaseAutoY();
    EXPECT_DOUBLE_EQ(chart.CurrentExtent().top(), 39);

    chart.SetFixedRange(QRectF(QPointF(15, 1.5), QPointF(85, 8.5)));
    e = chart.CurrentExtent();
    EXPECT_EQ(e, QRectF(QPointF(15, 1.5), QPointF(85, 8.5)));

    chart.SetAutoRange();
    EXPECT_DOUBLE_EQ(chart.CurrentExtent().right(), 100);
}

TEST(CurveChart, DegenerateRangesStillGiveAPositiveSpan)
{
    TCurveChart chart;
    EXPECT_GT(chart.CurrentExtent().width(), 0); // no data at all
    auto *a = chart.AddSeries("a", Qt::red);
    a->Add(5, 3); // one point
    QRectF e = chart.CurrentExtent();
    EXPECT_GT(e.width(), 0);
    EXPECT_GT(e.height(), 0);
    EXPECT_TRUE(e.contains(QPointF(5, 3)));
    chart.SetFixedRange(QRectF(QPointF(0, 5), QPointF(10, 5))); // min == max
    EXPECT_GT(chart.CurrentExtent().height(), 0);
}

// Counts pixels of exactly this colour inside rect.
int CountColour(const QImage &img, const QRect &rect, QRgb colour)
{
    int n = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            if ((img.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF))
                ++n;
    return n;
}

TEST(CurveChart, DenseSeriesKeepsEachColumnsSpike)
{
    // 100000 points on a plot a few hundred pixels wide: one single spike
    // must still reach the top of the plot.
    TCurveChart chart;
    chart.resize(500, 300);
    auto *s = chart.AddSeries("dense", QColor(255, 0, 0));
    for (int i = 0; i < 100000; ++i)
        s->Add(i, i == 51234 ? 100 : 0);
    chart.SetFixedRange(QRectF(QPointF(0, 0), QPointF(100000, 100)));
    const QImage img = chart.MakeImage();
    const QRect plot = chart.PlotRect(img.rect());
    const QRect topBand(plot.left() + 1, plot.top(), plot.width() - 2, 6);
    EXPECT_GT(CountColour(img, topBand, qRgb(255, 0, 0)), 0);
    // The baseline is drawn across the whole width.
    const QRect left(plot.left() + 1, plot.bottom() - 4, 20, 6);
    const QRect right(plot.right() - 20, plot.bottom() - 4, 19, 6);
    EXPECT_GT(CountColour(img, left, qRgb(255, 0, 0)), 0);
    EXPECT_GT(CountColour(img, right, qRgb(255, 0, 0)), 0);
}

TEST(CurveChart, DrawsOnlyTheShownRangeAndOnlyVisibleSeries)
{
    TCurveChart chart;
    chart.resize(600, 400);
    auto *up = chart.AddSeries("up", QColor(255, 0, 0));
    auto *hidden = chart.AddSeries("hidden", QColor(0, 0, 255));
    for (int i = 0; i <= 1000; ++i) {
        up->Add(i, i);
        hidden->Add(i, 500);
    }
    hidden->Visible = false;
    // x 400..600 shows y values 400..600 on a 0..1000 axis: nothing red in
    // the upper or lower third of the plot.
    chart.SetFixedRange(QRectF(QPointF(400, 0), QPointF(600, 1000)));
    const QImage img = chart.MakeImage();
    const QRect plot = chart.PlotRect(img.rect());
    const int third = plot.height() / 3;
    const QRect top(plot.left() + 1, plot.top() + 2, plot.width() - 2, third - 8);
    const QRect bottom(plot.left() + 1, plot.bottom() - third + 8, plot.width() - 2, third - 10);
    const QRect middle(plot.left() + 1, plot.top() + third + 4, plot.width() - 2, third - 8);
    EXPECT_EQ(CountColour(img, top, qRgb(255, 0, 0)), 0);
    EXPECT_EQ(CountColour(img, bottom, qRgb(255, 0, 0)), 0);
    EXPECT_GT(CountColour(img, middle, qRgb(255, 0, 0)), 20);
    // The hidden series draws nothing, in the plot or the legend.
    EXPECT_EQ(CountColour(img, img.rect(), qRgb(0, 0, 255)), 0);
}

struct TLegendCase {
    const char *Name;
    QSize Size;
    int Series;
    int LabelLength; // 0: CH1, CH2, ...
    bool Above;      // the legend sits above the plot
};

// Failure messages name the case, not the bytes of the struct.
void PrintTo(const TLegendCase &c, std::ostream *os)
{
    *os << c.Name;
}

class CurveChartLegend : public ::testing::TestWithParam<TLegendCase> {};

TEST_P(CurveChartLegend, ShowsEverySeriesWithoutSqueezingThePlot)
{
    const TLegendCase &c = GetParam();
    TCurveChart chart;
    chart.resize(c.Size);
    std::vector<QRgb> colours;
    for (int i = 0; i < c.Series; ++i) {
        const QRgb col = qRgb(10 + i * 15, 200 - i * 12, (i * 37) % 256);
        colours.push_back(col);
        const QString title = c.LabelLength ? QString(c.LabelLength, QLatin1Char('a' + i))
                                            : QStringLiteral("CH%1").arg(i + 1);
        chart.AddSeries(title, QColor(col))->Add(0, i);
    }
    chart.SetFixedRange(QRectF(QPointF(10, 100), QPointF(20, 200))); // no line in the plot
    const QImage img = chart.MakeImage();
    const QRect plot = chart.PlotRect(img.rect());
    const QRect legend = chart.LegendRect(img.rect());
    EXPECT_EQ(legend.bottom() < plot.top(), c.Above);
    EXPECT_FALSE(legend.intersects(plot));
    EXPECT_TRUE(img.rect().contains(legend));
    // The plot keeps most of the width, and most of the height.
    EXPECT_GT(plot.width(), img.width() * 3 / 4);
    EXPECT_GT(plot.height(), img.height() / 2);
    for (QRgb col : colours)
        EXPECT_GT(CountColour(img, legend, col), 10) << std::hex << col;
}

const TLegendCase LegendCases[] = {
    {"ThreeBeside", {900, 420}, 3, 0, false},
    {"SixteenBesideATallPlot", {900, 420}, 16, 0, false},
    {"SixteenAboveALowPlot", {800, 250}, 16, 0, true},
    {"SixteenLongLabelsAbove", {900, 420}, 16, 40, true},
    {"OneLongLabelAbove", {700, 300}, 1, 300, true},
};

INSTANTIATE_TEST_SUITE_P(Layouts, CurveChartLegend, ::testing::ValuesIn(LegendCases),
                         [](const auto &info) { return std::string(info.param.Name); });

// Pixels of r darker than any series colour, the legend's frame or the grid:
// the cores of the black text.
int DarkPixels(const QImage &img, const QRect &r)
{
    int n = 0;
    for (int y = std::max(0, r.top()); y <= std::min(img.height() - 1, r.bottom()); ++y)
        for (int x = std::max(0, r.left()); x <= std::min(img.width() - 1, r.right()); ++x) {
            const QRgb px = img.pixel(x, y);
            n += std::max({qRed(px), qGreen(px), qBlue(px)}) < 96;
        }
    return n;
}

struct TLegendTitlesCase {
    const char *Name;
    QSize Size;
    std::vector<const char *> Titles;
    // Painted onto an image of this resolution rather than the chart's own
    // image; 0: MakeImage.
    int Dpi = 0;
};

void PrintTo(const TLegendTitlesCase &c, std::ostream *os)
{
    *os << c.Name;
}

class CurveChartLegendTitles : public ::testing::TestWithParam<TLegendTitlesCase> {};

// The chart's image holds every title that has room whole, as drawn on its
// own: none elided or cut at the legend's edge.
TEST_P(CurveChartLegendTitles, TheImageShowsEveryTitleWhole)
{
    const TLegendTitlesCase &c = GetParam();
    TCurveChart chart;
    chart.resize(c.Size);
    for (size_t i = 0; i < c.Titles.size(); ++i)
        chart.AddSeries(QString::fromUtf8(c.Titles[i]), QColor(255, int(i * 30) % 256, 0))->Add(0, double(i));
    chart.SetFixedRange(QRectF(QPointF(10, 100), QPointF(20, 200))); // no line, no text, in the legend's way
    QImage img = chart.MakeImage();
    QRect legend = chart.LegendRect(img.rect());
    if (c.Dpi) {
        img.setDotsPerMeterX(qRound(c.Dpi / 0.0254));
        img.setDotsPerMeterY(qRound(c.Dpi / 0.0254));
        img.fill(Qt::white);
        QPainter p(&img);
        chart.PaintTo(p, img.rect());
        // Where the legend went on that image: its frame's top left corner,
        // then along its solid top and left edges.
        const QRgb frame = qRgb(160, 160, 160);
        legend = QRect();
        for (int y = 0; y < img.height() && legend.isNull(); ++y)
            for (int x = 0; x + 1 < img.width() && y + 1 < img.height(); ++x)
                if (img.pixel(x, y) == frame && img.pixel(x + 1, y) == frame && img.pixel(x, y + 1) == frame) {
                    int r = x, b = y;
                    while (r + 1 < img.width() && img.pixel(r + 1, y) == frame)
                        ++r;
                    while (b + 1 < img.height() && img.pixel(x, b + 1) == frame)
                        ++b;
                    legend = QRect(QPoint(x, y), QPoint(r, b));
                    break;
                }
    }
    ASSERT_FALSE(legend.isEmpty());
    EXPECT_TRUE(img.rect().contains(legend));
    int whole = 0;
    for (const char *t : c.Titles) {
        QImage alone(800, 60, QImage::Format_RGB32);
        alone.setDotsPerMeterX(img.dotsPerMeterX());
        alone.setDotsPerMeterY(img.dotsPerMeterY());
        alone.fill(Qt::white);
        QPainter p(&alone);
        p.setFont(chart.font());
        p.drawText(QPointF(20, 30), QString::fromUtf8(t));
        p.end();
        whole += DarkPixels(alone, alone.rect());
    }
    EXPECT_GT(whole, 20);
    EXPECT_EQ(DarkPixels(img, legend), whole);
}

const TLegendTitlesCase LegendTitlesCases[] = {
    {"AboveThePlot", {900, 420}, {"Temperature", "Pressure", "WWWWWWWWWWWW"}},
    {"BesideThePlot", {900, 420}, {"Temp", "Press", "WWWWWWW"}},
    {"ChineseAndSigns", {900, 420}, {"\xE6\xB8\xA9\xE5\xBA\xA6 \xE2\x84\x83", "\xE5\x8E\x8B\xE5\x8A\x9B kPa", "Flow m\xC2\xB3/h"}},
    {"EightInALowWindow", {800, 250}, {"CH1", "CH2", "CH3", "CH4", "CH5", "CH6", "CH7", "CH8 W"}},
    {"BesideOnAFinerImage", {900, 420}, {"Temp", "Press", "WWWWWWW"}, 144},
    {"AboveOnAFinerImage", {900, 420}, {"Temperature", "Pressure", "Flow rate m\xC2\xB3/h"}, 144},
};

INSTANTIATE_TEST_SUITE_P(Titles, CurveChartLegendTitles, ::testing::ValuesIn(LegendTitlesCases),
                         [](const auto &info) { return std::string(info.param.Name); });

TEST(CurveChart, LinesBreakWhereSamplesAreMissing)
{
    struct TCase {
        const char *Name;
        bool MarkedGap; // consecutive x, but a gap marked between 10 and 11
    };
    for (const TCase c : {TCase{"x jumps from 10 to 30", false}, TCase{"gap marked after 10", true}}) {
        TCurveChart chart;
        chart.resize(600, 300);
        auto *s = chart.AddSeries("s", QColor(255, 0, 0));
        for (int i = 0; i <= 10; ++i)
            s->Add(i, 5);
        if (c.MarkedGap)
            s->Break();
        for (int i = c.MarkedGap ? 11 : 30; i <= 40; ++i)
            s->Add(i, 5);
        chart.SetFixedRange(QRectF(QPointF(0, 0), QPointF(40, 10)));
        const std::size_t after = 11; // index of the first point after the gap
        EXPECT_TRUE(s->Joined(after - 1)) << c.Name;
        EXPECT_FALSE(s->Joined(after)) << c.Name;
        std::vector<TRun> segments;
        s->Segments(0, s->Count(), segments);
        EXPECT_EQ(segments, (std::vector<TRun>{{0, 11}, {11, s->Count()}})) << c.Name;

        const QImage img = chart.MakeImage();
        const QRect plot = chart.PlotRect(img.rect());
        auto column = [&](double x) {
            return static_cast<int>(plot.left() + x / 40 * plot.width());
        };
        const int y = plot.top() + plot.height() / 2;
        const double gapFrom = 10, gapTo = c.MarkedGap ? 11 : 30;
        const QRect gap(column(gapFrom) + 3, y - 4, column(gapTo) - column(gapFrom) - 6, 9);
        const QRect line(column(2), y - 4, column(8) - column(2), 9);
        EXPECT_EQ(CountColour(img, gap, qRgb(255, 0, 0)), 0) << c.Name;
        EXPECT_GT(CountColour(img, line, qRgb(255, 0, 0)), 0) << c.Name;
    }
    // A gap marked before the first point, or trimmed away, leaves no trace.
    TCurveSeries s;
    s.Break();
    s.Add(0, 1);
    s.Add(1, 1);
    s.Break();
    s.Add(2, 1);
    EXPECT_TRUE(s.Joined(1));
    EXPECT_FALSE(s.Joined(2));
    s.TrimTo(1);
    EXPECT_EQ(s.Count(), 1u);
    s.Add(3, 1);
    EXPECT_TRUE(s.Joined(1));
}

TEST(CurveChart, ShowsDataSeesPointsAndLinesCrossingTheRange)
{
    TCurveChart chart;
    auto *s = chart.AddSeries("s", Qt::red);
    s->Add(0, 0);
    s->Add(1, 10);
    s->Add(5, 10); // after a gap: not joined to (1, 10)
    struct TCase {
        const char *Name;
        QRectF Range;
        bool Shows;
    };
    const TCase cases[] = {
        {"a point inside", QRectF(QPointF(-1, -1), QPointF(0.5, 1)), true},
        {"the line from 0 to 1 crosses", QRectF(QPointF(0.4, 4), QPointF(0.6, 6)), true},
        {"beside the line", QRectF(QPointF(0.4, 8), QPointF(0.45, 9)), false},
        {"across the gap only", QRectF(QPointF(2, 9), QPointF(4, 11)), false},
        {"beyond all data", QRectF(QPointF(6, 0), QPointF(9, 10)), false},
    };
    for (const TCase &c : cases)
        EXPECT_EQ(chart.ShowsData(c.Range), c.Shows) << c.Name;
    s->Visible = false;
    EXPECT_FALSE(chart.ShowsData(QRectF(QPointF(-1, -1), QPointF(0.5, 1))));
}

TEST(CurveChart, ImageHasTheWidgetsSizeOnWhite)
{
    TCurveChart chart;
    chart.resize(640, 320);
    chart.AddSeries("a", Qt::red)->Add(0, 1);
    const QImage img = chart.MakeImage();
    EXPECT_EQ(img.size(), QSize(640, 320));
    EXPECT_EQ(img.pixel(0, 0) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(img.pixel(639, 319) & 0xFFFFFF, 0xFFFFFFu);
}

TEST(CurveChart, LeftDragZoomsRightDragPansWheelGoesToOwner)
{
    TCurveChart chart;
    chart.resize(600, 400);
    auto *s = chart.AddSeries("a", Qt::red);
    for (int i = 0; i <= 100; ++i)
        s->Add(i, i % 10);
    chart.SetFixedRange(QRectF(QPointF(0, 0), QPointF(100, 10)));
    const QRect plot = chart.PlotRect(chart.rect());
    auto px = [&](double x, double y) {
        return QPointF(plot.left() + x / 100 * plot.width(), plot.bottom() - y / 10 * plot.height());
    };
    auto send = [&](QEvent::Type t, QPointF pos, Qt::MouseButton b) {
        QMouseEvent e(t, pos, chart.mapToGlobal(pos), b, t == QEvent::MouseButtonRelease ? Qt::NoButton : b,
                      Qt::NoModifier);
        QApplication::sendEvent(&chart, &e);
    };

    // Zoom to x 20..60, y 2..8.
    send(QEvent::MouseButtonPress, px(20, 8), Qt::LeftButton);
    send(QEvent::MouseMove, px(40, 5), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, px(60, 2), Qt::LeftButton);
    QRectF e = chart.CurrentExtent();
    EXPECT_NEAR(e.left(), 20, 0.5);
    EXPECT_NEAR(e.right(), 60, 0.5);
    EXPECT_NEAR(e.top(), 2, 0.1);
    EXPECT_NEAR(e.bottom(), 8, 0.1);
    const TChartExtent &x = chart.Extent();
    EXPECT_TRUE(x.UseXMin && x.UseXMax && x.UseYMin && x.UseYMax);

    // Pan: dragging a quarter of the plot to the right shows earlier samples.
    const QRectF before = chart.CurrentExtent();
    const QPointF c = plot.center();
    send(QEvent::MouseButtonPress, c, Qt::RightButton);
    send(QEvent::MouseMove, c + QPointF(plot.width() / 4.0, 0), Qt::RightButton);
    send(QEvent::MouseButtonRelease, c + QPointF(plot.width() / 4.0, 0), Qt::RightButton);
    e = chart.CurrentExtent();
    EXPECT_NEAR(e.left(), before.left() - before.width() / 4, 0.3);
    EXPECT_NEAR(e.width(), before.width(), 1e-9);
    EXPECT_NEAR(e.top(), before.top(), 1e-9);

    // A drag tells the owner once, when it starts to move the range.
    int started = 0;
    chart.OnUserRange = [&] { ++started; };
    send(QEvent::MouseButtonPress, c, Qt::RightButton);
    send(QEvent::MouseMove, c + QPointF(1, 0), Qt::RightButton); // not yet a drag
    EXPECT_EQ(started, 0);
    send(QEvent::MouseMove, c + QPointF(20, 0), Qt::RightButton);
    send(QEvent::MouseMove, c + QPointF(40, 0), Qt::RightButton);
    send(QEvent::MouseButtonRelease, c + QPointF(40, 0), Qt::RightButton);
    EXPECT_EQ(started, 1);
    send(QEvent::MouseButtonPress, px(20, 8), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, px(20, 8), Qt::LeftButton); // a click: no zoom
    EXPECT_EQ(started, 1);
    chart.OnUserRange = nullptr;

    // A drag up and to the left returns to the automatic range.
    send(QEvent::MouseButtonPress, px(60, 2), Qt::LeftButton);
    send(QEvent::MouseMove, px(40, 5), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, px(20, 8), Qt::LeftButton);
    EXPECT_FALSE(chart.Extent().UseXMin);
    EXPECT_DOUBLE_EQ(chart.CurrentExtent().right(), 100);

    int seen = 0;
    chart.OnWheel = [&](QWheelEvent *w) { seen += w->angleDelta().y(); };
    QWheelEvent w(c, chart.mapToGlobal(c), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(&chart, &w);
    EXPECT_EQ(seen, 120);
    EXPECT_TRUE(w.isAccepted());
}

} // namespace

TEST(CurveChart, TickLabelsAndLegendStayInsideTheImage)
{
    struct TCase {
        const char *Name;
        bool Visible;
        int Height;
        QString Title;
    };
    const TCase cases[] = {
        {"no legend", false, 300, "a"},
        {"short legend", true, 300, "a"},
        {"tall legend", true, 200, "a"},
        {"long label", true, 300, QString(300, QLatin1Char('W'))},
    };
    for (const TCase &c : cases) {
        TCurveChart chart;
        chart.resize(700, c.Height);
        chart.SetAxisTitles("Sample Index", "Value");
        const int series = std::string(c.Name) == "tall legend" ? 16 : 1;
        for (int k = 0; k < series; ++k) {
            auto *s = chart.AddSeries(c.Title, Qt::blue);
            s->Add(1234500, k);
            s->Visible = c.Visible;
        }
        // Wide tick labels, with one tick at the right end of the plot.
        chart.SetFixedRange(QRectF(QPointF(1234500, -12345.678), QPointF(1234600, -12300.5)));
        const QImage img = chart.MakeImage();
        int dark = 0;
        for (int y = 0; y < img.height(); ++y) {
            for (int x = img.width() - 4; x < img.width(); ++x)
                dark += (img.pixel(x, y) & 0xFFFFFF) != 0xFFFFFFu;
        }
        EXPECT_EQ(dark, 0) << c.Name << ": something is cut at the right edge";
        EXPECT_GT(chart.PlotRect(img.rect()).width(), img.width() / 2) << c.Name;
    }
}
