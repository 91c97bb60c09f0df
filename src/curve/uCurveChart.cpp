#include "uCurveChart.h"

#include "uAutoRange.h"

#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <limits>

// ---------------------------------------------------------------- series

void TCurveSeries::Add(double x, double y)
{
    if (!FPoints.empty() && !Unordered) {
        if (x < FPoints.back().x())
            FBreaks.push_back(FDropped + FPoints.size());
        else if (FBreakNext)
            FGaps.push_back(FDropped + FPoints.size());
    }
    FBreakNext = false;
    FPoints.emplace_back(x, y);
}

// FDropped must go back to zero together with FBreaks and FGaps, since their entries are counted
// from it.
void TCurveSeries::Clear()
{
    FPoints.clear();
    FBreaks.clear();
    FGaps.clear();
    FDropped = 0;
    FBreakNext = false;
}

// Deleting from the front leaves the stored positions unchanged; only FDropped grows, and every
// reader subtracts it. With 5 points dropped, a break stored as 8 is index 3.
void TCurveSeries::TrimTo(std::size_t maxCount)
{
    if (FPoints.size() <= maxCount)
        return;
    const std::size_t n = FPoints.size() - maxCount;
    if (n <= 16) {
        // The plot timer trims one point per frame: popping is the cheap way.
        for (std::size_t i = 0; i < n; ++i)
            FPoints.pop_front();
    } else {
        // One range erase handles larger trims in a single call instead of a long loop of pops.
        FPoints.erase(FPoints.begin(), FPoints.begin() + static_cast<std::ptrdiff_t>(n));
    }
    FDropped += n;
    // A mark at FDropped now refers to the first remaining point, which starts a run anyway.
    // Leaving it in would make Runs return the empty range (0, 0), and Bounds would then read the
    // point before index 0.
    while (!FBreaks.empty() && FBreaks.front() <= FDropped)
        FBreaks.pop_front();
    // A gap in front of the first remaining point no longer has a line to cut.
    while (!FGaps.empty() && FGaps.front() <= FDropped)
        FGaps.pop_front();
}

bool TCurveSeries::Joined(std::size_t i) const
{
    if (i == 0 || i >= FPoints.size())
        return false;
    const double step = FPoints[i].x() - FPoints[i - 1].x();
    if (!Unordered && (step < 0 || step > GapStep * (1 + 1e-9)))
        return false;
    return !std::binary_search(FGaps.begin(), FGaps.end(), FDropped + i);
}

void TCurveSeries::Segments(std::size_t first, std::size_t last,
                            std::vector<std::pair<std::size_t, std::size_t>> &out) const
{
    out.clear();
    if (first >= last)
        return;
    // The marked gaps are sorted: walk them alongside the points.
    auto gap = std::lower_bound(FGaps.begin(), FGaps.end(), FDropped + first + 1);
    std::size_t start = first;
    const double maxStep = GapStep * (1 + 1e-9);
    for (std::size_t i = first + 1; i < last; ++i) {
        bool cut = false;
        const double step = FPoints[i].x() - FPoints[i - 1].x();
        if (!Unordered && (step < 0 || step > maxStep))
            cut = true;
        while (gap != FGaps.end() && *gap < FDropped + i)
            ++gap;
        if (gap != FGaps.end() && *gap == FDropped + i)
            cut = true;
        if (cut) {
            out.emplace_back(start, i);
            start = i;
        }
    }
    out.emplace_back(start, last);
}

// Turns the absolute break positions into current indexes. With 10 points, FDropped = 5 and a
// break at 8, the result is (0, 3) and (3, 10). An empty series gives no runs, and no returned run
// is empty, so callers may read both ends of each.
std::vector<std::pair<std::size_t, std::size_t>> TCurveSeries::Runs() const
{
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    std::size_t start = 0;
    for (std::size_t b : FBreaks) {
        const std::size_t pos = b - FDropped;
        runs.emplace_back(start, pos);
        start = pos;
    }
    if (start < FPoints.size())
        runs.emplace_back(start, FPoints.size());
    return runs;
}

bool TCurveSeries::Bounds(QRectF &r) const
{
    if (FPoints.empty())
        return false;
    double x0 = std::numeric_limits<double>::infinity(), x1 = -x0, y0 = x0, y1 = -x0;
    if (Unordered) {
        for (const QPointF &p : FPoints) {
            x0 = std::min(x0, p.x());
            x1 = std::max(x1, p.x());
        }
    }
    // The first and last point of each run bound its x values.
    for (auto [a, b] : Runs()) {
        if (Unordered)
            break;
        x0 = std::min(x0, FPoints[a].x());
        x1 = std::max(x1, FPoints[b - 1].x());
    }
    for (const QPointF &p : FPoints) {
        y0 = std::min(y0, p.y());
        y1 = std::max(y1, p.y());
    }
    r = QRectF(QPointF(x0, y0), QPointF(x1, y1));
    return true;
}

bool TCurveSeries::YBoundsIn(double xMin, double xMax, double &yMin, double &yMax) const
{
    bool any = false;
    if (Unordered) {
        for (const QPointF &p : FPoints) {
            if (p.x() < xMin || p.x() > xMax)
                continue;
            yMin = any ? std::min(yMin, p.y()) : p.y();
            yMax = any ? std::max(yMax, p.y()) : p.y();
            any = true;
        }
        return any;
    }
    const auto lessX = [](const QPointF &p, double x) { return p.x() < x; };
    for (auto [a, b] : Runs()) {
        auto first = std::lower_bound(FPoints.begin() + a, FPoints.begin() + b, xMin, lessX);
        for (auto it = first; it != FPoints.begin() + b && it->x() <= xMax; ++it) {
            if (!any) {
                yMin = yMax = it->y();
                any = true;
            } else {
                yMin = std::min(yMin, it->y());
                yMax = std::max(yMax, it->y());
            }
        }
    }
    return any;
}

// ----------------------------------------------------------------- chart

namespace {

constexpr int TickLen = 4;
constexpr int Pad = 6;
constexpr double XLabelAngle = 30.0; // degrees, clockwise
constexpr double XMinTickPixels = 80.0;
constexpr double YMinTickPixels = 28.0;
constexpr int LegendLine = 22;
// Longer legend titles are elided so a long label cannot squeeze the plot.
constexpr int LegendMaxText = 160;
// The legend beside the plot may take at most this share of the width;
// a wider one moves above the plot.
constexpr double LegendMaxShare = 0.15;
// The legend above the plot: a shorter line, and titles elided to no less
// than this many pixels unless that needs more than one row.
constexpr int TopLegendLine = 14;
constexpr int TopLegendMinText = 60;

// Lists the multiples of step from lo to hi. With lo = 3, hi = 9 and step = 2 the ticks are 4, 6
// and 8.
std::vector<double> Ticks(double lo, double hi, double step)
{
    std::vector<double> t;
    // Written as a negation so that a NaN step is rejected as well.
    if (!(step > 0) || !std::isfinite(lo) || !std::isfinite(hi))
        return t;
    // The small allowance keeps a tick that lies exactly on lo when the division comes out
    // slightly too large.
    const double first = std::ceil(lo / step - 1e-9) * step;
    // Each tick is computed from first rather than by repeated addition, so rounding errors do not
    // build up. The limit of 1000 ends the loop even if step is far too small for the range.
    for (int i = 0; i < 1000; ++i) {
        double v = first + i * step;
        if (v > hi + step * 1e-9)
            break;
        if (std::fabs(v) < step * 1e-9)
            v = 0; // no "-0"
        t.push_back(v);
    }
    return t;
}

} // namespace

// Result of one layout pass. It carries the range it was computed for, so drawing and pixel
// mapping cannot mix the plot of one range with the bounds of another.
struct TCurveChart::TLayout {
    QRect Plot;
    QRect Legend; // empty when no series is visible
    bool LegendTop = false; // in rows above the plot rather than beside it
    int LegendRows = 0, LegendColumnWidth = 0;
    int LegendPerRow = 0, LegendEntryWidth = 0; // legend above the plot
    QRectF Ext;
    double XStep = 1, YStep = 1;
};

TCurveChart::TCurveChart(QWidget *parent) : QWidget(parent)
{
    setFocusPolicy(Qt::ClickFocus); // clicking the chart takes the keyboard focus
    // Move events therefore arrive only while a button is held, which is all the dragging needs.
    setMouseTracking(false);
    // Qt no longer erases the background before painting, so paintEvent has to fill the whole
    // widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(200, 120);
}

TCurveChart::~TCurveChart() = default;

// Each series is allocated separately, so the returned pointer survives growth of FSeries.
TCurveSeries *TCurveChart::AddSeries(const QString &title, const QColor &colour)
{
    auto s = std::make_unique<TCurveSeries>();
    s->Title = title;
    s->Color = colour;
    FSeries.push_back(std::move(s));
    Invalidate();
    return FSeries.back().get();
}

// A pointer that is not in the chart is ignored. After a match the series is destroyed and the
// pointer must not be used again.
void TCurveChart::RemoveSeries(TCurveSeries *series)
{
    auto it = std::find_if(FSeries.begin(), FSeries.end(),
                           [series](const auto &p) { return p.get() == series; });
    if (it != FSeries.end()) {
        FSeries.erase(it);
        Invalidate();
    }
}

void TCurveChart::SetAxisTitles(const QString &bottom, const QString &left)
{
    FBottomTitle = bottom;
    FLeftTitle = left;
    Invalidate();
}

// Leaves the stored bound values and any held vertical range alone; a range set with HoldAutoY
// therefore takes effect again here.
void TCurveChart::SetAutoRange()
{
    FExtent.UseXMin = FExtent.UseXMax = FExtent.UseYMin = FExtent.UseYMax = false;
    Invalidate();
}

// Expects top() to be the lower y bound. An inverted or empty rectangle is stored as given and
// replaced by a usable range in CurrentExtent.
void TCurveChart::SetFixedRange(const QRectF &r)
{
    FExtent.XMin = r.left();
    FExtent.XMax = r.right();
    FExtent.YMin = r.top();
    FExtent.YMax = r.bottom();
    FExtent.UseXMin = FExtent.UseXMax = FExtent.UseYMin = FExtent.UseYMax = true;
    Invalidate();
}

// The x range is settled first because automatic y bounds look only at points inside it. The
// result has x1 > x0 and y1 > y0 for ordinary finite bounds, which the scaling in DrawSeries and
// PaintTo needs to avoid dividing by zero.
QRectF TCurveChart::CurrentExtent() const
{
    double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    bool haveX = false;
    // The scan over all points is skipped when both x bounds are fixed.
    if (!FExtent.UseXMin || !FExtent.UseXMax) {
        for (const auto &s : FSeries) {
            QRectF b;
            if (!s->Visible || !s->Bounds(b))
                continue;
            x0 = haveX ? std::min(x0, b.left()) : b.left();
            x1 = haveX ? std::max(x1, b.right()) : b.right();
            haveX = true;
        }
    }
    if (!haveX) {
        x0 = 0;
        x1 = 10;
    }
    if (FExtent.UseXMin)
        x0 = FExtent.XMin;
    if (FExtent.UseXMax)
        x1 = FExtent.XMax;
    // The negated test also catches NaN. A single point at x = 7 is shown from 6 to 8.
    if (!(x1 > x0)) { // degenerate or inverted: show something around it
        const double c = x0;
        x0 = c - 1;
        x1 = c + 1;
    }

    bool haveY = false;
    // The held range applies only while both y bounds are automatic; fixing either one brings the
    // data's own extent back for the other.
    if (FHoldY && !FExtent.UseYMin && !FExtent.UseYMax) {
        y0 = FHoldYMin;
        y1 = FHoldYMax;
        haveY = true;
    } else if (!FExtent.UseYMin || !FExtent.UseYMax) {
        haveY = DataYBounds(x0, x1, y0, y1);
        if (haveY)
            TAutoRange::WithHeadroom(y0, y1, y0, y1);
    }
    if (!haveY) {
        y0 = 0;
        y1 = 10;
    }
    if (FExtent.UseYMin)
        y0 = FExtent.YMin;
    if (FExtent.UseYMax)
        y1 = FExtent.YMax;
    // The margin grows with the value so that it stays visible: 50 is shown from 45 to 55, while 3
    // gets the minimum of 1 and is shown from 2 to 4.
    if (!(y1 > y0)) {
        const double c = y0;
        const double d = std::max(1.0, std::fabs(c) * 0.1);
        y0 = c - d;
        y1 = c + d;
    }
    return QRectF(QPointF(x0, y0), QPointF(x1, y1));
}

// Calling this repeatedly with the same range costs no repaint.
void TCurveChart::HoldAutoY(double lo, double hi)
{
    if (FHoldY && FHoldYMin == lo && FHoldYMax == hi)
        return;
    FHoldY = true;
    FHoldYMin = lo;
    FHoldYMax = hi;
    Invalidate();
}

void TCurveChart::ReleaseAutoY()
{
    if (!FHoldY)
        return;
    FHoldY = false;
    Invalidate();
}

// lo and hi are written only when a visible series has a point in the range; otherwise they keep
// the caller's values.
bool TCurveChart::DataYBounds(double x0, double x1, double &lo, double &hi) const
{
    bool any = false;
    for (const auto &s : FSeries) {
        double a, b;
        // a and b are read only after YBoundsIn has returned true, which is when it has set them.
        if (!s->Visible || !s->YBoundsIn(x0, x1, a, b))
            continue;
        lo = any ? std::min(lo, a) : a;
        hi = any ? std::max(hi, b) : b;
        any = true;
    }
    return any;
}

namespace {

// First index in [a, b) whose x is not below x.
std::size_t LowerX(const TCurveSeries &s, std::size_t a, std::size_t b, double x)
{
    while (a < b) {
        const std::size_t mid = (a + b) / 2;
        if (s.Point(mid).x() < x)
            a = mid + 1;
        else
            b = mid;
    }
    return a;
}

bool Inside(const QRectF &r, const QPointF &p)
{
    return p.x() >= r.left() && p.x() <= r.right() && p.y() >= r.top() && p.y() <= r.bottom();
}

// Whether the line from p to q passes through r (Liang-Barsky clipping).
bool LineMeets(const QRectF &r, const QPointF &p, const QPointF &q)
{
    // t0 and t1 limit the part of the line, from 0 at p to 1 at q, that is still inside the edges
    // tested so far. For r from 0 to 10 both ways and a line from (-5, 5) to (5, 5), the left edge
    // raises t0 to 0.5 and t1 stays 1, so the line meets r.
    double t0 = 0, t1 = 1;
    const double dx = q.x() - p.x(), dy = q.y() - p.y();
    const double pk[4] = {-dx, dx, -dy, dy};
    const double qk[4] = {p.x() - r.left(), r.right() - p.x(), p.y() - r.top(), r.bottom() - p.y()};
    for (int k = 0; k < 4; ++k) {
        // The line is parallel to this edge: it is either entirely outside or not limited by it.
        if (pk[k] == 0) {
            if (qk[k] < 0)
                return false;
            continue;
        }
        const double t = qk[k] / pk[k];
        if (pk[k] < 0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
        if (t0 > t1)
            return false;
    }
    return true;
}

} // namespace

// Tests lines as well as points, since a steep or long line can cross r while both of its ends lie
// outside.
bool TCurveChart::ShowsData(const QRectF &r) const
{
    for (const auto &s : FSeries) {
        if (!s->Visible)
            continue;
        for (auto [a, b] : s->Runs()) {
            std::size_t i = LowerX(*s, a, b, r.left());
            if (i > a)
                --i; // a line from the left may cross into r
            for (; i < b; ++i) {
                const QPointF &p = s->Point(i);
                if (Inside(r, p))
                    return true;
                if (i > a && s->Joined(i) && LineMeets(r, s->Point(i - 1), p))
                    return true;
                // This check comes after the line test so that the line leading to the first point
                // beyond the right edge is still examined.
                if (p.x() > r.right())
                    break;
            }
        }
    }
    return false;
}

// Unlike ShowsData this considers points only, not the lines between them. On equal distance the
// point found first wins, and found is unchanged when nothing matches.
bool TCurveChart::NearestPoint(const QRectF &within, const QPointF &target, bool byX, QPointF &found) const
{
    bool any = false;
    double best = 0;
    for (const auto &s : FSeries) {
        if (!s->Visible)
            continue;
        for (auto [a, b] : s->Runs()) {
            for (std::size_t i = LowerX(*s, a, b, within.left()); i < b; ++i) {
                const QPointF &p = s->Point(i);
                if (p.x() > within.right())
                    break;
                if (!Inside(within, p))
                    continue;
                const double d = byX ? std::fabs(p.x() - target.x()) : std::fabs(p.y() - target.y());
                if (!any || d < best) {
                    best = d;
                    found = p;
                    any = true;
                }
            }
        }
    }
    return any;
}

QPointF TCurveChart::PixelToData(const QPointF &px) const
{
    const TLayout l = Layout(rect());
    return ToData(l.Plot, l.Ext, px);
}

QRect TCurveChart::LegendRect(const QRect &area) const
{
    return Layout(area).Legend;
}

// Calls may be nested, and each needs its EndUpdate; only the outermost one repaints.
void TCurveChart::BeginUpdate()
{
    ++FUpdateDepth;
}

void TCurveChart::EndUpdate()
{
    // Repaints only if Invalidate was called in between. A surplus EndUpdate has no effect,
    // because the depth never falls below zero.
    if (FUpdateDepth > 0 && --FUpdateDepth == 0 && FDirty) {
        FDirty = false;
        update();
    }
}

// Changes made directly to a series or through Extent() do not reach the chart, so this has to be
// called after them.
void TCurveChart::Invalidate()
{
    if (FUpdateDepth > 0) {
        FDirty = true;
        return;
    }
    update();
}

QString TCurveChart::TickText(double v, double step)
{
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    // Including the step gives the zero tick the same notation as its neighbours when the steps
    // themselves are huge.
    const double mag = std::max(std::fabs(v), step);
    if (mag >= 1e7 || step < 1e-6)
        return locale.toString(v, 'g', 6);
    // A step of 0.05 gives 1.3, rounded up to 2 decimals; 0.1 gives exactly 1, which the allowance
    // keeps from becoming 2 through rounding.
    const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    return locale.toString(v, 'f', std::clamp(decimals, 0, 9));
}

double TCurveChart::NiceStep(double span, double pixels, double minPixels)
{
    // Unusable input yields 1, so a caller still gets a positive step.
    if (!(span > 0) || !(pixels > 0) || !std::isfinite(span))
        return 1;
    // For a span of 10 over 480 pixels with ticks 80 apart, raw is 1.67 and p is 1; 1 is too
    // small, so the step is 2.
    const double raw = span * minPixels / pixels; // smallest acceptable step
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * p >= raw * (1 - 1e-12))
            return m * p;
    }
    return 10 * p;
}

TCurveChart::TLayout TCurveChart::Layout(const QRect &area, const QPaintDevice *device) const
{
    return Layout(area, CurrentExtent(), device);
}

QRect TCurveChart::PlotRectFor(const QRectF &ext) const
{
    return Layout(rect(), ext).Plot;
}

TCurveChart::TLayout TCurveChart::Layout(const QRect &area, const QRectF &ext, const QPaintDevice *device) const
{
    TLayout l;
    l.Ext = ext;
    const QFontMetrics fm(font(), device ? device : this);
    const QFontMetricsF fmF(font(), device ? device : this);
    const int th = fm.height();

    // Legend: beside the plot, one line per visible series, while a single
    // narrow column holds it; otherwise in rows above the plot, each entry
    // elided to an equal share of the width, so many or long labels never
    // take the plot's width.
    int textW = 0, visible = 0;
    for (const auto &s : FSeries) {
        if (!s->Visible)
            continue;
        // Rounded up: a title given its own width rounded down is elided.
        const int w = static_cast<int>(std::ceil(fmF.horizontalAdvance(s->Title)));
        textW = std::max(textW, std::min(LegendMaxText, w));
        ++visible;
    }
    int top = area.top() + Pad + th / 2;
    const int rowH = th + 2;
    if (visible > 0) {
        const int perColumn = std::max(1, (area.height() - 3 * Pad) / rowH);
        const int columnW = textW + LegendLine + 3 * Pad;
        if (visible <= perColumn && columnW <= area.width() * LegendMaxShare) {
            l.LegendRows = visible;
            l.LegendColumnWidth = columnW;
            l.Legend = QRect(area.right() - columnW - Pad + 1, area.top() + Pad, columnW, visible * rowH + Pad);
        } else {
            l.LegendTop = true;
            // As few rows as keep each title readable, entries spread evenly.
            const int avail = std::max(1, area.width() - 2 * Pad);
            const int natural = textW + TopLegendLine + 3 * Pad;
            const int least = std::min(natural, TopLegendMinText + TopLegendLine + 3 * Pad);
            const int fit = std::max(1, std::min(visible, avail / least));
            l.LegendRows = (visible + fit - 1) / fit;
            l.LegendPerRow = (visible + l.LegendRows - 1) / l.LegendRows;
            l.LegendEntryWidth = std::min(natural, avail / l.LegendPerRow);
            const int w = l.LegendPerRow * l.LegendEntryWidth;
            l.Legend = QRect(area.left() + (area.width() - w) / 2, area.top() + Pad / 2, w,
                             l.LegendRows * rowH + Pad / 2);
            top = l.Legend.bottom() + Pad + th / 2;
        }
    }
    const bool side = visible > 0 && !l.LegendTop;
    int right = side ? l.Legend.left() - Pad : area.right() - 2 * Pad;

    // Bottom margin from the rotated labels of an estimated x axis.
    const double sinA = std::sin(XLabelAngle * M_PI / 180), cosA = std::cos(XLabelAngle * M_PI / 180);
    const int estPlotW = std::max(50, right - area.left() - 80);
    l.XStep = NiceStep(l.Ext.width(), estPlotW, XMinTickPixels);
    int xLabelW = fm.horizontalAdvance(QStringLiteral("0"));
    for (double v : Ticks(l.Ext.left(), l.Ext.right(), l.XStep))
        xLabelW = std::max(xLabelW, fm.horizontalAdvance(TickText(v, l.XStep)));
    const int bottomMargin = TickLen + 2 + static_cast<int>(std::ceil(xLabelW * sinA + th * cosA)) + Pad
        + (FBottomTitle.isEmpty() ? 0 : th + Pad);
    const int plotH = std::max(20, area.bottom() - bottomMargin - top);

    // A tick label at the right end of the plot reaches beyond it, down and
    // to the right: keep it inside the widget and off the legend.
    const int overhang = static_cast<int>(std::ceil(xLabelW * cosA + th * sinA));
    right = std::min(right, area.right() - Pad - overhang);
    if (side && l.Legend.bottom() >= top + plotH + TickLen)
        right = std::min(right, l.Legend.left() - Pad - overhang);

    l.YStep = NiceStep(l.Ext.height(), plotH, YMinTickPixels);
    int yLabelW = 0;
    for (double v : Ticks(l.Ext.top(), l.Ext.bottom(), l.YStep))
        yLabelW = std::max(yLabelW, fm.horizontalAdvance(TickText(v, l.YStep)));
    const int leftMargin = Pad + (FLeftTitle.isEmpty() ? 0 : th + Pad) + yLabelW + TickLen + 3;

    l.Plot = QRect(QPoint(area.left() + leftMargin, top), QPoint(right, top + plotH));
    if (l.Plot.width() < 20)
        l.Plot.setRight(l.Plot.left() + 20);
    // Final x step on the real width.
    l.XStep = NiceStep(l.Ext.width(), l.Plot.width(), XMinTickPixels);
    return l;
}

QRect TCurveChart::PlotRect(const QRect &area) const
{
    return Layout(area).Plot;
}

void TCurveChart::DrawSeries(QPainter &p, const TCurveSeries &s, const QRect &plot, const QRectF &ext) const
{
    const double sx = plot.width() / ext.width();
    const double sy = plot.height() / ext.height();
    const double left = plot.left(), bottom = plot.bottom();
    auto mapX = [&](double x) { return left + (x - ext.left()) * sx; };
    auto mapY = [&](double y) {
        // Keep far-off values within what the raster engine handles well.
        const double v = bottom - (y - ext.top()) * sy;
        return std::clamp(v, -1e6, 1e6);
    };
    // A wide pen sends every polyline through the general stroker, which
    // costs ten times more than the one-pixel line drawer at these point
    // counts. A line of width w is drawn instead as one-pixel lines shifted
    // by 0 .. w-1 pixels right and down, which looks the same without
    // antialiasing.
    QPen pen(s.Color, 1, Qt::SolidLine, Qt::FlatCap, Qt::BevelJoin);
    pen.setCosmetic(true);
    p.setPen(pen);
    const int width = std::max(1, s.LineWidth);
    auto drawLine = [&](const std::vector<QPointF> &pts) {
        for (int dx = 0; dx < width; ++dx) {
            for (int dy = 0; dy < width; ++dy) {
                if (dx != 0 && dy != 0)
                    continue; // the shifts along each axis are enough
                p.translate(dx, dy);
                if (pts.size() == 1)
                    p.drawPoint(pts.front());
                else
                    p.drawPolyline(pts.data(), static_cast<int>(pts.size()));
                p.translate(-dx, -dy);
            }
        }
    };

    std::vector<QPointF> line;
    if (s.Unordered) {
        // A trace of a few thousand points: every point, in order.
        line.reserve(s.Count());
        for (std::size_t i = 0; i < s.Count(); ++i)
            line.emplace_back(mapX(s.Point(i).x()), std::clamp(mapY(s.Point(i).y()), -1e6, 1e6));
        if (!line.empty())
            drawLine(line);
        return;
    }
    std::vector<std::pair<std::size_t, std::size_t>> segments;
    const double columns = std::max(1, plot.width());
    for (auto [a, b] : s.Runs()) {
        // Index range [first, last) of the points inside the shown range,
        // plus one neighbour on each side so lines leave the plot correctly.
        std::size_t first = LowerX(s, a, b, ext.left());
        std::size_t last = first;
        {
            std::size_t lo = first, hi = b;
            while (lo < hi) {
                const std::size_t mid = (lo + hi) / 2;
                if (s.Point(mid).x() <= ext.right())
                    lo = mid + 1;
                else
                    hi = mid;
            }
            last = lo;
        }
        if (first > a)
            --first;
        if (last < b)
            ++last;
        if (last - first < 1)
            continue;
        s.Segments(first, last, segments);
        for (auto [from, to] : segments) {
            line.clear();
            const double spanPx = (s.Point(to - 1).x() - s.Point(from).x()) * sx;
            if (static_cast<double>(to - from) > std::min(columns, spanPx) + 2) {
                // More points than pixel columns: keep each column's extremes
                // (in the order they occur) so spikes stay visible.
                line.reserve(static_cast<std::size_t>(std::min(columns, spanPx)) * 2 + 4);
                long col = std::lround(std::floor(mapX(s.Point(from).x())));
                double mn = s.Point(from).y(), mx = mn;
                std::size_t iMn = from, iMx = from;
                auto flush = [&](long c) {
                    const double x = c + 0.5;
                    if (iMn <= iMx) {
                        line.emplace_back(x, mapY(mn));
                        if (iMx != iMn)
                            line.emplace_back(x, mapY(mx));
                    } else {
                        line.emplace_back(x, mapY(mx));
                        line.emplace_back(x, mapY(mn));
                    }
                };
                for (std::size_t i = from + 1; i < to; ++i) {
                    const QPointF &pt = s.Point(i);
                    const long c = std::lround(std::floor(mapX(pt.x())));
                    if (c != col) {
                        flush(col);
                        col = c;
                        mn = mx = pt.y();
                        iMn = iMx = i;
                    } else if (pt.y() < mn) {
                        mn = pt.y();
                        iMn = i;
                    } else if (pt.y() > mx) {
                        mx = pt.y();
                        iMx = i;
                    }
                }
                flush(col);
            } else {
                line.reserve(to - from);
                for (std::size_t i = from; i < to; ++i)
                    line.emplace_back(mapX(s.Point(i).x()), mapY(s.Point(i).y()));
            }
            drawLine(line);
        }
    }
}

void TCurveChart::PaintTo(QPainter &p, const QRect &area) const
{
    const TLayout l = Layout(area, p.device());
    const QRect &plot = l.Plot;
    const QRectF &ext = l.Ext;
    const QFontMetrics fm(font(), p.device());
    const int th = fm.height();
    p.save();
    p.setFont(font());

    // Grid and ticks.
    const QPen gridPen(QColor(225, 225, 225), 1, Qt::DotLine);
    const QPen axisPen(QColor(60, 60, 60), 1);
    const auto xTicks = Ticks(ext.left(), ext.right(), l.XStep);
    const auto yTicks = Ticks(ext.top(), ext.bottom(), l.YStep);
    auto mapX = [&](double x) { return plot.left() + (x - ext.left()) * plot.width() / ext.width(); };
    auto mapY = [&](double y) { return plot.bottom() - (y - ext.top()) * plot.height() / ext.height(); };
    p.setPen(gridPen);
    for (double v : xTicks)
        p.drawLine(QPointF(mapX(v), plot.top()), QPointF(mapX(v), plot.bottom()));
    for (double v : yTicks)
        p.drawLine(QPointF(plot.left(), mapY(v)), QPointF(plot.right(), mapY(v)));

    // Series, clipped to the plot.
    p.save();
    p.setClipRect(plot.adjusted(0, -1, 1, 1));
    p.setRenderHint(QPainter::Antialiasing, false);
    for (const auto &s : FSeries) {
        if (s->Visible && s->Count() > 0)
            DrawSeries(p, *s, plot, ext);
    }
    p.restore();

    // Frame and tick labels.
    p.setPen(axisPen);
    p.setBrush(Qt::NoBrush);
    p.drawRect(plot);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    const double angle = XLabelAngle;
    for (double v : xTicks) {
        const double x = mapX(v);
        p.drawLine(QPointF(x, plot.bottom()), QPointF(x, plot.bottom() + TickLen));
        p.save();
        p.translate(x, plot.bottom() + TickLen + 2);
        p.rotate(angle); // clockwise on screen
        p.drawText(QPointF(0, fm.ascent()), TickText(v, l.XStep));
        p.restore();
    }
    for (double v : yTicks) {
        const double y = mapY(v);
        p.drawLine(QPointF(plot.left() - TickLen, y), QPointF(plot.left(), y));
        const QString t = TickText(v, l.YStep);
        const int w = fm.horizontalAdvance(t);
        p.drawText(QPointF(plot.left() - TickLen - 3 - w, y + fm.ascent() / 2.0 - 1), t);
    }

    // Axis titles.
    QFont bold = font();
    bold.setBold(true);
    p.setFont(bold);
    const QFontMetrics bfm(bold, p.device());
    if (!FBottomTitle.isEmpty()) {
        const int w = bfm.horizontalAdvance(FBottomTitle);
        p.drawText(QPointF(plot.center().x() - w / 2.0, area.bottom() - Pad - bfm.descent()), FBottomTitle);
    }
    if (!FLeftTitle.isEmpty()) {
        const int w = bfm.horizontalAdvance(FLeftTitle);
        p.save();
        p.translate(area.left() + Pad + bfm.ascent(), plot.center().y() + w / 2.0);
        p.rotate(-90);
        p.drawText(QPointF(0, 0), FLeftTitle);
        p.restore();
    }
    p.setFont(font());

    // Legend.
    if (!l.Legend.isEmpty()) {
        p.setPen(QPen(QColor(160, 160, 160), 1));
        p.setBrush(Qt::white);
        p.drawRect(l.Legend);
        p.save();
        p.setClipRect(l.Legend);
        int k = 0;
        for (const auto &s : FSeries) {
            if (!s->Visible)
                continue;
            int x, y, line, textW;
            if (l.LegendTop) {
                x = l.Legend.left() + (k % l.LegendPerRow) * l.LegendEntryWidth;
                y = l.Legend.top() + Pad / 4 + (k / l.LegendPerRow) * (th + 2);
                line = TopLegendLine;
                textW = l.LegendEntryWidth - line - 3 * Pad;
            } else {
                x = l.Legend.left() + (k / l.LegendRows) * l.LegendColumnWidth;
                y = l.Legend.top() + Pad / 2 + (k % l.LegendRows) * (th + 2);
                line = LegendLine;
                textW = LegendMaxText;
            }
            const int cy = y + th / 2 + 1;
            p.setPen(QPen(s->Color, s->LineWidth));
            p.drawLine(x + Pad, cy, x + Pad + line, cy);
            p.setPen(Qt::black);
            p.drawText(QPointF(x + 2 * Pad + line, y + fm.ascent() + 1),
                       fm.elidedText(s->Title, Qt::ElideRight, textW));
            ++k;
        }
        p.restore();
    }
    (void)th;
    p.restore();
}

QImage TCurveChart::MakeImage() const
{
    return MakeImage(size());
}

QImage TCurveChart::MakeImage(const QSize &sz) const
{
    QImage img(sz.expandedTo(QSize(1, 1)), QImage::Format_RGB32);
    // Texts as large as on the screen, whatever an image's own resolution.
    img.setDotsPerMeterX(qRound(logicalDpiX() / 0.0254));
    img.setDotsPerMeterY(qRound(logicalDpiY() / 0.0254));
    img.fill(Qt::white);
    QPainter p(&img);
    PaintTo(p, QRect(QPoint(0, 0), sz));
    return img;
}

void TCurveChart::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    PaintTo(p, rect());
    // The selection rectangle is drawn here and not in PaintTo, so it does not appear in images
    // from MakeImage.
    if (FDrag == TDrag::Zoom && FDragMoved) {
        p.setPen(QPen(QColor(0, 0, 160), 1, Qt::DashLine));
        p.setBrush(QColor(0, 0, 160, 30));
        p.drawRect(QRect(FDragStart, FDragNow).normalized());
    }
}

// Inverse of the mapping used for painting. Pixel y grows downwards, so it is measured up from the
// plot's bottom. Positions outside the plot are not clamped and give values beyond the range.
QPointF TCurveChart::ToData(const QRect &plot, const QRectF &ext, const QPointF &px) const
{
    return QPointF(ext.left() + (px.x() - plot.left()) * ext.width() / std::max(1, plot.width()),
                   ext.top() + (plot.bottom() - px.y()) * ext.height() / std::max(1, plot.height()));
}

void TCurveChart::mousePressEvent(QMouseEvent *e)
{
    if (e->button() == Qt::LeftButton)
        FDrag = TDrag::Zoom;
    else if (e->button() == Qt::RightButton)
        FDrag = TDrag::Pan;
    else
        return QWidget::mousePressEvent(e);
    FDragStart = FDragNow = e->position().toPoint();
    FDragExtent = CurrentExtent();
    FDragMoved = false;
    e->accept();
}

void TCurveChart::mouseMoveEvent(QMouseEvent *e)
{
    if (FDrag == TDrag::None)
        return QWidget::mouseMoveEvent(e);
    FDragNow = e->position().toPoint();
    // Movement up to 3 pixels, counted as horizontal plus vertical distance, still is a click.
    // This is what lets a right click open the menu despite a slightly unsteady hand.
    if (!FDragMoved && (FDragNow - FDragStart).manhattanLength() > 3) {
        FDragMoved = true;
        // The owner stops moving the range now, so the rectangle selects
        // what the user sees and the pan starts from it.
        if (OnUserRange)
            OnUserRange();
        // Read again because the handler may have changed the range since the button was pressed.
        FDragExtent = CurrentExtent();
    }
    if (FDrag == TDrag::Pan && FDragMoved) {
        const QRect plot = PlotRect(rect());
        // Always measured from the start of the drag against the range at that time, so rounding
        // does not add up over many events. In a plot 500 pixels wide showing 100 units, dragging
        // 50 pixels right moves the range 10 units left, and the data follows the pointer.
        const double dx = (FDragNow.x() - FDragStart.x()) * FDragExtent.width() / std::max(1, plot.width());
        const double dy = (FDragNow.y() - FDragStart.y()) * FDragExtent.height() / std::max(1, plot.height());
        SetFixedRange(FDragExtent.translated(-dx, dy));
    }
    // Calls update() directly, so the selection rectangle follows the pointer even between
    // BeginUpdate and EndUpdate.
    update();
}

void TCurveChart::mouseReleaseEvent(QMouseEvent *e)
{
    const TDrag drag = FDrag;
    FDrag = TDrag::None;
    if (drag == TDrag::Zoom && FDragMoved) {
        const QPoint a = FDragStart, b = e->position().toPoint();
        // Only a drag that ends both to the right of and below its start zooms; one that ends
        // level with it resets the range as well.
        if (b.x() > a.x() && b.y() > a.y()) {
            const QRect plot = PlotRect(rect());
            const QPointF p0 = ToData(plot, FDragExtent, a), p1 = ToData(plot, FDragExtent, b);
            // The start pixel is the higher one on screen and so has the larger y; sorting the
            // corners puts the lower bound in top(), as SetFixedRange expects.
            const QRectF r(QPointF(std::min(p0.x(), p1.x()), std::min(p0.y(), p1.y())),
                           QPointF(std::max(p0.x(), p1.x()), std::max(p0.y(), p1.y())));
            if (r.width() > 0 && r.height() > 0)
                SetFixedRange(r);
        } else {
            // Dragging up and to the left undoes the zoom.
            SetAutoRange();
        }
    } else if (drag == TDrag::Pan && !FDragMoved && FMenu) {
        FMenu->popup(e->globalPosition().toPoint());
    }
    update();
    e->accept();
}

void TCurveChart::wheelEvent(QWheelEvent *e)
{
    // Without a handler the event takes Qt's default path, where a parent widget can receive it.
    if (OnWheel) {
        OnWheel(e);
        e->accept();
        return;
    }
    QWidget::wheelEvent(e);
}

void TCurveChart::contextMenuEvent(QContextMenuEvent *e)
{
    // A right click is dealt with in mouseReleaseEvent; opening the menu here too would show it
    // during a pan or twice.
    if (e->reason() == QContextMenuEvent::Mouse || !FMenu) {
        e->ignore();
        return;
    }
    // A key press has no pointer position to use, so the menu opens at the centre of the chart.
    FMenu->popup(mapToGlobal(rect().center()));
    e->accept();
}
