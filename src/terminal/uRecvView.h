#pragma once
// Read-only terminal text view for the receive area.
//
// The model is a deque of lines, each with an optional text colour, so that
// appending at the end and dropping the oldest lines never move the rest.
// A line of printable ASCII may be added as bytes: it is kept in a byte
// store of large blocks, freed oldest first as lines go, and widened to a
// QString only when something reads it (a paint reads the rows on screen),
// so a fast stream of lines costs no allocation per line.
// Long lines wrap at the view's width, character by character; each line
// caches its row starts, extended from its last row when text is appended
// and rebuilt lazily when the width changes. Lines added inside a bulk update
// are measured only at its end, so lines trimmed away meanwhile cost no
// layout. Painting touches only the rows on screen, and appending while the
// view follows the end scrolls the pixels already there and paints only the
// changed rows.
//
// Key bindings are exactly Ctrl+C and Ctrl+Insert (copy) and Ctrl+A (select
// all). OnKeyDown sees every key first and cannot consume it.
#include <QAbstractScrollArea>
#include <QColor>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QPointF>
#include <QRawFont>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <algorithm>
#include <array>
#include <climits>
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QKeyEvent;
class QMouseEvent;
class QPainter;
class QPaintEvent;
class QResizeEvent;

class TRecvView : public QAbstractScrollArea {
    Q_OBJECT

public:
    // A place in the text: line index and UTF-16 offset in that line.
    struct TPos {
        int Line = 0;
        int Col = 0;
        auto operator<=>(const TPos &) const = default;
    };

    explicit TRecvView(QWidget *parent = nullptr);
    ~TRecvView() override;

    // ---- line model ----
    int LineCount() const { return static_cast<int>(FLines.size()); }
    const QString &Line(int index) const { return TextOf(FLines[index]); }
    // Line(index).size(), without widening a line kept as bytes.
    int LineLength(int index) const { return Len(FLines[index]); }
    // Invalid colour: the line has no markup and uses the normal text colour.
    QColor LineColor(int index) const;
    void SetLineColor(int index, const QColor &colour);
    void AddLine(const QString &text, const QColor &colour = QColor());
    void AddLine(QString &&text, const QColor &colour = QColor());
    // Appends to the last line (adds a line when there is none).
    void AppendToLastLine(const QString &text);
    // The same for n bytes that are all printable ASCII (0x20..0x7E): as
    // AddLine/AppendToLastLine with their Latin-1 text, kept as bytes.
    void AddAsciiLine(const char *bytes, int n, const QColor &colour = QColor());
    void AppendAsciiToLastLine(const char *bytes, int n);
    // Removes the first n lines (all when n >= LineCount).
    void DeleteFirstLines(int n);
    // Removes the last n lines (all when n >= LineCount): what was shown
    // provisionally and is now shown in full.
    void DeleteLastLines(int n);
    void Clear();
    // The whole text, lines joined by LF.
    QString Text() const;

    // Changes between BeginUpdate and the matching EndUpdate are laid out
    // and painted once, at the end: before EndUpdate returns, unless the
    // scroll bar is about to appear or go (the view is laid out anew first,
    // and painted on the event loop's next pass). Brackets nest.
    void BeginUpdate();
    void EndUpdate();
    bool Updating() const { return FUpdateCount > 0; }
    // While painting is held, the end of a bracket changes the model only:
    // the picture and the scroll bar stay as they are. What changed waits for
    // PaintHeldChanges or for any other repaint of the view, which sets the
    // bar and paints it too (one bulk of dirty rows, one move of the pixels).
    void HoldPaint(bool on) { FPaintHeld = on; }
    bool PaintWaiting() const { return FPaintWaiting; }
    // Sets the bar and paints what held brackets left: before returning,
    // unless the bar is about to appear or go (as EndUpdate).
    void PaintHeldChanges();

    // ---- caret and selection ----
    TPos Caret() const { return FCaret; }
    TPos Anchor() const { return FAnchor; }
    bool HasSelection() const { return FCaret != FAnchor; }
    TPos SelStart() const { return std::min(FCaret, FAnchor); }
    TPos SelEnd() const { return std::max(FCaret, FAnchor); }
    // Positions are clamped to the text; the caret is scrolled into view.
    void SetSelection(TPos anchor, TPos caret);
    void SetCaret(TPos pos) { SetSelection(pos, pos); }
    QString SelectedText() const;
    void SelectAll();
    void CopyToClipboard() const;
    // Caret (no selection) to column 1 of the last line, scrolled so that
    // the end of the text is in view.
    void CaretToLastLine();

    // ---- search ----
    // Highlights every occurrence of term, ignoring letter case; empty: off.
    void SetHighlightTerm(const QString &term);
    const QString &HighlightTerm() const { return FHighlightTerm; }
    // Finds term ignoring letter case, behind the selection (forwards) or
    // before it (backwards), without wrapping around. A hit becomes the
    // selection and is scrolled into view; false leaves everything as it was.
    bool Find(const QString &term, bool backwards);
    // Occurrences of the (already folded) term in line, as [start, end)
    // offsets of the line's own text, not overlapping, in order.
    std::vector<std::pair<int, int>> LineMatches(int index, const QString &foldedTerm) const;
    // The same for the part [from, to) of a line: the occurrences that
    // overlap it, found in that part and a term's length either side.
    std::vector<std::pair<int, int>> LineMatchesIn(int index, const QString &foldedTerm, int from, int to) const;

    // Full Unicode case folding (ß -> ss, ŉ -> ʼn, ...). origin, when given,
    // receives for each unit of the result the offset of the source character
    // it came from, plus one final entry holding s.size().
    static QString FoldCase(QStringView s, std::vector<int> *origin = nullptr);

    // ---- geometry (in screen rows of the current wrap width) ----
    int64_t TotalRows();
    int64_t TopRow();
    int VisibleRows() const;
    // First line with a row on screen.
    int TopLine();
    int RowHeight() const { return FRowHeight; }
    int CharWidth() const { return FCharWidth; }
    // Rows line index takes at the current width.
    int LineRows(int index);
    // Start offset of each row of line index at the current width.
    std::vector<int> LineRowStarts(int index);
    // Position under a point of the viewport.
    TPos HitTest(const QPoint &pt);
    // Blocks the byte store holds (for tests that it lets go of them).
    int ByteBlockCount() const { return int(FBlocks.size()); }
    // Number of times the viewport was painted (for tests of the bulk brackets).
    int PaintCount() const { return FPaintCount; }
    // Bounds of what the last paint was asked to cover.
    QRect LastPaintRect() const { return FLastPaintRect; }
    // Testing: paint with QPainter only, without the glyph masks, as the
    // reference the fast painter must match pixel for pixel.
    void SetPlainPainting(bool on);
    // Whether the last paint went through the glyph masks.
    bool LastPaintUsedMasks() const { return FLastPaintMasked; }

    // Called with every key press before the view's own bindings.
    std::function<void(QKeyEvent *)> OnKeyDown;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct TLine {
        // A line kept as bytes (Bytes set) widens into Text on first reading.
        mutable QString Text;
        const char *Bytes = nullptr;
        int64_t Block = -1;     // the byte block holding them
        // Lines measured by character: starts of rows 1.. (row 0 starts at 0).
        std::vector<int> Starts;
        int Size = 0;           // of Bytes
        QRgb Colour = 0;
        int Rows = 1;           // valid while FLayoutWidth is current and measured
        bool HasColour = false;
        bool Simple = true;     // only printable ASCII: every character one cell
    };

    static int Len(const TLine &line) { return line.Bytes ? line.Size : int(line.Text.size()); }
    static const QString &TextOf(const TLine &line)
    {
        if (line.Bytes && line.Text.size() != line.Size)
            line.Text = QString::fromLatin1(line.Bytes, line.Size);
        return line.Text;
    }
    // Room for n bytes at the end of the byte store, counted as one more
    // line of the block returned in block.
    char *TakeBytes(int n, int64_t &block);
    // A line kept as bytes gives them up (its Text stays as it was).
    void ReleaseBytes(TLine &line);
    // Measures and marks the last line after it grew from oldLen units.
    void LastLineGrew(int oldLen, bool wasOneCell);
    void ApplyFont();
    int WrapWidth() const;
    int Advance(char32_t ch) const;
    // Measures the rows of line from its row that holds offset from on
    // (0: the whole line); the rows before it keep their starts.
    void Measure(TLine &line, int from) const;
    int RowStart(const TLine &line, int row) const;
    int RowEnd(const TLine &line, int row) const;
    // Row of line that holds offset col.
    int RowOfCol(const TLine &line, int col) const;
    // Measures the lines added since the last layout.
    void MeasurePending();
    // Line index and those after it changed, line index from offset col on
    // (0: all of it): its rows before the one that holds col keep their
    // pixels.
    void Dirty(int index, int col = 0);
    // Everything on screen changed.
    void DirtyAll();
    // Hands the changes since the last call to the window system: scrolls
    // the pixels that stay and asks for the rows that changed, painted at
    // once when now is set, else on the window system's next pass.
    void Invalidate(bool now = false);
    // x of offset col within the row starting at rowStart.
    int XOf(const TLine &line, int rowStart, int col) const;
    int ColAt(const TLine &line, int rowStart, int rowEnd, int x) const;
    // Recomputes every line's row count when the width changed.
    void EnsureLayout();
    bool OneCell(const TLine &line) const;
    // Moves (line, sub), whose row index is cur, to row target.
    void WalkRows(int &line, int &sub, int64_t &cur, int64_t target) const;
    void SetTopRow(int64_t row);
    int64_t RowOfLine(int index);
    // Returns whether the bar may be shown or hidden by it: the scroll area
    // then lays itself out on its next pass.
    bool UpdateScrollBars();
    void EnsureCaretVisible();
    void Changed();
    TPos Clamp(TPos p) const;
    void DrawRun(QPainter &p, const TLine &line, int start, int end, int x, int baseline) const;
    // Calls draw(i, j, glyph, cx) for each drawn cluster [i, j) of the row
    // part [start, end), cx its place from the part's start (spaces and tabs
    // only move on); glyph is the cluster's glyph (none for a cluster of
    // several characters).
    template <class F>
    void ForEachCluster(const TLine &line, int start, int end, F &&draw) const;
    // Draws the glyphs DrawRun gathered per font, and empties the lists.
    void DrawGlyphRuns(QPainter &p) const;
    // The glyph that draws ch (in the draw font, the fallback the text
    // layout picks for it, or, when that one has the character but draws
    // nothing, another installed font that draws it), looked up once per
    // character.
    struct TGlyph {
        int Font = -1;          // index in FGlyphFonts; -1: drawn as text
        quint32 Index = 0;
        int Mask = -1;          // index in FMasks; -1: drawn as a glyph run
        int Advance = -1;       // the substitute's advance; -1: the draw font's
    };
    TGlyph GlyphOf(char32_t ch) const;
    // A font other than layoutFont (the layout's pick, at its size) that
    // draws ch, and the glyph; false when none does.
    bool FindSubstitute(char32_t ch, const QRawFont &layoutFont, QRawFont &font, quint32 &index) const;
    int FontIndexOf(const QRawFont &raw) const;

    // Painting through glyph masks: mono glyphs are drawn by QPainter once
    // each, kept as one bit mask per pixel row, and later written straight
    // into an opaque image that is blitted to the viewport in one go
    // (QPainter's mono glyph blitter cost most of a tick).
    struct TMask {
        int Left = 0;           // of the mask's first column, from the pen position
        int Top = 0;            // of its first row, from the baseline
        int Width = 0;
        int Height = 0;
        size_t Row = 0;         // first row in FMaskRows
    };
    // Mask of a glyph, made on first use; -1 when it is not a plain mono
    // glyph no wider than 64 pixels.
    int MaskOf(int font, quint32 index) const;
    // What a paint on the image needs: its pixels, its clip and a painter
    // opened on it for what has no mask. The image is either the view's own
    // (blitted to the target at the end) or the paint's target itself, at
    // the painted area, when that is a 32-bit image asked for one rectangle.
    struct TCanvas {
        QImage *Image = nullptr; // the view's own; not used for the target
        quint32 *Bits = nullptr;
        qsizetype Stride = 0;   // in pixels
        QRect Bounds;
        // Columns [0, Filled) hold the background; the rest are still
        // unwritten and reach the viewport as a plain fill, not the image.
        int Filled = 0;
        QRgb Base = 0;
        std::unique_ptr<QPainter> Painter;
        // Writing into the target: the paint's own painter, moved to the
        // area's origin while it draws for the canvas.
        QPainter *Target = nullptr;
        QPoint Origin;
        bool TargetMoved = false;
    };
    QPainter &CanvasPainter(TCanvas &c) const;
    // Makes the background reach column x (exclusive).
    static void FillCanvasTo(TCanvas &c, int x);
    // DrawRun on the image in colour pen, only inside clip.
    void DrawRunMasked(TCanvas &c, const TLine &line, int start, int end, int x, int baseline, QRgb pen,
                       const QRect &clip) const;
    static void FillCanvas(TCanvas &c, const QRect &r, QRgb colour);
    // The image p paints on, when the masks may write area straight into it.
    static QImage *DirectTarget(QPainter &p, const QRegion &region, const QRect &area);
    // Whether the masks draw exactly what QPainter would on the viewport.
    bool CanPaintMasked(const QPainter &p, const QColor &base, const QColor &normal, const QColor &selBack,
                        const QColor &selText) const;

    std::deque<TLine> FLines;
    // Blocks of the bytes of lines kept as bytes, oldest first; block
    // number FBlocksDropped is FBlocks.front().
    struct TByteBlock {
        std::unique_ptr<char[]> Data;
        int Used = 0;
        int Capacity = 0;
        int Lines = 0;          // lines that keep bytes in it
    };
    std::deque<TByteBlock> FBlocks;
    std::unique_ptr<char[]> FSpareBlock;
    int64_t FBlocksDropped = 0;
    int64_t FTotalRows = 0;
    // Top of the view: line, row inside it, and the row's index in the text.
    int FTopLine = 0;
    int FTopSub = 0;
    int64_t FTopRowIndex = 0;
    int FLayoutWidth = -1;      // wrap width the row counts were made for; -1: stale
    int FMeasured = 0;          // lines [0, FMeasured) are measured at FLayoutWidth
    // Rows removed from the front since the view began, so a row keeps its
    // number across trims: what the window shows is compared by it.
    int64_t FRowsDropped = 0;
    int64_t FPaintedTop = -1;   // FRowsDropped + top row of the last invalidation; -1: none
    int64_t FPaintedEnd = -1;   // FRowsDropped + rows of text at the last invalidation
    int FDirtyLine = INT_MAX;   // first line changed since the last invalidation
    int FDirtyCol = 0;          // where in FDirtyLine the change begins (set with it)
    bool FDirtyAll = true;
    QRect FLastPaintRect;
    int FUpdateCount = 0;
    bool FPendingChange = false;
    bool FPaintHeld = false;
    bool FPaintWaiting = false;   // a held bracket changed the view
    bool FBarWaiting = false;     // ... and the scroll bar has yet to follow
    bool FSyncingScroll = false;

    TPos FCaret;
    TPos FAnchor;
    bool FDragging = false;

    QString FHighlightTerm;
    QString FFoldedTerm;

    // The widget's font with letter spacing that rounds every advance to
    // whole pixels; used for all measuring and drawing.
    QFont FDrawFont;
    int FCharWidth = 8;
    int FRowHeight = 16;
    int FAscent = 12;
    int FMargin = 2;
    bool FFixedPitch = true;
    mutable QHash<char32_t, int> FAdvances;
    // Rows are drawn as glyph runs from these (text shaping per paint cost
    // half of a tick); one run per font a row needs.
    struct TGlyphFont {
        QRawFont Font;
        // The run being gathered for the row in hand.
        QVector<quint32> Glyphs;
        QVector<QPointF> Positions;
        // Glyph index -> index in FMasks (-1: none).
        QHash<quint32, int> Masks;
    };
    mutable QHash<char32_t, TGlyph> FGlyphs;
    mutable std::array<TGlyph, 128> FAsciiGlyphs;
    mutable std::array<bool, 128> FAsciiKnown{};
    mutable std::vector<TGlyphFont> FGlyphFonts;
    // Families tried, in order, for a character whose font draws nothing.
    mutable QStringList FSubstituteFamilies;
    mutable std::vector<TMask> FMasks;
    mutable std::vector<uint64_t> FMaskRows;
    // Reused between paints; at least as large as the area painted.
    QImage FCanvas;
    bool FPlainPainting = false;
    bool FLastPaintMasked = false;
    int FPaintCount = 0;
};
