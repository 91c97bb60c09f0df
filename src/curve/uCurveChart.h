#pragma once
// Line chart of the curve window, painted with QPainter.
//
// Each series keeps its points in insertion order. A paint draws only the
// points inside the shown horizontal range (found by binary search over the
// sample index) and, when a series has more points there than the plot has
// pixel columns, reduces each column to its minimum and maximum, so the cost
// of a paint depends on the plot's width rather than on the data. A line
// breaks where samples are missing: where x jumps by more than one sample, and
// where the owner marked a gap.
//
// The range follows the component model the window expects: each of the four
// bounds is either fixed to a value or automatic (taken from the data, with a
// little headroom, or held steady by the owner). Left drag zooms to the
// dragged rectangle, right drag pans; both fix all four bounds and tell the
// owner as soon as the drag begins. Wheel events are forwarded to a handler
// the owner sets.
#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QMenu;

// One line of the chart. X values are expected to rise within a run; a point
// whose x is below its predecessor's starts a new run (the sample counter was
// reset) and each run is searched and drawn on its own. Points one sample
// apart are joined; a larger step, or a gap marked with Break, is not bridged.
class TCurveSeries {
public:
    // X distance of consecutive samples; a larger step is a gap.
    static constexpr double SampleStep = 1.0;

    QString Title;
    QColor Color;
    bool Visible = true;
    int LineWidth = 2;
    // The largest x step still joined by a line (time in seconds may step
    // by any amount; only marked gaps break it then).
    double GapStep = SampleStep;
    // Points in drawing order with x going either way (one channel against
    // another): drawn as one polyline, never split into runs or reduced.
    bool Unordered = false;

    void Add(double x, double y);
    // The next point added is not joined to the one before it.
    void Break() { FBreakNext = true; }
    void Clear();
    // Deletes the oldest points until at most maxCount remain.
    void TrimTo(std::size_t maxCount);
    std::size_t Count() const { return FPoints.size(); }
    const QPointF &Point(std::size_t i) const { return FPoints[i]; }
    // Inclusive x and y extents of all points; false when empty.
    bool Bounds(QRectF &r) const;
    // y extent of the points with xMin <= x <= xMax; false when none.
    bool YBoundsIn(double xMin, double xMax, double &yMin, double &yMax) const;
    // Index ranges [first, last) of the runs; each run has rising x.
    std::vector<std::pair<std::size_t, std::size_t>> Runs() const;
    // True when point i (> 0) is joined to point i - 1 by a line.
    bool Joined(std::size_t i) const;
    // Splits [first, last) into the ranges drawn as one line each.
    void Segments(std::size_t first, std::size_t last,
                  std::vector<std::pair<std::size_t, std::size_t>> &out) const;

private:
    std::deque<QPointF> FPoints;
    // Positions (counted over all points ever added) where a new run starts.
    std::deque<std::size_t> FBreaks;
    // Positions (counted the same way) of points that follow a marked gap.
    std::deque<std::size_t> FGaps;
    std::size_t FDropped = 0; // points deleted from the front so far
    bool FBreakNext = false;
};

// Per-bound range settings, as the window manipulates them.
struct TChartExtent {
    double XMin = 0, XMax = 0, YMin = 0, YMax = 0;
    bool UseXMin = false, UseXMax = false, UseYMin = false, UseYMax = false;
};

class TCurveChart : public QWidget {
    Q_OBJECT
public:
    explicit TCurveChart(QWidget *parent = nullptr);
    ~TCurveChart() override;

    // Series are owned by the chart; pointers stay valid until removed.
    TCurveSeries *AddSeries(const QString &title, const QColor &colour);
    void RemoveSeries(TCurveSeries *series);
    int SeriesCount() const { return static_cast<int>(FSeries.size()); }
    TCurveSeries *Series(int i) const { return FSeries[i].get(); }

    void SetAxisTitles(const QString &bottom, const QString &left);
    QString BottomTitle() const { return FBottomTitle; }
    QString LeftTitle() const { return FLeftTitle; }

    TChartExtent &Extent() { return FExtent; }
    const TChartExtent &Extent() const { return FExtent; }
    // Releases all four bounds.
    void SetAutoRange();
    // Fixes all four bounds.
    void SetFixedRange(const QRectF &r);
    // The range currently shown: fixed bounds as set, automatic ones from
    // the data (x over all visible points, y over the visible points inside
    // the x range with headroom, or the held vertical range), widened when
    // empty or degenerate.
    QRectF CurrentExtent() const;
    // A vertical range the owner keeps steady; used while both vertical
    // bounds are automatic, until released.
    void HoldAutoY(double lo, double hi);
    void ReleaseAutoY();
    bool HoldsAutoY() const { return FHoldY; }
    // y extent of the visible series' points with x0 <= x <= x1.
    bool DataYBounds(double x0, double x1, double &lo, double &hi) const;
    // Whether any visible line or point shows inside r (data coordinates).
    bool ShowsData(const QRectF &r) const;
    // The visible point inside within that is nearest to target along x
    // (byX) or y; false when within shows no point.
    bool NearestPoint(const QRectF &within, const QPointF &target, bool byX, QPointF &found) const;

    // Suspends repaints while many points are added; counted.
    void BeginUpdate();
    void EndUpdate();
    bool IsUpdating() const { return FUpdateDepth > 0; }
    // Schedules a repaint unless updates are suspended.
    void Invalidate();

    // Draws the whole chart into target (already filled by the caller).
    void PaintTo(QPainter &p, const QRect &target) const;
    // The chart at its current size on a white background.
    QImage MakeImage() const;
    QImage MakeImage(const QSize &size) const;

    // Plot area within a widget rectangle of the given size (for tests and
    // coordinate mapping).
    QRect PlotRect(const QRect &area) const;
    QRect PlotRect() const { return PlotRect(rect()); }
    // The plot area the widget would have while showing ext (tick labels
    // of another range take another width).
    QRect PlotRectFor(const QRectF &ext) const;
    // Widget pixel to data coordinates in the range shown now.
    QPointF PixelToData(const QPointF &px) const;
    // Where the legend is drawn within area; empty when no series is
    // visible. It sits beside the plot while one narrow column holds it,
    // otherwise in rows above the plot.
    QRect LegendRect(const QRect &area) const;

    // Owner's handler for wheel turns over the chart; the event counts as
    // handled whenever a handler is set.
    std::function<void(QWheelEvent *)> OnWheel;
    // Called when a zoom or pan drag starts to change the range, before the
    // range changes.
    std::function<void()> OnUserRange;

    void SetContextMenu(QMenu *menu) { FMenu = menu; }

    // Readable tick step for a span shown over pixels with ticks at least
    // minPixels apart: 1, 2 or 5 times a power of ten.
    static double NiceStep(double span, double pixels, double minPixels);
    // A tick's label in the user's locale (QLocale()), without grouping, with
    // as many decimals as the step needs.
    static QString TickText(double v, double step);

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void wheelEvent(QWheelEvent *e) override;
    // The menu key opens the context menu too; the mouse opens it from a
    // right click that did not pan.
    void contextMenuEvent(QContextMenuEvent *e) override;

private:
    struct TLayout;
    // Text is measured as it is drawn on device (an image's resolution may
    // not be the screen's); none: this widget.
    TLayout Layout(const QRect &area, const QPaintDevice *device = nullptr) const;
    TLayout Layout(const QRect &area, const QRectF &ext, const QPaintDevice *device = nullptr) const;
    QPointF ToData(const QRect &plot, const QRectF &ext, const QPointF &px) const;
    void DrawSeries(QPainter &p, const TCurveSeries &s, const QRect &plot, const QRectF &ext) const;

    std::vector<std::unique_ptr<TCurveSeries>> FSeries;
    QString FBottomTitle, FLeftTitle;
    TChartExtent FExtent;
    bool FHoldY = false;
    double FHoldYMin = 0, FHoldYMax = 0;
    int FUpdateDepth = 0;
    bool FDirty = false;
    QMenu *FMenu = nullptr;

    enum class TDrag { None, Zoom, Pan };
    TDrag FDrag = TDrag::None;
    QPoint FDragStart, FDragNow;
    QRectF FDragExtent;
    bool FDragMoved = false;
};
