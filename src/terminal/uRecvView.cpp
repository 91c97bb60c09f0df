#include "uRecvView.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTextLayout>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Characters whose full case folding is more than one character; every other
// character folds to its simple folding. Generated from the Unicode
// CaseFolding data (status F).
struct TMultiFold {
    char16_t From;
    std::array<char16_t, 3> To;
};

constexpr TMultiFold kMultiFolds[] = {
    {0x00DF, {0x0073, 0x0073}},
    {0x0130, {0x0069, 0x0307}},
    {0x0149, {0x02BC, 0x006E}},
    {0x01F0, {0x006A, 0x030C}},
    {0x0390, {0x03B9, 0x0308, 0x0301}},
    {0x03B0, {0x03C5, 0x0308, 0x0301}},
    {0x0587, {0x0565, 0x0582}},
    {0x1E96, {0x0068, 0x0331}},
    {0x1E97, {0x0074, 0x0308}},
    {0x1E98, {0x0077, 0x030A}},
    {0x1E99, {0x0079, 0x030A}},
    {0x1E9A, {0x0061, 0x02BE}},
    {0x1E9E, {0x0073, 0x0073}},
    {0x1F50, {0x03C5, 0x0313}},
    {0x1F52, {0x03C5, 0x0313, 0x0300}},
    {0x1F54, {0x03C5, 0x0313, 0x0301}},
    {0x1F56, {0x03C5, 0x0313, 0x0342}},
    {0x1F80, {0x1F00, 0x03B9}},
    {0x1F81, {0x1F01, 0x03B9}},
    {0x1F82, {0x1F02, 0x03B9}},
    {0x1F83, {0x1F03, 0x03B9}},
    {0x1F84, {0x1F04, 0x03B9}},
    {0x1F85, {0x1F05, 0x03B9}},
    {0x1F86, {0x1F06, 0x03B9}},
    {0x1F87, {0x1F07, 0x03B9}},
    {0x1F88, {0x1F00, 0x03B9}},
    {0x1F89, {0x1F01, 0x03B9}},
    {0x1F8A, {0x1F02, 0x03B9}},
    {0x1F8B, {0x1F03, 0x03B9}},
    {0x1F8C, {0x1F04, 0x03B9}},
    {0x1F8D, {0x1F05, 0x03B9}},
    {0x1F8E, {0x1F06, 0x03B9}},
    {0x1F8F, {0x1F07, 0x03B9}},
    {0x1F90, {0x1F20, 0x03B9}},
    {0x1F91, {0x1F21, 0x03B9}},
    {0x1F92, {0x1F22, 0x03B9}},
    {0x1F93, {0x1F23, 0x03B9}},
    {0x1F94, {0x1F24, 0x03B9}},
    {0x1F95, {0x1F25, 0x03B9}},
    {0x1F96, {0x1F26, 0x03B9}},
    {0x1F97, {0x1F27, 0x03B9}},
    {0x1F98, {0x1F20, 0x03B9}},
    {0x1F99, {0x1F21, 0x03B9}},
    {0x1F9A, {0x1F22, 0x03B9}},
    {0x1F9B, {0x1F23, 0x03B9}},
    {0x1F9C, {0x1F24, 0x03B9}},
    {0x1F9D, {0x1F25, 0x03B9}},
    {0x1F9E, {0x1F26, 0x03B9}},
    {0x1F9F, {0x1F27, 0x03B9}},
    {0x1FA0, {0x1F60, 0x03B9}},
    {0x1FA1, {0x1F61, 0x03B9}},
    {0x1FA2, {0x1F62, 0x03B9}},
    {0x1FA3, {0x1F63, 0x03B9}},
    {0x1FA4, {0x1F64, 0x03B9}},
    {0x1FA5, {0x1F65, 0x03B9}},
    {0x1FA6, {0x1F66, 0x03B9}},
    {0x1FA7, {0x1F67, 0x03B9}},
    {0x1FA8, {0x1F60, 0x03B9}},
    {0x1FA9, {0x1F61, 0x03B9}},
    {0x1FAA, {0x1F62, 0x03B9}},
    {0x1FAB, {0x1F63, 0x03B9}},
    {0x1FAC, {0x1F64, 0x03B9}},
    {0x1FAD, {0x1F65, 0x03B9}},
    {0x1FAE, {0x1F66, 0x03B9}},
    {0x1FAF, {0x1F67, 0x03B9}},
    {0x1FB2, {0x1F70, 0x03B9}},
    {0x1FB3, {0x03B1, 0x03B9}},
    {0x1FB4, {0x03AC, 0x03B9}},
    {0x1FB6, {0x03B1, 0x0342}},
    {0x1FB7, {0x03B1, 0x0342, 0x03B9}},
    {0x1FBC, {0x03B1, 0x03B9}},
    {0x1FC2, {0x1F74, 0x03B9}},
    {0x1FC3, {0x03B7, 0x03B9}},
    {0x1FC4, {0x03AE, 0x03B9}},
    {0x1FC6, {0x03B7, 0x0342}},
    {0x1FC7, {0x03B7, 0x0342, 0x03B9}},
    {0x1FCC, {0x03B7, 0x03B9}},
    {0x1FD2, {0x03B9, 0x0308, 0x0300}},
    {0x1FD3, {0x03B9, 0x0308, 0x0301}},
    {0x1FD6, {0x03B9, 0x0342}},
    {0x1FD7, {0x03B9, 0x0308, 0x0342}},
    {0x1FE2, {0x03C5, 0x0308, 0x0300}},
    {0x1FE3, {0x03C5, 0x0308, 0x0301}},
    {0x1FE4, {0x03C1, 0x0313}},
    {0x1FE6, {0x03C5, 0x0342}},
    {0x1FE7, {0x03C5, 0x0308, 0x0342}},
    {0x1FF2, {0x1F7C, 0x03B9}},
    {0x1FF3, {0x03C9, 0x03B9}},
    {0x1FF4, {0x03CE, 0x03B9}},
    {0x1FF6, {0x03C9, 0x0342}},
    {0x1FF7, {0x03C9, 0x0342, 0x03B9}},
    {0x1FFC, {0x03C9, 0x03B9}},
    {0xFB00, {0x0066, 0x0066}},
    {0xFB01, {0x0066, 0x0069}},
    {0xFB02, {0x0066, 0x006C}},
    {0xFB03, {0x0066, 0x0066, 0x0069}},
    {0xFB04, {0x0066, 0x0066, 0x006C}},
    {0xFB05, {0x0073, 0x0074}},
    {0xFB06, {0x0073, 0x0074}},
    {0xFB13, {0x0574, 0x0576}},
    {0xFB14, {0x0574, 0x0565}},
    {0xFB15, {0x0574, 0x056B}},
    {0xFB16, {0x057E, 0x0576}},
    {0xFB17, {0x0574, 0x056D}},
};

const TMultiFold *FindMultiFold(char16_t c)
{
    auto it = std::lower_bound(std::begin(kMultiFolds), std::end(kMultiFolds), c,
                               [](const TMultiFold &f, char16_t v) { return f.From < v; });
    return (it != std::end(kMultiFolds) && it->From == c) ? it : nullptr;
}

bool IsSimpleText(QStringView s)
{
    for (QChar c : s) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u > 0x7E)
            return false;
    }
    return true;
}

const QColor kMatchBackground(255, 255, 170);
constexpr int kTabColumns = 8;
// Lines longer than this are searched for highlighting only on their rows
// on screen.
constexpr qsizetype kWholeLineSearch = 4096;

// The view's vertical bar. While the view follows a growing text it sets
// the bar's range and value at every append (twice: the range, then the
// value as it scrolls to the end), but the handle moves a pixel only now and
// then. Changes the view makes between Hold and Release are judged once, at
// Release: the bar is repainted only when it would draw other than its last
// whole paint. While the bar may still be shown, hidden or laid out anew,
// the judgement waits for the event loop, after that layout; otherwise it is
// made at once (a queued call every tick would wake the loop once more).
class TTailScrollBar : public QScrollBar {
public:
    using QScrollBar::QScrollBar;

    void Hold() { FHeld = true; }
    void Release(bool layoutPending)
    {
        FHeld = false;
        if (!FChanged || FCheckQueued)
            return;
        if (!layoutPending) {
            Judge();
            return;
        }
        FCheckQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                FCheckQueued = false;
                Judge();
            },
            Qt::QueuedConnection);
    }

protected:
    // After the style's polish, which leaves every bar see-through.
    bool event(QEvent *event) override
    {
        const bool done = QScrollBar::event(event);
        if (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange)
            FollowStyle();
        return done;
    }
    void sliderChange(SliderChange change) override
    {
        if (FHeld && change != SliderOrientationChange && repeatAction() == SliderNoAction)
            FChanged = true;
        else
            QScrollBar::sliderChange(change);
    }
    void paintEvent(QPaintEvent *event) override
    {
        // Known after a whole paint, or after one over the handle's old and
        // new place that Judge asked for (the rest draws as it did).
        const TDrawn now = Drawn();
        const QRegion painted = event->region();
        const bool handleMove = FPaintedKnown && !FHandleMove.isEmpty() && (FHandleMove - painted).isEmpty() &&
                                (QRegion(now.Handle.intersected(rect())) - painted).isEmpty() &&
                                now.AtMin == FPainted.AtMin && now.AtMax == FPainted.AtMax;
        FPaintedKnown = handleMove || (QRegion(rect()) - painted).isEmpty();
        if (FPaintedKnown)
            FPainted = now;
        FHandleMove = QRegion();
        QScrollBar::paintEvent(event);
    }

private:
    // The bar is repainted as the view follows the text. Opaque, its paint
    // spares one of everything beneath it (the scroll area, the tab page
    // and the window). A style whose bars fade in and out leaves the groove
    // unpainted; the others paint every pixel of it (whatever their polish
    // says, which is meant for their rounded buttons).
    void FollowStyle()
    {
        setAttribute(Qt::WA_OpaquePaintEvent, !style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, this));
    }

    void Judge()
    {
        FChanged = false;
        if (!FPaintedKnown) {
            update();
            return;
        }
        const TDrawn now = Drawn();
        if (now == FPainted)
            return;
        // While the view follows the text only the handle moves: the groove
        // around it draws as it did, and a paint of the whole bar (as tall
        // as the view) would cost many times as much.
        if (now.AtMin == FPainted.AtMin && now.AtMax == FPainted.AtMax) {
            // A style may draw the handle's outline a pixel or so outside it.
            constexpr int m = 3;
            FHandleMove += QRegion(FPainted.Handle.adjusted(-m, -m, m, m)) + now.Handle.adjusted(-m, -m, m, m);
            FHandleMove &= rect();
            update(FHandleMove);
        } else {
            update();
        }
    }

    // What the bar's picture depends on among its values: where the handle
    // is, and whether the value sits at either end.
    struct TDrawn {
        QRect Handle;
        bool AtMin = false;
        bool AtMax = false;
        bool operator==(const TDrawn &) const = default;
    };
    TDrawn Drawn() const
    {
        QStyleOptionSlider opt;
        initStyleOption(&opt);
        return {style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, this),
                value() == minimum(), value() == maximum()};
    }

    bool FHeld = false;
    bool FChanged = false;
    bool FCheckQueued = false;
    bool FPaintedKnown = false;
    TDrawn FPainted;
    // What Judge asked to repaint since the last paint, for a moved handle.
    QRegion FHandleMove;
};

} // namespace

TRecvView::TRecvView(QWidget *parent) : QAbstractScrollArea(parent)
{
    setVerticalScrollBar(new TTailScrollBar(Qt::Vertical, this));
    setFocusPolicy(Qt::StrongFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setAutoFillBackground(true);
    // The paint fills the background itself: the glyph-mask painter covers
    // the whole area with an opaque image, and a fill below it is wasted.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    QPalette pal = viewport()->palette();
    pal.setColor(QPalette::Base, Qt::white);
    pal.setColor(QPalette::Text, Qt::black);
    viewport()->setPalette(pal);

    QFont f;
    if (QFontDatabase::families().contains(QStringLiteral("Courier New")))
        f = QFont(QStringLiteral("Courier New"));
    else
        f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(13);
    f.setFixedPitch(true);
    f.setStyleHint(QFont::TypeWriter);
    f.setStyleStrategy(QFont::NoAntialias);
    setFont(f);
    ApplyFont();
}

TRecvView::~TRecvView() = default;

// ---------------------------------------------------------------------------
// Case folding

QString TRecvView::FoldCase(QStringView s, std::vector<int> *origin)
{
    const qsizetype n = s.size();
    // Written through a raw pointer: this runs over every line of the view
    // on each search refresh.
    QString out(n + 8, Qt::Uninitialized);
    char16_t *w = reinterpret_cast<char16_t *>(out.data());
    qsizetype len = 0;
    auto reserve = [&](qsizetype extra) {
        if (len + extra > out.size()) {
            out.resize(std::max(out.size() * 2, len + extra));
            w = reinterpret_cast<char16_t *>(out.data());
        }
    };
    if (origin) {
        origin->clear();
        origin->reserve(n + 9);
    }
    const char16_t *src = reinterpret_cast<const char16_t *>(s.utf16());
    for (qsizetype i = 0; i < n;) {
        const char16_t c = src[i];
        if (c < 0x80) {
            reserve(1);
            w[len++] = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
            if (origin)
                origin->push_back(int(i));
            ++i;
        } else if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(src[i + 1])) {
            const char32_t f = QChar::toCaseFolded(QChar::surrogateToUcs4(c, src[i + 1]));
            reserve(2);
            if (QChar::requiresSurrogates(f)) {
                w[len++] = QChar::highSurrogate(f);
                w[len++] = QChar::lowSurrogate(f);
                if (origin) {
                    origin->push_back(int(i));
                    origin->push_back(int(i));
                }
            } else {
                w[len++] = char16_t(f);
                if (origin)
                    origin->push_back(int(i));
            }
            i += 2;
        } else if (const TMultiFold *m = FindMultiFold(c)) {
            reserve(3);
            for (char16_t u : m->To) {
                if (!u)
                    break;
                w[len++] = u;
                if (origin)
                    origin->push_back(int(i));
            }
            ++i;
        } else {
            reserve(1);
            w[len++] = char16_t(QChar::toCaseFolded(char32_t(c)));
            if (origin)
                origin->push_back(int(i));
            ++i;
        }
    }
    out.truncate(len);
    if (origin)
        origin->push_back(int(n));
    return out;
}

// ---------------------------------------------------------------------------
// Fonts and metrics

void TRecvView::ApplyFont()
{
    // The layout counts whole pixels per character, but a font's advance is
    // often fractional (7.83 px): text drawn in runs would drift away from
    // the selection and match rectangles along a line. Letter spacing makes
    // each advance exactly a whole cell.
    FDrawFont = font();
    FDrawFont.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    const qreal real = QFontMetricsF(FDrawFont).horizontalAdvance(QLatin1Char('M'));
    const int cell = std::max(1, qRound(real));
    if (!qFuzzyCompare(real, qreal(cell)))
        FDrawFont.setLetterSpacing(QFont::AbsoluteSpacing, cell - real);
    QFontMetrics fm(FDrawFont);
    FCharWidth = std::max(1, fm.horizontalAdvance(QLatin1Char('M')));
    FRowHeight = std::max(1, fm.height());
    FAscent = fm.ascent();
    FAdvances.clear();
    FGlyphs.clear();
    FAsciiKnown.fill(false);
    FGlyphFonts.clear();
    FSubstituteFamilies.clear();
    FMasks.clear();
    FMaskRows.clear();
    // A proportional fallback font would break the one-cell-per-character
    // shortcut; measure every character then.
    FFixedPitch = QFontInfo(FDrawFont).fixedPitch() && fm.horizontalAdvance(QLatin1Char('i')) == FCharWidth;
    FLayoutWidth = -1;
}

void TRecvView::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange) {
        ApplyFont();
        UpdateScrollBars();
        DirtyAll();
        Invalidate();
    }
    QAbstractScrollArea::changeEvent(event);
}

int TRecvView::WrapWidth() const
{
    return std::max(FCharWidth, viewport()->width() - 2 * FMargin);
}

int TRecvView::VisibleRows() const
{
    return std::max(1, (viewport()->height() - FMargin) / FRowHeight);
}

int TRecvView::Advance(char32_t ch) const
{
    if (FFixedPitch && ch >= 0x20 && ch < 0x7F)
        return FCharWidth;
    auto it = FAdvances.constFind(ch);
    if (it != FAdvances.constEnd())
        return *it;
    // A character drawn in a substitute font takes that font's room.
    const TGlyph g = ch >= 0x80 ? GlyphOf(ch) : TGlyph{};
    QFontMetrics fm(FDrawFont);
    const int w = g.Advance >= 0 ? g.Advance : std::max(0, fm.horizontalAdvance(QString::fromUcs4(&ch, 1)));
    FAdvances.insert(ch, w);
    return w;
}

namespace {
// Code point at i and the number of UTF-16 units it takes.
inline char32_t CodePointAt(const QString &s, int i, int &units)
{
    const char16_t c = s[i].unicode();
    if (QChar::isHighSurrogate(c) && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
        units = 2;
        return QChar::surrogateToUcs4(c, s[i + 1].unicode());
    }
    units = 1;
    return c;
}
} // namespace

bool TRecvView::OneCell(const TLine &line) const
{
    return FFixedPitch && line.Simple;
}

void TRecvView::Measure(TLine &line, int from) const
{
    const int len = Len(line);
    if (OneCell(line)) {
        line.Starts.clear();
        const int cols = std::max(1, WrapWidth() / FCharWidth);
        line.Rows = len == 0 ? 1 : (len + cols - 1) / cols;
        return;
    }
    // Wrapping depends only on the row's own text: start again from the row
    // that holds from, the earlier rows stay as they are.
    int row = from > 0 ? RowOfCol(line, from) : 0;
    line.Starts.resize(size_t(row));
    const QString &text = TextOf(line);
    int i = RowStart(line, row);
    const int width = WrapWidth();
    const int tabW = kTabColumns * FCharWidth;
    int x = 0;
    while (i < len) {
        int units;
        const char32_t ch = CodePointAt(text, i, units);
        int adv = ch == U'\t' ? tabW - (x % tabW) : Advance(ch);
        if (x > 0 && x + adv > width) {
            line.Starts.push_back(i);
            x = 0;
            if (ch == U'\t')
                adv = tabW;
        }
        x += adv;
        i += units;
    }
    line.Rows = int(line.Starts.size()) + 1;
}

int TRecvView::RowStart(const TLine &line, int row) const
{
    if (row <= 0)
        return 0;
    if (OneCell(line))
        return std::min(Len(line), row * std::max(1, WrapWidth() / FCharWidth));
    return row - 1 < int(line.Starts.size()) ? line.Starts[size_t(row - 1)] : Len(line);
}

int TRecvView::RowEnd(const TLine &line, int row) const
{
    return row + 1 < line.Rows ? RowStart(line, row + 1) : Len(line);
}

int TRecvView::RowOfCol(const TLine &line, int col) const
{
    if (OneCell(line)) {
        const int cols = std::max(1, WrapWidth() / FCharWidth);
        return std::clamp(col / cols, 0, std::max(0, line.Rows - 1));
    }
    return int(std::upper_bound(line.Starts.begin(), line.Starts.end(), col) - line.Starts.begin());
}

int TRecvView::XOf(const TLine &line, int rowStart, int col) const
{
    if (OneCell(line))
        return (col - rowStart) * FCharWidth;
    const int tabW = kTabColumns * FCharWidth;
    int x = 0;
    const QString &text = TextOf(line);
    for (int i = rowStart; i < col && i < text.size();) {
        int units;
        const char32_t ch = CodePointAt(text, i, units);
        x += ch == U'\t' ? tabW - (x % tabW) : Advance(ch);
        i += units;
    }
    return x;
}

int TRecvView::ColAt(const TLine &line, int rowStart, int rowEnd, int x) const
{
    if (x <= 0)
        return rowStart;
    if (OneCell(line))
        return std::clamp(rowStart + (x + FCharWidth / 2) / FCharWidth, rowStart, rowEnd);
    const int tabW = kTabColumns * FCharWidth;
    int cx = 0;
    const QString &text = TextOf(line);
    for (int i = rowStart; i < rowEnd;) {
        int units;
        const char32_t ch = CodePointAt(text, i, units);
        const int adv = ch == U'\t' ? tabW - (cx % tabW) : Advance(ch);
        if (x < cx + adv / 2 + (adv % 2))
            return i;
        cx += adv;
        i += units;
    }
    return rowEnd;
}

// ---------------------------------------------------------------------------
// Layout and scrolling

void TRecvView::EnsureLayout()
{
    const int width = WrapWidth();
    if (FLayoutWidth == width) {
        MeasurePending();
        return;
    }
    FLayoutWidth = width;
    FTotalRows = 0;
    int64_t before = 0;
    const int n = LineCount();
    for (int i = 0; i < n; ++i) {
        TLine &l = FLines[i];
        Measure(l, 0);
        if (i < FTopLine)
            before += l.Rows;
        FTotalRows += l.Rows;
    }
    FMeasured = n;
    if (FTopLine >= n) {
        FTopLine = 0;
        FTopSub = 0;
        before = 0;
    } else {
        FTopSub = std::min(FTopSub, FLines[FTopLine].Rows - 1);
    }
    FTopRowIndex = before + FTopSub;
}

void TRecvView::MeasurePending()
{
    const int n = LineCount();
    for (; FMeasured < n; ++FMeasured) {
        TLine &l = FLines[FMeasured];
        Measure(l, 0);
        FTotalRows += l.Rows;
    }
}

int TRecvView::LineRows(int index)
{
    EnsureLayout();
    return FLines[index].Rows;
}

std::vector<int> TRecvView::LineRowStarts(int index)
{
    EnsureLayout();
    const TLine &l = FLines[index];
    std::vector<int> starts;
    for (int r = 0; r < l.Rows; ++r)
        starts.push_back(RowStart(l, r));
    return starts;
}

int64_t TRecvView::TotalRows()
{
    EnsureLayout();
    return FTotalRows;
}

int64_t TRecvView::TopRow()
{
    EnsureLayout();
    return FTopRowIndex;
}

int TRecvView::TopLine()
{
    EnsureLayout();
    return FTopLine;
}

void TRecvView::WalkRows(int &line, int &sub, int64_t &cur, int64_t target) const
{
    const int n = LineCount();
    // Start from whichever known point is nearest: here, the start or the end.
    const int64_t dCur = cur > target ? cur - target : target - cur;
    const int64_t dStart = target;
    const int64_t dEnd = FTotalRows - target;
    if (dStart < dCur && dStart <= dEnd) {
        line = 0;
        sub = 0;
        cur = 0;
    } else if (dEnd < dCur) {
        line = n;
        sub = 0;
        cur = FTotalRows;
    }
    while (cur < target && line < n) {
        const int rem = FLines[line].Rows - sub;
        if (target - cur < rem) {
            sub += int(target - cur);
            cur = target;
            break;
        }
        cur += rem;
        ++line;
        sub = 0;
    }
    while (cur > target && line > 0) {
        if (sub == 0) {
            --line;
            sub = FLines[line].Rows;
        }
        const int take = int(std::min<int64_t>(sub, cur - target));
        sub -= take;
        cur -= take;
    }
    if (line < n && sub >= FLines[line].Rows) {
        ++line;
        sub = 0;
    }
}

void TRecvView::SetTopRow(int64_t row)
{
    EnsureLayout();
    const int64_t maxTop = std::max<int64_t>(0, FTotalRows - VisibleRows());
    row = std::clamp<int64_t>(row, 0, maxTop);
    if (FLines.empty()) {
        FTopLine = FTopSub = 0;
        FTopRowIndex = 0;
        return;
    }
    WalkRows(FTopLine, FTopSub, FTopRowIndex, row);
    if (FTopLine >= LineCount()) {
        FTopLine = LineCount() - 1;
        FTopSub = 0;
        FTopRowIndex = FTotalRows - FLines.back().Rows;
    }
}

int64_t TRecvView::RowOfLine(int index)
{
    EnsureLayout();
    const int n = LineCount();
    index = std::clamp(index, 0, n);
    const int dTop = std::abs(index - FTopLine);
    if (index <= dTop && index <= n - index) {
        int64_t r = 0;
        for (int i = 0; i < index; ++i)
            r += FLines[i].Rows;
        return r;
    }
    if (n - index < dTop) {
        int64_t r = FTotalRows;
        for (int i = index; i < n; ++i)
            r -= FLines[i].Rows;
        return r;
    }
    int64_t r = FTopRowIndex - FTopSub;
    if (index >= FTopLine) {
        for (int i = FTopLine; i < index; ++i)
            r += FLines[i].Rows;
    } else {
        for (int i = index; i < FTopLine; ++i)
            r -= FLines[i].Rows;
    }
    return r;
}

bool TRecvView::UpdateScrollBars()
{
    if (FUpdateCount > 0) {
        FPendingChange = true;
        return false;
    }
    EnsureLayout();
    const int vis = VisibleRows();
    const int64_t maxTop = std::max<int64_t>(0, FTotalRows - vis);
    if (FTopRowIndex > maxTop)
        SetTopRow(maxTop);
    FSyncingScroll = true;
    QScrollBar *vs = verticalScrollBar();
    auto *tail = dynamic_cast<TTailScrollBar *>(vs);
    if (tail)
        tail->Hold();
    const int newMax = int(std::min<int64_t>(maxTop, INT_MAX));
    // The scroll area lays its bars out again after every range change
    // (a queued call that measures the bar). Only a change between no
    // range and some can change that layout (the bar shown or hidden);
    // for the rest the view needs no signal: it paints its own moves.
    const bool mayShowOrHide = (vs->maximum() > vs->minimum()) != (newMax > 0);
    {
        const QSignalBlocker quiet(mayShowOrHide ? nullptr : vs);
        vs->setRange(0, newMax);
        vs->setPageStep(vis);
        vs->setSingleStep(1);
        vs->setValue(int(std::min<int64_t>(FTopRowIndex, INT_MAX)));
    }
    if (tail)
        tail->Release(mayShowOrHide || !vs->isVisible());
    horizontalScrollBar()->setRange(0, 0);
    FSyncingScroll = false;
    return mayShowOrHide;
}

void TRecvView::scrollContentsBy(int, int)
{
    // Moves of the bar made by the view itself are painted by Invalidate.
    if (FSyncingScroll)
        return;
    SetTopRow(verticalScrollBar()->value());
    DirtyAll();
    Invalidate();
}

void TRecvView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    if (FLayoutWidth != WrapWidth())
        FLayoutWidth = -1;
    UpdateScrollBars();
    // The window system repaints a resized widget whole.
    DirtyAll();
    Invalidate();
}

void TRecvView::Changed()
{
    if (FUpdateCount > 0) {
        FPendingChange = true;
        return;
    }
    UpdateScrollBars();
    Invalidate();
}

void TRecvView::Dirty(int index, int col)
{
    index = std::max(0, index);
    if (index < FDirtyLine) {
        FDirtyLine = index;
        FDirtyCol = std::max(0, col);
    } else if (index == FDirtyLine) {
        FDirtyCol = std::min(FDirtyCol, std::max(0, col));
    }
}

void TRecvView::DirtyAll()
{
    FDirtyAll = true;
}

void TRecvView::Invalidate(bool now)
{
    if (FBarWaiting && FUpdateCount == 0) {
        // What a held bracket left: the bar first, as its end would have.
        FBarWaiting = false;
        now = !UpdateScrollBars() && now;
    }
    EnsureLayout();
    const int64_t top = FRowsDropped + FTopRowIndex;
    const int64_t end = FRowsDropped + FTotalRows;
    const int vh = viewport()->height();
    const int vw = viewport()->width();
    const int64_t delta = top - FPaintedTop;
    QWidget *vp = viewport();
    const auto paint = [&](const QRect &r) { now ? vp->repaint(r) : vp->update(r); };
    if (FDirtyAll || FPaintedTop < 0 || delta < 0 || delta >= VisibleRows()) {
        paint(vp->rect());
    } else if (delta > 0 || FDirtyLine != INT_MAX) {
        // The rows below the blank top margin move up; the window system
        // paints the strip they leave at the bottom.
        if (delta > 0)
            vp->scroll(0, -int(delta) * FRowHeight, QRect(0, FMargin, vw, vh - FMargin));
        if (FDirtyLine != INT_MAX) {
            // Past the last line: lines at the end went, their rows go blank.
            const int rowInLine =
                FDirtyCol > 0 && FDirtyLine < LineCount() ? RowOfCol(FLines[FDirtyLine], FDirtyCol) : 0;
            const int64_t rowsAbove =
                (FDirtyLine < LineCount() ? RowOfLine(FDirtyLine) : FTotalRows) + rowInLine - FTopRowIndex;
            const int64_t y = std::max<int64_t>(0, FMargin + rowsAbove * FRowHeight);
            // Below the end of the text, as it is and as it was last time,
            // the view was blank and stays so (a view not yet full).
            const int64_t blank = FMargin + (std::max(end, FPaintedEnd) - top) * FRowHeight;
            const int64_t bottom = std::clamp<int64_t>(blank, 0, vh);
            if (y < bottom)
                paint(QRect(0, int(y), vw, int(bottom - y)));
        }
    }
    FPaintedTop = top;
    FPaintedEnd = end;
    FDirtyLine = INT_MAX;
    FDirtyAll = false;
    FPaintWaiting = false;
}

void TRecvView::BeginUpdate()
{
    ++FUpdateCount;
}

void TRecvView::EndUpdate()
{
    if (FUpdateCount == 0)
        return;
    if (--FUpdateCount == 0 && FPendingChange) {
        FPendingChange = false;
        if (FPaintHeld) {
            // The bar follows with the picture: both show the same moment.
            FPaintWaiting = FBarWaiting = true;
            return;
        }
        // At once, unless the viewport is about to be laid out anew.
        Invalidate(!UpdateScrollBars());
    }
}

void TRecvView::PaintHeldChanges()
{
    if (FPaintWaiting)
        Invalidate(true);
}

// ---------------------------------------------------------------------------
// Line model

QColor TRecvView::LineColor(int index) const
{
    const TLine &l = FLines[index];
    return l.HasColour ? QColor::fromRgb(l.Colour) : QColor();
}

void TRecvView::SetLineColor(int index, const QColor &colour)
{
    TLine &l = FLines[index];
    l.HasColour = colour.isValid();
    l.Colour = colour.isValid() ? colour.rgb() : 0;
    Dirty(index);
    Changed();
}

void TRecvView::AddLine(const QString &text, const QColor &colour)
{
    AddLine(QString(text), colour);
}

void TRecvView::AddLine(QString &&text, const QColor &colour)
{
    TLine l;
    l.Text = std::move(text);
    l.HasColour = colour.isValid();
    l.Colour = l.HasColour ? colour.rgb() : 0;
    l.Simple = IsSimpleText(l.Text);
    FLines.push_back(std::move(l));
    // Measured at the end of a bulk update, if it is still in the view then.
    if (FLayoutWidth >= 0 && FUpdateCount == 0)
        MeasurePending();
    Dirty(LineCount() - 1);
    Changed();
}

void TRecvView::AppendToLastLine(const QString &text)
{
    if (FLines.empty()) {
        AddLine(text);
        return;
    }
    if (text.isEmpty())
        return;
    TLine &l = FLines.back();
    const int oldLen = Len(l);
    const bool wasOneCell = OneCell(l);
    TextOf(l);
    ReleaseBytes(l);
    l.Text += text;
    l.Simple = l.Simple && IsSimpleText(text);
    LastLineGrew(oldLen, wasOneCell);
}

namespace {
// Bytes of the byte store's blocks; a longer line kept as bytes goes on as
// a QString (it would otherwise be copied to a new block as it grows).
constexpr int kByteBlockSize = 64 * 1024;
constexpr int kLongestByteLine = 4096;
} // namespace

char *TRecvView::TakeBytes(int n, int64_t &block)
{
    if (FBlocks.empty() || FBlocks.back().Capacity - FBlocks.back().Used < n) {
        TByteBlock b;
        if (FSpareBlock && n <= kByteBlockSize) {
            b.Data = std::move(FSpareBlock);
            b.Capacity = kByteBlockSize;
        } else {
            // Not cleared: only what lines put in is ever read.
            b.Capacity = std::max(n, kByteBlockSize);
            b.Data.reset(new char[size_t(b.Capacity)]);
        }
        FBlocks.push_back(std::move(b));
    }
    TByteBlock &b = FBlocks.back();
    char *at = b.Data.get() + b.Used;
    b.Used += n;
    ++b.Lines;
    block = FBlocksDropped + int64_t(FBlocks.size()) - 1;
    return at;
}

void TRecvView::ReleaseBytes(TLine &line)
{
    if (!line.Bytes)
        return;
    --FBlocks[size_t(line.Block - FBlocksDropped)].Lines;
    line.Bytes = nullptr;
    line.Size = 0;
    line.Block = -1;
}

void TRecvView::AddAsciiLine(const char *bytes, int n, const QColor &colour)
{
    if (n <= 0 || n > kLongestByteLine) {
        AddLine(QString::fromLatin1(bytes, std::max(0, n)), colour);
        return;
    }
    TLine l;
    char *at = TakeBytes(n, l.Block);
    std::memcpy(at, bytes, size_t(n));
    l.Bytes = at;
    l.Size = n;
    l.HasColour = colour.isValid();
    l.Colour = l.HasColour ? colour.rgb() : 0;
    FLines.push_back(std::move(l));
    if (FLayoutWidth >= 0 && FUpdateCount == 0)
        MeasurePending();
    Dirty(LineCount() - 1);
    Changed();
}

void TRecvView::AppendAsciiToLastLine(const char *bytes, int n)
{
    if (FLines.empty()) {
        AddAsciiLine(bytes, n);
        return;
    }
    if (n <= 0)
        return;
    TLine &l = FLines.back();
    const int oldLen = Len(l);
    if (oldLen + n > kLongestByteLine || (!l.Bytes && oldLen > 0)) {
        AppendToLastLine(QString::fromLatin1(bytes, n));
        return;
    }
    const bool wasOneCell = OneCell(l);
    TByteBlock *tail = FBlocks.empty() ? nullptr : &FBlocks.back();
    if (l.Bytes && tail && l.Bytes + l.Size == tail->Data.get() + tail->Used && tail->Capacity - tail->Used >= n) {
        // The line's bytes end the store: they grow where they are.
        std::memcpy(tail->Data.get() + tail->Used, bytes, size_t(n));
        tail->Used += n;
        l.Size += n;
    } else {
        int64_t block = -1;
        char *at = TakeBytes(oldLen + n, block);
        if (oldLen > 0)
            std::memcpy(at, l.Bytes, size_t(oldLen));
        std::memcpy(at + oldLen, bytes, size_t(n));
        ReleaseBytes(l);
        l.Text.clear();
        l.Bytes = at;
        l.Size = oldLen + n;
        l.Block = block;
    }
    LastLineGrew(oldLen, wasOneCell);
}

void TRecvView::LastLineGrew(int oldLen, bool wasOneCell)
{
    TLine &l = FLines.back();
    // Only the last row and the appended text are measured again (the whole
    // line once, when it stops being one cell per character), and only they
    // are painted again: a long line that grows costs its new rows.
    const int from = wasOneCell == OneCell(l) ? std::max(0, oldLen - 1) : 0;
    if (FLayoutWidth >= 0 && FMeasured == LineCount()) {
        const int rows = l.Rows;
        Measure(l, from);
        FTotalRows += l.Rows - rows;
    }
    // A match that the new text completes may begin earlier: by at most the
    // folded term's length (each unit of text folds to one or more), which
    // is at most three units for each of the term's.
    const qsizetype margin = FHighlightTerm.isEmpty() ? 0 : 3 * FHighlightTerm.size();
    Dirty(LineCount() - 1, int(std::max<qsizetype>(0, from - margin)));
    Changed();
}

void TRecvView::DeleteFirstLines(int n)
{
    n = std::clamp(n, 0, LineCount());
    if (n == 0)
        return;
    // One walk over the lines that go: their rows, and their bytes' blocks.
    int64_t removedRows = 0;
    const int measured = FLayoutWidth >= 0 ? std::min(n, FMeasured) : 0;
    auto it = FLines.begin();
    for (int i = 0; i < n; ++i, ++it) {
        if (i < measured)
            removedRows += it->Rows;
        if (it->Bytes)
            --FBlocks[size_t(it->Block - FBlocksDropped)].Lines;
    }
    FMeasured -= measured;
    // A block no line keeps bytes in is freed, the one being filled kept;
    // one of the usual size is kept aside for the next block, whose pages
    // are then already there.
    while (FBlocks.size() > 1 && FBlocks.front().Lines == 0) {
        if (!FSpareBlock && FBlocks.front().Capacity == kByteBlockSize)
            FSpareBlock = std::move(FBlocks.front().Data);
        FBlocks.pop_front();
        ++FBlocksDropped;
    }
    FLines.erase(FLines.begin(), FLines.begin() + n);
    if (FDirtyLine != INT_MAX && FDirtyLine < n)
        FDirtyCol = 0;
    FDirtyLine = FDirtyLine == INT_MAX ? INT_MAX : std::max(0, FDirtyLine - n);
    if (FLayoutWidth >= 0) {
        FTotalRows -= removedRows;
        FRowsDropped += removedRows;
        if (FTopLine >= n) {
            FTopLine -= n;
            FTopRowIndex -= removedRows;
        } else {
            FTopLine = 0;
            FTopSub = 0;
            FTopRowIndex = 0;
        }
    } else {
        FTopLine = std::max(0, FTopLine - n);
    }
    auto shift = [n](TPos &p) {
        if (p.Line >= n)
            p.Line -= n;
        else
            p = TPos{};
    };
    shift(FCaret);
    shift(FAnchor);
    Changed();
}

void TRecvView::DeleteLastLines(int n)
{
    n = std::clamp(n, 0, LineCount());
    if (n == 0)
        return;
    const int keep = LineCount() - n;
    for (int i = keep; i < LineCount(); ++i) {
        TLine &l = FLines[size_t(i)];
        if (FLayoutWidth >= 0 && i < FMeasured)
            FTotalRows -= l.Rows;
        ReleaseBytes(l);
    }
    FMeasured = std::min(FMeasured, keep);
    FLines.erase(FLines.begin() + keep, FLines.end());
    if (FTopLine >= keep) {
        // The last line's row, where it is known; the first one's otherwise.
        const bool known = keep > 0 && FLayoutWidth >= 0 && FMeasured == keep;
        FTopLine = known ? keep - 1 : 0;
        FTopSub = 0;
        FTopRowIndex = known ? FTotalRows - FLines.back().Rows : 0;
    }
    // A place in a line that went moves to the end of the text.
    auto cut = [&](TPos &p) {
        if (p.Line >= keep)
            p = keep == 0 ? TPos{} : TPos{keep - 1, Len(FLines.back())};
    };
    cut(FCaret);
    cut(FAnchor);
    // The rows from the first line gone on are painted again (blank below
    // the text unless lines come in their place).
    Dirty(keep);
    Changed();
}

void TRecvView::Clear()
{
    FLines.clear();
    FBlocksDropped += int64_t(FBlocks.size());
    FBlocks.clear();
    FMeasured = 0;
    FDirtyLine = INT_MAX;
    DirtyAll();
    FTotalRows = 0;
    FTopLine = FTopSub = 0;
    FTopRowIndex = 0;
    FCaret = FAnchor = TPos{};
    FDragging = false;
    Changed();
}

QString TRecvView::Text() const
{
    qsizetype total = 0;
    for (const TLine &l : FLines)
        total += Len(l) + 1;
    QString s;
    s.reserve(total);
    bool first = true;
    for (const TLine &l : FLines) {
        if (!first)
            s += QLatin1Char('\n');
        s += TextOf(l);
        first = false;
    }
    return s;
}

// ---------------------------------------------------------------------------
// Caret and selection

TRecvView::TPos TRecvView::Clamp(TPos p) const
{
    if (FLines.empty())
        return TPos{};
    p.Line = std::clamp(p.Line, 0, LineCount() - 1);
    p.Col = std::clamp(p.Col, 0, Len(FLines[p.Line]));
    return p;
}

void TRecvView::SetSelection(TPos anchor, TPos caret)
{
    FAnchor = Clamp(anchor);
    FCaret = Clamp(caret);
    EnsureCaretVisible();
    DirtyAll();
    Changed();
}

QString TRecvView::SelectedText() const
{
    if (!HasSelection())
        return {};
    const TPos a = SelStart(), b = SelEnd();
    if (a.Line == b.Line)
        return TextOf(FLines[a.Line]).mid(a.Col, b.Col - a.Col);
    QString s = TextOf(FLines[a.Line]).mid(a.Col);
    for (int i = a.Line + 1; i < b.Line; ++i) {
        s += QLatin1Char('\n');
        s += TextOf(FLines[i]);
    }
    s += QLatin1Char('\n');
    s += TextOf(FLines[b.Line]).left(b.Col);
    return s;
}

void TRecvView::SelectAll()
{
    if (FLines.empty())
        return;
    FAnchor = TPos{};
    FCaret = TPos{LineCount() - 1, Len(FLines.back())};
    DirtyAll();
    Changed();
}

void TRecvView::CopyToClipboard() const
{
    if (HasSelection())
        QGuiApplication::clipboard()->setText(SelectedText());
}

void TRecvView::CaretToLastLine()
{
    // The caret is not drawn; only a selection going away changes pixels.
    if (HasSelection())
        DirtyAll();
    FCaret = FAnchor = FLines.empty() ? TPos{} : TPos{LineCount() - 1, 0};
    // Show the newest data: the end of the text at the bottom of the view.
    SetTopRow(std::numeric_limits<int64_t>::max() / 2);
    Changed();
}

void TRecvView::EnsureCaretVisible()
{
    if (FLines.empty())
        return;
    EnsureLayout();
    const int sub = RowOfCol(FLines[FCaret.Line], FCaret.Col);
    const int64_t row = RowOfLine(FCaret.Line) + sub;
    const int vis = VisibleRows();
    if (row < FTopRowIndex)
        SetTopRow(row);
    else if (row >= FTopRowIndex + vis)
        SetTopRow(row - vis + 1);
}

// ---------------------------------------------------------------------------
// Search

void TRecvView::SetHighlightTerm(const QString &term)
{
    if (term == FHighlightTerm)
        return;
    FHighlightTerm = term;
    FFoldedTerm = FoldCase(term);
    DirtyAll();
    Invalidate();
}

namespace {
// Maps a hit [p, p + len) in folded text back to the source text.
std::pair<int, int> MapBack(const std::vector<int> &origin, const QString &src, int p, int len)
{
    const int s = origin[p];
    int e = origin[p + len];
    const int lastSrc = origin[p + len - 1];
    if (e <= lastSrc) {
        // The hit ends inside one character's multi-unit folding: take it whole.
        const bool pair = QChar::isHighSurrogate(src[lastSrc].unicode()) && lastSrc + 1 < src.size();
        e = lastSrc + (pair ? 2 : 1);
    }
    return {s, e};
}
} // namespace

std::vector<std::pair<int, int>> TRecvView::LineMatches(int index, const QString &foldedTerm) const
{
    std::vector<std::pair<int, int>> out;
    if (foldedTerm.isEmpty())
        return out;
    const QString &src = TextOf(FLines[index]);
    if (src.size() < 1)
        return out;
    std::vector<int> origin;
    const QString f = FoldCase(src, &origin);
    const int len = int(foldedTerm.size());
    for (qsizetype p = f.indexOf(foldedTerm); p >= 0; p = f.indexOf(foldedTerm, p + len))
        out.push_back(MapBack(origin, src, int(p), len));
    return out;
}

std::vector<std::pair<int, int>> TRecvView::LineMatchesIn(int index, const QString &foldedTerm, int from,
                                                         int to) const
{
    std::vector<std::pair<int, int>> out;
    const QString &text = TextOf(FLines[index]);
    const int len = int(text.size());
    const int pad = int(foldedTerm.size());
    if (pad == 0 || len == 0)
        return out;
    // Every source unit folds to at least one unit: a hit overlapping the part
    // starts and ends within a term's length of it.
    int a = std::clamp(from - pad, 0, len);
    int b = std::clamp(to + pad, a, len);
    if (a > 0 && text[a].isLowSurrogate())
        --a;
    if (b < len && text[b].isLowSurrogate())
        ++b;
    const QString part = text.mid(a, b - a);
    std::vector<int> origin;
    const QString f = FoldCase(part, &origin);
    for (qsizetype p = f.indexOf(foldedTerm); p >= 0; p = f.indexOf(foldedTerm, p + pad)) {
        const auto [s, e] = MapBack(origin, part, int(p), pad);
        if (a + e > from && a + s < to)
            out.emplace_back(a + s, a + e);
    }
    return out;
}

bool TRecvView::Find(const QString &term, bool backwards)
{
    if (term.isEmpty() || FLines.empty())
        return false;
    const QString ft = FoldCase(term);
    const int len = int(ft.size());
    std::vector<int> origin;
    if (!backwards) {
        const TPos from = SelEnd();
        for (int i = from.Line; i < LineCount(); ++i) {
            const QString &src = TextOf(FLines[i]);
            const QString f = FoldCase(src, &origin);
            qsizetype start = 0;
            if (i == from.Line)
                start = std::lower_bound(origin.begin(), origin.end(), from.Col) - origin.begin();
            const qsizetype p = f.indexOf(ft, start);
            if (p >= 0) {
                const auto [s, e] = MapBack(origin, src, int(p), len);
                SetSelection(TPos{i, s}, TPos{i, e});
                return true;
            }
        }
    } else {
        const TPos from = SelStart();
        for (int i = from.Line; i >= 0; --i) {
            const QString &src = TextOf(FLines[i]);
            const QString f = FoldCase(src, &origin);
            qsizetype p;
            if (i == from.Line) {
                const qsizetype end = std::lower_bound(origin.begin(), origin.end(), from.Col) - origin.begin();
                p = end - len >= 0 ? f.lastIndexOf(ft, end - len) : -1;
            } else {
                p = f.lastIndexOf(ft);
            }
            if (p >= 0) {
                const auto [s, e] = MapBack(origin, src, int(p), len);
                SetSelection(TPos{i, s}, TPos{i, e});
                return true;
            }
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Painting

TRecvView::TGlyph TRecvView::GlyphOf(char32_t ch) const
{
    // Most text is ASCII: a table spares it the hash lookup.
    if (ch < FAsciiGlyphs.size() && FAsciiKnown[ch])
        return FAsciiGlyphs[ch];
    auto it = FGlyphs.constFind(ch);
    if (it != FGlyphs.constEnd())
        return *it;
    TGlyph g;
    // The text layout picks the font (fallbacks included) and the glyph,
    // once; a character it shapes into anything but one glyph stays text.
    QTextLayout layout(QString::fromUcs4(&ch, 1), FDrawFont);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    if (runs.size() == 1 && runs.front().glyphIndexes().size() == 1) {
        QRawFont raw = runs.front().rawFont();
        quint32 index = runs.front().glyphIndexes().front();
        // Some fonts list a character they have no outline for (℃ in a
        // common CJK font): the layout stops there and nothing is drawn.
        const QChar::Category cat = QChar::category(ch);
        const bool shouldInk = !QChar::isSpace(ch) && cat != QChar::Other_Control && cat != QChar::Other_Format &&
                               cat != QChar::Mark_NonSpacing && cat != QChar::Mark_Enclosing;
        QRawFont other;
        quint32 otherIndex = 0;
        // (A character no font has, glyph 0, is left to the layout's own
        // fallback, which has looked through the fonts already.)
        if (shouldInk && index != 0 && raw.pathForGlyph(index).isEmpty() && FindSubstitute(ch, raw, other, otherIndex)) {
            const QList<QPointF> adv = other.advancesForGlyphIndexes(QList<quint32>{otherIndex});
            g.Advance = std::max(0, qRound((adv.isEmpty() ? 0 : adv.front().x()) + FDrawFont.letterSpacing()));
            raw = other;
            index = otherIndex;
        }
        g.Font = FontIndexOf(raw);
        g.Index = index;
        g.Mask = MaskOf(g.Font, g.Index);
    }
    FGlyphs.insert(ch, g);
    if (ch < FAsciiGlyphs.size()) {
        FAsciiGlyphs[ch] = g;
        FAsciiKnown[ch] = true;
    }
    return g;
}

int TRecvView::FontIndexOf(const QRawFont &raw) const
{
    auto f = std::find_if(FGlyphFonts.begin(), FGlyphFonts.end(), [&](const TGlyphFont &g) { return g.Font == raw; });
    if (f != FGlyphFonts.end())
        return int(f - FGlyphFonts.begin());
    FGlyphFonts.push_back({raw, {}, {}, {}});
    return int(FGlyphFonts.size()) - 1;
}

bool TRecvView::FindSubstitute(char32_t ch, const QRawFont &layoutFont, QRawFont &font, quint32 &index) const
{
    // The application's font first (what the other boxes of the window
    // draw with), then every installed family, fixed-pitch ones first;
    // listed once per font of the view.
    if (FSubstituteFamilies.isEmpty()) {
        FSubstituteFamilies << QApplication::font().family();
        QStringList proportional;
        for (const QString &f : QFontDatabase::families()) {
            if (f == FSubstituteFamilies.front())
                continue;
            (QFontDatabase::isFixedPitch(f) ? FSubstituteFamilies : proportional) << f;
        }
        FSubstituteFamilies << proportional;
    }
    const QStringList &families = FSubstituteFamilies;
    const QString text = QString::fromUcs4(&ch, 1);
    const qreal size = layoutFont.pixelSize() > 0 ? layoutFont.pixelSize() : qreal(QFontInfo(FDrawFont).pixelSize());
    for (const QString &family : families) {
        if (family == layoutFont.familyName())
            continue;
        QFont f(family);
        f.setPixelSize(std::max(1, qRound(size)));
        f.setStyleStrategy(QFont::StyleStrategy(FDrawFont.styleStrategy() | QFont::NoFontMerging));
        QRawFont raw = QRawFont::fromFont(f);
        if (!raw.isValid() || raw.familyName() != family || !raw.supportsCharacter(ch))
            continue;
        raw.setPixelSize(size);
        const QList<quint32> glyphs = raw.glyphIndexesForString(text);
        if (glyphs.size() != 1 || glyphs.front() == 0 || raw.pathForGlyph(glyphs.front()).isEmpty())
            continue;
        font = raw;
        index = glyphs.front();
        return true;
    }
    return false;
}

int TRecvView::MaskOf(int font, quint32 index) const
{
    TGlyphFont &gf = FGlyphFonts[size_t(font)];
    auto it = gf.Masks.constFind(index);
    if (it != gf.Masks.constEnd())
        return *it;
    int result = -1;
    // Drawn by QPainter at a whole-pixel origin with room all round; what it
    // sets is the mask. Anything but fully set or clear pixels in the pen
    // colour (an anti-aliased or colour glyph) keeps the glyph run.
    const QRectF br = gf.Font.boundingRect(index);
    const int pad = 8;
    const int ox = pad - int(std::floor(std::min<qreal>(0, br.left())));
    const int oy = pad - int(std::floor(std::min<qreal>(0, br.top())));
    const int w = ox + int(std::ceil(std::max<qreal>(0, br.right()))) + pad;
    const int h = oy + int(std::ceil(std::max<qreal>(0, br.bottom()))) + pad;
    if (w <= 4096 && h <= 4096) {
        constexpr QRgb pen = 0xff000000;
        QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
        img.fill(0);
        {
            QPainter gp(&img);
            gp.setPen(QColor::fromRgba(pen));
            QGlyphRun run;
            run.setRawFont(gf.Font);
            run.setGlyphIndexes({index});
            run.setPositions({QPointF(ox, oy)});
            gp.drawGlyphRun(QPointF(0, 0), run);
        }
        int x0 = w, x1 = -1, y0 = h, y1 = -1;
        bool plain = true;
        for (int y = 0; y < h && plain; ++y) {
            const auto *line = reinterpret_cast<const QRgb *>(img.constScanLine(y));
            for (int x = 0; x < w; ++x) {
                if (line[x] == 0)
                    continue;
                if (line[x] != pen) {
                    plain = false;
                    break;
                }
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
        }
        // Pixels at the image's edge may have been cut off.
        const bool inside = x1 < 0 || (x0 > 0 && y0 > 0 && x1 < w - 1 && y1 < h - 1);
        if (plain && inside && (x1 < 0 || x1 - x0 < 64)) {
            TMask m;
            if (x1 >= 0) {
                m.Left = x0 - ox;
                m.Top = y0 - oy;
                m.Width = x1 - x0 + 1;
                m.Height = y1 - y0 + 1;
            }
            m.Row = FMaskRows.size();
            for (int y = y0; y <= y1; ++y) {
                const auto *line = reinterpret_cast<const QRgb *>(img.constScanLine(y));
                uint64_t bits = 0;
                for (int x = x0; x <= x1; ++x)
                    if (line[x])
                        bits |= uint64_t(1) << (x - x0);
                FMaskRows.push_back(bits);
            }
            result = int(FMasks.size());
            FMasks.push_back(m);
        }
    }
    gf.Masks.insert(index, result);
    return result;
}

template <class F>
void TRecvView::ForEachCluster(const TLine &line, int start, int end, F &&draw) const
{
    // Each character at the place the layout gives it (the same sums of
    // whole-pixel advances as selection, matches and hit tests), so wide
    // and fractional glyphs cannot drift; tabs are drawn as space.
    const bool oneCell = OneCell(line);
    const int tabW = kTabColumns * FCharWidth;
    const QString &text = TextOf(line);
    int cx = 0;
    for (int i = start; i < end;) {
        int units;
        const char32_t ch = CodePointAt(text, i, units);
        if (ch == U'\t') {
            cx += tabW - (cx % tabW);
            i += units;
            continue;
        }
        // A character and the combining marks that follow it are drawn as
        // one cluster.
        int adv = oneCell ? FCharWidth : Advance(ch);
        int j = i + units;
        while (!oneCell && j < end) {
            int u;
            const char32_t mark = CodePointAt(text, j, u);
            if (!QChar::isMark(mark))
                break;
            adv += Advance(mark);
            j += u;
        }
        if (ch != U' ' || j > i + units)
            draw(i, j, j == i + units ? GlyphOf(ch) : TGlyph{}, cx);
        cx += adv;
        i = j;
    }
}

void TRecvView::DrawGlyphRuns(QPainter &p) const
{
    for (TGlyphFont &f : FGlyphFonts) {
        if (f.Glyphs.isEmpty())
            continue;
        {
            QGlyphRun run;
            run.setRawFont(f.Font);
            run.setGlyphIndexes(f.Glyphs);
            run.setPositions(f.Positions);
            p.drawGlyphRun(QPointF(0, 0), run);
        }
        // Unshared again, so clearing keeps the buffers for the next row.
        f.Glyphs.clear();
        f.Positions.clear();
    }
}

void TRecvView::DrawRun(QPainter &p, const TLine &line, int start, int end, int x, int baseline) const
{
    if (end <= start)
        return;
    ForEachCluster(line, start, end, [&](int i, int j, const TGlyph &g, int cx) {
        if (g.Font >= 0) {
            TGlyphFont &run = FGlyphFonts[size_t(g.Font)];
            run.Glyphs.append(g.Index);
            run.Positions.append(QPointF(x + cx, baseline));
        } else {
            p.drawText(QPoint(x + cx, baseline), TextOf(line).mid(i, j - i));
        }
    });
    DrawGlyphRuns(p);
}

void TRecvView::DrawRunMasked(TCanvas &c, const TLine &line, int start, int end, int x, int baseline, QRgb pen,
                              const QRect &clip) const
{
    if (end <= start || clip.isEmpty())
        return;
    // A glyph with a mask is written here, the rest goes to QPainter on the
    // image.
    const int clipL = clip.left(), clipR = clip.right() + 1;
    const int clipT = clip.top(), clipB = clip.bottom() + 1;
    bool runs = false;
    ForEachCluster(line, start, end, [&](int i, int j, const TGlyph &g, int cx) {
        if (g.Mask >= 0) {
            const TMask &m = FMasks[size_t(g.Mask)];
            const int gx = x + cx + m.Left, gy = baseline + m.Top;
            const int y0 = std::max(gy, clipT), y1 = std::min(gy + m.Height, clipB);
            // Columns of the mask inside the clip.
            uint64_t keep = ~uint64_t(0);
            if (clipL > gx)
                keep = clipL - gx >= 64 ? 0 : keep << (clipL - gx);
            if (clipR - gx < 64)
                keep &= clipR <= gx ? 0 : ~uint64_t(0) >> (64 - (clipR - gx));
            if (keep && y0 < y1) {
                if (gx + m.Width > c.Filled)
                    FillCanvasTo(c, gx + m.Width);
                const uint64_t *rows = FMaskRows.data() + m.Row + (y0 - gy);
                quint32 *dst = c.Bits + qsizetype(y0) * c.Stride;
                for (int y = y0; y < y1; ++y, ++rows, dst += c.Stride) {
                    for (uint64_t b = *rows & keep; b; b &= b - 1)
                        dst[gx + std::countr_zero(b)] = pen;
                }
            }
        } else if (g.Font >= 0) {
            TGlyphFont &run = FGlyphFonts[size_t(g.Font)];
            run.Glyphs.append(g.Index);
            run.Positions.append(QPointF(x + cx, baseline));
            runs = true;
        } else {
            QPainter &p = CanvasPainter(c);
            p.setClipRect(clip);
            p.setPen(QColor::fromRgb(pen));
            p.drawText(QPoint(x + cx, baseline), TextOf(line).mid(i, j - i));
        }
    });
    if (!runs)
        return;
    QPainter &p = CanvasPainter(c);
    p.setClipRect(clip);
    p.setPen(QColor::fromRgb(pen));
    DrawGlyphRuns(p);
}

QPainter &TRecvView::CanvasPainter(TCanvas &c) const
{
    if (c.Target) {
        // The target has its painter already; a second one may not open.
        if (!c.TargetMoved) {
            FillCanvasTo(c, c.Bounds.width());
            c.Target->save();
            c.Target->translate(c.Origin);
            c.TargetMoved = true;
        }
        return *c.Target;
    }
    if (!c.Painter) {
        // QPainter may draw anywhere in the image.
        FillCanvasTo(c, c.Bounds.width());
        c.Painter = std::make_unique<QPainter>(c.Image);
        c.Painter->setFont(FDrawFont);
    }
    return *c.Painter;
}

void TRecvView::FillCanvasTo(TCanvas &c, int x)
{
    // In steps, so that a row of glyphs does not fill a column at a time.
    x = std::min(c.Bounds.width(), std::max(x, c.Filled + 64));
    const int from = c.Filled;
    c.Filled = x;
    FillCanvas(c, QRect(from, 0, x - from, c.Bounds.height()), c.Base);
}

void TRecvView::FillCanvas(TCanvas &c, const QRect &r, QRgb colour)
{
    const QRect a = r.intersected(c.Bounds);
    if (a.isEmpty())
        return;
    if (a.right() >= c.Filled)
        FillCanvasTo(c, a.right() + 1);
    // One row by hand, the rest copied from it (a copy runs much faster
    // than the plain loop).
    quint32 *first = c.Bits + qsizetype(a.top()) * c.Stride + a.left();
    std::fill(first, first + a.width(), quint32(colour));
    quint32 *row = first + c.Stride;
    for (int y = a.top() + 1; y <= a.bottom(); ++y, row += c.Stride)
        std::memcpy(row, first, size_t(a.width()) * sizeof(quint32));
}

bool TRecvView::CanPaintMasked(const QPainter &p, const QColor &base, const QColor &normal, const QColor &selBack,
                               const QColor &selText) const
{
    // Exact only where a glyph pixel is the pen colour and a fill is the
    // fill colour: whole device pixels, opaque colours, a 32-bit raster target.
    // An anti-aliased font has no masks and would only pay for the image.
    const QPaintEngine *engine = p.paintEngine();
    const QTransform t = p.deviceTransform();
    const bool wholePixels = t.type() <= QTransform::TxTranslate && t.dx() == std::floor(t.dx()) &&
                             t.dy() == std::floor(t.dy());
    return !FPlainPainting && (FDrawFont.styleStrategy() & QFont::NoAntialias) &&
           viewport()->devicePixelRatio() == 1 && wholePixels && engine &&
           engine->type() == QPaintEngine::Raster && engine->paintDevice() &&
           engine->paintDevice()->devicePixelRatio() == 1 && engine->paintDevice()->depth() >= 24 &&
           base.alpha() == 255 &&
           normal.alpha() == 255 && selBack.alpha() == 255 && selText.alpha() == 255;
}

QImage *TRecvView::DirectTarget(QPainter &p, const QRegion &region, const QRect &area)
{
    // One rectangle: the painter's clip is then exactly the area, so nothing
    // written inside it can land where the paint was not asked for.
    if (region.rectCount() != 1 || region.boundingRect() != area)
        return nullptr;
    QPaintDevice *device = p.paintEngine()->paintDevice();
    if (!device || device->devType() != QInternal::Image)
        return nullptr;
    auto *image = static_cast<QImage *>(device);
    if (image->format() != QImage::Format_RGB32 && image->format() != QImage::Format_ARGB32_Premultiplied)
        return nullptr;
    const QRect onImage = area.translated(p.deviceTransform().map(QPoint(0, 0)));
    if (!image->rect().contains(onImage))
        return nullptr;
    // And the window system's clip, when there is one, allows all of it.
    const QRegion system = p.paintEngine()->systemClip();
    if (!system.isEmpty() && !(system.rectCount() == 1 && system.boundingRect().contains(onImage)))
        return nullptr;
    return image;
}

void TRecvView::SetPlainPainting(bool on)
{
    FPlainPainting = on;
    viewport()->update();
}

void TRecvView::paintEvent(QPaintEvent *event)
{
    ++FPaintCount;
    QPainter p(viewport());
    p.setFont(FDrawFont);
    EnsureLayout();
    const QBrush baseBrush = viewport()->palette().brush(viewport()->backgroundRole());
    const QColor base = baseBrush.color();
    const QColor normal = viewport()->palette().color(QPalette::Text);
    const QColor selBack = palette().color(QPalette::Active, QPalette::Highlight);
    const QColor selText = palette().color(QPalette::Active, QPalette::HighlightedText);
    // Only the rows the window system asks for.
    const QRect area = event->region().boundingRect();
    FLastPaintRect = area;
    const QRect canvasArea = area.intersected(viewport()->rect());
    const bool masked = !canvasArea.isEmpty() && baseBrush.style() == Qt::SolidPattern &&
                        viewport()->autoFillBackground() && CanPaintMasked(p, base, normal, selBack, selText);
    FLastPaintMasked = masked;
    // The image holds the painted area; its coordinates are the viewport's
    // shifted by org.
    TCanvas c;
    QPoint org;
    if (!masked && viewport()->autoFillBackground())
        p.fillRect(area, baseBrush);
    if (masked) {
        org = canvasArea.topLeft();
        c.Bounds = QRect(QPoint(0, 0), canvasArea.size());
        c.Base = base.rgba();
        if (QImage *target = DirectTarget(p, event->region(), canvasArea)) {
            // No image of our own and no blit: the pixels go where the
            // painter's would. constBits: the painter already holds the
            // image's data, which must not be detached under it.
            const QPoint at = canvasArea.topLeft() + p.deviceTransform().map(QPoint(0, 0));
            c.Stride = target->bytesPerLine() / qsizetype(sizeof(quint32));
            c.Bits = const_cast<quint32 *>(reinterpret_cast<const quint32 *>(target->constBits())) +
                     qsizetype(at.y()) * c.Stride + at.x();
            c.Target = &p;
            c.Origin = org;
        } else {
            if (FCanvas.width() < canvasArea.width() || FCanvas.height() < canvasArea.height())
                FCanvas = QImage(std::max(FCanvas.width(), canvasArea.width()),
                                 std::max(FCanvas.height(), canvasArea.height()), QImage::Format_RGB32);
            c.Image = &FCanvas;
            c.Bits = reinterpret_cast<quint32 *>(FCanvas.bits());
            c.Stride = FCanvas.bytesPerLine() / qsizetype(sizeof(quint32));
        }
    }
    auto fill = [&](const QRect &rc, const QColor &colour) {
        if (masked)
            FillCanvas(c, rc.translated(-org), colour.rgba());
        else
            p.fillRect(rc, colour);
    };
    // The row's text in pen, only inside clip when it is given.
    auto text = [&](const TLine &l, int rs, int re, int baseline, const QColor &pen, const QRect *clip) {
        if (masked) {
            const QRect bounds = clip ? clip->translated(-org).intersected(c.Bounds) : c.Bounds;
            DrawRunMasked(c, l, rs, re, FMargin - org.x(), baseline - org.y(), pen.rgba(), bounds);
        } else if (clip) {
            p.save();
            p.setClipRect(*clip);
            p.setPen(pen);
            DrawRun(p, l, rs, re, FMargin, baseline);
            p.restore();
        } else {
            p.setPen(pen);
            DrawRun(p, l, rs, re, FMargin, baseline);
        }
    };
    const int vh = std::min(viewport()->height(), area.bottom() + 1);
    const int n = LineCount();
    const bool hasSel = HasSelection();
    const TPos selS = SelStart(), selE = SelEnd();
    int y = FMargin;
    for (int li = FTopLine, sub = FTopSub; li < n && y < vh; ++li, sub = 0) {
        const TLine &l = FLines[li];
        if (y + int64_t(l.Rows - sub) * FRowHeight <= area.top()) {
            y += (l.Rows - sub) * FRowHeight;
            continue;
        }
        // A long line is searched only where its rows are on screen.
        std::vector<std::pair<int, int>> matches;
        if (!FFoldedTerm.isEmpty()) {
            if (Len(l) > kWholeLineSearch) {
                const int lastRow = std::min(l.Rows - 1, sub + (vh - y) / FRowHeight + 1);
                matches = LineMatchesIn(li, FFoldedTerm, RowStart(l, sub), RowEnd(l, lastRow));
            } else {
                matches = LineMatches(li, FFoldedTerm);
            }
        }
        const QColor colour = l.HasColour ? QColor::fromRgb(l.Colour) : normal;
        const int len = Len(l);
        // Selected part of this line; a selection running on to the next line
        // also marks the line break.
        int sa = INT_MAX, se = -1;
        bool selBreak = false;
        if (hasSel && li >= selS.Line && li <= selE.Line) {
            sa = li == selS.Line ? selS.Col : 0;
            se = li == selE.Line ? selE.Col : len;
            selBreak = li < selE.Line;
        }
        for (int r = sub; r < l.Rows && y < vh; ++r, y += FRowHeight) {
            if (y + FRowHeight <= area.top())
                continue;
            const int rs = RowStart(l, r);
            const int re = RowEnd(l, r);
            const bool lastRow = r + 1 == l.Rows;
            const int baseline = y + FAscent;
            auto spanRect = [&](int a, int b, bool withBreak) {
                const int x1 = FMargin + XOf(l, rs, a);
                const int x2 = FMargin + XOf(l, rs, b) + (withBreak ? FCharWidth : 0);
                return QRect(x1, y, x2 - x1, FRowHeight);
            };
            std::vector<QRect> matchRects;
            for (const auto &[ms, me] : matches) {
                const int a = std::max(ms, rs), b = std::min(me, re);
                if (a < b)
                    matchRects.push_back(spanRect(a, b, false));
            }
            QRect selRect;
            {
                const int a = std::max(sa, rs), b = std::min(se, re);
                const bool brk = selBreak && lastRow;
                if (a < b || (brk && a <= b))
                    selRect = spanRect(a, b, brk);
            }
            for (const QRect &rc : matchRects)
                fill(rc, kMatchBackground);
            if (!selRect.isNull())
                fill(selRect, selBack);
            text(l, rs, re, baseline, colour, nullptr);
            for (const QRect &rc : matchRects)
                text(l, rs, re, baseline, Qt::black, &rc);
            if (!selRect.isNull())
                text(l, rs, re, baseline, selText, &selRect);
        }
    }
    if (masked && c.Target) {
        if (c.TargetMoved)
            p.restore();
        FillCanvasTo(c, c.Bounds.width());
    } else if (masked) {
        c.Painter.reset();
        const QRect used(0, 0, c.Filled, c.Bounds.height());
        if (!used.isEmpty())
            p.drawImage(canvasArea.topLeft(), FCanvas, used);
        if (c.Filled < c.Bounds.width())
            p.fillRect(QRect(canvasArea.left() + c.Filled, canvasArea.top(), c.Bounds.width() - c.Filled,
                             c.Bounds.height()),
                       base);
    }
}

// ---------------------------------------------------------------------------
// Input

void TRecvView::keyPressEvent(QKeyEvent *event)
{
    if (OnKeyDown)
        OnKeyDown(event);
    const Qt::KeyboardModifiers mods =
        event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
    if (mods == Qt::ControlModifier && (event->key() == Qt::Key_C || event->key() == Qt::Key_Insert)) {
        CopyToClipboard();
        event->accept();
    } else if (mods == Qt::ControlModifier && event->key() == Qt::Key_A) {
        SelectAll();
        event->accept();
    } else {
        event->ignore();
    }
}

TRecvView::TPos TRecvView::HitTest(const QPoint &pt)
{
    EnsureLayout();
    if (FLines.empty())
        return TPos{};
    const int offset = (pt.y() - FMargin) >= 0 ? (pt.y() - FMargin) / FRowHeight
                                                : -((FMargin - pt.y() + FRowHeight - 1) / FRowHeight);
    const int64_t target = std::clamp<int64_t>(FTopRowIndex + offset, 0, FTotalRows - 1);
    int line = FTopLine, sub = FTopSub;
    int64_t cur = FTopRowIndex;
    WalkRows(line, sub, cur, target);
    if (line >= LineCount()) {
        line = LineCount() - 1;
        sub = FLines[line].Rows - 1;
    }
    const TLine &l = FLines[line];
    sub = std::clamp(sub, 0, l.Rows - 1);
    const int rs = RowStart(l, sub);
    const int re = RowEnd(l, sub);
    int col = ColAt(l, rs, re, pt.x() - FMargin);
    // The end of a wrapped row is the start of the next one; stay on this row.
    if (col == re && sub + 1 < l.Rows && re > rs)
        col = re - 1;
    return TPos{line, col};
}

void TRecvView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    const TPos pos = HitTest(event->position().toPoint());
    FCaret = pos;
    if (!(event->modifiers() & Qt::ShiftModifier))
        FAnchor = pos;
    FDragging = true;
    DirtyAll();
    Invalidate();
}

void TRecvView::mouseMoveEvent(QMouseEvent *event)
{
    if (!FDragging || !(event->buttons() & Qt::LeftButton))
        return;
    QPoint pt = event->position().toPoint();
    if (pt.y() < 0) {
        SetTopRow(FTopRowIndex - 1);
        UpdateScrollBars();
    } else if (pt.y() >= viewport()->height()) {
        SetTopRow(FTopRowIndex + 1);
        UpdateScrollBars();
    }
    pt.setY(std::clamp(pt.y(), 0, std::max(0, viewport()->height() - 1)));
    FCaret = HitTest(pt);
    DirtyAll();
    Invalidate();
}

void TRecvView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        FDragging = false;
}

void TRecvView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || FLines.empty())
        return;
    const TPos pos = HitTest(event->position().toPoint());
    const QString &s = TextOf(FLines[pos.Line]);
    auto isWord = [&](int i) { return i >= 0 && i < s.size() && (s[i].isLetterOrNumber() || s[i] == QLatin1Char('_')); };
    int a = pos.Col, b = pos.Col;
    if (!isWord(a) && isWord(a - 1))
        --a, --b;
    if (!isWord(a))
        return;
    while (isWord(a - 1))
        --a;
    while (isWord(b))
        ++b;
    FAnchor = TPos{pos.Line, a};
    FCaret = TPos{pos.Line, b};
    FDragging = false;
    DirtyAll();
    Invalidate();
}
