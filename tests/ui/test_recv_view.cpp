// The receive view: line model, wrapping, scrolling, selection, search and
// the key bindings.
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <gtest/gtest.h>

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
    void Key(int key, Qt::KeyboardModifiers mods)
    {
        QKeyEvent ev(QEvent::KeyPress, key, mods);
        QApplication::sendEvent(&view, &ev);
    }
};

TEST_F(TViewFixture, WrapsLongLinesAtTheViewWidth)
{
    ASSERT_EQ(view.CharWidth() * 20 + 4, view.viewport()->width());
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
    for (int i = 0; i < 200; ++i)
        view.AddLine(QString(i % 70, QLatin1Char('a' + i % 26)));
    view.AppendToLastLine(QString(45, QLatin1Char('z')));
    EXPECT_EQ(RecountRows(), view.TotalRows());
    const int64_t wide = view.TotalRows();
    SizeForColumns(7, 10);
    EXPECT_GT(view.TotalRows(), wide);
    // Lazily recomputed totals must equal a line-by-line count at the new width.
    EXPECT_EQ(RecountRows(), view.TotalRows());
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
    for (int i = 0; i < 400; ++i)
        view.AddLine(QStringLiteral("%1:").arg(i) + QString(i % 45, QLatin1Char('w')));
    view.verticalScrollBar()->setValue(int(view.TotalRows() / 2));
    const QString top = view.Line(view.TopLine());
    for (int c : {9, 33, 5, 20}) {
        SizeForColumns(c, 10);
        EXPECT_EQ(top, view.Line(view.TopLine())) << c;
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
    view.DeleteFirstLines(500);
    ASSERT_GE(view.TopLine(), 0);
    EXPECT_EQ(topText, view.Line(view.TopLine()));
    EXPECT_EQ(view.TopRow(), view.verticalScrollBar()->value());
    // Dropping lines above and through the top leaves a consistent view.
    view.DeleteFirstLines(view.TopLine() + 10);
    EXPECT_EQ(0, view.TopRow());
    EXPECT_EQ(RecountRows(), view.TotalRows());
}

TEST_F(TViewFixture, CaretToLastLineShowsTheEnd)
{
    for (int i = 0; i < 300; ++i)
        view.AddLine(QStringLiteral("row %1").arg(i));
    view.AddLine(QString(95, QLatin1Char('q')));   // five rows
    view.CaretToLastLine();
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
    EXPECT_EQ(QStringLiteral("abc\nd\n"), view.Text());
    EXPECT_FALSE(view.LineColor(0).isValid());
    EXPECT_EQ(green, view.LineColor(1));
    EXPECT_EQ(green, view.LineColor(2));
    view.DeleteFirstLines(1);
    EXPECT_EQ(QStringLiteral("d\n"), view.Text());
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
    const std::pair<TPos, TPos> forward[] = {
        {{0, 0}, {0, 2}}, {{0, 3}, {0, 5}}, {{2, 1}, {2, 3}}};
    for (const auto &[s, e] : forward) {
        ASSERT_TRUE(view.Find(QStringLiteral("Ab"), false));
        EXPECT_EQ(s, view.SelStart());
        EXPECT_EQ(e, view.SelEnd());
    }
    EXPECT_FALSE(view.Find(QStringLiteral("Ab"), false));
    EXPECT_EQ((TPos{2, 1}), view.SelStart());   // unchanged
    ASSERT_TRUE(view.Find(QStringLiteral("ab"), true));
    EXPECT_EQ((TPos{0, 3}), view.SelStart());
    ASSERT_TRUE(view.Find(QStringLiteral("ab"), true));
    EXPECT_EQ((TPos{0, 0}), view.SelStart());
    EXPECT_FALSE(view.Find(QStringLiteral("ab"), true));
    EXPECT_EQ((TPos{0, 0}), view.SelStart());
    EXPECT_FALSE(view.Find(QString(), false));
}

TEST_F(TViewFixture, FindAndHighlightUseFullFolding)
{
    view.AddLine(QStringLiteral("GROSSE Größe"));
    const QString ft = TRecvView::FoldCase(QStringLiteral("grösse"));
    const auto m = view.LineMatches(0, ft);
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ((std::pair<int, int>{7, 12}), m[0]);
    view.SetCaret(TPos{0, 0});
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
    view.OnKeyDown = [&](QKeyEvent *e) { seen.push_back(e->key()); };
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
        QGuiApplication::clipboard()->setText(QStringLiteral("old"));
        if (c.key == Qt::Key_Insert)
            view.SetSelection(TPos{0, 1}, TPos{1, 2});
        Key(c.key, Qt::ControlModifier);
        EXPECT_EQ(c.expect, QGuiApplication::clipboard()->text());
    }
    EXPECT_EQ(10u, seen.size());
}

TEST_F(TViewFixture, MouseDragSelects)
{
    view.AddLine(QStringLiteral("hello world"));
    view.AddLine(QStringLiteral("second line"));
    const int cw = view.CharWidth(), rh = view.RowHeight();
    auto at = [&](int col, int row) { return QPointF(2 + col * cw + 1, 2 + row * rh + rh / 2); };
    auto send = [&](QEvent::Type t, QPointF p, Qt::MouseButtons b) {
        QMouseEvent ev(t, p, view.viewport()->mapToGlobal(p), Qt::LeftButton, b, Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &ev);
    };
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
    view.repaint();
    const int before = view.PaintCount();
    ASSERT_GT(before, 0);
    view.BeginUpdate();
    for (int i = 0; i < 50; ++i) {
        view.AddLine(QStringLiteral("x%1").arg(i));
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
        int x0 = img.width(), x1 = -1;
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < img.width(); ++x)
                if (img.pixel(x, y) == qRgb(255, 255, 170)) {
                    x0 = std::min(x0, x);
                    x1 = std::max(x1, x + 1);
                }
        ASSERT_LT(x0, x1);
        EXPECT_EQ(5 * view.CharWidth(), x1 - x0);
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

TEST_F(TViewFixture, PaintsWrappedSelectedAndHighlightedRowsWithoutFault)
{
    // Exercises the painter on every kind of row: wrapped, tabbed, wide
    // characters, surrogate pairs, a selection across lines and matches.
    view.AddLine(QStringLiteral("plain ascii line that wraps around more than once"), QColor(0, 128, 0));
    view.AddLine(QString::fromUtf16(u"\t中文\tmixed 😀 text ab AB aB"), QColor(0, 0, 255));
    view.AddLine(QString());
    view.SetHighlightTerm(QStringLiteral("ab"));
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
