#pragma once
// Line chart of the curve window, painted with QPainter.
//
// Each series keeps its points in insertion order. A paint draws only the
// points inside the shown horizontal range (found by binary search over the
// sample index) and, when a series has more points there than the plot has
// pixel columns, reduces each column to its minimum and maximum, so the cost
// of a paint depends on the plot's width rather than on the data.
//
// The range follows the component model the window expects: each of the four
// bounds is either fixed to a value or automatic (taken from the data). Left
// drag zooms to the dragged rectangle, right drag pans; both fix all four
// bounds. Wheel events are forwarded to a handler the owner sets.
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
// reset) and each run is searched and drawn on its own.
class TCurveSeries {
public:
    QString Title;
    QColor Color;
    bool Visible = true;
    int LineWidth = 2;

    void Add(double x, double y);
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

private:
    std::deque<QPointF> FPoints;
    // Positions (counted over all points ever added) where a new run starts.
    std::deque<std::size_t> FBreaks;
    std::size_t FDropped = 0; // points deleted from the front so far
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
    // the x range), widened when empty or degenerate.
    QRectF CurrentExtent() const;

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

    // Owner's handler for wheel turns over the chart; the event counts as
    // handled whenever a handler is set.
    std::function<void(QWheelEvent *)> OnWheel;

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
    TLayout Layout(const QRect &area) const;
    QPointF ToData(const QRect &plot, const QRectF &ext, const QPointF &px) const;
    void DrawSeries(QPainter &p, const TCurveSeries &s, const QRect &plot, const QRectF &ext) const;

    std::vector<std::unique_ptr<TCurveSeries>> FSeries;
    QString FBottomTitle, FLeftTitle;
    TChartExtent FExtent;
    int FUpdateDepth = 0;
    bool FDirty = false;
    QMenu *FMenu = nullptr;

    enum class TDrag { None, Zoom, Pan };
    TDrag FDrag = TDrag::None;
    QPoint FDragStart, FDragNow;
    QRectF FDragExtent;
    bool FDragMoved = false;
};
