// The receive view: line model, wrapping, scrolling, selection, search and
// the key bindings.
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "uRecvView.h"

namespace {

using TPos = TRecvView::TPos;

// A view of a known size with cols characters per row.
struct TViewFixture : ::testing::Test {
    TRecvView view;
    int cols = 20;
    void SetUp() override
    {
        view.show();
        SizeForColumns(20, 10);
    }
    void SizeForColumns(int c, int rows)
    {
        cols = c;
        // Frame and margins: make the viewport exactly c cells plus margins.
        view.resize(1000, 1000);
        QApplication::processEvents();
        const int extraW = view.width() - view.viewport()->width();
        const int extraH = view.height() - view.viewport()->height();
        view.resize(c * view.CharWidth() + 4 + extraW, rows * view.RowHeight() + 2 + extraH);
        QApplication::processEvents();
    }
    int64_t RecountRows()
    {
        int64_t total = 0;
        for (int i = 0; i < view.LineCount(); ++i)
            total += view.LineRows(i);
        return total;
    }
    // As the window's tick: n new lines and the move to the end in one bracket.
    int ticked = 0;
    void Tick(int n)
    {
        view.BeginUpdate();
        for (int i = 0; i < n; ++i, ++ticked)
            view.AddLine(QStringLiteral("line %1").arg(ticked));
        view.CaretToLastLine();
        view.EndUpdate();
    }
    void Key(int key, Qt::KeyboardModifiers mods)
    {
        QKeyEvent ev(QEvent::KeyPress, key, mods);
        QApplication::sendEvent(&view, &ev);
    }
};

TEST_F(TViewFixture, WrapsLongLinesAtTheViewWidth)
{
    // The expected counts below hold only for exactly 20 cells, so a viewport of another width
    // must stop the test here instead of failing each case.
    ASSERT_EQ(view.CharWidth() * 20 + 4, view.viewport()->width());
    // Without tabs the count is the length divided by 20, rounded up, and at least 1: 60
    // characters give 3 rows, 61 give 4, and the empty line still takes one. In the last case nine
    // characters and a tab reach cell 16 and ten more end at 26, so two rows; a tab counted as one
    // cell would give 20 and a single row.
    struct Case {
        QString text;
        int rows;
    } cases[] = {
        {QString(), 1},
        {QString(19, QLatin1Char('x')), 1},
        {QString(20, QLatin1Char('x')), 1},
        {QString(21, QLatin1Char('x')), 2},
        {QString(60, QLatin1Char('x')), 3},
        {QString(61, QLatin1Char('x')), 4},
        // A tab fills up to the next multiple of eight cells.
        {QStringLiteral("\t\t\tabcd"), 2},
        {QStringLiteral("\tab"), 1},
        // A tab past the first few characters still counts as one.
        {QStringLiteral("xxxxxxxxx\tabcdefghij"), 2},
    };
    for (const Case &c : cases) {
        view.Clear();
        view.AddLine(c.text);
        EXPECT_EQ(c.rows, view.LineRows(0)) << c.text.size();
        EXPECT_EQ(c.rows, view.TotalRows());
    }
}

TEST_F(TViewFixture, RowCountsFollowWidthChangesAndEdits)
{
    // Lengths run from 0 to 69, which covers empty lines, lines that end exactly at the edge and
    // lines that wrap up to four times.
    for (int i = 0; i < 200; ++i)
        view.AddLine(QString(i % 70, QLatin1Char('a' + i % 26)));
    // The last line was added with 199 % 70 = 59 characters, so this takes it to 104 and from
    // three rows to six. The total has to follow the growth of a line that is already in the
    // model.
    view.AppendToLastLine(QString(45, QLatin1Char('z')));
    EXPECT_EQ(RecountRows(), view.TotalRows());
    const int64_t wide = view.TotalRows();
    SizeForColumns(7, 10);
    EXPECT_GT(view.TotalRows(), wide);
    // Lazily recomputed totals must equal a line-by-line count at the new width.
    EXPECT_EQ(RecountRows(), view.TotalRows());
    // A second check that does not ask the view for row counts. The text is ASCII without tabs,
    // one cell a character, so a line takes its length over 7 rounded up: 7 characters give 13 / 7
    // = 1 and 8 give 14 / 7 = 2. The max covers the empty line, for which the division gives 0.
    int64_t expected = 0;
    for (int i = 0; i < view.LineCount(); ++i)
        expected += std::max<int64_t>(1, (view.Line(i).size() + 6) / 7);
    EXPECT_EQ(expected, view.TotalRows());
    view.DeleteFirstLines(50);
    EXPECT_EQ(150, view.LineCount());
    EXPECT_EQ(RecountRows(), view.TotalRows());
}

TEST_F(TViewFixture, WidthChangeKeepsTheTopLine)
{
    // The number in front makes each line's text unique, so comparing texts is enough to tell
    // whether the same line is at the top.
    for (int i = 0; i < 400; ++i)
        view.AddLine(QStringLiteral("%1:").arg(i) + QString(i % 45, QLatin1Char('w')));
    view.verticalScrollBar()->setValue(int(view.TotalRows() / 2));
    // Taken once, before the loop: the widths follow one another without a reset, so a small drift
    // at each change would add up and show. The last width is the one the test started from.
    const QString top = view.Line(view.TopLine());
    for (int c : {9, 33, 5, 20}) {
        SizeForColumns(c, 10);
        EXPECT_EQ(top, view.Line(view.TopLine())) << c;
        // The row number of the top line differs at each width although the line stays. The bar
        // has to be moved along with it, and its range must end where the last row touches the
        // bottom of the view.
        EXPECT_EQ(view.TopRow(), view.verticalScrollBar()->value()) << c;
        EXPECT_EQ(view.TotalRows() - view.VisibleRows(), view.verticalScrollBar()->maximum()) << c;
    }
}

TEST_F(TViewFixture, ScrollPositionSurvivesDroppingOlderLines)
{
    for (int i = 0; i < 1000; ++i)
        view.AddLine(QStringLiteral("line %1 ").arg(i) + QString(i % 50, QLatin1Char('.')));
    view.verticalScrollBar()->setValue(int(view.TotalRows() * 3 / 4));
    const int top = view.TopLine();
    const QString topText = view.Line(top);
    // The top line keeps its text but gets a lower index and a lower row, since both count from
    // the first line still held. The bar's value must fall by the same number of rows.
    view.DeleteFirstLines(500);
    ASSERT_GE(view.TopLine(), 0);
    EXPECT_EQ(topText, view.Line(view.TopLine()));
    EXPECT_EQ(view.TopRow(), view.verticalScrollBar()->value());
    // Dropping lines above and through the top leaves a consistent view.
    view.DeleteFirstLines(view.TopLine() + 10);
    // The deletion took the top line itself and the nine after it, so there is no old position to
    // return to and the view starts at row 0.
    EXPECT_EQ(0, view.TopRow());
    EXPECT_EQ(RecountRows(), view.TotalRows());
}

TEST_F(TViewFixture, CaretToLastLineShowsTheEnd)
{
    for (int i = 0; i < 300; ++i)
        view.AddLine(QStringLiteral("row %1").arg(i));
    view.AddLine(QString(95, QLatin1Char('q')));   // five rows
    view.CaretToLastLine();
    // The caret goes to the start of the last line, index 300 after the 300 short ones, while the
    // view scrolls to that line's last row. Scrolling only until the caret is visible could leave
    // some of the five rows below the edge.
    EXPECT_EQ((TPos{300, 0}), view.Caret());
    EXPECT_FALSE(view.HasSelection());
    EXPECT_EQ(view.TotalRows() - view.VisibleRows(), view.TopRow());
    EXPECT_EQ(view.verticalScrollBar()->maximum(), view.verticalScrollBar()->value());
}

TEST_F(TViewFixture, ModelEditsKeepTextAndColours)
{
    const QColor green(0, 128, 0), blue(0, 0, 255);
    view.AppendToLastLine(QStringLiteral("ab"));    // no line yet: one appears
    view.AppendToLastLine(QStringLiteral("c"));
    view.AddLine(QStringLiteral("d"), green);
    view.AddLine(QString(), blue);
    view.SetLineColor(2, green);
    // Text puts line breaks between lines and none after the last. The final break here belongs to
    // the empty third line.
    EXPECT_EQ(QStringLiteral("abc\nd\n"), view.Text());
    // A line that came into being through AppendToLastLine has no colour of its own, which is
    // reported as an invalid QColor.
    EXPECT_FALSE(view.LineColor(0).isValid());
    EXPECT_EQ(green, view.LineColor(1));
    EXPECT_EQ(green, view.LineColor(2));
    view.DeleteFirstLines(1);
    EXPECT_EQ(QStringLiteral("d\n"), view.Text());
    // Asking for more lines than there are empties the model. No lines means no rows, whereas a
    // single empty line counts as one row.
    view.DeleteFirstLines(10);
    EXPECT_EQ(0, view.LineCount());
    EXPECT_EQ(0, view.TotalRows());
}

TEST(TRecvViewFold, FullCaseFolding)
{
    struct Case {
        QString in, out;
    } cases[] = {
        {QStringLiteral("AbC"), QStringLiteral("abc")},
        {QStringLiteral("Straße"), QStringLiteral("strasse")},
        {QStringLiteral("ẞ"), QStringLiteral("ss")},
        {QStringLiteral("ﬁ"), QStringLiteral("fi")},
        {QStringLiteral("ΌΣΟΣ"), QStringLiteral("όσοσ")},
        {QStringLiteral("İ"), QString::fromUtf16(u"i\u0307")},
        {QStringLiteral("Ǆ"), QStringLiteral("ǆ")},
        {QString::fromUtf16(u"\U00010400"), QString::fromUtf16(u"\U00010428")},  // Deseret
        {QStringLiteral("中文"), QStringLiteral("中文")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.out, TRecvView::FoldCase(c.in)) << c.in.toStdString();
    // The origin list leads from the folded text back to the source. It has one entry for each
    // folded code unit and one more for the end: both halves of "ss" point to index 1, and the
    // final 3 is the length of the source. With the end entry a match that reaches the end of a
    // line can be mapped back as well.
    std::vector<int> origin;
    EXPECT_EQ(QStringLiteral("xssy"), TRecvView::FoldCase(QStringLiteral("XßY"), &origin));
    EXPECT_EQ((std::vector<int>{0, 1, 1, 2, 3}), origin);
}

TEST_F(TViewFixture, FindMovesFromTheSelectionWithoutWrapping)
{
    view.AddLine(QStringLiteral("ab AB"));
    view.AddLine(QStringLiteral("none"));
    view.AddLine(QStringLiteral("xaB"));
    view.SetCaret(TPos{0, 0});
    // Each search starts from the selection left by the one before, so the three calls walk
    // through the text. Case is ignored and the line without a match is passed over.
    const std::pair<TPos, TPos> forward[] = {
        {{0, 0}, {0, 2}}, {{0, 3}, {0, 5}}, {{2, 1}, {2, 3}}};
    for (const auto &[s, e] : forward) {
        ASSERT_TRUE(view.Find(QStringLiteral("Ab"), false));
        EXPECT_EQ(s, view.SelStart());
        EXPECT_EQ(e, view.SelEnd());
    }
    // Past the last match the search reports failure and leaves the selection alone. The backward
    // searches that follow depend on this, as they start from the match at {2, 1}.
    EXPECT_FALSE(view.Find(QStringLiteral("Ab"), false));
    EXPECT_EQ((TPos{2, 1}), view.SelStart());   // unchanged
    ASSERT_TRUE(view.Find(QStringLiteral("ab"), true));
    EXPECT_EQ((TPos{0, 3}), view.SelStart());
    ASSERT_TRUE(view.Find(QStringLiteral("ab"), true));
    EXPECT_EQ((TPos{0, 0}), view.SelStart());
    EXPECT_FALSE(view.Find(QStringLiteral("ab"), true));
    EXPECT_EQ((TPos{0, 0}), view.SelStart());
    // An empty term finds nothing; it does not count as a match at the caret.
    EXPECT_FALSE(view.Find(QString(), false));
}

TEST_F(TViewFixture, FindAndHighlightUseFullFolding)
{
    view.AddLine(QStringLiteral("GROSSE Größe"));
    // LineMatches takes a term that is already folded, whereas Find is given the raw one. In the
    // folded line the match covers units 7 to 13, but sharp s is a single character in the source,
    // so the range reported is 7 to 12. The first word does not match because o and ö stay
    // different letters.
    const QString ft = TRecvView::FoldCase(QStringLiteral("grösse"));
    const auto m = view.LineMatches(0, ft);
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ((std::pair<int, int>{7, 12}), m[0]);
    view.SetCaret(TPos{0, 0});
    // The first hit is the two capital letters of the first word. The second is the single ß,
    // whose folded form is "ss": the selection covers one character although the term has two.
    ASSERT_TRUE(view.Find(QStringLiteral("SS"), false));
    EXPECT_EQ(QStringLiteral("SS"), view.SelectedText());
    ASSERT_TRUE(view.Find(QStringLiteral("SS"), false));
    EXPECT_EQ(QStringLiteral("ß"), view.SelectedText());
}

TEST_F(TViewFixture, ScrollsAFoundMatchIntoView)
{
    for (int i = 0; i < 500; ++i)
        view.AddLine(QStringLiteral("filler %1").arg(i));
    view.AddLine(QStringLiteral("needle"));
    view.SetCaret(TPos{0, 0});
    ASSERT_EQ(0, view.TopRow());
    ASSERT_TRUE(view.Find(QStringLiteral("NEEDLE"), false));
    const int64_t row = 500;
    EXPECT_LE(view.TopRow(), row);
    EXPECT_GT(view.TopRow() + view.VisibleRows(), row);
}

TEST_F(TViewFixture, OnlyCopyAndSelectAllKeysAct)
{
    view.AddLine(QStringLiteral("first"));
    view.AddLine(QStringLiteral("second"));
    std::vector<int> seen;
    // The hook receives each key press, including those the view itself does nothing with. The
    // count at the end relies on this.
    view.OnKeyDown = [&](QKeyEvent *e) { seen.push_back(e->key()); };
    // The caret is put one character in, with text on both sides, so that a key that moved it or
    // deleted text would show in the checks below.
    view.SetCaret(TPos{0, 1});
    for (int key : {Qt::Key_Right, Qt::Key_End, Qt::Key_Delete, Qt::Key_Backspace, Qt::Key_Z})
        Key(key, Qt::NoModifier);
    Key(Qt::Key_V, Qt::ControlModifier);
    Key(Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ((TPos{0, 1}), view.Caret());
    EXPECT_FALSE(view.HasSelection());
    EXPECT_EQ(QStringLiteral("first\nsecond"), view.Text());

    Key(Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(QStringLiteral("first\nsecond"), view.SelectedText());
    struct Copy {
        int key;
        QString expect;
    } copies[] = {{Qt::Key_C, QStringLiteral("first\nsecond")}, {Qt::Key_Insert, QStringLiteral("irst\nse")}};
    for (const Copy &c : copies) {
        // The clipboard is filled with another text first; otherwise a key that copied nothing
        // could pass on what the previous round left there.
        QGuiApplication::clipboard()->setText(QStringLiteral("old"));
        if (c.key == Qt::Key_Insert)
            view.SetSelection(TPos{0, 1}, TPos{1, 2});
        Key(c.key, Qt::ControlModifier);
        EXPECT_EQ(c.expect, QGuiApplication::clipboard()->text());
    }
    // Five plain keys, Ctrl+V, Ctrl+Shift+A, Ctrl+A and the two copy keys.
    EXPECT_EQ(10u, seen.size());
}

TEST_F(TViewFixture, MouseDragSelects)
{
    view.AddLine(QStringLiteral("hello world"));
    view.AddLine(QStringLiteral("second line"));
    const int cw = view.CharWidth(), rh = view.RowHeight();
    // Turns a cell into a viewport position: past the 2 pixel margin, one pixel into the cell so
    // that the nearest character edge is its left one, and at half the row's height.
    auto at = [&](int col, int row) { return QPointF(2 + col * cw + 1, 2 + row * rh + rh / 2); };
    // The events go to the viewport because that is the widget that gets the mouse in a scroll
    // area. The buttons argument is the state after the event, hence no button for the release.
    auto send = [&](QEvent::Type t, QPointF p, Qt::MouseButtons b) {
        QMouseEvent ev(t, p, view.viewport()->mapToGlobal(p), Qt::LeftButton, b, Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &ev);
    };
    // The press is on the w of "world" and the drag ends one row lower after six characters, just
    // behind "second". The double click then falls on the second letter of "line" and replaces the
    // selection by the whole word.
    send(QEvent::MouseButtonPress, at(6, 0), Qt::LeftButton);
    send(QEvent::MouseMove, at(6, 1), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, at(6, 1), Qt::NoButton);
    EXPECT_EQ(QStringLiteral("world\nsecond"), view.SelectedText());
    send(QEvent::MouseButtonDblClick, at(8, 1), Qt::LeftButton);
    EXPECT_EQ(QStringLiteral("line"), view.SelectedText());
}

TEST_F(TViewFixture, BulkUpdatePaintsOnceAtTheEnd)
{
    view.show();
    QApplication::processEvents();
    // An immediate paint, so that nothing is outstanding when the count is taken and the view has
    // been painted at least once.
    view.repaint();
    const int before = view.PaintCount();
    ASSERT_GT(before, 0);
    view.BeginUpdate();
    for (int i = 0; i < 50; ++i) {
        view.AddLine(QStringLiteral("x%1").arg(i));
        // The event loop runs after each line to give a pending paint its chance. Without this the
        // count would stay the same even if the bracket held nothing back.
        QApplication::processEvents();
    }
    EXPECT_EQ(before, view.PaintCount());
    view.EndUpdate();
    QApplication::processEvents();
    EXPECT_EQ(before + 1, view.PaintCount());
    view.hide();
}

TEST_F(TViewFixture, MatchGlyphsSitInsideTheirHighlightFarAlongALine)
{
    // The match follows a long stretch of text and stands between blanks:
    // its glyphs must be drawn inside the highlight, none of them in the
    // line colour, and nothing in the line colour may spill into or touch it.
    const QString cjk = QString::fromUtf16(u"中文测试").repeated(8);
    const struct {
        const char *name;
        QString text;
    } cases[] = {
        {"ascii", QString(70, QLatin1Char('x')) + QStringLiteral(" MATCH ")},
        {"wide characters", cjk + QStringLiteral(" MATCH ")},
        {"tabs and marks", QStringLiteral("a\tb\tc e\u0301 ") + QString(40, QLatin1Char('y')) + QStringLiteral(" MATCH ")},
    };
    // Wide enough for each text to stay on one row, so the match can be looked for in the pixels
    // of row 0 alone. The assertion on LineRows below guards this.
    SizeForColumns(110, 4);
    const QRgb green = qRgb(0, 128, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        view.Clear();
        view.AddLine(c.text, QColor(green));
        view.SetHighlightTerm(QStringLiteral("match"));
        ASSERT_EQ(1, view.LineRows(0));
        QApplication::processEvents();
        QImage img(view.viewport()->size(), QImage::Format_RGB32);
        view.viewport()->render(&img);
        const int y0 = 2, y1 = 2 + view.RowHeight();
        // The bounds start crossed over. If no pixel has the highlight colour they stay so, and
        // the assertion after the loops fails instead of an empty range being examined.
        int x0 = img.width(), x1 = -1;
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < img.width(); ++x)
                if (img.pixel(x, y) == qRgb(255, 255, 170)) {
                    x0 = std::min(x0, x);
                    x1 = std::max(x1, x + 1);
                }
        ASSERT_LT(x0, x1);
        // Five characters, five cells: the highlight must be as wide as the cells of the match,
        // whatever stands before it on the line.
        EXPECT_EQ(5 * view.CharWidth(), x1 - x0);
        // Text within a match is drawn in black, while the rest of the line is green. The scan
        // covers the highlight and one cell to each side, which are the blanks around the word, so
        // green has no place anywhere in it.
        int black = 0, strayInside = 0, strayNear = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = std::max(0, x0 - view.CharWidth()); x < std::min(img.width(), x1 + view.CharWidth()); ++x) {
                const QRgb px = img.pixel(x, y);
                const bool inside = x >= x0 && x < x1;
                black += inside && px == qRgb(0, 0, 0);
                strayInside += inside && px == green;
                strayNear += !inside && px == green;
            }
        EXPECT_GT(black, 20);
        EXPECT_EQ(0, strayInside);
        EXPECT_EQ(0, strayNear);
    }
}

namespace {
// Pixels of img that are not the white background.
int Ink(const QImage &img)
{
    int ink = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            ink += img.pixel(x, y) != qRgb(255, 255, 255);
    return ink;
}
} // namespace

// A character the send box draws is drawn by the view too, whichever font
// has it: the view's own font, a fallback, or one the view finds itself.
TEST_F(TViewFixture, DrawsEveryCharacterTheSendBoxShows)
{
    QPlainTextEdit box;
    box.setFrameShape(QFrame::NoFrame);
    box.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box.resize(200, 80);
    QPalette pal = box.palette();
    pal.setColor(QPalette::Base, Qt::white);
    box.setPalette(pal);
    box.show();
    const char32_t chars[] = {U'\u2103', U'\u00B0', U'\u00B5', U'\u03A9', U'\u00B1', U'\u4E2D', U'\u20AC',
                              U'\u2713', U'\u2192', U'\u2460', U'\u2109', U'\u00E9', U'\u00A7', U'\u03BC'};
    int drawnByBox = 0;
    for (const char32_t ch : chars) {
        const QString text = QString::fromUcs4(&ch, 1);
        SCOPED_TRACE(text.toStdString());
        box.setPlainText(text);
        QApplication::processEvents();
        QImage shown(box.viewport()->size(), QImage::Format_RGB32);
        shown.fill(Qt::white);
        box.viewport()->render(&shown);
        if (Ink(shown) == 0)
            continue; // no font here has it
        ++drawnByBox;
        view.Clear();
        view.AddLine(text);
        for (const bool plain : {false, true}) {
            view.SetPlainPainting(plain);
            QApplication::processEvents();
            QImage img(view.viewport()->size(), QImage::Format_RGB32);
            view.viewport()->render(&img);
            EXPECT_GT(Ink(img), 4) << (plain ? "QPainter" : "glyph masks");
        }
    }
    view.SetPlainPainting(false);
    // The degree Celsius sign among them: the box has a font for it.
    EXPECT_GE(drawnByBox, int(std::size(chars)) - 2);
}

TEST_F(TViewFixture, PaintsWrappedSelectedAndHighlightedRowsWithoutFault)
{
    // Exercises the painter on every kind of row: wrapped, tabbed, wide
    // characters, surrogate pairs, a selection across lines and matches.
    view.AddLine(QStringLiteral("plain ascii line that wraps around more than once"), QColor(0, 128, 0));
    view.AddLine(QString::fromUtf16(u"\t中文\tmixed 😀 text ab AB aB"), QColor(0, 0, 255));
    view.AddLine(QString());
    view.SetHighlightTerm(QStringLiteral("ab"));
    // The selection ends at index 4 of the second line, just before "mixed". The matches are
    // further on in that line, so their background is not covered by the selection and can be
    // found below.
    view.SetSelection(TPos{0, 3}, TPos{1, 4});
    view.show();
    QApplication::processEvents();
    QImage img(view.viewport()->size(), QImage::Format_RGB32);
    view.viewport()->render(&img);
    // Some pixels carry the match background.
    bool found = false;
    for (int y = 0; y < img.height() && !found; ++y)
        for (int x = 0; x < img.width() && !found; ++x)
            found = img.pixel(x, y) == qRgb(255, 255, 170);
    EXPECT_TRUE(found);
    view.hide();
}

} // namespace

// ---------------------------------------------------------------------------
// Incremental layout and painting

namespace {

struct TGrowCase {
    const char *Name;
    QString Unit;        // repeated to build the line
    bool Proportional;   // a proportional font instead of the fixed one
};

void UseFont(TRecvView &v, bool proportional)
{
    if (!proportional)
        return;
    // A pixel size instead of a point size keeps the glyphs independent of the screen's
    // resolution. The caller has to size the view afterwards, because CharWidth follows the font.
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(13);
    v.setFont(f);
}

class TGrowingLine : public TViewFixture, public ::testing::WithParamInterface<TGrowCase> {};

} // namespace

TEST_P(TGrowingLine, AppendingGivesTheRowsOfTheWholeLine)
{
    const TGrowCase &c = GetParam();
    UseFont(view, c.Proportional);
    SizeForColumns(23, 10);
    // The second view gets the finished text in one piece and serves as the reference. It must
    // have the same font and size, and the viewport widths are compared because wrapping depends
    // on them.
    TRecvView whole;
    UseFont(whole, c.Proportional);
    whole.resize(view.size());
    whole.show();
    QApplication::processEvents();
    ASSERT_EQ(view.viewport()->width(), whole.viewport()->width());

    // Pieces of awkward sizes, so appends end inside rows, at row ends and
    // between the halves of a surrogate pair.
    QString text;
    for (int i = 0; text.size() < 3000; ++i)
        text += c.Unit;
    view.AddLine(QString());
    // The step starts at 1 and then moves between 3 and 39 in an irregular order: 4, 7, 10 and so
    // on to 37, then 3, 6, up to 39, then 5. Pieces therefore end at many different places within
    // the repeated unit and within the rows.
    for (int pos = 0, step = 1; pos < text.size(); pos += step, step = step % 37 + 3) {
        view.AppendToLastLine(text.mid(pos, step));
        // Asking for the rows lays the line out. Doing so only at some positions means that some
        // appends meet a line already laid out, while others pile up before the next layout.
        if (pos % 5 == 0) {
            ASSERT_GE(view.LineRows(0), 1);   // lays out between appends too
        }
    }
    ASSERT_EQ(text, view.Line(0));
    whole.AddLine(text);
    // Compares where each row starts, not just how many there are: a wrong break in the middle
    // could still give the right count.
    EXPECT_EQ(whole.LineRowStarts(0), view.LineRowStarts(0));
    EXPECT_EQ(whole.TotalRows(), view.TotalRows());
    EXPECT_GT(view.LineRows(0), 10);
}

// The cases differ in what the line holds as it grows: one cell a character throughout, a change
// to wide characters, tabs and a control character, surrogate pairs, and a font whose characters
// differ in width. The last argument turns the name into the test's name, so it may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, TGrowingLine,
    ::testing::Values(TGrowCase{"Ascii", QStringLiteral("sensor 12.5 ok "), false},
                      TGrowCase{"AsciiThenCjk", QStringLiteral("ab传感器cd "), false},
                      TGrowCase{"TabsAndDel", QStringLiteral("a\tbc\x7F\td "), false},
                      TGrowCase{"SurrogatePairs", QStringLiteral("x\U0001F600y "), false},
                      TGrowCase{"ProportionalAscii", QStringLiteral("Wide iii MMM "), true},
                      TGrowCase{"ProportionalCjk", QStringLiteral("传感器读数正常 "), true}),
    [](const ::testing::TestParamInfo<TGrowCase> &info) { return std::string(info.param.Name); });

TEST_F(TViewFixture, LinesTrimmedInsideABulkUpdateLayOutAsIfMeasuredFirst)
{
    // Laid out line by line, then trimmed ...
    TRecvView full;
    full.resize(view.size());
    full.show();
    QApplication::processEvents();
    // Every seventh line is nine copies of a short text and wraps, "long 2100 " for example giving
    // 90 characters against 20 columns. The others mix narrow and wide characters.
    auto lineText = [](int i) {
        return i % 7 == 0 ? QStringLiteral("long %1 ").arg(i).repeated(9) : QStringLiteral("L%1 传感器").arg(i);
    };
    const QColor green(0, 128, 0), blue(0, 0, 255);
    for (int i = 0; i < 3000; ++i)
        full.AddLine(lineText(i), i % 3 ? green : blue);
    full.DeleteFirstLines(2000);
    full.CaretToLastLine();
    // ... against everything added and trimmed within one bulk update.
    view.BeginUpdate();
    for (int i = 0; i < 3000; ++i)
        view.AddLine(lineText(i), i % 3 ? green : blue);
    // The first 2000 lines leave again before the bracket ends. What remains must have the same
    // rows, colours and texts as in the view that took the lines one at a time.
    view.DeleteFirstLines(2000);
    view.EndUpdate();
    view.CaretToLastLine();

    ASSERT_EQ(full.LineCount(), view.LineCount());
    for (int i = 0; i < view.LineCount(); ++i) {
        ASSERT_EQ(full.Line(i), view.Line(i)) << i;
        ASSERT_EQ(full.LineColor(i), view.LineColor(i)) << i;
        ASSERT_EQ(full.LineRowStarts(i), view.LineRowStarts(i)) << i;
    }
    EXPECT_EQ(full.TotalRows(), view.TotalRows());
    EXPECT_EQ(full.TopRow(), view.TopRow());
    full.SetHighlightTerm(QStringLiteral("long 29"));
    view.SetHighlightTerm(QStringLiteral("long 29"));
    QApplication::processEvents();
    EXPECT_EQ(full.viewport()->grab().toImage(), view.viewport()->grab().toImage());
}

TEST_F(TViewFixture, LinesKeptAsBytesAreTheirTextInEveryWay)
{
    // The same script of edits through the text calls and through the byte
    // calls: lines of printable ASCII, empty ones, appends that grow a line
    // where it lies, across a full block and beyond the longest byte line,
    // trims and a clear.
    TRecvView text;
    text.resize(view.size());
    text.show();
    QApplication::processEvents();
    const QColor green(0, 128, 0);
    auto add = [&](const std::string &s, bool newLine) {
        const QString q = QString::fromLatin1(s.data(), qsizetype(s.size()));
        if (newLine) {
            text.AddLine(q, green);
            view.AddAsciiLine(s.data(), int(s.size()), green);
        } else {
            text.AppendToLastLine(q);
            view.AppendAsciiToLastLine(s.data(), int(s.size()));
        }
    };
    auto expectSame = [&](const char *step) {
        ASSERT_EQ(text.LineCount(), view.LineCount()) << step;
        for (int i = 0; i < view.LineCount(); ++i) {
            ASSERT_EQ(text.LineLength(i), view.LineLength(i)) << step << " " << i;
            ASSERT_EQ(text.Line(i), view.Line(i)) << step << " " << i;
            ASSERT_EQ(text.LineColor(i), view.LineColor(i)) << step << " " << i;
            ASSERT_EQ(text.LineRowStarts(i), view.LineRowStarts(i)) << step << " " << i;
        }
        EXPECT_EQ(text.TotalRows(), view.TotalRows()) << step;
        EXPECT_EQ(text.Text(), view.Text()) << step;
        text.CaretToLastLine();
        view.CaretToLastLine();
        text.SetHighlightTerm(QStringLiteral("line 7"));
        view.SetHighlightTerm(QStringLiteral("line 7"));
        QApplication::processEvents();
        EXPECT_EQ(text.viewport()->grab().toImage(), view.viewport()->grab().toImage()) << step;
    };
    view.BeginUpdate();
    text.BeginUpdate();
    for (int i = 0; i < 6000; ++i) {
        add("line " + std::to_string(i) + " ADC 1234, 5678 ", true);
        if (i % 5 == 0)
            add("and more", false);
        if (i % 11 == 0)
            add("", true);
    }
    view.EndUpdate();
    text.EndUpdate();
    EXPECT_GE(view.ByteBlockCount(), 3);
    expectSame("added");

    // A line that grows past what is kept as bytes goes on as text.
    add("x", true);
    for (int i = 0; i < 600; ++i)
        add("0123456789", false);
    expectSame("long line");

    text.DeleteFirstLines(5500);
    view.DeleteFirstLines(5500);
    expectSame("trimmed");
    EXPECT_EQ(1, view.ByteBlockCount());

    ASSERT_TRUE(text.Find(QStringLiteral("LINE 5999"), true));
    ASSERT_TRUE(view.Find(QStringLiteral("LINE 5999"), true));
    EXPECT_EQ(text.SelectedText(), view.SelectedText());
    text.SelectAll();
    view.SelectAll();
    EXPECT_EQ(text.SelectedText(), view.SelectedText());

    text.Clear();
    view.Clear();
    EXPECT_EQ(0, view.ByteBlockCount());
    add("after the clear", false);
    add("second", true);
    expectSame("after clear");
}

namespace {

// What the window shows of a widget now (the window system's copy, built
// from the partial paints), against a full repaint of the same state.
void ExpectShownIsFullRepaint(QWidget *w, const std::string &step)
{
    // Lets paints that are still pending reach the window before the picture is taken.
    QApplication::processEvents();
    ASSERT_TRUE(w->isVisible()) << step;
    // grabWindow counts from the corner of the top-level window, so the widget's own corner has to
    // be translated first.
    const QPoint at = w->mapTo(w->window(), QPoint(0, 0));
    const QImage shown = QGuiApplication::primaryScreen()
                             ->grabWindow(w->window()->winId(), at.x(), at.y(), w->width(), w->height())
                             .toImage()
                             .convertToFormat(QImage::Format_RGB32);
    // Rendered afresh into an image of its own, without touching what the window shows. Both
    // pictures are brought to one format, so that a difference between them is one of pixels.
    const QImage full = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(shown.isNull()) << step;
    EXPECT_EQ(full, shown) << step;
}

void ExpectScreenIsFullRepaint(TRecvView &v, const std::string &step)
{
    ExpectShownIsFullRepaint(v.viewport(), step);
}

} // namespace

TEST_F(TViewFixture, PartialPaintsShowWhatAFullRepaintShows)
{
    QApplication::processEvents();
    const QColor green(0, 128, 0), blue(0, 0, 255);
    // Stands for one round of incoming data. Numbers divisible by five lengthen the last line and
    // the others start a new one, with the colour changing by turns. The move to the end comes
    // after the bracket, so the repaint of the new text and the scroll are separate steps here.
    auto tick = [&](int from, int n) {
        view.BeginUpdate();
        for (int i = from; i < from + n; ++i) {
            if (i % 5 == 0)
                view.AppendToLastLine(QStringLiteral(" more %1").arg(i).repeated(3));
            else
                view.AddLine(QStringLiteral("line %1 传感器").arg(i), i % 2 ? green : blue);
        }
        view.EndUpdate();
        view.CaretToLastLine();
    };
    // The very first entry, number 0, is an append to an empty view and creates the line it
    // extends.
    tick(0, 30);
    ExpectScreenIsFullRepaint(view, "first fill");
    for (int t = 0; t < 6; ++t) {
        tick(30 + t * 3, 3);
        ExpectScreenIsFullRepaint(view, "appends at the tail");
    }
    view.AppendToLastLine(QStringLiteral("tail grows across rows ").repeated(4));
    view.CaretToLastLine();
    ExpectScreenIsFullRepaint(view, "a growing last line");
    // Half of the lines go from above, so the rows left on the screen belong to lines with new
    // indexes. The check comes only after the next round, when trimming and appending have both
    // taken effect.
    view.BeginUpdate();
    view.DeleteFirstLines(view.LineCount() / 2);
    view.EndUpdate();
    tick(100, 4);
    ExpectScreenIsFullRepaint(view, "trim and append");
    view.SetHighlightTerm(QStringLiteral("line 10"));
    ExpectScreenIsFullRepaint(view, "search highlight");
    tick(200, 2);
    ExpectScreenIsFullRepaint(view, "append with highlight");
    // Three columns narrower changes the wrapping, and one row taller uncovers an area that has
    // not been painted before.
    view.resize(view.width() - 3 * view.CharWidth(), view.height() + view.RowHeight());
    ExpectScreenIsFullRepaint(view, "resize");
    // Leaves the end of the text, so that the following round has to jump back over many rows
    // instead of moving up by a few.
    view.verticalScrollBar()->setValue(2);
    ExpectScreenIsFullRepaint(view, "user scroll");
    tick(300, 2);
    ExpectScreenIsFullRepaint(view, "append after scroll");
}

namespace {

// Counts the paints a widget gets.
struct TPaintCounter : QObject {
    int Paints = 0;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            ++Paints;
        // Returning false passes the event on. Returning true would swallow the paint and leave
        // the widget blank.
        return false;
    }
};

// The window's copy of the view's vertical bar against a full repaint of it.
void ExpectBarIsFullRepaint(TRecvView &v, const std::string &step)
{
    ExpectShownIsFullRepaint(v.verticalScrollBar(), step);
}

} // namespace

TEST_F(TViewFixture, TheScrollBarShowsItsStateThoughRepaintedOnlyWhenItsPictureChanges)
{
    TPaintCounter counter;
    view.verticalScrollBar()->installEventFilter(&counter);
    auto tick = [&](int n) { Tick(n); };
    tick(200);
    ExpectBarIsFullRepaint(view, "first fill");
    // A line a tick: the range and value change every time, the handle of a
    // bar over thousands of rows seldom.
    tick(5000);
    QApplication::processEvents();
    const int before = counter.Paints;
    for (int t = 0; t < 40; ++t) {
        tick(1);
        QApplication::processEvents();
    }
    EXPECT_LT(counter.Paints - before, 20) << "most ticks leave the handle where it was";
    for (int t = 0; t < 40; ++t) {
        tick(1);
        ExpectBarIsFullRepaint(view, "one line more, tick " + std::to_string(t));
    }
    // Large steps move the handle and reach the ends.
    tick(3000);
    ExpectBarIsFullRepaint(view, "many lines more");
    view.verticalScrollBar()->setValue(0);
    ExpectBarIsFullRepaint(view, "scrolled to the top");
    view.verticalScrollBar()->setValue(1);
    ExpectBarIsFullRepaint(view, "one row down");
    view.BeginUpdate();
    view.DeleteFirstLines(view.LineCount() - 30);
    view.EndUpdate();
    ExpectBarIsFullRepaint(view, "trimmed");
    view.CaretToLastLine();
    ExpectBarIsFullRepaint(view, "back at the end");
    view.resize(view.width(), view.height() + 3 * view.RowHeight());
    ExpectBarIsFullRepaint(view, "taller");
    tick(1);
    ExpectBarIsFullRepaint(view, "taller, one line more");
}

// While the text grows but the view is not yet many pages long, the handle
// shrinks and moves at every tick. Its repaint covers its old and new place,
// not the whole bar, and paints nothing beneath the bar; the window still
// shows what a whole paint of the bar shows.
TEST_F(TViewFixture, AMovedHandleIsRepaintedAroundItsPlacesOnly)
{
    QScrollBar *bar = view.verticalScrollBar();
    QWidget *under = bar->parentWidget();
    ASSERT_TRUE(under);
    struct TRegions : QObject {
        std::vector<QRect> Painted;
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Paint)
                Painted.push_back(static_cast<QPaintEvent *>(e)->region().boundingRect());
            return false;
        }
    } onBar, onUnder;
    auto tick = [&](int n) { Tick(n); };
    tick(15);
    ExpectBarIsFullRepaint(view, "first fill");
    bar->installEventFilter(&onBar);
    under->installEventFilter(&onUnder);
    int partial = 0;
    for (int t = 0; t < 12; ++t) {
        onBar.Painted.clear();
        tick(2);
        QApplication::processEvents();
        for (const QRect &r : onBar.Painted)
            partial += r.height() < bar->height();
        ExpectBarIsFullRepaint(view, "tick " + std::to_string(t));
    }
    EXPECT_GE(partial, 6) << "most moves repaint the handle's places only";
    if (bar->testAttribute(Qt::WA_OpaquePaintEvent))
        EXPECT_TRUE(onUnder.Painted.empty()) << "the bar is opaque";
}

// An opaque bar paints every pixel of itself: painted over a colour no style
// uses, none of it shows through, at either end and between.
TEST_F(TViewFixture, TheScrollBarPaintsEveryPixelWhereItIsOpaque)
{
    QScrollBar *bar = view.verticalScrollBar();
    ASSERT_TRUE(bar->testAttribute(Qt::WA_OpaquePaintEvent)) << "the style here paints its bars whole";
    for (int i = 0; i < 100; ++i)
        view.AddLine(QStringLiteral("line %1").arg(i));
    QApplication::processEvents();
    ASSERT_TRUE(bar->isVisible());
    for (int value : {bar->minimum(), (bar->minimum() + bar->maximum()) / 2, bar->maximum()}) {
        bar->setValue(value);
        QImage image(bar->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::magenta);
        bar->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        int through = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                through += image.pixel(x, y) == QColor(Qt::magenta).rgba();
        EXPECT_EQ(0, through) << "value " << value;
    }
}

// Held brackets change the model only: neither the picture nor the bar
// moves until the held changes are painted, by PaintHeldChanges or by any
// other repaint, which then show the state after all of them.
TEST_F(TViewFixture, HeldBracketsArePaintedTogetherWithTheBarByTheNextPaint)
{
    auto tick = [&](int n) { Tick(n); };
    tick(100);
    ExpectScreenIsFullRepaint(view, "first fill");
    QScrollBar *bar = view.verticalScrollBar();
    const struct {
        const char *name;
        std::function<void()> paint;
    } endings[] = {
        {"painted when asked", [&] { view.PaintHeldChanges(); }},
        {"painted by a scroll of the user", [&] { bar->setValue(bar->value() - 1); }},
        {"painted by an unheld bracket", [&] { tick(1); }},
    };
    for (const auto &ending : endings) {
        QApplication::processEvents();
        const int paints = view.PaintCount();
        const int barValue = bar->value(), barMax = bar->maximum();
        view.HoldPaint(true);
        tick(3);
        tick(2);
        view.HoldPaint(false);
        QApplication::processEvents();
        EXPECT_EQ(paints, view.PaintCount()) << ending.name;
        EXPECT_TRUE(view.PaintWaiting()) << ending.name;
        EXPECT_EQ(barValue, bar->value()) << ending.name << ": the bar ran ahead of the picture";
        EXPECT_EQ(barMax, bar->maximum()) << ending.name;
        ending.paint();
        QApplication::processEvents();
        EXPECT_FALSE(view.PaintWaiting()) << ending.name;
        EXPECT_GT(view.PaintCount(), paints) << ending.name;
        EXPECT_EQ(view.TopRow(), bar->value()) << ending.name;
        EXPECT_EQ(view.TotalRows() - view.VisibleRows(), bar->maximum()) << ending.name;
        ExpectScreenIsFullRepaint(view, ending.name);
        ExpectBarIsFullRepaint(view, ending.name);
        view.CaretToLastLine();
    }
    // Nothing held: nothing to paint.
    const int paints = view.PaintCount();
    view.PaintHeldChanges();
    EXPECT_EQ(paints, view.PaintCount());
}

TEST_F(TViewFixture, AppendingAtTheTailPaintsOnlyTheNewRows)
{
    for (int i = 0; i < 40; ++i)
        view.AddLine(QStringLiteral("line %1").arg(i));
    view.CaretToLastLine();
    QApplication::processEvents();
    const int before = view.PaintCount();
    // Nothing new: no paint.
    view.CaretToLastLine();
    QApplication::processEvents();
    EXPECT_EQ(before, view.PaintCount());
    view.AddLine(QStringLiteral("new"));
    view.CaretToLastLine();
    QApplication::processEvents();
    // Exactly one paint for the new line and the scroll together. The rows that were already
    // visible move up without being painted again, which is why the painted rectangle can stay
    // within three rows of the end.
    ASSERT_EQ(before + 1, view.PaintCount());
    EXPECT_LE(view.LastPaintRect().height(), 3 * view.RowHeight())
        << "the old last row, the new one and the blank margin, not the whole view";
}

// Lines taken from the end (an open frame shown again as it grows) leave
// what a full repaint would show, whether lines come in their place or the
// text ends higher up.
TEST_F(TViewFixture, LinesTakenFromTheEndLeaveWhatAFullRepaintShows)
{
    for (int i = 0; i < 30; ++i)
        view.AddLine(QStringLiteral("line %1").arg(i));
    view.CaretToLastLine();
    ExpectScreenIsFullRepaint(view, "full");
    view.DeleteLastLines(3);
    view.AddLine(QStringLiteral("line 27 and more"));
    view.CaretToLastLine();
    ExpectScreenIsFullRepaint(view, "replaced");
    view.DeleteLastLines(2);
    view.CaretToLastLine();
    EXPECT_EQ(26, view.LineCount());
    EXPECT_EQ(QStringLiteral("line 25"), view.Line(25));
    ExpectScreenIsFullRepaint(view, "shorter");
    view.DeleteLastLines(22);
    view.CaretToLastLine();
    EXPECT_EQ(4, view.TotalRows());
    ExpectScreenIsFullRepaint(view, "no longer full");
    view.SetSelection(TPos{1, 2}, TPos{3, 4});
    view.DeleteLastLines(3);
    EXPECT_EQ((TPos{0, 6}), view.Caret());
    ExpectScreenIsFullRepaint(view, "rows gone blank");
    view.DeleteLastLines(5);
    EXPECT_EQ(0, view.LineCount());
    ExpectScreenIsFullRepaint(view, "empty");
}

TEST_F(TViewFixture, AViewNotYetFullPaintsNoBlankRows)
{
    view.AddLine(QStringLiteral("first"));
    view.AddLine(QStringLiteral("second"));
    view.CaretToLastLine();
    QApplication::processEvents();
    const int paints = view.PaintCount();
    view.BeginUpdate();
    view.AddLine(QStringLiteral("third"));
    view.CaretToLastLine();
    view.EndUpdate();
    // The event loop has not run since the bracket closed, so the paint must have happened within
    // EndUpdate itself.
    ASSERT_EQ(paints + 1, view.PaintCount());
    EXPECT_LE(view.LastPaintRect().height(), 2 * view.RowHeight()) << "the new row, not the blank below it";
    ExpectScreenIsFullRepaint(view, "a line more");
    // What moves the text up or changes it leaves no stale rows behind.
    const struct {
        const char *name;
        std::function<void()> change;
    } steps[] = {
        {"older lines dropped, one added", [&] {
             view.DeleteFirstLines(2);
             view.AddLine(QStringLiteral("fourth"));
         }},
        {"a line's colour", [&] { view.SetLineColor(0, QColor(200, 0, 0)); }},
        {"a wrapped line grows", [&] { view.AppendToLastLine(QString(50, QLatin1Char('w'))); }},
        {"all dropped but the last", [&] { view.DeleteFirstLines(view.LineCount() - 1); }},
    };
    for (const auto &step : steps) {
        view.BeginUpdate();
        step.change();
        view.CaretToLastLine();
        view.EndUpdate();
        ExpectScreenIsFullRepaint(view, step.name);
    }
}

TEST_F(TViewFixture, AGrowingLongLinePaintsOnlyTheRowsThatChanged)
{
    QFont proportional(QStringLiteral("DejaVu Sans"));
    proportional.setPixelSize(13);
    proportional.setStyleStrategy(QFont::NoAntialias);
    for (const bool fixed : {true, false}) {
        SCOPED_TRACE(fixed ? "fixed font" : "proportional font");
        if (!fixed) {
            // The font changes the width of a cell, so the view has to be sized anew to hold 20
            // columns again.
            view.setFont(proportional);
            SizeForColumns(20, 10);
        }
        // Far longer than the view, with its scroll bar shown.
        view.Clear();
        view.AddLine(QString(1200, QLatin1Char('x')));
        view.CaretToLastLine();
        QApplication::processEvents();
        ASSERT_GT(view.TotalRows(), 3 * view.VisibleRows());
        // The same ending in "ab" across a row's end ("a" the last of its
        // row in the fixed font), so that "c" completes a match that begins
        // on an earlier row.
        const int rowStart = view.LineRowStarts(0)[40];
        view.Clear();
        view.SetHighlightTerm(QStringLiteral("abc"));
        view.AddLine(QString(rowStart - 1, QLatin1Char('x')) + QStringLiteral("ab"));
        view.CaretToLastLine();
        QApplication::processEvents();
        // The first 40 rows must break where they did with plain filler; otherwise "ab" would not
        // lie across the row's end and the first step would test something else.
        ASSERT_EQ(rowStart, view.LineRowStarts(0)[40]) << "the same rows";
        // The order matters, as each text is added to the line left by the step before. The wide
        // characters end the simple case of one cell a character, so that step may repaint more
        // and has no limit on its height. The one after it has a limit again.
        const struct {
            const char *name;
            QString text;
            bool small; // only the line's last rows change
        } steps[] = {
            {"completes a match", QStringLiteral("c"), true},
            {"three rows more", QString(45, QLatin1Char('y')), true},
            {"less than a row more", QString(15, QLatin1Char('z')), true},
            {"no longer one cell a character", QStringLiteral("传感器 ok"), false},
            {"after that", QString(30, QLatin1Char('w')) + QStringLiteral("abc"), true},
        };
        for (const auto &step : steps) {
            const int64_t rowsBefore = view.TotalRows();
            const int paints = view.PaintCount();
            view.BeginUpdate();
            view.AppendToLastLine(step.text);
            view.CaretToLastLine();
            view.EndUpdate();
            EXPECT_EQ(paints + 1, view.PaintCount()) << step.name;
            const int64_t newRows = view.TotalRows() - rowsBefore;
            // The new rows, the one or two before them that changed, and
            // the blank below the last row.
            if (step.small) {
                // For the single "c" in the fixed font no row is added, so at most three rows may
                // be painted, and these must include the earlier row on which the match begins.
                EXPECT_LE(view.LastPaintRect().height(), (newRows + 3) * view.RowHeight()) << step.name;
            }
            ExpectScreenIsFullRepaint(view, std::string(fixed ? "fixed: " : "proportional: ") + step.name);
        }
    }
}

TEST_F(TViewFixture, ABracketPaintsOnceBeforeItEnds)
{
    for (int i = 0; i < 40; ++i)
        view.AddLine(QStringLiteral("line %1").arg(i));
    view.CaretToLastLine();
    QApplication::processEvents();
    // Following the tail (a scroll) and not (rows below the last).
    for (const int lines : {1, 3, 200}) {
        const int before = view.PaintCount();
        view.BeginUpdate();
        for (int i = 0; i < lines; ++i)
            view.AddLine(QStringLiteral("more %1").arg(i));
        view.CaretToLastLine();
        // The three checks pin down when the paint happens: none while the bracket is open, one by
        // the time EndUpdate returns, and none put off to the event loop. 200 lines replace the
        // whole picture, yet they must also take one paint.
        EXPECT_EQ(before, view.PaintCount()) << lines << " lines: nothing painted inside the bracket";
        view.EndUpdate();
        EXPECT_EQ(before + 1, view.PaintCount()) << lines << " lines: painted as the bracket ends";
        QApplication::processEvents();
        EXPECT_EQ(before + 1, view.PaintCount()) << lines << " lines: nothing left for the event loop";
        EXPECT_EQ(view.TotalRows(), view.TopRow() + view.VisibleRows()) << lines << " lines: the end is shown";
    }
}

TEST_F(TViewFixture, MatchesInPartOfALineAreTheLinesMatchesThere)
{
    QString text;
    // Two spellings of the same word that fold alike but differ in length, with surrogate pairs
    // and wide characters between them. Positions in the folded text thus drift further from those
    // in the source as the line goes on.
    for (int i = 0; text.size() < 9000; ++i)
        text += i % 3 ? QStringLiteral("STRASSE x\U0001F600 ") : QStringLiteral("straße 传感器 ");
    view.AddLine(text);
    const QString ft = TRecvView::FoldCase(QStringLiteral("Straße"));
    const auto all = view.LineMatches(0, ft);
    ASSERT_GT(all.size(), 100u);
    // The text has at least 9000 units and fewer than 9012, so the range up to 9100 runs past its
    // end. The range 13 to 14 is one character inside the match from 11 to 18.
    for (const auto &[from, to] : {std::pair{0, 40}, std::pair{13, 14}, std::pair{4000, 4600}, std::pair{8990, 9100},
                                   std::pair{5, 5000}}) {
        std::vector<std::pair<int, int>> want;
        for (const auto &m : all)
            if (m.second > from && m.first < to)
                want.push_back(m);
        EXPECT_EQ(want, view.LineMatchesIn(0, ft, from, to)) << from << ".." << to;
    }
}

// ---------------------------------------------------------------------------
// The glyph-mask painter against plain QPainter painting

namespace {

// Large: the fixed font at a size where some glyphs are too wide for a mask.
enum class TFontKind { Fixed, Proportional, ProportionalAntialiased, Large };

// Fill runs after the font and size are set, so it can ask for row starts or scroll positions and
// get those of the final layout.
struct TPaintCase {
    const char *Name;
    TFontKind Font;
    int Cols;
    std::function<void(TRecvView &)> Fill;
};

// Google Test finds this overload by the argument's type and uses it in its messages; the
// structure holds a function and would otherwise be printed as raw bytes.
void PrintTo(const TPaintCase &c, std::ostream *os)
{
    *os << c.Name;
}

class TMaskedPainting : public TViewFixture, public ::testing::WithParamInterface<TPaintCase> {
protected:
    // A colour that the view does not use in these cases. Pixels that keep it were not painted, so
    // anything drawn outside the requested region in one mode only shows up as a difference.
    static constexpr QRgb kUnpainted = qRgb(12, 34, 56);
    // The view drawn into a fresh image of format fmt, asked for region only,
    // at an offset inside a larger image as in a window's backing store.
    QImage Render(const QRegion &region, QImage::Format fmt, bool plain)
    {
        view.SetPlainPainting(plain);
        // The image is 11 by 7 pixels larger and the view goes in at (6, 4), which leaves a border
        // on all four sides. Painting that took the view's own corner for the image's corner would
        // land in the wrong place.
        QImage img(view.viewport()->size() + QSize(11, 7), fmt);
        img.fill(kUnpainted);
        view.viewport()->render(&img, QPoint(6, 4), region);
        return img;
    }
};

const QString kCjk = QString::fromUtf8("\xE4\xBC\xA0\xE6\x84\x9F\xE5\x99\xA8 \xE6\xAD\xA3\xE5\xB8\xB8 42 "
                                       "\xE6\xB8\xA9\xE5\xBA\xA6=21.5\xE2\x84\x83 ");

std::string CaseName(const ::testing::TestParamInfo<TPaintCase> &info)
{
    return info.param.Name;
}

} // namespace

TEST_P(TMaskedPainting, DrawsTheSamePixelsAsQPainter)
{
    const TPaintCase &c = GetParam();
    if (c.Font == TFontKind::Large) {
        QFont f = view.font();
        f.setPixelSize(150);
        view.setFont(f);
    } else if (c.Font != TFontKind::Fixed) {
        QFont f(QStringLiteral("DejaVu Sans"));
        f.setPixelSize(13);
        // Only this kind turns anti-aliasing off, which is what allows masks. The other
        // proportional kind keeps the font's default and checks the fallback.
        if (c.Font == TFontKind::Proportional)
            f.setStyleStrategy(QFont::NoAntialias);
        view.setFont(f);
    }
    // An anti-aliased font has no masks: the view keeps QPainter for it.
    const bool wantMasks = c.Font != TFontKind::ProportionalAntialiased;
    // Has to come after the font is set, because the size is worked out from the width of its
    // characters.
    SizeForColumns(c.Cols, 8);
    // Half a row more: the last row is cut off by the view's edge.
    view.resize(view.width(), view.height() + view.RowHeight() / 2);
    QApplication::processEvents();
    c.Fill(view);
    QApplication::processEvents();
    const QRect all = view.viewport()->rect();
    const int rh = view.RowHeight();
    // The regions cut through rows from different sides: half a row at the top and bottom, a few
    // pixels at the left and right, and two separate bands with an unpainted gap between them.
    const struct {
        const char *name;
        QRegion region;
    } regions[] = {
        {"whole view", QRegion(all)},
        {"rows cut at top and bottom", QRegion(all.adjusted(0, rh / 2 + 1, 0, -rh / 2 - 3))},
        {"inner rectangle", QRegion(all.adjusted(5, rh + 3, -7, -rh - 1))},
        {"two bands", QRegion(QRect(0, rh / 3, all.width(), rh)) + QRegion(QRect(0, all.height() - rh - 4, all.width(), rh))},
    };
    for (const auto &r : regions) {
        for (const QImage::Format fmt : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied}) {
            SCOPED_TRACE(std::string(r.name) + (fmt == QImage::Format_RGB32 ? ", RGB32" : ", ARGB32 premultiplied"));
            // The two renderings differ only in the painting mode. Asking afterwards which way was
            // taken makes sure that masks were really compared with QPainter, and not QPainter
            // with itself.
            const QImage plain = Render(r.region, fmt, true);
            EXPECT_FALSE(view.LastPaintUsedMasks());
            const QImage masked = Render(r.region, fmt, false);
            EXPECT_EQ(wantMasks, view.LastPaintUsedMasks());
            int differ = 0;
            for (int y = 0; y < plain.height(); ++y)
                for (int x = 0; x < plain.width(); ++x)
                    differ += plain.pixel(x, y) != masked.pixel(x, y);
            EXPECT_EQ(0, differ);
        }
    }
    // Not a blank picture: both colours of text are there.
    const QImage img = Render(QRegion(all), QImage::Format_RGB32, false);
    // Ink is what is neither the white background nor the fill colour. Two blank images would
    // agree as well, so this makes the comparison above mean something.
    int ink = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            ink += img.pixel(x, y) != qRgb(255, 255, 255) && img.pixel(x, y) != kUnpainted;
    EXPECT_GT(ink, 100);
    // And what the window shows after the view's own partial paints.
    view.SetPlainPainting(false);
    // Ends in "ab AB", so in the cases that search for "ab" the new line brings matches with it.
    view.AddLine(QStringLiteral("one more line ab AB"));
    view.CaretToLastLine();
    ExpectScreenIsFullRepaint(view, "appended");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TMaskedPainting,
    ::testing::Values(
        TPaintCase{"Ascii", TFontKind::Fixed, 30,
                   [](TRecvView &v) {
                       for (int i = 0; i < 12; ++i)
                           v.AddLine(QStringLiteral("[%1] ADC ch3: 21883, status OK {}|~`^_").arg(i, 6, 10, QLatin1Char('0')));
                   }},
        TPaintCase{"ColouredLines", TFontKind::Fixed, 30,
                   [](TRecvView &v) {
                       // The first entry is an invalid colour, which stands for a line without one
                       // of its own.
                       const QColor colours[] = {QColor(), QColor(0, 128, 0), QColor(0, 0, 255), QColor(200, 0, 0),
                                                 QColor(255, 255, 255)};
                       for (int i = 0; i < 12; ++i)
                           v.AddLine(QStringLiteral("line %1 gjpqy |_ WM").arg(i), colours[i % 5]);
                   }},
        TPaintCase{"CjkFixedFont", TFontKind::Fixed, 30,
                   [](TRecvView &v) {
                       for (int i = 0; i < 10; ++i)
                           v.AddLine(kCjk.repeated(i % 3 + 1) + QString::number(i), QColor(0, 0, 255));
                   }},
        TPaintCase{"CjkProportionalFont", TFontKind::Proportional, 30,
                   [](TRecvView &v) {
                       for (int i = 0; i < 10; ++i)
                           v.AddLine(QStringLiteral("mixed iiWW ") + kCjk.repeated(i % 3 + 1));
                       v.SetHighlightTerm(QStringLiteral("42"));
                       v.SetSelection(TPos{1, 4}, TPos{3, 9});
                   }},
        TPaintCase{"CombiningMarks", TFontKind::Fixed, 30,
                   [](TRecvView &v) {
                       for (int i = 0; i < 10; ++i)
                           v.AddLine(QStringLiteral("e\u0301 a\u0308\u0323 n\u0303x o\u0302o %1 caf\u00e9").arg(i));
                       // Index 1 lies between the e and its accent, so the selection begins inside
                       // a combined character. The search term likewise ends after an o whose mark
                       // follows it, so a highlight border falls there too.
                       v.SetSelection(TPos{2, 1}, TPos{2, 7});
                       v.SetHighlightTerm(QStringLiteral("x o"));
                   }},
        TPaintCase{"CombiningMarksAntialiased", TFontKind::ProportionalAntialiased, 30,
                   [](TRecvView &v) {
                       for (int i = 0; i < 10; ++i)
                           v.AddLine(QStringLiteral("e\u0301 a\u0308\u0323 n\u0303x o\u0302o %1").arg(i));
                   }},
        TPaintCase{"GlyphsTooWideForAMask", TFontKind::Large, 8,
                   [](TRecvView &v) {
                       for (int i = 0; i < 4; ++i)
                           v.AddLine(QStringLiteral("W@M%1 il\u00e9j e\u0301").arg(i), QColor(0, 0, 200));
                       v.SetSelection(TPos{1, 1}, TPos{2, 2});
                       v.SetHighlightTerm(QStringLiteral("l"));
                   }},
        TPaintCase{"Tabs", TFontKind::Fixed, 40,
                   [](TRecvView &v) {
                       for (int i = 0; i < 10; ++i)
                           v.AddLine(QStringLiteral("a\tbb\tccc\t\td%1\t").arg(i));
                       // The term holds a tab, so the highlight has to cover the gap between the
                       // two words and not just their letters.
                       v.SetHighlightTerm(QStringLiteral("b\tc"));
                       v.SetSelection(TPos{3, 2}, TPos{4, 3});
                   }},
        TPaintCase{"SelectionAcrossLines", TFontKind::Fixed, 25,
                   [](TRecvView &v) {
                       for (int i = 0; i < 12; ++i)
                           v.AddLine(i % 4 == 3 ? QString() : QStringLiteral("selected text row %1 gq").arg(i),
                                     i % 2 ? QColor(0, 128, 0) : QColor());
                       v.SetSelection(TPos{1, 5}, TPos{6, 4});
                   }},
        TPaintCase{"SearchMatches", TFontKind::Fixed, 25,
                   [](TRecvView &v) {
                       for (int i = 0; i < 12; ++i)
                           v.AddLine(QStringLiteral("ab xAB aBab %1 AbAb yab").arg(i), QColor(128, 0, 128));
                       v.SetHighlightTerm(QStringLiteral("ab"));
                       // Selects "xAB aB" and stops where two matches stand side by side, so one
                       // of them is selected and its neighbour is only highlighted.
                       v.SetSelection(TPos{2, 3}, TPos{2, 9});
                   }},
        TPaintCase{"LongWrappedLine", TFontKind::Fixed, 37,
                   [](TRecvView &v) {
                       QString text;
                       for (int i = 0; text.size() < 9000; ++i)
                           text += QStringLiteral("sensor %1 ok \u4F20\u611F ").arg(i);
                       v.AddLine(QStringLiteral("before"));
                       v.AddLine(text, QColor(0, 100, 0));
                       v.AddLine(QStringLiteral("after"));
                       v.SetHighlightTerm(QStringLiteral("r 1"));
                       v.verticalScrollBar()->setValue(v.verticalScrollBar()->maximum() / 2 + 1);
                       const auto starts = v.LineRowStarts(1);
                       // From three characters into the middle row to the exact start of the row
                       // two further down: the rest of one row and all of the next are selected,
                       // and nothing on the third.
                       v.SetSelection(TPos{1, starts[starts.size() / 2] + 3}, TPos{1, starts[starts.size() / 2 + 2]});
                       // Set once more after the selection, so that the picture is taken in the
                       // middle of the long line wherever selecting has left the view.
                       v.verticalScrollBar()->setValue(v.verticalScrollBar()->maximum() / 2 + 1);
                   }},
        TPaintCase{"TopLineStartsMidLine", TFontKind::Fixed, 20,
                   [](TRecvView &v) {
                       for (int i = 0; i < 6; ++i)
                           v.AddLine(QStringLiteral("wrapped line %1 ").arg(i).repeated(4), QColor(0, 0, 160));
                       // Each text is 15 characters repeated four times, 60 in all and three rows
                       // at 20 columns. Row 2 is the last row of the first line, so painting
                       // starts in the middle of a line.
                       v.verticalScrollBar()->setValue(2);
                   }},
        TPaintCase{"SymbolsAndEmoji", TFontKind::Fixed, 30, [](TRecvView &v) {
                       for (int i = 0; i < 10; ++i)
                           v.AddLine(QString::fromUtf16(u"\u2192\u2713\u00b0 \U0001F600x\u263A \u2500\u2502\u2588 ") +
                                     QString::number(i));
                       // Box and block glyphs fill their cells: span edges
                       // cut right through neighbouring ink.
                       v.SetSelection(TPos{2, 0}, TPos{4, 11});
                       v.SetHighlightTerm(QString::fromUtf16(u"\u2502\u2588"));
                   }}),
    CaseName);

TEST_F(TViewFixture, ScaledPaintingKeepsTheQPainterPath)
{
    // Drawn through a scaling painter (a print preview, a grab at another
    // size) the masks would be wrong: the view paints as before.
    for (int i = 0; i < 8; ++i)
        view.AddLine(QStringLiteral("scaled line %1 ab").arg(i), QColor(0, 0, 200));
    view.SetHighlightTerm(QStringLiteral("ab"));
    QApplication::processEvents();
    // Draws at double size through the painter's transform. The image is filled beforehand, so
    // pixels that the view leaves alone are equal in both pictures.
    auto scaled = [&](bool plain) {
        view.SetPlainPainting(plain);
        QImage img(view.viewport()->size() * 2, QImage::Format_RGB32);
        img.fill(Qt::gray);
        QPainter p(&img);
        p.scale(2, 2);
        view.viewport()->render(&p);
        return img;
    };
    const QImage plain = scaled(true);
    const QImage masked = scaled(false);
    // Masks were allowed for this second picture, so it is the scale of the painter that must have
    // made the view decline them.
    EXPECT_FALSE(view.LastPaintUsedMasks());
    EXPECT_EQ(plain, masked);
}
