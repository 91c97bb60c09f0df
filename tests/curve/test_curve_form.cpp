// The curve window driven through its handlers: plotting, live range,
// zoom, pause, the channel table, the settings file, export and import.
#include "uCurveForm.h"

#include "uAppPaths.h"
#include "uCurveChart.h"
#include "uCurveConfig.h"
#include "uCurveCsv.h"
#include "uCurveProgress.h"
#include "uFileStore.h"
#include "uHistoryReader.h"
#include "uI18nManager.h"
#include "uProtocolParser.h"
#include "uReceiveArea.h"
#include "uScriptedDialogs.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTimer>
#include <QApplication>
#include <QWheelEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QContextMenuEvent>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <functional>

#include "FileSizeLimit.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file when this
// returns.
void WriteAll(const fs::path &p, const std::string &text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// Gives each test a folder of its own for settings and temporary files, a parser, and dialogs that
// answer from a queue. Tests call the window's handlers directly and push frames into the parser's
// queue, so neither a port nor a running timer is needed.
class CurveForm : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = fs::temp_directory_path() /
               ("tarvi_curve_form_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can come round again, so what an earlier run left under this name is
        // removed first.
        fs::remove_all(FDir);
        fs::create_directories(FDir / "tmp");
        // Both paths must be set before Open, because the window reads its settings when it is
        // created.
        TAppPaths::SetProgramDir(FDir);
        TAppPaths::SetTempDir(FDir / "tmp");
        I18n().SetLanguage(lgEnglish, false);
        // A static that some tests set to 0, so it is put back for each test.
        TCurveProgress::ShowAfterMs = 1000;
    }
    // The window goes first, while the paths still point into FDir: it saves its settings on
    // destruction and would otherwise write them to the program's real folder.
    void TearDown() override
    {
        FForm.reset();
        TAppPaths::Reset();
        fs::remove_all(FDir);
    }
    // If a window is already open, the new one is created before the old one is destroyed and
    // saves its settings. Tests that depend on the saved file therefore reset FForm first.
    TCurveForm &Open(std::function<bool()> beforeImport = {})
    {
        FForm = std::make_unique<TCurveForm>(nullptr, &FParser, std::move(beforeImport), FDialogs);
        return *FForm;
    }
    // Imports file through the button and presses Cancel as soon as the
    // progress dialog is up; whether it was pressed.
    bool ImportCancellingAtProgress(const std::filesystem::path &file)
    {
        // With no delay the progress dialog comes up even for an import that would be quick.
        TCurveProgress::ShowAfterMs = 0;
        bool pressed = false;
        // The click below returns only after the import has ended, so Cancel has to be pressed
        // from inside it. A timer with interval 0 fires whenever the import lets events through.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            // The flag limits this to one press, even if the timer fires again while the dialog is
            // still there.
            if (auto *d = FForm->findChild<QProgressDialog *>("dlgCurveProgress"); d && !pressed) {
                d->cancel();
                pressed = true;
            }
        });
        poll.start(0);
        FDialogs.QueueOpenFile(QString::fromStdString(file.string()));
        FForm->btnImportFileClick();
        return pressed;
    }
    // Queues frames and runs the plot timer after every 500 of them, as the
    // real timer would see them.
    void Frames(const std::vector<std::vector<double>> &frames)
    {
        // Emptying the queue after 500 frames keeps it from running over, which would drop frames
        // and falsify the counts that the tests check.
        int queued = 0;
        for (const auto &v : frames) {
            TParsedFrame f;
            f.Values = v;
            // Goes past the parser's text handling, so its counters of valid and invalid frames do
            // not move.
            FParser.FrameQueue().Push(f);
            if (++queued == 500) {
                FForm->tmrPlotTimer();
                queued = 0;
            }
        }
        // Runs even when nothing is queued, so a call ends with a tick.
        FForm->tmrPlotTimer();
    }
    void Repeat(int n, const std::vector<double> &v)
    {
        Frames(std::vector<std::vector<double>>(n, v));
    }
    // The row as the user reads it: the colour column is a swatch whose
    // tooltip holds the $BBGGRR text.
    QStringList Row(int i) const
    {
        QStringList t;
        QTreeWidgetItem *item = FForm->lvChannels->topLevelItem(i);
        for (int c = 0; c < FForm->lvChannels->columnCount(); ++c)
            t << (c == TChannelTable::colColor ? item->toolTip(c) : item->text(c));
        return t;
    }
    // Shows the window off screen at its design size, laid out.
    void Show()
    {
        FForm->setAttribute(Qt::WA_DontShowOnScreen, true);
        FForm->show();
        // The layout is settled once the pending events have run; before that the plot rectangle
        // and the column positions may be those of an unlaid window.
        QApplication::processEvents();
    }
    // Synthetic mouse and wheel input on the chart, at chart pixels.
    void Mouse(QEvent::Type type, const QPointF &at, Qt::MouseButton button)
    {
        TCurveChart *c = FForm->Chart();
        // The held buttons describe the state after the event, so a release has none.
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
        QMouseEvent e(type, at, c->mapToGlobal(at), button, held, Qt::NoModifier);
        QApplication::sendEvent(c, &e);
    }
    // The move to the midpoint comes first, so the drag is under way before the end point is
    // reached and frames can arrive in between.
    void Drag(Qt::MouseButton button, const QPointF &from, const QPointF &to, bool tickMidway = false)
    {
        Mouse(QEvent::MouseButtonPress, from, button);
        Mouse(QEvent::MouseMove, (from + to) / 2, button);
        if (tickMidway) // frames arrive while the mouse is held
            Repeat(20, {1, 2});
        Mouse(QEvent::MouseMove, to, button);
        Mouse(QEvent::MouseButtonRelease, to, button);
    }
    // Qt counts 120 units of angle for one notch of a common wheel; a positive number turns it
    // forward.
    void Wheel(const QPointF &at, int notches, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        TCurveChart *c = FForm->Chart();
        QWheelEvent w(at, c->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, mods,
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(c, &w);
    }
    // Chart pixel of a data point in the range shown now.
    QPointF Pixel(double x, double y) const
    {
        const QRect plot = FForm->Chart()->PlotRect();
        // The rectangle holds data values, so top() is the lowest y and bottom() the highest. On
        // screen y grows downwards, which is why the second term is subtracted from the plot's
        // lower edge.
        const QRectF e = FForm->Chart()->CurrentExtent();
        return QPointF(plot.left() + (x - e.left()) / e.width() * plot.width(),
                       plot.bottom() - (y - e.top()) / e.height() * plot.height());
    }
    QPointF PlotCentre() const { return QRectF(FForm->Chart()->PlotRect()).center(); }
    QRectF Shown() const { return FForm->Chart()->CurrentExtent(); }
    // Five pixels inside the column and halfway down the row, in viewport coordinates. The row has
    // to be scrolled into view for the position to hit it.
    QPoint CellPos(int row, int column) const
    {
        QTreeWidget *lv = FForm->lvChannels;
        const QRect r = lv->visualItemRect(lv->topLevelItem(row));
        return QPoint(lv->header()->sectionViewportPosition(column) + 5, r.center().y());
    }
    // Empty if no message has been shown, which tests use as the sign of success.
    QString LastMessage() const
    {
        const TShownDialog *d = FDialogs.Last(TDialogKind::Message);
        return d ? d->Text : QString();
    }

    fs::path FDir;
    TProtocolParser FParser;
    TScriptedDialogs FDialogs;
    // Declared after the parser and the dialogs it refers to, so it is also destroyed before them.
    std::unique_ptr<TCurveForm> FForm;
};

// Channels come into being from the width of the first frame, with labels and colours chosen by
// position.
TEST_F(CurveForm, FirstFrameCreatesChannelsInPaletteColoursAtXZero)
{
    TCurveForm &f = Open();
    EXPECT_EQ(f.ChannelCount(), 0);
    EXPECT_EQ(f.size(), QSize(960, 600));
    Frames({{1.5, -2, 3}});
    ASSERT_EQ(f.ChannelCount(), 3);
    // Colours are stored with blue in the high byte: 0x0000FF is red and 0xFF0000 is blue. The
    // next array has the same three as Qt sees them, so a swapped conversion would fail.
    const uint32_t colours[] = {0x0000FF, 0xFF0000, 0x008000};
    const QColor screen[] = {QColor(255, 0, 0), QColor(0, 0, 255), QColor(0, 128, 0)};
    for (int i = 0; i < 3; ++i) {
        const TChannelInfo &c = f.Channel(i);
        EXPECT_EQ(c.Label, QStringLiteral("CH%1").arg(i + 1));
        EXPECT_EQ(c.Color, colours[i]);
        EXPECT_EQ(c.Series->Color, screen[i]);
        EXPECT_EQ(c.Series->LineWidth, 2);
        ASSERT_EQ(c.Series->Count(), 1u);
        EXPECT_DOUBLE_EQ(c.Series->Point(0).x(), 0);
    }
    EXPECT_DOUBLE_EQ(f.Channel(1).Series->Point(0).y(), -2);
    EXPECT_EQ(Row(0).mid(0, 4), (QStringList{"[x]", "0", "CH1", "$0000FF"}));
    EXPECT_EQ(Row(1)[3], "$FF0000");
    EXPECT_EQ(f.lblChannelCount->text(), "Channels: 3");
    // The index is that of the next sample: one frame was plotted at 0, so it now stands at 1.
    EXPECT_EQ(f.SampleIndex(), 1);
}

// The limit of 16 applies to plotting only. The record keeps the whole frame, so a later export
// loses no values.
TEST_F(CurveForm, TwentyValuesPlotSixteenAndStoreAllTwenty)
{
    TCurveForm &f = Open();
    std::vector<double> v;
    for (int i = 0; i < 20; ++i)
        v.push_back(i + 0.5);
    Frames({v});
    EXPECT_EQ(f.ChannelCount(), 16);
    EXPECT_DOUBLE_EQ(f.Channel(15).Series->Point(0).y(), 15.5);
    ASSERT_EQ(f.ChartStore()->Count(), 1);
    TStoreRecord rec;
    ASSERT_TRUE(f.ChartStore()->GetRecord(0, rec));
    EXPECT_EQ(rec.Direction, ddRX);
    // Two bytes of count and eight for each of the 20 values, 162 in all.
    ASSERT_EQ(rec.Data.size(), 2u + 8u * 20u);
    EXPECT_EQ(rec.Data[0], 20);
    EXPECT_EQ(*TCurveCsv::RecordLine(rec.Data.data(), rec.Data.size()),
              "0.5,1.5,2.5,3.5,4.5,5.5,6.5,7.5,8.5,9.5,10.5,11.5,12.5,13.5,14.5,15.5,16.5,17.5,18.5,19.5");
}

TEST_F(CurveForm, SeriesKeepTheNewest3600PointsStatisticsKeepAll)
{
    TCurveForm &f = Open();
    std::vector<std::vector<double>> frames;
    for (int i = 0; i < 3601; ++i)
        frames.push_back({double(i), 1});
    Frames(frames);
    for (int c = 0; c < 2; ++c) {
        ASSERT_EQ(f.Channel(c).Series->Count(), 3600u);
        // Sample 0 was pushed out by the 3601st frame, so the oldest point is now at x = 1.
        EXPECT_DOUBLE_EQ(f.Channel(c).Series->Point(0).x(), 1);
    }
    EXPECT_EQ(f.Channel(0).Count, 3601);
    // The minimum belongs to the point that has left the series, which shows that the statistics
    // are not computed from the points kept.
    EXPECT_DOUBLE_EQ(f.Channel(0).Min, 0);
    EXPECT_EQ(f.ChartStore()->Count(), 3601);
}

TEST_F(CurveForm, LiveRangeFollowsTheNewestSixtySamples)
{
    TCurveForm &f = Open();
    struct TCase {
        int Frames;
        double XMin, XMax;
    };
    // The second case adds to the first: 30 and 70 frames make 100 samples, so the range runs from
    // 40 to 100. With only 30 samples the left edge stays at 0 instead of turning negative.
    for (const TCase c : {TCase{30, 0, 30}, TCase{70, 40, 100}}) {
        Repeat(c.Frames, {1, 2});
        const TChartExtent &e = f.Chart()->Extent();
        EXPECT_TRUE(e.UseXMin && e.UseXMax);
        EXPECT_DOUBLE_EQ(e.XMin, c.XMin);
        EXPECT_DOUBLE_EQ(e.XMax, c.XMax);
        // The y axis is left on automatic while x follows the stream.
        EXPECT_FALSE(e.UseYMin || e.UseYMax);
    }
}

TEST_F(CurveForm, WheelZoomsXAroundTheCentreAndLeavesLiveScrolling)
{
    TCurveForm &f = Open();
    Repeat(100, {1});
    f.Chart()->SetFixedRange(QRectF(QPointF(0, 0), QPointF(100, 10)));
    // One notch in takes 15 percent of the span off each side: 0..100 becomes 15..85.
    f.ChartMouseWheel(120);
    QRectF e = f.Chart()->CurrentExtent();
    EXPECT_NEAR(e.left(), 15, 1e-9);
    EXPECT_NEAR(e.right(), 85, 1e-9);
    EXPECT_NEAR(e.top(), 0, 1e-9); // the plain wheel leaves y alone
    EXPECT_NEAR(e.bottom(), 10, 1e-9);
    EXPECT_FALSE(f.LiveScroll());
    EXPECT_TRUE(f.btnResumeScroll->isEnabled());

    // One notch out adds 15 percent of the present span of 70, which is 10.5 a side, so the range
    // is 4.5..95.5 and not the one it started from.
    f.ChartMouseWheel(-120);
    e = f.Chart()->CurrentExtent();
    EXPECT_NEAR(e.left(), 4.5, 1e-9);
    EXPECT_NEAR(e.right(), 95.5, 1e-9);
    EXPECT_NEAR(e.top(), 0, 1e-9);
    EXPECT_NEAR(e.bottom(), 10, 1e-9);

    // Live frames no longer move a zoomed range.
    Repeat(100, {1});
    EXPECT_NEAR(f.Chart()->CurrentExtent().left(), 4.5, 1e-9);

    // Too narrow: the notch is ignored.
    f.Chart()->SetFixedRange(QRectF(QPointF(0, 0), QPointF(0.11, 10)));
    // The notch would leave a span of 0.077.
    f.ChartMouseWheel(120);
    EXPECT_NEAR(f.Chart()->CurrentExtent().right(), 0.11, 1e-12);

    // "Live Scroll" shows the newest samples at once, frames or not.
    f.btnResumeScrollClick();
    EXPECT_TRUE(f.LiveScroll());
    EXPECT_FALSE(f.btnResumeScroll->isEnabled());
    EXPECT_DOUBLE_EQ(Shown().left(), f.SampleIndex() - 60);
    EXPECT_DOUBLE_EQ(Shown().right(), f.SampleIndex());
    // After resuming, a new frame has to move the range again.
    Repeat(1, {1});
    EXPECT_DOUBLE_EQ(f.Chart()->Extent().XMax, f.SampleIndex());
}

TEST_F(CurveForm, WheelEventsZoomByWholeNotchesOnly)
{
    TCurveForm &f = Open();
    Show();
    Repeat(100, {1});
    struct TCase {
        const char *Name;
        // Touchpads send small steps that only add up to a notch over several events.
        std::vector<QPoint> Deltas; // angle deltas sent one after another
        double Left;                // expected left bound afterwards
    };
    // A left edge of 0 stands for no zoom at all. The last case compounds: the second notch takes
    // 15 percent of the 70 left by the first, so the edge is at 25.5.
    const TCase cases[] = {
        {"one wheel notch", {{0, 120}}, 15},
        {"notch back", {{0, -120}}, -15},
        {"touchpad steps adding to one notch", {{0, 40}, {0, 40}, {0, 40}}, 15},
        {"touchpad steps short of a notch", {{0, 40}, {0, 40}}, 0},
        {"sideways scrolling", {{120, 0}, {240, 0}}, 0},
        {"two notches in one event", {{0, 240}}, 15 + 70 * 0.15},
    };
    for (const TCase &c : cases) {
        // Puts the window back into live scrolling, so the check at the end of the pass tells
        // whether this case left it.
        f.btnResumeScrollClick();
        f.Chart()->SetFixedRange(QRectF(QPointF(0, 0), QPointF(100, 10)));
        for (const QPoint d : c.Deltas) {
            const QPointF at = PlotCentre();
            QWheelEvent w(at, f.Chart()->mapToGlobal(at), QPoint(), d, Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
            QApplication::sendEvent(f.Chart(), &w);
            // Partial and sideways steps are accepted as well, although they do not zoom.
            EXPECT_TRUE(w.isAccepted()) << c.Name;
        }
        // The notches zoom about the pointer at the plot's centre: the span
        // exactly, the left edge within the pixels new tick labels may take.
        EXPECT_NEAR(f.Chart()->CurrentExtent().width(), 100 - 2 * c.Left, 1e-9) << c.Name;
        EXPECT_NEAR(f.Chart()->CurrentExtent().left(), c.Left, 1.0) << c.Name;
        EXPECT_EQ(f.LiveScroll(), c.Left == 0) << c.Name;
        // A partial notch left over must not carry into the next case.
        if (std::string(c.Name) == "touchpad steps short of a notch") {
            const QPointF at(1, 1);
            // Two steps of 40 are still held as a remainder of 80; turning back by 80 brings it to
            // zero.
            QWheelEvent back(at, at, QPoint(), QPoint(0, -80), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                             false);
            QApplication::sendEvent(f.Chart(), &back);
        }
    }
}

TEST_F(CurveForm, ChartMenuOpensFromRightClickAndMenuKey)
{
    TCurveForm &f = Open();
    f.setAttribute(Qt::WA_DontShowOnScreen, true);
    f.show();
    QMenu *menu = f.findChild<QMenu *>(QStringLiteral("FChartMenu"));
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions().front()->text(), "Copy Image");
    EXPECT_EQ(menu->actions().back()->text(), "Reset zoom");
    const QPointF at(f.Chart()->width() / 2.0, f.Chart()->height() / 2.0);
    const QPointF global = f.Chart()->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::RightButton, Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(f.Chart(), &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::RightButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(f.Chart(), &release);
    EXPECT_TRUE(menu->isVisible());
    menu->hide();
    QContextMenuEvent key(QContextMenuEvent::Keyboard, at.toPoint(), global.toPoint());
    QApplication::sendEvent(f.Chart(), &key);
    EXPECT_TRUE(menu->isVisible());
    menu->hide();
}

// During a pause the sample index and the store go on while the series and the statistics stand
// still. The gap in x is what later shows how long the pause was.
TEST_F(CurveForm, PauseStoresAndCountsButDoesNotDraw)
{
    TCurveForm &f = Open();
    Repeat(10, {1, 2});
    f.btnPauseChartClick();
    EXPECT_TRUE(f.Paused());
    EXPECT_EQ(f.btnPauseChart->text(), QString::fromUtf8("▶ Resume"));
    Repeat(50, {7, 8});
    EXPECT_EQ(f.Channel(0).Series->Count(), 10u);
    EXPECT_EQ(f.Channel(0).Count, 10);
    f.btnPauseChartClick();
    EXPECT_EQ(f.btnPauseChart->text(), QString::fromUtf8("⏸ Pause"));
    Repeat(1, {3, 4});
    const TCurveSeries &s = *f.Channel(0).Series;
    ASSERT_EQ(s.Count(), 11u);
    // Ten drawn and fifty paused frames came before it, so this sample has index 60 although it is
    // only the eleventh point.
    EXPECT_DOUBLE_EQ(s.Point(10).x(), 60);
    EXPECT_EQ(f.ChartStore()->Count(), 61);
    TStoreRecord rec;
    // Record 30 arrived during the pause, so its values show that paused frames are stored with
    // their content.
    ASSERT_TRUE(f.ChartStore()->GetRecord(30, rec));
    EXPECT_EQ(*TCurveCsv::RecordLine(rec.Data.data(), rec.Data.size()), "7,8");

    // Leaving the pause while zoomed returns to live scrolling.
    f.ChartMouseWheel(120);
    f.btnPauseChartClick();
    f.btnPauseChartClick();
    EXPECT_TRUE(f.LiveScroll());
}

TEST_F(CurveForm, StatisticsColumns)
{
    struct TCase {
        std::vector<double> Values;
        // For 1, 2, 3 the RMS is the root of (1 + 4 + 9) / 3, which is 2.16 after rounding to
        // three decimals and dropping the trailing zero.
        QStringList Expected; // Current, Min, Max, Avg, P-P, RMS
    };
    const TCase cases[] = {
        {{1, 2, 3}, {"3", "1", "3", "2", "2", "2.16"}},
        {{-5}, {"-5", "-5", "-5", "-5", "0", "5"}},
        // -0.0001 rounds to 0 at three decimals and shows without a sign.
        {{0.12345, -0.0001}, {"0", "0", "0.123", "0.062", "0.124", "0.087"}},
        {{1234.56789, 1e-4}, {"0", "0", "1234.568", "617.284", "1234.568", "872.971"}},
    };
    for (const TCase &c : cases) {
        // A fresh window per case, since the statistics would otherwise run on from the case
        // before.
        Open();
        std::vector<std::vector<double>> frames;
        for (double v : c.Values)
            frames.push_back({v});
        Frames(frames);
        EXPECT_EQ(Row(0).mid(4), c.Expected);
        FForm.reset();
    }
}

TEST_F(CurveForm, ExtremesStartFromTheFirstValueWhateverItsSize)
{
    struct TCase {
        std::vector<double> Values;
        double Min, Max;
    };
    const TCase cases[] = {
        {{2e30, 5e30}, 2e30, 5e30},
        {{-3e30, -2e30}, -3e30, -2e30},
        {{1e300}, 1e300, 1e300},
        {{-1e300, -1e301}, -1e301, -1e300},
        {{1e30}, 1e30, 1e30},
        {{-1e30}, -1e30, -1e30},
        {{4, -7, 2}, -7, 4},
    };
    for (const TCase &c : cases) {
        Open();
        std::vector<std::vector<double>> frames;
        for (double v : c.Values)
            frames.push_back({v});
        Frames(frames);
        EXPECT_DOUBLE_EQ(FForm->Channel(0).Min, c.Min) << c.Values.front();
        EXPECT_DOUBLE_EQ(FForm->Channel(0).Max, c.Max) << c.Values.front();
        FForm.reset();
    }
}

// A channel without data has no minimum or average to show, and zeros could be mistaken for
// measured values.
TEST_F(CurveForm, NewChannelShowsDashesUntilItHasData)
{
    TCurveForm &f = Open();
    f.AddChannel("x", 0x123456);
    EXPECT_EQ(Row(0), (QStringList{"[x]", "0", "x", "$123456", "-", "-", "-", "-", "-", "-"}));
}

TEST_F(CurveForm, RemovingAChannelShiftsValuePositions)
{
    TCurveForm &f = Open();
    Frames({{1, 2, 3}});
    // Refused at first: the question must be asked and the table left as it is.
    FDialogs.QueueConfirm(false);
    f.lvChannels->setCurrentItem(f.lvChannels->topLevelItem(1));
    f.btnRemoveChannelClick();
    EXPECT_EQ(f.ChannelCount(), 3);
    EXPECT_EQ(FDialogs.Last(TDialogKind::Confirm)->Text, "Delete channel 1?");

    FDialogs.QueueConfirm(true);
    f.lvChannels->setCurrentItem(f.lvChannels->topLevelItem(1));
    f.btnRemoveChannelClick();
    ASSERT_EQ(f.ChannelCount(), 2);
    EXPECT_EQ(f.Channel(0).Label, "CH1");
    EXPECT_EQ(f.Channel(1).Label, "CH3");
    // The value 3 came in as the third field; it stays with its channel although that channel is
    // now second.
    EXPECT_EQ(f.Channel(1).Current, 3); // statistics moved with the channel
    EXPECT_EQ(f.Chart()->SeriesCount(), 2);

    // Three values meet two channels, so a new one is made at position 2. Its default label comes
    // from the position, which gives a second "CH3" next to the one that moved up.
    Frames({{4, 5, 6}});
    ASSERT_EQ(f.ChannelCount(), 3);
    EXPECT_EQ(f.Channel(2).Label, "CH3");
    EXPECT_EQ(f.Channel(1).Current, 5); // the former CH3 now takes the second value
    EXPECT_EQ(Row(1)[2], "CH3");
    EXPECT_EQ(Row(2)[1], "2");
}

// Only a left click in the first column switches a channel. A hidden channel takes no points and
// no statistics, so it later has a gap and not a late burst of values.
TEST_F(CurveForm, ShowColumnClickTogglesVisibilityOtherColumnsDoNot)
{
    TCurveForm &f = Open();
    Frames({{1, 2}});
    f.resize(960, 600);
    f.lvChannelsMouseUp(Qt::LeftButton, CellPos(0, 2)); // label column
    EXPECT_TRUE(f.Channel(0).Visible);
    f.lvChannelsMouseUp(Qt::RightButton, CellPos(0, 0));
    EXPECT_TRUE(f.Channel(0).Visible);
    f.lvChannelsMouseUp(Qt::LeftButton, CellPos(0, 0));
    EXPECT_FALSE(f.Channel(0).Visible);
    EXPECT_FALSE(f.Channel(0).Series->Visible);
    EXPECT_EQ(Row(0)[0], "[ ]");

    Repeat(10, {9, 9});
    // Still 1 after ten more frames, while the visible channel went on to 11.
    EXPECT_EQ(f.Channel(0).Count, 1);
    EXPECT_EQ(f.Channel(0).Series->Count(), 1u);
    EXPECT_EQ(f.Channel(1).Count, 11);

    f.lvChannelsMouseUp(Qt::LeftButton, CellPos(0, 0));
    EXPECT_TRUE(f.Channel(0).Visible);
    // The row shows the last value taken before hiding, as the frames in between were not counted.
    EXPECT_EQ(Row(0)[4], "1");
}

// The column decides: the colour cell opens the colour dialog, while the label cell and a
// statistics cell both ask for a name.
TEST_F(CurveForm, DoubleClickRecoloursOrRenames)
{
    TCurveForm &f = Open();
    Frames({{1, 2}});
    FDialogs.QueueColor(QColor(0x12, 0x34, 0x56));
    f.lvChannelsDblClickAt(CellPos(1, 3));
    EXPECT_EQ(FDialogs.Count(TDialogKind::InputQuery), 0);
    // The dialog starts from the present colour: the stored 0xFF0000 is blue, which Qt writes as
    // #0000ff.
    EXPECT_EQ(FDialogs.Last(TDialogKind::PickColor)->Detail, "#0000ff");
    // Red 12, green 34, blue 56 are stored in reverse order as 0x563412.
    EXPECT_EQ(f.Channel(1).Color, 0x563412u);
    EXPECT_EQ(f.Channel(1).Series->Color, QColor(0x12, 0x34, 0x56));
    EXPECT_EQ(Row(1)[3], "$563412");

    FDialogs.QueueInput("Pressure");
    f.lvChannelsDblClickAt(CellPos(0, 2));
    const TShownDialog *q = FDialogs.Last(TDialogKind::InputQuery);
    EXPECT_EQ(q->Title, "Rename Channel 0");
    EXPECT_EQ(q->Text, "Enter channel name:");
    EXPECT_EQ(q->Detail, "CH1");
    EXPECT_EQ(f.Channel(0).Label, "Pressure");
    EXPECT_EQ(f.Channel(0).Series->Title, "Pressure");
    EXPECT_EQ(f.lvChannels->currentItem(), f.lvChannels->topLevelItem(0));

    // Cancel and an empty answer change nothing.
    FDialogs.QueueCancel(TDialogKind::InputQuery);
    f.lvChannelsDblClickAt(CellPos(0, 5));
    FDialogs.QueueInput("");
    f.lvChannelsDblClickAt(CellPos(0, 5));
    EXPECT_EQ(f.Channel(0).Label, "Pressure");

    // Below the rows: the selected row is renamed; a current row that is not
    // selected is not a target.
    const QRect last = f.lvChannels->visualItemRect(f.lvChannels->topLevelItem(1));
    // One row height under the last row, in the empty part of the table.
    const QPoint below(CellPos(0, 2).x(), last.bottom() + last.height());
    ASSERT_EQ(f.lvChannels->itemAt(below), nullptr);
    f.lvChannels->setCurrentItem(f.lvChannels->topLevelItem(1));
    // Clearing the selection leaves the current item as it was, which is exactly the state that
    // must not count as a target.
    f.lvChannels->clearSelection();
    // Compared after the double click, to show that no prompt appeared.
    const int prompts = FDialogs.Count(TDialogKind::InputQuery);
    f.lvChannelsDblClickAt(below);
    EXPECT_EQ(FDialogs.Count(TDialogKind::InputQuery), prompts);
    f.lvChannels->topLevelItem(1)->setSelected(true);
    FDialogs.QueueInput("Flow");
    f.lvChannelsDblClickAt(below);
    EXPECT_EQ(f.Channel(1).Label, "Flow");
}

// The prompt proposes the default label of the next position, and the typed text replaces it.
TEST_F(CurveForm, AddChannelPromptsAndStopsAtSixteen)
{
    TCurveForm &f = Open();
    FDialogs.QueueInput("mine");
    f.btnAddChannelClick();
    EXPECT_EQ(FDialogs.Last(TDialogKind::InputQuery)->Detail, "CH1");
    EXPECT_EQ(FDialogs.Last(TDialogKind::InputQuery)->Title, "Add Channel");
    ASSERT_EQ(f.ChannelCount(), 1);
    EXPECT_EQ(f.Channel(0).Label, "mine");
    FDialogs.QueueInput("");
    f.btnAddChannelClick();
    EXPECT_EQ(f.ChannelCount(), 1);
    // Cancel hands back the proposed "CH2" but must not add it.
    FDialogs.QueueCancel(TDialogKind::InputQuery);
    f.btnAddChannelClick();
    EXPECT_EQ(FDialogs.Last(TDialogKind::InputQuery)->Detail, "CH2");
    EXPECT_EQ(f.ChannelCount(), 1);
    // Asking for 40 stops at 16 instead of failing.
    f.EnsureChannels(40);
    EXPECT_EQ(f.ChannelCount(), 16);
    EXPECT_EQ(f.Channel(15).Color, TCurveForm::ChannelPalette[15]);
    FDialogs.QueueInput("seventeen");
    f.btnAddChannelClick();
    EXPECT_EQ(f.ChannelCount(), 16);
    // A full table is no error to the user: the click does nothing and shows no message.
    EXPECT_EQ(FDialogs.Count(TDialogKind::Message), 0);
}

// Resetting removes the channels and restarts the sample index but leaves the recorded frames
// alone.
TEST_F(CurveForm, ResetChannelsEmptiesTableAndSavesAtOnce)
{
    TCurveForm &f = Open();
    Frames({{1, 2, 3}});
    FDialogs.QueueConfirm(false);
    f.btnResetChannelsClick();
    EXPECT_EQ(f.ChannelCount(), 3);
    FDialogs.QueueConfirm(true);
    f.btnResetChannelsClick();
    EXPECT_EQ(FDialogs.Last(TDialogKind::Confirm)->Title, "Reset Channel Settings");
    EXPECT_EQ(f.ChannelCount(), 0);
    EXPECT_EQ(f.lvChannels->topLevelItemCount(), 0);
    EXPECT_EQ(f.lblChannelCount->text(), "Channels: 0");
    EXPECT_EQ(f.SampleIndex(), 0);
    EXPECT_EQ(f.ChartStore()->Count(), 1); // the store is not cleared
    TCurveConfigRead r;
    // Read from disk while the window is still open, so the file cannot come from the save at
    // destruction.
    ASSERT_TRUE(TCurveConfig::Load(FDir / "config" / "curve_protocol.json", r));
    EXPECT_EQ(*r.ChannelCount, 0);
}

TEST_F(CurveForm, ApplyMarkers)
{
    struct TCase {
        QString Typed;
        QString Expected;
    };
    // A backslash has no escape of its own: typing two backslashes and an n gives one backslash
    // and a line feed. Unknown pairs such as \x stay as typed.
    const TCase un[] = {{"\\r\\n", "\r\n"}, {"\\t", "\t"}, {"a\\nb", "a\nb"}, {"\\\\n", "\\\n"},
                        {"\\x", "\\x"},     {"\\r\\r\\n", "\r\r\n"}};
    for (const TCase &c : un)
        EXPECT_EQ(TCurveForm::UnescapeMarker(c.Typed), c.Expected) << c.Typed.toStdString();

    // The start marker goes to the parser as typed, while the value separator is unescaped. Hence
    // "\t" stays two characters in the one field and becomes a tab in the other.
    TCurveForm &f = Open();
    f.edtFrameStart->setText("\\t$");
    f.edtFrameEnd->setText(" ");
    f.edtValueSep->setText("\\t");
    f.btnApplyConfigClick();
    TProtocolConfig cfg = FParser.Config();
    EXPECT_EQ(cfg.FrameStart, "\\t$"); // taken literally
    EXPECT_EQ(cfg.FrameEnd, " ");
    EXPECT_EQ(cfg.ValueSep, "\t");

    f.edtFrameEnd->setText("");
    f.btnApplyConfigClick();
    EXPECT_EQ(LastMessage(), "Frame end marker cannot be empty");
    f.edtFrameEnd->setText("\\n");
    f.edtValueSep->setText("");
    f.btnApplyConfigClick();
    EXPECT_EQ(LastMessage(), "Value separator cannot be empty");
    // The second attempt had a valid end marker, yet it was not taken either: one bad field keeps
    // the whole set from being applied.
    EXPECT_EQ(FParser.Config().FrameEnd, " "); // unchanged
}

// The binary layout applied from the window; the window keeps its size
// when the binary settings take the markers' place.
TEST_F(CurveForm, ApplyBinaryLayoutAndPlotBinaryFrames)
{
    TCurveForm &f = Open();
    Show();
    EXPECT_FALSE(f.pnlBinaryFormat->isVisible());
    EXPECT_FALSE(f.lblBadChecksums->isVisible());
    f.cmbFrameFormat->setCurrentIndex(1);
    QApplication::processEvents();
    EXPECT_TRUE(f.pnlBinaryFormat->isVisible());
    EXPECT_TRUE(f.lblBadChecksums->isVisible());
    EXPECT_TRUE(f.lblResyncs->isVisible());
    EXPECT_FALSE(f.edtFrameEnd->isVisible());
    EXPECT_EQ(f.size(), QSize(960, 600));

    f.edtSync->setText("7e");
    f.edtFields->setText("i16 u8");
    f.cmbByteOrder->setCurrentIndex(f.cmbByteOrder->findData("big"));
    f.cmbChecksum->setCurrentIndex(f.cmbChecksum->findData("sum8"));
    f.btnApplyConfigClick();
    TProtocolConfig cfg = FParser.Config();
    ASSERT_TRUE(cfg.Binary);
    EXPECT_EQ(cfg.BinaryFormat.Sync, (std::vector<uint8_t>{0x7E}));
    EXPECT_EQ(cfg.BinaryFormat.Fields, (std::vector<TBinaryField>{TBinaryField::bfI16, TBinaryField::bfU8}));
    EXPECT_EQ(cfg.BinaryFormat.ByteOrder, TByteOrder::boBig);
    EXPECT_EQ(cfg.BinaryFormat.Checksum, TChecksumKind::ckSum8);

    // Frames of [-2, 5] and [300, 7], the second one's checksum broken once.
    const std::vector<uint8_t> bytes = {0x7E, 0xFF, 0xFE, 0x05, 0x02, 0x7E, 0x01, 0x2C, 0x07, 0x00,
                                        0x7E, 0x01, 0x2C, 0x07, 0x34};
    FParser.ProcessChunk(bytes.data(), static_cast<int32_t>(bytes.size()));
    f.tmrPlotTimer();
    ASSERT_EQ(f.ChannelCount(), 2);
    EXPECT_EQ(f.SampleIndex(), 2);
    EXPECT_EQ(f.lblBadChecksums->text(), "Bad checksums: 1");
    EXPECT_EQ(f.lblResyncs->text(), "Resyncs: 1");
    EXPECT_EQ(f.lblValidFrames->text().toStdString(), TranslateFmt("CURVE_VALID_FRAMES", 2));

    // A layout that cannot be read is refused and the parser keeps its own.
    const struct {
        const char *Sync, *Fields, *Message;
    } bad[] = {{"AA 5", "f32", "The sync must be 0 to 4 hexadecimal bytes, such as AA 55"},
               {"AA 55", "f32 f16", "The fields must be 1 to 256 of u8, i8, u16, i16, u32, i32, f32, f64, such as "
                                    "f32, f32, i16"}};
    for (const auto &b : bad) {
        f.edtSync->setText(b.Sync);
        f.edtFields->setText(b.Fields);
        f.btnApplyConfigClick();
        EXPECT_EQ(LastMessage(), b.Message);
        EXPECT_TRUE(FParser.Config().BinaryFormat == cfg.BinaryFormat);
    }
    // Back to text: the markers apply again.
    f.cmbFrameFormat->setCurrentIndex(0);
    f.btnApplyConfigClick();
    EXPECT_FALSE(FParser.Config().Binary);
}

TEST_F(CurveForm, BinarySettingsAreLoadedAndSaved)
{
    fs::create_directories(FDir / "config");
    WriteAll(FDir / "config" / "curve_protocol.json",
             R"({"value_sep": ";", "format": "binary", "binary": {"sync": "DE AD", "fields": ["u16", "f64"],
                 "byteOrder": "big", "checksum": "crc32"}})");
    {
        TCurveForm &f = Open();
        EXPECT_EQ(f.cmbFrameFormat->currentIndex(), 1);
        EXPECT_EQ(f.edtSync->text(), "DE AD");
        EXPECT_EQ(f.edtFields->text(), "u16, f64");
        EXPECT_EQ(f.cmbByteOrder->currentData().toString(), "big");
        EXPECT_EQ(f.cmbChecksum->currentData().toString(), "crc32");
        EXPECT_FALSE(FParser.Config().Binary); // loading does not apply
        f.cmbChecksum->setCurrentIndex(f.cmbChecksum->findData("crc16-ccitt-false"));
        f.edtFields->setText("i8");
        FForm.reset();
    }
    TCurveConfigRead r;
    ASSERT_TRUE(TCurveConfig::Load(FDir / "config" / "curve_protocol.json", r));
    EXPECT_EQ(*r.ValueSep, ";");
    EXPECT_TRUE(*r.Binary);
    EXPECT_EQ(*r.BinarySync, "DE AD");
    EXPECT_EQ(*r.BinaryFields, "i8");
    EXPECT_EQ(*r.BinaryByteOrder, "big");
    EXPECT_EQ(*r.BinaryChecksum, "crc16-ccitt-false");

    // An older file: the window shows text frames and the designed layout.
    WriteAll(FDir / "config" / "curve_protocol.json", R"({"value_sep": ";"})");
    TCurveForm &g = Open();
    EXPECT_EQ(g.cmbFrameFormat->currentIndex(), 0);
    EXPECT_EQ(g.edtSync->text(), "AA 55");
    EXPECT_EQ(g.cmbChecksum->currentData().toString(), "crc16-modbus");
}

// The two bounds are judged one by one. A text that is not a number leaves the former bound in
// force and does not hinder the other.
TEST_F(CurveForm, ManualYTakesOnlyBoundsThatAreNumbers)
{
    TCurveForm &f = Open();
    EXPECT_FALSE(f.edtYMin->isEnabled());
    f.chkYManual->setChecked(true);
    EXPECT_TRUE(f.edtYMin->isEnabled() && f.edtYMax->isEnabled());
    f.edtYMin->setText("-2");
    f.edtYMax->setText("7");
    Repeat(1, {1});
    EXPECT_DOUBLE_EQ(f.Chart()->Extent().YMin, -2);
    f.edtYMin->setText("abc");
    f.edtYMax->setText("5");
    Repeat(1, {1});
    const TChartExtent &e = f.Chart()->Extent();
    EXPECT_TRUE(e.UseYMin && e.UseYMax);
    EXPECT_DOUBLE_EQ(e.YMin, -2);
    EXPECT_DOUBLE_EQ(e.YMax, 5);
    f.chkYManual->setChecked(false);
    EXPECT_FALSE(f.edtYMax->isEnabled());
    Repeat(1, {1});
    EXPECT_FALSE(f.Chart()->Extent().UseYMax);
}

// Resetting the counters restarts the numbering only; clearing the chart also empties the series
// and the store. Neither removes a channel.
TEST_F(CurveForm, ResetCountersKeepsPointsClearChartDropsThem)
{
    TCurveForm &f = Open();
    Repeat(200, {1});
    f.btnResetCountersClick();
    EXPECT_EQ(f.SampleIndex(), 0);
    EXPECT_EQ(f.Channel(0).Series->Count(), 200u);
    Repeat(1, {2});
    const TCurveSeries &s = *f.Channel(0).Series;
    ASSERT_EQ(s.Count(), 201u);
    // The new point starts again at 0 although the points before it reach x = 199, so x is not
    // ascending across a reset.
    EXPECT_DOUBLE_EQ(s.Point(200).x(), 0);
    EXPECT_EQ(f.ChartStore()->Count(), 201);

    f.btnClearChartClick();
    // The same series object is emptied and not replaced, so the reference taken above still
    // holds.
    EXPECT_EQ(s.Count(), 0u);
    EXPECT_EQ(f.ChartStore()->Count(), 0);
    EXPECT_EQ(f.ChannelCount(), 1);
    EXPECT_FALSE(f.Channel(0).HasData);
    EXPECT_EQ(Row(0)[4], "-");
}

TEST_F(CurveForm, SettingsFileIsLoadedAtCreationAndSavedAtDestruction)
{
    fs::create_directories(FDir / "config");
    WriteAll(FDir / "config" / "curve_protocol.json",
             R"({"value_sep": ";", "y_manual": true, "y_min": 5, "channels": [
                 {"label": "temp", "color": "255"}, {"label": "hum", "color": 255, "enabled": false}]})");
    {
        TCurveForm &f = Open();
        EXPECT_EQ(f.edtValueSep->text(), ";");
        EXPECT_EQ(f.edtFrameEnd->text(), "\\r\\n");
        EXPECT_TRUE(f.chkYManual->isChecked());
        EXPECT_TRUE(f.edtYMin->isEnabled());
        EXPECT_EQ(f.edtYMin->text(), "0"); // a number is the wrong type
        ASSERT_EQ(f.ChannelCount(), 2);
        EXPECT_EQ(f.Channel(0).Label, "temp");
        EXPECT_EQ(f.Channel(0).Color, 255u);
        EXPECT_EQ(f.Channel(1).Color, TCurveForm::ChannelPalette[1]);
        EXPECT_FALSE(f.Channel(1).Visible);
        EXPECT_EQ(FParser.Config().ValueSep, ","); // loading does not apply
        Frames({{1, 2, 3}});
        EXPECT_EQ(f.ChannelCount(), 3);
        EXPECT_EQ(f.Channel(2).Label, "CH3");
        f.edtFrameStart->setText("#");
        FForm.reset();
    }
    TCurveConfigRead r;
    ASSERT_TRUE(TCurveConfig::Load(FDir / "config" / "curve_protocol.json", r));
    EXPECT_EQ(*r.FrameStart, "#");
    EXPECT_EQ(*r.ValueSep, ";");
    ASSERT_EQ(r.Channels.size(), 3u);
    EXPECT_FALSE(r.Channels[1].Enabled);
    const std::string text = ReadAll(FDir / "config" / "curve_protocol.json");
    EXPECT_NE(text.find("\"color\": \"255\""), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

#ifndef _WIN32
TEST_F(CurveForm, SettingsThatCannotBeSavedAtCloseAreToldOnce)
{
    struct TCase {
        const char *Name;
        const char *LinkTo; // nullptr: a plain file on a full disk
        QString Says;
    };
    const fs::path file = FDir / "config" / "curve_protocol.json";
    const QString name = QString::fromStdString(file.string());
    const TCase cases[] = {
        {"full disk", nullptr, name + QStringLiteral(" could not be saved: File too large")},
        {"link to nowhere", "nowhere.json", name + QStringLiteral(" was not saved: it is a link")},
        {"link to a device", "/dev/null", name + QStringLiteral(" was not saved: it is a link")},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        Open();
        std::error_code ec;
        fs::remove_all(file.parent_path(), ec);
        fs::create_directories(file.parent_path());
        if (c.LinkTo)
            fs::create_symlink(fs::path(c.LinkTo).is_absolute() ? fs::path(c.LinkTo) : FDir / c.LinkTo, file);
        const int before = FDialogs.Count(TDialogKind::Error);
        {
            TFileSizeLimit limit(c.LinkTo ? RLIM_INFINITY : 16);
            FForm.reset();
        }
        ASSERT_EQ(FDialogs.Count(TDialogKind::Error), before + 1);
        EXPECT_TRUE(FDialogs.Last(TDialogKind::Error)->Text.startsWith(c.Says))
            << FDialogs.Last(TDialogKind::Error)->Text.toStdString();
        EXPECT_FALSE(fs::exists(FDir / "nowhere.json"));
        if (c.LinkTo)
            EXPECT_EQ(fs::read_symlink(file), fs::path(c.LinkTo).is_absolute() ? fs::path(c.LinkTo) : FDir / c.LinkTo);
    }
}
#endif

TEST_F(CurveForm, BadSettingsFilesNeverBreakTheWindow)
{
    struct TCase {
        const char *Name;
        std::string Text;
        int Channels;
    };
    // Twenty entries, four more than the window can hold; the surplus is cut off.
    std::string twenty = R"({"channels": [)";
    for (int i = 0; i < 20; ++i)
        twenty += (i ? "," : "") + std::string(R"({"label": "L)") + std::to_string(i) + "\"}";
    twenty += "]}";
    // A file that is not usable as a whole gives no channels. Inside a usable list a bad element
    // does not shift the others: the "x" at index 4 becomes a channel with defaults, so six
    // entries give six channels.
    const TCase cases[] = {
        {"array", R"([{"channels": [{}]}])", 0},
        {"invalid", "{\"channels\": [", 0},
        {"binary", std::string("\x00\xff\xfe{", 4), 0},
        {"twenty", twenty, 16},
        {"string element", R"({"channels": [{}, {}, {}, {}, "x", {}]})", 6},
        {"wrong types", R"({"frame_start": 1, "channels": {"a": 1}})", 0},
    };
    fs::create_directories(FDir / "config");
    for (const TCase &c : cases) {
        WriteAll(FDir / "config" / "curve_protocol.json", c.Text);
        TCurveForm &f = Open();
        EXPECT_EQ(f.ChannelCount(), c.Channels) << c.Name;
        if (c.Channels == 16) {
            EXPECT_EQ(f.Channel(15).Label, "L15");
        }
        if (c.Channels == 6) {
            EXPECT_EQ(f.Channel(4).Label, "CH5");
            EXPECT_EQ(f.Channel(4).Color, TCurveForm::ChannelPalette[4]);
            EXPECT_TRUE(f.Channel(4).Visible);
        }
        EXPECT_EQ(f.edtValueSep->text(), ",") << c.Name;
        // Closed before the next file is written, because its own save would otherwise overwrite
        // that file.
        FForm.reset();
    }
}

TEST_F(CurveForm, ExportWritesHeaderAndEveryStoredFrame)
{
    TCurveForm &f = Open();
    FDialogs.QueueSaveFile(QString::fromStdString((FDir / "none.csv").string()));
    f.btnExportCSVClick();
    EXPECT_EQ(LastMessage(), "No channel data to export");
    // The window refuses before it asks for a name, so the user does not pick a file for nothing.
    EXPECT_EQ(FDialogs.Count(TDialogKind::SaveFile), 0);
    // Drops the answer that was not used, so the next export gets its own file name.
    FDialogs.Clear();

    Frames({{1, 2}, {1.5, 2.25}, {3}});
    const fs::path out = FDir / "out.csv";
    FDialogs.QueueSaveFile(QString::fromStdString(out.string()));
    f.btnExportCSVClick();
    ASSERT_FALSE(FDialogs.FileRequests().empty());
    const TFileDialogRequest &req = FDialogs.FileRequests().back();
    EXPECT_TRUE(req.ProposedName.endsWith("_curve.csv"));
    // The name begins with the time of the export, so only its length is compared with a sample of
    // the same pattern.
    EXPECT_EQ(req.ProposedName.size(), QString("20250301_142530_curve.csv").size());
    EXPECT_EQ(req.DefaultExt, "csv");
    EXPECT_EQ(ReadAll(out), "CH1,CH2\r\n1,2\r\n1.5,2.25\r\n3\r\n");
    EXPECT_EQ(LastMessage(), QString("Exported 3 rows to: %1").arg(QString::fromStdString(out.string())));

    // Through the progress dialog the file is the same.
    TCurveProgress::ShowAfterMs = 0;
    const fs::path out2 = FDir / "out2.csv";
    FDialogs.QueueSaveFile(QString::fromStdString(out2.string()));
    f.btnExportCSVClick();
    EXPECT_EQ(ReadAll(out2), ReadAll(out));

    FDialogs.QueueCancel(TDialogKind::SaveFile);
    // Leaving the file dialog must end the export silently, so the number of messages may not
    // change.
    const int messages = FDialogs.Count(TDialogKind::Message);
    f.btnExportCSVClick();
    EXPECT_EQ(FDialogs.Count(TDialogKind::Message), messages);
}

TEST_F(CurveForm, CsvImportLayoutsAndFailures)
{
    struct TCase {
        const char *Name;
        std::string Text;
        QStringList Labels;
        int Points;
        QString Message; // empty: success
    };
    const QString bad = "Import failed: CSV format is invalid or unsupported";
    const QString none = "Import failed: No plottable data found";
    const TCase cases[] = {
        {"header", "time,temp\r\n1,20.5\r\n2,21\r\n", {"time", "temp"}, 2, ""},
        {"data", "1,2,3\n4,5,6\n", {"CH1", "CH2", "CH3"}, 2, ""},
        {"empty label", "4,,5\n1,2,3\n", {"4", "CH2", "5"}, 1, ""},
        {"17 columns", "a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q\n", {}, 0, bad},
        {"broken quote later", "x,y\n1,2\n3\"x\",4\n5,6\n", {"x", "y"}, 1, bad},
        {"quoted labels", "\"a,b\",\"\"\"q\"\"\"\n1,2\n", {"a,b", "\"q\""}, 1, ""},
        {"rows by position", "x,y\n1\n2,3,4\n5,6\n", {"x", "y", "CH3"}, 3, ""},
        {"empty lines only", "\r\n\r\n  \n", {}, 0, none},
        {"header only", "x,y\n", {}, 0, none},
        {"non-numeric rows", "x,y\nfoo,1\nbar\n", {}, 0, none},
        {"BOM", "\xEF\xBB\xBF" "a,b\n1,2\n", {"a", "b"}, 1, ""},
        {"binary", std::string("\x00\x01\x02\xff\xfe\r\x80,\x81\n", 10), {}, 0, none},
    };
    TCurveForm &f = Open();
    auto labelsNow = [&] {
        QStringList labels;
        for (int i = 0; i < f.ChannelCount(); ++i)
            labels << f.Channel(i).Label;
        return labels;
    };
    auto pointsNow = [&] { return f.ChannelCount() > 0 ? static_cast<int>(f.Channel(0).Series->Count()) : -1; };
    for (const TCase &c : cases) {
        const fs::path file = FDir / (std::string("in_") + c.Name + ".CSV");
        WriteAll(file, c.Text);
        const QStringList labelsBefore = labelsNow();
        const int pointsBefore = pointsNow();
        const int32_t storedBefore = f.ChartStore()->Count();
        ASSERT_TRUE(c.Points > 0 || storedBefore > 0) << c.Name << ": the case before it left nothing to keep";
        FDialogs.Clear();
        FDialogs.QueueOpenFile(QString::fromStdString(file.string()));
        f.btnImportFileClick();
        EXPECT_EQ(LastMessage(), c.Message) << c.Name;
        if (c.Points == 0) {
            // Nothing in the file can be plotted: the chart is left as it was.
            EXPECT_EQ(labelsNow(), labelsBefore) << c.Name;
            EXPECT_EQ(pointsNow(), pointsBefore) << c.Name;
            EXPECT_EQ(f.ChartStore()->Count(), storedBefore) << c.Name;
            EXPECT_EQ(FParser.ValidFrames(), 0);
            continue;
        }
        EXPECT_EQ(labelsNow(), c.Labels) << c.Name;
        if (f.ChannelCount() > 0) {
            EXPECT_EQ(static_cast<int>(f.Channel(0).Series->Count()), c.Points) << c.Name;
            // The table shows figures exactly for what was plotted.
            EXPECT_EQ(Row(0)[4] == "-", c.Points == 0) << c.Name;
        }
        EXPECT_EQ(f.ChartStore()->Count(), c.Points) << c.Name;
        EXPECT_EQ(FParser.ValidFrames(), 0);
    }
    // The header layout in detail: x = 0 and 1.
    WriteAll(FDir / "h.csv", "time,temp\r\n1,20.5\r\n2,21\r\n");
    FDialogs.QueueOpenFile(QString::fromStdString((FDir / "h.csv").string()));
    f.btnImportFileClick();
    EXPECT_DOUBLE_EQ(f.Channel(1).Series->Point(1).x(), 1);
    EXPECT_DOUBLE_EQ(f.Channel(1).Series->Point(1).y(), 21);
    EXPECT_EQ(f.Channel(1).Series->Title, "temp");
    EXPECT_EQ(Row(1)[4], "21");
}

// A short row feeds only the first channels, and a wide one adds a channel. The records keep their
// own width, so the export differs from the input only in the header, which names the added
// channel.
TEST_F(CurveForm, CsvRowsOfOtherWidthsGoByPositionAndExportBackUnchanged)
{
    TCurveForm &f = Open();
    const fs::path in = FDir / "in.csv";
    const std::string text = "\"temp, \"\"inner\"\"\",温度\r\n1\r\n2,3,4\r\n5,6\r\n";
    WriteAll(in, text);
    FDialogs.QueueOpenFile(QString::fromStdString(in.string()));
    f.btnImportFileClick();
    EXPECT_EQ(FDialogs.Count(TDialogKind::Message), 0) << LastMessage().toStdString();
    ASSERT_EQ(f.ChannelCount(), 3);
    EXPECT_EQ(f.Channel(0).Label, "temp, \"inner\"");
    EXPECT_EQ(f.Channel(1).Label, QString::fromUtf8("温度"));
    EXPECT_EQ(f.Channel(0).Series->Count(), 3u);
    EXPECT_EQ(f.Channel(1).Series->Count(), 2u);
    EXPECT_EQ(f.Channel(2).Series->Count(), 1u);
    // The channel's only point is at the index of its row and not at 0, so it lines up with the
    // other channels.
    EXPECT_DOUBLE_EQ(f.Channel(2).Series->Point(0).x(), 1);
    EXPECT_DOUBLE_EQ(f.Channel(2).Series->Point(0).y(), 4);
    // The third channel came from a wide row and has a default label; the
    // rows are exported as they were read.
    const fs::path out = FDir / "out.csv";
    FDialogs.QueueSaveFile(QString::fromStdString(out.string()));
    f.btnExportCSVClick();
    EXPECT_EQ(ReadAll(out), "\"temp, \"\"inner\"\"\",温度,CH3\r\n1\r\n2,3,4\r\n5,6\r\n");
}

#ifndef _WIN32
// The .csv names go to the CSV reader and the .txt names to the history import, so both ways in
// are checked. A FIFO without a writer would otherwise block the window, and the zero device would
// deliver data without end.
TEST_F(CurveForm, ImportRefusesFifosDevicesAndFoldersAtOnce)
{
    const fs::path fifo = FDir / "fifo.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path historyFifo = FDir / "fifo.txt";
    ASSERT_EQ(::mkfifo(historyFifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", FDir / "zero.csv");
    fs::create_symlink("/dev/zero", FDir / "zero.txt");
    fs::create_directories(FDir / "folder.csv");
    TCurveForm &f = Open();
    for (const char *name : {"fifo.csv", "fifo.txt", "zero.csv", "zero.txt", "folder.csv"}) {
        FDialogs.Clear();
        FDialogs.QueueOpenFile(QString::fromStdString((FDir / name).string()));
        f.btnImportFileClick();
        EXPECT_EQ(LastMessage(), "Import failed: not a regular file") << name;
        // Exactly one message: a refusal must not be followed by a second one about missing data.
        EXPECT_EQ(FDialogs.Count(TDialogKind::Message), 1) << name;
        EXPECT_EQ(f.ChartStore()->Count(), 0) << name;
    }
    // The window works on.
    Frames({{1, 2}});
    EXPECT_EQ(f.ChartStore()->Count(), 1);
}
#endif

TEST_F(CurveForm, CancellingACsvImportLeavesTheChartAsItWas)
{
    std::string text = "a,b\r\n";
    // Long enough that the import is still running when the dialog appears and Cancel is pressed.
    for (int i = 0; i < 500000; ++i)
        text += std::to_string(i) + ",0.5\r\n";
    WriteAll(FDir / "long.csv", text);
    TCurveForm &f = Open();
    Frames({{1, 2}, {3, 4}, {5}});
    // Paused on purpose, to see that a cancelled import leaves this state as well.
    f.btnPauseChartClick();
    ASSERT_TRUE(f.Paused());
    // Fatal if Cancel was not pressed, since the import would then have run to its end and the
    // checks below would mean nothing.
    ASSERT_TRUE(ImportCancellingAtProgress(FDir / "long.csv"));
    EXPECT_EQ(FDialogs.Count(TDialogKind::Message), 0);
    ASSERT_EQ(f.ChannelCount(), 2);
    EXPECT_EQ(f.Channel(0).Label, "CH1");
    EXPECT_EQ(f.Channel(0).Series->Count(), 3u);
    // A CSV import that is cancelled leaves the old records in place, unlike a cancelled history
    // import, which keeps the part it has read.
    EXPECT_EQ(f.ChartStore()->Count(), 3);
    EXPECT_EQ(f.SampleIndex(), 3);
    EXPECT_TRUE(f.Paused());
    // Only the window's own store is left in the temporary folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(FDir / "tmp"), fs::directory_iterator()), 1);
    // And it works on.
    f.btnPauseChartClick();
    Frames({{7, 8}});
    EXPECT_EQ(f.ChartStore()->Count(), 4);
    EXPECT_EQ(f.Channel(0).Series->Count(), 4u);
}

TEST_F(CurveForm, HistoryImportRunsTheFileThroughTheParser)
{
    struct TCase {
        const char *File;
        int Valid, Invalid;
    };
    TCurveForm &f = Open();
    for (const TCase c : {TCase{"data.TXT", 2, 0}, TCase{"data_no_end.TXT", 2, 1}}) {
        FDialogs.QueueOpenFile(QString(TARVI_TEST_DATA "/curve/") + c.File);
        f.btnImportFileClick();
        EXPECT_EQ(FDialogs.Count(TDialogKind::Message), 0) << c.File;
        ASSERT_EQ(f.ChannelCount(), 2);
        EXPECT_EQ(f.Channel(0).Series->Count(), 2u);
        EXPECT_DOUBLE_EQ(f.Channel(1).Series->Point(1).y(), 4);
        EXPECT_EQ(FParser.ValidFrames(), c.Valid);
        EXPECT_EQ(FParser.InvalidFrames(), c.Invalid);
        EXPECT_EQ(f.ChartStore()->Count(), 2);
        EXPECT_EQ(f.SampleIndex(), 0);
        EXPECT_EQ(Row(1)[4], "4");
    }

    // Empty and unreadable files leave the chart as the last import left it.
    WriteAll(FDir / "empty.txt", "");
    FDialogs.QueueOpenFile(QString::fromStdString((FDir / "empty.txt").string()));
    f.btnImportFileClick();
    EXPECT_EQ(LastMessage(), "Import failed: No plottable data found");
    EXPECT_EQ(f.ChannelCount(), 2);
    EXPECT_EQ(f.ChartStore()->Count(), 2);
    FDialogs.QueueOpenFile(QString::fromStdString((FDir / "missing.txt").string()));
    f.btnImportFileClick();
    EXPECT_TRUE(LastMessage().startsWith("Import failed: ")) << LastMessage().toStdString();
    EXPECT_GT(LastMessage().size(), QString("Import failed: ").size());
    FDialogs.QueueOpenFile(QString::fromStdString(FDir.string()));
    f.btnImportFileClick();
    EXPECT_TRUE(LastMessage().startsWith("Import failed: "));
    // Garbage with no frame in it.
    WriteAll(FDir / "garbage.bin", std::string("\x00\x01\xff\xfe\r\nabc\r\n\x7f", 12));
    FDialogs.QueueOpenFile(QString::fromStdString((FDir / "garbage.bin").string()));
    f.btnImportFileClick();
    EXPECT_EQ(LastMessage(), "Import failed: No plottable data found");
    // Read by a parser of its own: the window's keeps its counters.
    EXPECT_EQ(FParser.ValidFrames(), 2);
    EXPECT_EQ(FParser.InvalidFrames(), 1);
    EXPECT_EQ(f.Channel(0).Series->Count(), 2u);
    EXPECT_EQ(f.ChartStore()->Count(), 2);
}

// A raw capture of binary frames imports through the binary layout applied.
TEST_F(CurveForm, HistoryImportOfBinaryFrames)
{
    TCurveForm &f = Open();
    f.cmbFrameFormat->setCurrentIndex(1);
    f.edtSync->setText("");
    f.edtFields->setText("u8, i8");
    f.cmbChecksum->setCurrentIndex(f.cmbChecksum->findData("xor8"));
    f.btnApplyConfigClick();
    // [200, -1], [3, 4] with a corrupted frame between them, then half a frame.
    WriteAll(FDir / "capture.raw", std::string("\xC8\xFF\x37" "\x01\x02\x00" "\x03\x04\x07" "\x05", 10));
    FDialogs.QueueOpenFile(QString::fromStdString((FDir / "capture.raw").string()));
    f.btnImportFileClick();
    EXPECT_EQ(FDialogs.Count(TDialogKind::Message), 0);
    ASSERT_EQ(f.ChannelCount(), 2);
    ASSERT_EQ(f.Channel(0).Series->Count(), 2u);
    EXPECT_DOUBLE_EQ(f.Channel(0).Series->Point(0).y(), 200);
    EXPECT_DOUBLE_EQ(f.Channel(1).Series->Point(0).y(), -1);
    EXPECT_DOUBLE_EQ(f.Channel(1).Series->Point(1).y(), 4);
    EXPECT_EQ(FParser.ValidFrames(), 2);
    EXPECT_EQ(FParser.BadChecksums(), 1);
    EXPECT_EQ(FParser.InvalidFrames(), 1); // the half frame at the end
}

// The receive export's own files, written by the export itself: with time
// stamps the received records come back joined as they arrived (a frame
// split across two records included) and sent records stay out; without,
// the break after each record is no lost sample.
TEST_F(CurveForm, ReceiveExportsImportWithOrWithoutTimeStamps)
{
    struct TRec {
        TDataDirection Dir;
        std::string Data;
    };
    struct TCase {
        const char *Name;
        std::vector<TRec> Records;
        const char *Encoding;
        bool Stamps;
        std::vector<std::vector<double>> Frames;
    };
    const std::vector<TRec> talk = {{ddRX, "1,2\r\n"},      {ddTX, "read 5,5\r\n"}, {ddRX, "3,"},
                                    {ddRX, "4\r\n5,6\r\n"}, {ddTX, "9,9\r\nmore"},  {ddRX, "7,8\r\n"}};
    const std::vector<TRec> whole = {{ddRX, "1,2\r\n"}, {ddRX, "3,4\r\n5,6\r\n"}, {ddRX, "7,8\r\n"}};
    const std::vector<std::vector<double>> frames = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
    const TCase cases[] = {
        {"stamped ASCII", talk, "ASCII", true, frames},
        {"stamped UTF-8", talk, "UTF-8", true, frames},
        {"stamped GBK", talk, "GBK", true, frames},
        {"plain ASCII", whole, "ASCII", false, frames},
        {"plain UTF-8", whole, "UTF-8", false, frames},
    };
    TCurveForm &f = Open();
    for (const TCase &c : cases) {
        const fs::path storeFile = FDir / (std::string("rec_") + c.Encoding + (c.Stamps ? "s" : "p") + ".logstore");
        TFileStore store(storeFile.string());
        uint64_t tick = 1000;
        for (const TRec &r : c.Records)
            store.Append(tick += 7, r.Dir, reinterpret_cast<const uint8_t *>(r.Data.data()),
                         static_cast<int32_t>(r.Data.size()));
        const fs::path file = FDir / (std::string("export_") + c.Encoding + (c.Stamps ? "_s" : "_p") + ".txt");
        {
            QFile out(QString::fromStdString(file.string()));
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            ASSERT_EQ(TReceiveArea::ExportRecords(store, store.Count(), out, c.Encoding, c.Stamps, false).Status,
                      TExportStatus::Done);
        }
        ASSERT_EQ(ReadAll(file).find("[RX] ") != std::string::npos, c.Stamps) << c.Name;
        FDialogs.Clear();
        FDialogs.QueueOpenFile(QString::fromStdString(file.string()));
        f.btnImportFileClick();
        EXPECT_EQ(FDialogs.Count(TDialogKind::Message), 0) << c.Name << ": " << LastMessage().toStdString();
        ASSERT_EQ(f.ChannelCount(), 2) << c.Name;
        std::vector<std::vector<double>> got;
        for (std::size_t i = 0; i < f.Channel(0).Series->Count(); ++i)
            got.push_back({f.Channel(0).Series->Point(i).y(), f.Channel(1).Series->Point(i).y()});
        EXPECT_EQ(got, c.Frames) << c.Name;
        EXPECT_EQ(FParser.InvalidFrames(), 0) << c.Name;
        for (std::size_t i = 1; i < f.Channel(0).Series->Count(); ++i)
            EXPECT_TRUE(f.Channel(0).Series->Joined(i)) << c.Name << " point " << i;
    }
}

// How a history file's bytes reach the parser, byte for byte, whatever the
// pieces they are read in.
TEST(HistoryReader, GivesBackWhatWasReceived)
{
    const std::string stamp = "[2025-03-01 14:25:30.123] [RX] ";
    const std::string sent = "[2025-03-01 14:25:30.124] [TX] ";
    struct TCase {
        const char *Name;
        std::string File;
        std::string Received;
    };
    const TCase cases[] = {
        {"plain", "1,2\r\n3,4\r\n", "1,2\r\n3,4\r\n"},
        {"blank lines dropped", "\r\n1,2\r\n\r\n\r\n3,4\r\n\r\n", "1,2\r\n3,4\r\n"},
        {"lone CR and LF stay", "1,2\r\r\n\n3\r", "1,2\r\r\n\n3\r"},
        {"BOM", "\xEF\xBB\xBF" "1,2\r\n", "1,2\r\n"},
        {"BOM only at the start", "1\r\n\xEF\xBB\xBF" "2\r\n", "1\r\n\xEF\xBB\xBF" "2\r\n"},
        {"short BOM-like file", "\xEF\xBB", "\xEF\xBB"},
        {"stamped", stamp + "1,2\r\n\r\n" + stamp + "3,\r\n" + stamp + "4\r\n\r\n", "1,2\r\n3,4\r\n"},
        {"stamped, BOM", "\xEF\xBB\xBF" + stamp + "5\r\n\r\n", "5\r\n"},
        {"sent left out", stamp + "1\r\n\r\n" + sent + "2\r\n" + "x\r\n\r\n" + stamp + "3\r\n\r\n",
         "1\r\n3\r\n"},
        {"line breaks inside a record", stamp + "1\r\n2\r\n3\r\n", "1\r\n2\r\n3"},
        {"a stamp's shape inside a line is data", stamp + "7 " + stamp + "\r\n\r\n",
         "7 " + stamp + "\r\n"},
        {"a broken stamp is data", stamp + "1\r\n[2025-03-01 14:25:30.1x] [RX] 2\r\n",
         "1\r\n[2025-03-01 14:25:30.1x] [RX] 2"},
        {"a record without data", stamp + "\r\n" + stamp + "8\r\n\r\n", "8\r\n"},
        {"no final break", stamp + "9,9", "9,9"},
    };
    for (const TCase &c : cases) {
        for (size_t piece : {size_t(1), size_t(2), size_t(5), c.File.size() + 1}) {
            THistoryReader r("\r\n");
            std::string out;
            for (size_t at = 0; at < c.File.size(); at += piece)
                r.Take(c.File.data() + at, std::min(piece, c.File.size() - at), out);
            r.Finish(out);
            EXPECT_EQ(out, c.Received) << c.Name << ", pieces of " << piece;
        }
    }
    // Another end marker: blank frames are those of that marker.
    THistoryReader semi(";");
    std::string out;
    const std::string file = ";;1,2;;;3;";
    semi.Take(file.data(), file.size(), out);
    semi.Finish(out);
    EXPECT_EQ(out, "1,2;3;");
}

TEST_F(CurveForm, HistoryImportKeepsEveryFrameOfDenseFilesWithProgress)
{
    // Three-byte frames: a 4096-byte block holds far more frames than the
    // parser's frame queue.
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += std::to_string(i % 10) + "\r\n";
    WriteAll(FDir / "dense.txt", text);
    TCurveProgress::ShowAfterMs = 0; // show the dialog at once
    TCurveForm &f = Open();
    FDialogs.QueueOpenFile(QString::fromStdString((FDir / "dense.txt").string()));
    f.btnImportFileClick();
    EXPECT_EQ(FDialogs.Count(TDialogKind::Message), 0);
    // The chart keeps the newest points, the store and the statistics all.
    ASSERT_EQ(f.Channel(0).Series->Count(), size_t(TCurveForm::MaxSeriesPoints));
    EXPECT_DOUBLE_EQ(f.Channel(0).Series->Point(0).x(), 20000 - TCurveForm::MaxSeriesPoints);
    EXPECT_DOUBLE_EQ(f.Channel(0).Series->Point(TCurveForm::MaxSeriesPoints - 1).x(), 19999);
    EXPECT_LE(f.PeakSeriesPoints(), TCurveForm::MaxSeriesPoints + 1) << "trimmed frame by frame";
    EXPECT_EQ(f.ChartStore()->Count(), 20000);
    EXPECT_EQ(FParser.ValidFrames(), 20000);
    EXPECT_EQ(f.Channel(0).Count, 20000);
    EXPECT_DOUBLE_EQ(f.Channel(0).Sum, 20000 / 10 * 45);
}

TEST_F(CurveForm, CancellingAHistoryImportKeepsWhatWasRead)
{
    std::string text;
    for (int i = 0; i < 100000; ++i)
        text += "1,2\r\n";
    WriteAll(FDir / "long.txt", text);
    TCurveForm &f = Open();
    ASSERT_TRUE(ImportCancellingAtProgress(FDir / "long.txt"));
    const int32_t kept = f.ChartStore()->Count();
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 100000);
    EXPECT_EQ(static_cast<int32_t>(f.Channel(0).Series->Count()), std::min(kept, TCurveForm::MaxSeriesPoints));
    EXPECT_EQ(f.Channel(0).Count, kept);
    EXPECT_EQ(FDialogs.Count(TDialogKind::Message), 0);
    // The window works on afterwards.
    Frames({{5, 6}});
    EXPECT_EQ(f.ChartStore()->Count(), kept + 1);
}

TEST_F(CurveForm, ACsvImportKeepsTheSeriesCapAndItsPlottingCanBeCancelled)
{
    const int rows = 300000;
    std::string text = "a,b\r\n";
    for (int i = 0; i < rows; ++i)
        text += std::to_string(i % 100) + ",2\r\n";
    WriteAll(FDir / "long.csv", text);
    TCurveForm &f = Open();
    // Cancelled once the plotting has begun: the reading's dialog is left alone.
    TCurveProgress::ShowAfterMs = 0;
    bool pressed = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *d = FForm->findChild<QProgressDialog *>("dlgCurveProgress");
        if (d && !pressed && f.ChartStore()->Count() > 0) {
            d->cancel();
            pressed = true;
        }
    });
    poll.start(0);
    FDialogs.QueueOpenFile(QString::fromStdString((FDir / "long.csv").string()));
    f.btnImportFileClick();
    poll.stop();
    ASSERT_TRUE(pressed);
    const int32_t kept = f.ChartStore()->Count();
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, rows);
    EXPECT_EQ(FDialogs.Count(TDialogKind::Message), 0);
    EXPECT_EQ(f.Channel(0).Label, "a");
    EXPECT_EQ(f.Channel(0).Count, kept);
    EXPECT_EQ(static_cast<int32_t>(f.Channel(0).Series->Count()), std::min(kept, TCurveForm::MaxSeriesPoints));

    // Uncancelled: the chart keeps the newest points, the store every row.
    TCurveProgress::ShowAfterMs = 1000;
    FDialogs.QueueOpenFile(QString::fromStdString((FDir / "long.csv").string()));
    f.btnImportFileClick();
    EXPECT_EQ(FDialogs.Count(TDialogKind::Message), 0);
    EXPECT_EQ(f.ChartStore()->Count(), rows);
    for (int c = 0; c < 2; ++c) {
        const TCurveSeries &series = *f.Channel(c).Series;
        ASSERT_EQ(series.Count(), size_t(TCurveForm::MaxSeriesPoints));
        EXPECT_DOUBLE_EQ(series.Point(0).x(), rows - TCurveForm::MaxSeriesPoints);
        EXPECT_DOUBLE_EQ(series.Point(0).y(), c == 0 ? (rows - TCurveForm::MaxSeriesPoints) % 100 : 2);
        EXPECT_EQ(f.Channel(c).Count, rows);
    }
    EXPECT_LE(f.PeakSeriesPoints(), TCurveForm::MaxSeriesPoints + 1) << "trimmed row by row";
    EXPECT_DOUBLE_EQ(f.Channel(0).Max, 99);
}

#ifndef _WIN32
TEST_F(CurveForm, AFullDiskStopsStoringButNotPlottingAndIsToldOnce)
{
    TCurveForm &f = Open();
    Frames({{1, 2}});
    // Room for two more records of two values (header + 2 + 16 bytes each).
    const auto size = fs::file_size(f.ChartStore()->FileName());
    {
        TFileSizeLimit limit(size + 2 * (TFileStore::HeaderSize + 18) + 10);
        ASSERT_TRUE(limit.Active());
        Repeat(10, {3, 4});
    }
    // Every frame is plotted and counted; the sample index stays in step.
    EXPECT_EQ(f.SampleIndex(), 11);
    EXPECT_EQ(f.Channel(0).Series->Count(), 11u);
    EXPECT_EQ(f.Channel(0).Count, 11);
    const int32_t stored = f.ChartStore()->Count();
    EXPECT_EQ(stored, 3);
    EXPECT_TRUE(f.lblDroppedFrames->text().contains("Storing stopped")) << f.lblDroppedFrames->text().toStdString();
    QApplication::processEvents(); // told after the tick that found it
    ASSERT_EQ(FDialogs.Count(TDialogKind::Message), 1);
    EXPECT_TRUE(LastMessage().startsWith("Received and sent data can no longer be stored"));

    // Later frames, live or paused: plotted or counted, never stored, not told again.
    Repeat(5, {5, 6});
    f.btnPauseChartClick();
    Repeat(2, {7, 8});
    QApplication::processEvents();
    EXPECT_EQ(f.SampleIndex(), 18);
    EXPECT_EQ(f.Channel(0).Series->Count(), 16u);
    EXPECT_EQ(f.ChartStore()->Count(), stored);
    EXPECT_EQ(FDialogs.Count(TDialogKind::Message), 1);
    // What was stored stays exportable.
    const fs::path out = FDir / "out.csv";
    FDialogs.QueueSaveFile(QString::fromStdString(out.string()));
    f.btnExportCSVClick();
    EXPECT_EQ(ReadAll(out), "CH1,CH2\r\n1,2\r\n3,4\r\n3,4\r\n");
}

TEST_F(CurveForm, ClearingTheChartOrAnImportStoresAgainAfterAFullDisk)
{
    TCurveForm &f = Open();
    WriteAll(FDir / "in.csv", "x,y\r\n1,2\r\n3,4\r\n5,6\r\n");
    const std::function<void()> clears[] = {
        [&] { f.btnClearChartClick(); },
        [&] {
            FDialogs.QueueOpenFile(QString::fromStdString((FDir / "in.csv").string()));
            f.btnImportFileClick();
        },
    };
    int told = 0;
    for (const auto &clear : clears) {
        {
            // The store's file is empty or small: this leaves no room at all.
            TFileSizeLimit limit(fs::file_size(f.ChartStore()->FileName()) + 5);
            ASSERT_TRUE(limit.Active());
            Repeat(3, {1, 2});
        }
        QApplication::processEvents();
        ASSERT_TRUE(f.StoreStopped());
        EXPECT_EQ(FDialogs.Count(TDialogKind::Message), ++told) << "each failure is told";
        const int32_t stored = f.ChartStore()->Count();
        Repeat(2, {1, 2});
        EXPECT_EQ(f.ChartStore()->Count(), stored) << "stopped until a clear";

        clear();
        EXPECT_FALSE(f.StoreStopped());
        EXPECT_FALSE(f.lblDroppedFrames->text().contains("Storing stopped"));
        const int32_t base = f.ChartStore()->Count(); // 0, or the imported rows
        Repeat(2, {7, 8});
        EXPECT_EQ(f.ChartStore()->Count(), base + 2);
        EXPECT_EQ(FDialogs.Count(TDialogKind::Message), told);
    }
    EXPECT_EQ(f.ChartStore()->Count(), 3 + 2);
}
#endif

TEST_F(CurveForm, ExportErrorsReachTheCallerAndReleaseTheWindow)
{
    TCurveForm &f = Open();
    Frames({{1}});
    // A folder that cannot be made: its parent is a plain file.
    { std::ofstream(FDir / "plainfile") << "x"; }
    FDialogs.QueueSaveFile(QString::fromStdString((FDir / "plainfile" / "x.csv").string()));
    // The error passes through the handler to its caller instead of being shown as a message
    // there.
    EXPECT_THROW(f.btnExportCSVClick(), std::runtime_error);
    const fs::path out = FDir / "x.csv";
    FDialogs.QueueSaveFile(QString::fromStdString(out.string()));
    // A second export must work: after the failure the window may not still count itself as busy.
    f.btnExportCSVClick();
    EXPECT_EQ(ReadAll(out), "CH1\r\n1\r\n");
}

// The callback stands for the question whether to stop receiving. It is asked only after a file
// has been chosen, and a refusal must come before anything is cleared.
TEST_F(CurveForm, DecliningTheStopQuestionLeavesEverything)
{
    bool answer = false;
    int asked = 0;
    TCurveForm &f = Open([&] {
        ++asked;
        return answer;
    });
    Frames({{1, 2}});
    FDialogs.QueueOpenFile(QString(TARVI_TEST_DATA "/curve/header.csv"));
    f.btnImportFileClick();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(f.ChannelCount(), 2);
    EXPECT_EQ(f.Channel(0).Label, "CH1");
    EXPECT_EQ(f.ChartStore()->Count(), 1);

    FDialogs.QueueCancel(TDialogKind::OpenFile);
    f.btnImportFileClick();
    // The count is still that of the first import.
    EXPECT_EQ(asked, 1); // no file, no question

    // The same file again, now agreed to, to show that it was the answer alone that stopped the
    // first try.
    answer = true;
    FDialogs.QueueOpenFile(QString(TARVI_TEST_DATA "/curve/header.csv"));
    f.btnImportFileClick();
    EXPECT_EQ(f.Channel(0).Label, "time");
    EXPECT_EQ(f.ChartStore()->Count(), 2);
}

TEST_F(CurveForm, OnlyAFileWithSomethingToPlotStopsTheLinkWhichGoesOnAfterwards)
{
    std::vector<std::string> calls;
    bool answer = true;
    FForm = std::make_unique<TCurveForm>(
        nullptr, &FParser,
        [&] {
            calls.push_back("stop");
            return answer;
        },
        FDialogs, [&] { calls.push_back("go on:" + std::to_string(FForm->ChartStore()->Count())); });
    TCurveForm &f = *FForm;
    Frames({{1, 2}});
    struct TCase {
        const char *Name;
        std::string Text;
        std::vector<std::string> Calls;
    };
    const TCase cases[] = {
        {"empty.txt", "", {}},
        {"garbage.txt", std::string("\x00\x01\r\nabc\r\n", 9), {}},
        {"header.csv", "a,b\r\n", {}},
        {"wide.csv", "a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q\r\n1\r\n", {}},
        {"words.csv", "a,b\r\nx,y\r\n", {}},
        // Frames far into the file: the check reads on until it finds one.
        {"late.txt", std::string(300000, 'x') + "\r\n5,6\r\n", {"stop", "go on:1"}},
        {"good.csv", "a,b\r\n1,2\r\n3,4\r\n", {"stop", "go on:2"}},
        // The rows before a bad one are imported, then the error is told.
        {"bad later.csv", "a,b\r\n1,2\r\n3\"x\",4\r\n5,6\r\n", {"stop", "go on:1"}},
    };
    for (const TCase &c : cases) {
        calls.clear();
        FDialogs.Clear();
        const int32_t before = f.ChartStore()->Count();
        WriteAll(FDir / c.Name, c.Text);
        FDialogs.QueueOpenFile(QString::fromStdString((FDir / c.Name).string()));
        f.btnImportFileClick();
        EXPECT_EQ(calls, c.Calls) << c.Name;
        if (c.Calls.empty()) {
            EXPECT_EQ(FDialogs.Count(TDialogKind::Message), 1) << c.Name;
            EXPECT_EQ(f.ChartStore()->Count(), before) << c.Name << ": the chart is as it was";
        }
    }
    // Declined: nothing goes on, as nothing was stopped.
    answer = false;
    calls.clear();
    FDialogs.QueueOpenFile(QString::fromStdString((FDir / "good.csv").string()));
    f.btnImportFileClick();
    EXPECT_EQ(calls, std::vector<std::string>{"stop"});
}

TEST_F(CurveForm, ImageAndClipboard)
{
    TCurveForm &f = Open();
    f.show();
    Repeat(100, {1, 2, 3});
    const fs::path out = FDir / "chart.png";
    FDialogs.QueueSaveFile(QString::fromStdString(out.string()));
    f.btnSaveChartImageClick();
    QImage img;
    ASSERT_TRUE(img.load(QString::fromStdString(out.string()), "PNG"));
    EXPECT_EQ(img.size(), f.Chart()->size());
    // The mask removes the alpha byte, so only the colour of the corner is compared.
    EXPECT_EQ(img.pixel(0, 0) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(LastMessage(), QString("Chart image saved to: %1").arg(QString::fromStdString(out.string())));
    ASSERT_FALSE(FDialogs.FileRequests().empty());
    EXPECT_EQ(FDialogs.FileRequests().back().DefaultExt, "png");

    f.CopyChartImage();
    EXPECT_EQ(LastMessage(), "Chart image copied to clipboard");
}

// An open window follows the language at once. The Chinese texts are looked up and not spelled
// out, so a new wording does not break the test.
TEST_F(CurveForm, LanguageSwitchRewritesTexts)
{
    TCurveForm &f = Open();
    EXPECT_EQ(f.windowTitle(), "Realtime Curve");
    EXPECT_EQ(f.lvChannels->headerItem()->text(9), "RMS");
    EXPECT_EQ(f.Chart()->BottomTitle(), "Sample Index");
    I18n().SetLanguage(lgChinese, false);
    EXPECT_EQ(f.windowTitle(), QString::fromStdString(I18n().Lookup("CURVE_TITLE", lgChinese)));
    EXPECT_EQ(f.btnPauseChart->text(), QString::fromStdString(I18n().Lookup("CURVE_PAUSE_CHART", lgChinese)));
    I18n().SetLanguage(lgEnglish, false);
    EXPECT_EQ(f.btnExportCSV->text(), "Export CSV");
    FForm.reset();
    // The window unregisters itself: switching afterwards must not reach it.
    I18n().SetLanguage(lgChinese, false);
    I18n().SetLanguage(lgEnglish, false);
}

// The chart's records live in a temporary file that belongs to the window, so nothing may be left
// in the folder once the window is gone.
TEST_F(CurveForm, ChartStoreFileLivesWithTheWindow)
{
    TCurveForm &f = Open();
    // Copied, because the name is needed after the window and its store are gone.
    const std::string file = f.ChartStore()->FileName();
    EXPECT_EQ(fs::path(file).parent_path(), FDir / "tmp");
    // Searching from position 0 only makes this a test for the beginning of the name.
    EXPECT_EQ(fs::path(file).filename().string().rfind("tarvi_chart_", 0), 0u);
    EXPECT_TRUE(fs::exists(file));
    FForm.reset();
    EXPECT_FALSE(fs::exists(file));
}

// ---- handling like a plotting tool --------------------------------------

TEST_F(CurveForm, DragZoomAndPanWhileStreamingStayUntilLiveScroll)
{
    TCurveForm &f = Open();
    Show();
    // Two curves that mirror each other between 0 and 100, so the dragged rectangle lies where
    // there is something to see.
    std::vector<std::vector<double>> ramp;
    for (int i = 0; i < 200; ++i)
        ramp.push_back({double(i % 50), 100.0 - i % 50});
    Frames(ramp);
    ASSERT_TRUE(f.LiveScroll());
    // 200 samples less the live window of 60; the drag below relies on 150 to 180 being in view.
    ASSERT_DOUBLE_EQ(Shown().left(), 140);

    // Left drag from (150, 80) to (180, 20), with frames arriving while the
    // button is held: the view stops scrolling as the drag begins.
    const QPointF from = Pixel(150, 80), to = Pixel(180, 20);
    Drag(Qt::LeftButton, from, to, true);
    EXPECT_FALSE(f.LiveScroll());
    EXPECT_TRUE(f.btnResumeScroll->isEnabled());
    const QRectF zoomed = Shown();
    // The tolerance allows for the drag being made in pixels.
    EXPECT_NEAR(zoomed.left(), 150, 0.5);
    EXPECT_NEAR(zoomed.right(), 180, 0.5);
    EXPECT_NEAR(zoomed.top(), 20, 0.5);
    EXPECT_NEAR(zoomed.bottom(), 80, 0.5);

    // The stream goes on; the zoom stays.
    Repeat(300, {1, 2});
    // Compared exactly: 300 frames must not move the range at all.
    EXPECT_EQ(Shown(), zoomed);

    // Right drag a quarter of the plot to the right shows earlier samples.
    const QRect plot = f.Chart()->PlotRect();
    Drag(Qt::RightButton, PlotCentre(), PlotCentre() + QPointF(plot.width() / 4.0, 0));
    Repeat(300, {1, 2});
    // The curve follows the mouse, so a move to the right lowers the range by a quarter of its
    // span.
    EXPECT_NEAR(Shown().left(), zoomed.left() - zoomed.width() / 4, 0.2);
    EXPECT_NEAR(Shown().width(), zoomed.width(), 1e-9);

    // Pressed as a button, which also checks that the zoom has enabled it.
    f.btnResumeScroll->click();
    EXPECT_TRUE(f.LiveScroll());
    EXPECT_FALSE(f.btnResumeScroll->isEnabled());
    EXPECT_DOUBLE_EQ(Shown().right(), f.SampleIndex());
    EXPECT_DOUBLE_EQ(Shown().left(), f.SampleIndex() - 60);
}

// The chart's menu leads back from a zoom or a pan to what was shown before
// (the newest samples, or all of an import), and a line under the chart says
// what the mouse does; both in either language.
TEST_F(CurveForm, ResetZoomInTheMenuUndoesADragAndAHintSaysWhatTheMouseDoes)
{
    TCurveForm &f = Open();
    Show();
    auto *reset = f.findChild<QAction *>(QStringLiteral("actResetZoom"));
    auto *hint = f.findChild<QLabel *>(QStringLiteral("lblChartHint"));
    ASSERT_NE(reset, nullptr);
    ASSERT_NE(hint, nullptr);
    ASSERT_TRUE(f.findChild<QMenu *>(QStringLiteral("FChartMenu"))->actions().contains(reset));
    std::vector<std::vector<double>> ramp;
    for (int i = 0; i < 200; ++i)
        ramp.push_back({double(i % 50)});
    Frames(ramp);
    const QRectF live = Shown();

    Drag(Qt::LeftButton, Pixel(150, 40), Pixel(170, 10));
    ASSERT_FALSE(f.LiveScroll());
    ASSERT_LT(Shown().width(), live.width());
    reset->trigger();
    EXPECT_TRUE(f.LiveScroll());
    EXPECT_EQ(Shown(), live);

    Drag(Qt::RightButton, PlotCentre(), PlotCentre() + QPointF(f.Chart()->PlotRect().width() / 3.0, 0));
    ASSERT_NE(Shown(), live);
    reset->trigger();
    EXPECT_EQ(Shown(), live);

    const struct {
        TLanguage Language;
        const char *Reset;
        const char *Hint;
    } texts[] = {
        {lgEnglish, "Reset zoom", "Left-drag: zoom \xC2\xB7 Right-drag: pan"},
        {lgChinese, "\xE9\x87\x8D\xE7\xBD\xAE\xE7\xBC\xA9\xE6\x94\xBE",
         "\xE5\xB7\xA6\xE9\x94\xAE\xE6\x8B\x96\xE5\x8A\xA8: \xE6\x94\xBE\xE5\xA4\xA7 \xC2\xB7 "
         "\xE5\x8F\xB3\xE9\x94\xAE\xE6\x8B\x96\xE5\x8A\xA8: \xE5\xB9\xB3\xE7\xA7\xBB"},
    };
    for (const auto &t : texts) {
        I18n().SetLanguage(t.Language, false);
        QApplication::processEvents();
        EXPECT_EQ(reset->text(), QString::fromUtf8(t.Reset));
        EXPECT_EQ(hint->text(), QString::fromUtf8(t.Hint));
        // One whole line under the plot, off the chart.
        EXPECT_TRUE(hint->isVisible());
        EXPECT_GE(hint->contentsRect().width(), hint->fontMetrics().horizontalAdvance(hint->text()));
        EXPECT_LT(hint->height(), 2 * hint->fontMetrics().height());
        EXPECT_FALSE(hint->geometry().intersects(f.Chart()->geometry()));
        EXPECT_GE(hint->y(), f.Chart()->geometry().bottom());
    }
    I18n().SetLanguage(lgEnglish, false);
}

TEST_F(CurveForm, PanStartedWhileLiveDoesNotJumpBack)
{
    TCurveForm &f = Open();
    Show();
    Repeat(200, {5, 6});
    // The range at the time of the press is what the pan has to start from.
    const QRectF before = Shown();
    const QRect plot = f.Chart()->PlotRect();
    Mouse(QEvent::MouseButtonPress, PlotCentre(), Qt::RightButton);
    Mouse(QEvent::MouseMove, PlotCentre() + QPointF(plot.width() / 2.0, 0), Qt::RightButton);
    EXPECT_FALSE(f.LiveScroll());
    // The tick sets the range in live scrolling. If the press had not ended that, the view would
    // jump back to the newest samples here.
    Repeat(50, {5, 6}); // a tick while the button is still held
    EXPECT_NEAR(Shown().left(), before.left() - before.width() / 2, 0.2);
    Mouse(QEvent::MouseButtonRelease, PlotCentre() + QPointF(plot.width() / 2.0, 0), Qt::RightButton);
    // Checked again after the release, which must not move the range either.
    EXPECT_NEAR(Shown().left(), before.left() - before.width() / 2, 0.2);
}

struct TWheelCase {
    const char *Name;
    // Fractions instead of pixels, since the size of the plot depends on the fonts.
    double FracX, FracY; // pointer within the plot, 0..1 from the left and the bottom
    Qt::KeyboardModifiers Mods;
    // A positive number turns the wheel forward: zoom in, or with Shift towards earlier samples.
    int Notches;
    // Expected range after the notches, from 0..100 by 0..10.
    double Left, Right, Bottom, Top;
};

// Failure messages name the case, not the bytes of the struct.
void PrintTo(const TWheelCase &c, std::ostream *os)
{
    *os << c.Name;
}

// Takes the window fixture as it is and adds the parameter.
class CurveFormWheel : public CurveForm, public ::testing::WithParamInterface<TWheelCase> {};

TEST_P(CurveFormWheel, ZoomsAndPansAboutThePointer)
{
    const TWheelCase &c = GetParam();
    TCurveForm &f = Open();
    Show();
    std::vector<std::vector<double>> frames;
    for (int i = 0; i <= 100; ++i)
        frames.push_back({i / 10.0}); // a ramp through the whole view
    Frames(frames);
    f.Chart()->SetFixedRange(QRectF(QPointF(0, 0), QPointF(100, 10)));
    const QRect plot = f.Chart()->PlotRect();
    const QPointF at(plot.left() + c.FracX * plot.width(), plot.bottom() - c.FracY * plot.height());
    // Taken before the wheel turns, for the comparison afterwards.
    const QPointF dataAt = f.Chart()->PixelToData(at);
    Wheel(at, c.Notches, c.Mods);
    // Spans exactly; positions within the few pixels that the new tick
    // labels may move the plot's edges by (the pointer check below is exact).
    const QRectF e = Shown();
    EXPECT_NEAR(e.width(), c.Right - c.Left, 1e-6);
    EXPECT_NEAR(e.height(), c.Top - c.Bottom, 1e-6);
    EXPECT_NEAR(e.left(), c.Left, e.width() * 0.01);
    EXPECT_NEAR(e.top(), c.Bottom, e.height() * 0.01);
    EXPECT_FALSE(f.LiveScroll());
    // A pan moves the point under the pointer by design, so the check is for zooming only.
    if (!(c.Mods & Qt::ShiftModifier)) {
        // The point under the pointer stays put on the zoomed axis.
        const QPointF now = f.Chart()->PixelToData(at);
        if (c.Mods & Qt::ControlModifier)
            EXPECT_NEAR(now.y(), dataAt.y(), 1e-6);
        else
            EXPECT_NEAR(now.x(), dataAt.x(), 1e-6);
    }
    // Streaming on does not move the range the wheel chose.
    Repeat(100, {5});
    // The wheel ended live scrolling, so 100 further frames leave the range exactly as it was.
    EXPECT_EQ(Shown(), e);
}

// A notch scales the distances from the pointer by 0.7 inwards and 1.3 outwards: about x = 90,
// outwards gives 90 - 117 = -27 and 90 + 13 = 103. With Shift a notch moves the range by a tenth
// of the span, so two notches back give 20..120.
const TWheelCase WheelCases[] = {
    // x zoom about x = 20: 20 - 20 * 0.7 .. 20 + 80 * 0.7
    {"WheelZoomsXAtTheLeft", 0.2, 0.5, Qt::NoModifier, 1, 6, 76, 0, 10},
    {"WheelOutZoomsXAtTheRight", 0.9, 0.5, Qt::NoModifier, -1, -27, 103, 0, 10},
    // y zoom about y = 2: 2 - 2 * 0.7 .. 2 + 8 * 0.7
    {"CtrlWheelZoomsY", 0.5, 0.2, Qt::ControlModifier, 1, 0, 100, 0.6, 7.6},
    {"ShiftWheelForwardPansToEarlierSamples", 0.5, 0.5, Qt::ShiftModifier, 1, -10, 90, 0, 10},
    {"ShiftWheelBackPansToLaterSamples", 0.3, 0.5, Qt::ShiftModifier, -2, 20, 120, 0, 10},
};

INSTANTIATE_TEST_SUITE_P(Notches, CurveFormWheel, ::testing::ValuesIn(WheelCases),
                         [](const auto &info) { return std::string(info.param.Name); });

// Zooming about an empty spot would soon lose the curve. At x = 95 plain scaling puts the left
// edge at 28.5, then 48.45, then 62.4, past the last sample at 49. The range has to be held back
// so that some data stays visible.
TEST_F(CurveForm, ANotchNeverPushesEveryCurveOutOfView)
{
    TCurveForm &f = Open();
    Show();
    Repeat(50, {5}); // x 0..49 at y = 5
    struct TCase {
        const char *Name;
        double X, Y; // pointer in data coordinates of 0..100 by 0..10
        Qt::KeyboardModifiers Mods;
        int Notches; // sent one at a time
    };
    const TCase cases[] = {
        {"zoom in x over the empty right half", 95, 5, Qt::NoModifier, 8},
        {"zoom in y far above the curve", 50, 9.5, Qt::ControlModifier, 8},
        {"zoom in y far below the curve", 20, 0.2, Qt::ControlModifier, 8},
        {"pan towards later samples", 50, 5, Qt::ShiftModifier, -12},
        {"pan towards earlier samples", 50, 5, Qt::ShiftModifier, 12},
    };
    for (const TCase &c : cases) {
        f.Chart()->SetFixedRange(QRectF(QPointF(0, 0), QPointF(100, 10)));
        // Computed once per case, as a user would leave the pointer in place while turning.
        const QPointF at = Pixel(c.X, c.Y);
        const int step = c.Notches > 0 ? 1 : -1;
        // The step has the sign of Notches, so the same loop counts up or down until it meets it.
        for (int k = 0; k != c.Notches; k += step) {
            Wheel(at, step, c.Mods);
            // Checked after each notch, because the curve could be lost on the way and come back
            // later.
            ASSERT_TRUE(f.Chart()->ShowsData(Shown())) << c.Name << ", notch " << k + 1;
        }
        // The notches did act: the range is not where it started.
        EXPECT_NE(Shown(), QRectF(QPointF(0, 0), QPointF(100, 10))) << c.Name;
    }
}

TEST_F(CurveForm, LinesBreakWhereSamplesWereNotRecorded)
{
    TCurveForm &f = Open();
    FParser.SetNumberFormat(TNumberFormat{});
    auto feed = [&](const std::string &text) {
        FParser.Feed(text.data(), static_cast<int32_t>(text.size()));
        FParser.ProcessPending();
        f.tmrPlotTimer();
    };
    feed("1,1\r\n2,2\r\n3,3\r\n");
    // Paused for two frames: x jumps from 2 to 5.
    f.btnPauseChartClick();
    feed("9,9\r\n9,9\r\n");
    f.btnPauseChartClick();
    feed("4,4\r\n");
    // A rejected frame between two good ones: x goes on from 5 to 6.
    feed("5,5\r\nbad,frame\r\n6,6\r\n");
    // Channel 2 hidden for one frame.
    f.lvChannelsMouseUp(Qt::LeftButton, CellPos(1, 0));
    feed("7,7\r\n");
    f.lvChannelsMouseUp(Qt::LeftButton, CellPos(1, 0));
    feed("8,8\r\n");

    const TCurveSeries &a = *f.Channel(0).Series;
    const TCurveSeries &b = *f.Channel(1).Series;
    std::vector<double> xs;
    for (std::size_t i = 0; i < a.Count(); ++i)
        xs.push_back(a.Point(i).x());
    EXPECT_EQ(xs, (std::vector<double>{0, 1, 2, 5, 6, 7, 8, 9}));
    std::vector<std::pair<std::size_t, std::size_t>> seg;
    a.Segments(0, a.Count(), seg);
    // Cuts after the pause (before x 5) and after the rejected frame (before x 7).
    EXPECT_EQ(seg, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 3}, {3, 5}, {5, 8}}));
    b.Segments(0, b.Count(), seg);
    // Channel 2 also misses x 8, when it was hidden.
    EXPECT_EQ(seg, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 3}, {3, 5}, {5, 6}, {6, 7}}));

    // Frames pushed out of the full frame queue are counted and the rest
    // plotted on. The frame after the loss carries it (FrameSkips checks
    // that mark); the queue holds more frames than a series keeps, so the
    // point it falls on is among those the series cap trims here.
    std::string many;
    for (int i = 0; i < TFrameQueue::Capacity + 10; ++i)
        many += "1,1\r\n";
    const int indexBefore = f.SampleIndex();
    // In one go: a queued chunk keeps only 4096 bytes, fewer frames than the queue holds.
    FParser.ProcessChunk(reinterpret_cast<const uint8_t *>(many.data()), static_cast<int32_t>(many.size()));
    f.tmrPlotTimer();
    EXPECT_EQ(FParser.DroppedFrames(), 10);
    EXPECT_EQ(f.SampleIndex(), indexBefore + TFrameQueue::Capacity);
    ASSERT_EQ(a.Count(), static_cast<std::size_t>(TCurveForm::MaxSeriesPoints));
    EXPECT_EQ(a.Point(a.Count() - 1).x(), f.SampleIndex() - 1);

    // A CSV row that does not fit is a missing sample; a blank line is not.
    const fs::path file = FDir / "gaps.csv";
    WriteAll(file, "a,b\n1,1\n\n2,2\nbad\n3,3\n4,4\n");
    FDialogs.QueueOpenFile(QString::fromStdString(file.string()));
    f.btnImportFileClick();
    const TCurveSeries &imported = *f.Channel(0).Series;
    ASSERT_EQ(imported.Count(), 4u);
    EXPECT_TRUE(imported.Joined(1));
    EXPECT_FALSE(imported.Joined(2));
    EXPECT_TRUE(imported.Joined(3));
}

TEST_F(CurveForm, AutomaticYHasHeadroomWidensAtOnceAndShrinksLater)
{
    TCurveForm &f = Open();
    uint64_t now = 1000;
    // The test moves the time itself, so the delay before shrinking is checked without waiting.
    f.SetClock([&] { return now; });
    std::vector<std::vector<double>> wave;
    // Sixty samples fill the live window completely, so one more wave pushes everything older out.
    for (int i = 0; i < 60; ++i)
        wave.push_back({i % 2 ? 10.0 : 0.0});
    Frames(wave);
    // Five percent of the height of 10 is left free at both ends.
    EXPECT_DOUBLE_EQ(Shown().top(), -0.5);
    EXPECT_DOUBLE_EQ(Shown().bottom(), 10.5);
    // The axis still counts as automatic, although the range shown is wider than the data.
    EXPECT_FALSE(f.Chart()->Extent().UseYMin || f.Chart()->Extent().UseYMax);

    // A spike widens the range in the same tick.
    Frames({{20}});
    EXPECT_GE(Shown().bottom(), 20);
    // The range to hold on to while the data is already small again.
    const QRectF wide = Shown();

    // The spike scrolls out of the window; the range waits.
    for (int t = 0; t < 4; ++t) {
        // Four steps make 1.6 seconds. The spike has left the window in the first of them, and the
        // range still may not shrink, so that the axis does not jump with every short peak.
        now += 400;
        Frames(wave);
        EXPECT_EQ(Shown().top(), wide.top());
        EXPECT_EQ(Shown().bottom(), wide.bottom()) << "after " << (t + 1) * 400 << " ms";
    }
    now += 1000;
    Frames(wave);
    now += 1000;
    Frames(wave);
    // With two more seconds gone the range fits the wave again, with the same headroom as at the
    // start.
    EXPECT_DOUBLE_EQ(Shown().top(), -0.5);
    EXPECT_DOUBLE_EQ(Shown().bottom(), 10.5);
}

TEST_F(CurveForm, LiveWindowLengthIsASavedSetting)
{
    TCurveForm &f = Open();
    EXPECT_EQ(f.spnLiveSamples->value(), 60);
    Repeat(500, {1});
    // 500 samples less the window of 60.
    EXPECT_DOUBLE_EQ(Shown().left(), 440);
    f.spnLiveSamples->setValue(200); // takes effect at once
    EXPECT_DOUBLE_EQ(Shown().left(), 300);
    Repeat(10, {1});
    // Ten more samples move the window of 200 on to 310, so the new length also holds for later
    // ticks.
    EXPECT_DOUBLE_EQ(Shown().left(), 310);
    FForm.reset();
    const std::string text = ReadAll(FDir / "config" / "curve_protocol.json");
    EXPECT_NE(text.find("\"live_samples\": 200"), std::string::npos);

    struct TCase {
        const char *Name;
        std::string Member; // appended to an older file
        int Expected;
    };
    // A whole number outside the limits is brought to the nearest one. A value of another kind,
    // even text that looks like a number or a fraction, gives the default of 60.
    const TCase cases[] = {
        {"older file without the member", "", 60},
        {"a number", R"(, "live_samples": 500)", 500},
        {"too small", R"(, "live_samples": 1)", TCurveConfig::MinLiveSamples},
        {"too large", R"(, "live_samples": 99999)", TCurveConfig::MaxLiveSamples},
        {"a string", R"(, "live_samples": "500")", 60},
        {"a fraction", R"(, "live_samples": 12.5)", 60},
    };
    for (const TCase &c : cases) {
        WriteAll(FDir / "config" / "curve_protocol.json",
                 R"({"frame_start": "", "y_manual": false, "channels": [])" + c.Member + "}");
        TCurveForm &g = Open();
        EXPECT_EQ(g.spnLiveSamples->value(), c.Expected) << c.Name;
        FForm.reset();
    }
}

// The bounds must act while typing. In these states no tick comes along that would apply them, so
// the test runs none between the edits and the checks.
TEST_F(CurveForm, ManualYAppliesAtOnceInEveryState)
{
    struct TCase {
        const char *Name;
        std::function<void(TCurveForm &)> Setup;
    };
    const TCase cases[] = {
        {"no data, no port", [](TCurveForm &) {}},
        {"while paused",
         [this](TCurveForm &f) {
             Repeat(100, {3});
             f.btnPauseChartClick();
         }},
        {"while zoomed",
         [this](TCurveForm &f) {
             Repeat(100, {3});
             f.ChartMouseWheel(120);
         }},
        {"after an import",
         [this](TCurveForm &f) {
             const fs::path file = FDir / "in.csv";
             WriteAll(file, "a\n1\n2\n3\n");
             FDialogs.QueueOpenFile(QString::fromStdString(file.string()));
             f.btnImportFileClick();
         }},
    };
    // The first case runs without data, where only the bounds themselves can give the axis a
    // range.
    for (const TCase &c : cases) {
        TCurveForm &f = Open();
        c.Setup(f);
        f.chkYManual->setChecked(true);
        f.edtYMin->setText("-7");
        f.edtYMax->setText("42");
        EXPECT_DOUBLE_EQ(Shown().top(), -7) << c.Name;
        EXPECT_DOUBLE_EQ(Shown().bottom(), 42) << c.Name;
        f.edtYMax->setText("4x"); // not a number: the bound stays
        EXPECT_DOUBLE_EQ(Shown().bottom(), 42) << c.Name;
        // Also matters for the next case: settings are saved when the window closes and loaded by
        // the next one, which has to start with an automatic axis.
        f.chkYManual->setChecked(false);
        EXPECT_FALSE(f.Chart()->Extent().UseYMin) << c.Name;
        EXPECT_NE(Shown().bottom(), 42) << c.Name;
        FForm.reset();
    }
}

TEST_F(CurveForm, ImportShowsAllItsDataWhateverWasZoomed)
{
    TCurveForm &f = Open();
    Show();
    Repeat(100, {1});
    // Two notches, so the window is well inside the data and out of live scrolling when the import
    // begins.
    f.ChartMouseWheel(120);
    f.ChartMouseWheel(120);
    ASSERT_FALSE(f.LiveScroll());

    std::string csv = "v\n";
    for (int i = 0; i < 500; ++i)
        csv += std::to_string(i % 100) + "\n";
    const fs::path good = FDir / "good.csv";
    WriteAll(good, csv);
    FDialogs.QueueOpenFile(QString::fromStdString(good.string()));
    f.btnImportFileClick();
    EXPECT_DOUBLE_EQ(Shown().left(), 0);
    // The last of 500 rows is at x = 499. The view covers the whole import and not just the newest
    // 60 samples.
    EXPECT_DOUBLE_EQ(Shown().right(), 499);
    EXPECT_LE(Shown().top(), 0);
    EXPECT_GE(Shown().bottom(), 99);

    // An import stopped by a bad line shows the rows before it.
    f.Chart()->SetFixedRange(QRectF(QPointF(3, 3), QPointF(4, 4)));
    const fs::path bad = FDir / "bad.csv";
    WriteAll(bad, "v\n1\n2\n3\n4\"x\"\n5\n");
    FDialogs.QueueOpenFile(QString::fromStdString(bad.string()));
    f.btnImportFileClick();
    EXPECT_EQ(LastMessage(), "Import failed: CSV format is invalid or unsupported");
    EXPECT_DOUBLE_EQ(Shown().left(), 0);
    // Three rows came before the broken one, at x 0 to 2.
    EXPECT_DOUBLE_EQ(Shown().right(), 2);
    EXPECT_LE(Shown().top(), 1);
    EXPECT_GE(Shown().bottom(), 3);
}

// Asked for a size smaller than any, the curve window stays at a minimum at
// which no two visible widgets with the same parent cover each other, in
// either language.
TEST_F(CurveForm, AtItsMinimumSizeNoTwoSiblingControlsOverlap)
{
    for (const TLanguage lang : {lgEnglish, lgChinese}) {
        SCOPED_TRACE(lang == lgEnglish ? "English" : "Chinese");
        I18n().SetLanguage(lang, false);
        TCurveForm &f = Open();
        Show();
        Repeat(1, {1, 2, 3});
        f.resize(1, 1);
        QApplication::processEvents();
        EXPECT_EQ(f.size(), f.minimumSize());
        int pairs = 0;
        const QList<QWidget *> all = f.findChildren<QWidget *>();
        for (QWidget *a : all) {
            if (!a->isVisibleTo(&f) || a->isWindow() || a->geometry().isEmpty())
                continue;
            for (QWidget *b : all) {
                if (b <= a || b->parentWidget() != a->parentWidget() || !b->isVisibleTo(&f) || b->isWindow() ||
                    b->geometry().isEmpty())
                    continue;
                ++pairs;
                EXPECT_FALSE(a->geometry().intersects(b->geometry()))
                    << a->metaObject()->className() << " " << a->objectName().toStdString() << " overlaps "
                    << b->metaObject()->className() << " " << b->objectName().toStdString() << " in "
                    << a->parentWidget()->objectName().toStdString();
            }
            // A button or label keeps room for its caption.
            if (auto *btn = qobject_cast<QPushButton *>(a))
                EXPECT_GE(btn->width(), btn->fontMetrics().horizontalAdvance(btn->text())) << btn->objectName().toStdString();
        }
        EXPECT_GT(pairs, 30);
    }
    I18n().SetLanguage(lgEnglish, false);
}

TEST_F(CurveForm, PlotTakesTwoThirdsAndTheTableHeightIsRemembered)
{
    TCurveForm &f = Open();
    Show();
    Repeat(1, {1, 2, 3});
    EXPECT_EQ(f.size(), QSize(960, 600));
    // Two thirds of the window height of 600.
    EXPECT_GE(f.Chart()->height(), 400);
    // The table still shows its title, header and the three rows.
    const QRect last = f.lvChannels->visualItemRect(f.lvChannels->topLevelItem(2));
    EXPECT_TRUE(f.lvChannels->viewport()->rect().contains(last)) << last.y();

    // The user drags the table taller; the next window comes back so.
    const int total = f.splBottom->sizes()[0] + f.splBottom->sizes()[1];
    // The two sizes add up to the old total, so the splitter can take them as they are without
    // scaling.
    f.splBottom->setSizes({total - 260, 260});
    QApplication::processEvents();
    EXPECT_EQ(f.pnlBottom->height(), 260);
    // Closing the window saves the height, which the next lines look for in the file.
    FForm.reset();
    EXPECT_NE(ReadAll(FDir / "config" / "curve_protocol.json").find("\"table_height\": 260"), std::string::npos);
    TCurveForm &g = Open();
    Show();
    EXPECT_EQ(g.pnlBottom->height(), 260);
    // A taller window gives the extra height to the chart.
    const int chart = g.Chart()->height();
    g.resize(960, 800);
    QApplication::processEvents();
    EXPECT_EQ(g.pnlBottom->height(), 260);
    // The window grew by 200 and the table by nothing, so the chart must have taken it all.
    EXPECT_EQ(g.Chart()->height(), chart + 200);
}

TEST_F(CurveForm, SixteenChannelsLegendLeavesThePlotItsWidth)
{
    TCurveForm &f = Open();
    Show();
    std::vector<double> v(16);
    for (int i = 0; i < 16; ++i)
        v[i] = i;
    Repeat(10, v);
    ASSERT_EQ(f.ChannelCount(), 16);
    const QRect area = f.Chart()->rect();
    EXPECT_GT(f.Chart()->PlotRect().width(), area.width() * 3 / 4);
    // A legend drawn over the plot would hide curves, so the two areas must be apart.
    EXPECT_FALSE(f.Chart()->LegendRect(area).intersects(f.Chart()->PlotRect()));
    // Long labels move the legend above the plot rather than squeeze it.
    for (int i = 0; i < 16; ++i) {
        // The table shows only a few of the 16 rows, and a double click needs its row in view.
        f.lvChannels->scrollToItem(f.lvChannels->topLevelItem(i));
        // Row i is named with 30 copies of the letter i places after A, so the last of the 16 is
        // P.
        FDialogs.QueueInput(QString(30, QLatin1Char('A' + i)));
        f.lvChannelsDblClickAt(CellPos(i, TChannelTable::colLabel));
    }
    EXPECT_EQ(f.Channel(15).Label, QString(30, QLatin1Char('P')));
    EXPECT_GT(f.Chart()->PlotRect().width(), area.width() * 3 / 4);
    // Beside the plot, labels of this length would take too much of its width.
    EXPECT_LT(f.Chart()->LegendRect(area).bottom(), f.Chart()->PlotRect().top());
    EXPECT_GT(f.Chart()->PlotRect().height(), area.height() / 2);
}

TEST_F(CurveForm, TableShowsASwatchAndColumnsFitTheirContent)
{
    TCurveForm &f = Open();
    Show();
    // The same long number twice: its RMS is the number itself, so the last column has to be as
    // wide as the first of the figures.
    Frames({{1015031.4, 1}, {1015031.4, 2}});
    QTreeWidgetItem *row = f.lvChannels->topLevelItem(0);
    EXPECT_EQ(row->text(TChannelTable::colColor), "");
    EXPECT_EQ(row->toolTip(TChannelTable::colColor), "$0000FF");
    const QImage swatch = row->icon(TChannelTable::colColor).pixmap(f.lvChannels->iconSize()).toImage();
    ASSERT_FALSE(swatch.isNull());
    // The centre pixel is taken because the edge may have a frame.
    EXPECT_EQ(QColor(swatch.pixel(swatch.width() / 2, swatch.height() / 2)), QColor(255, 0, 0));

    EXPECT_EQ(row->text(TChannelTable::colRms), "1015031.4");
    const QFontMetrics fm = f.lvChannels->fontMetrics();
    for (int c = TChannelTable::colCurrent; c <= TChannelTable::colRms; ++c)
        EXPECT_GE(f.lvChannels->columnWidth(c), fm.horizontalAdvance(row->text(c))) << c;
    // "Ch" needs room for two digits and its caption only.
    EXPECT_LE(f.lvChannels->columnWidth(TChannelTable::colChannel),
              std::max(fm.horizontalAdvance("Ch"), fm.horizontalAdvance("15")) + 30);
    // The row's text is not cut: the view's own fit is no wider.
    const int rms = f.lvChannels->columnWidth(TChannelTable::colRms);
    f.lvChannels->resizeColumnToContents(TChannelTable::colRms);
    EXPECT_GE(rms, f.lvChannels->columnWidth(TChannelTable::colRms));

    // Recolouring changes the swatch and its tooltip.
    FDialogs.QueueColor(QColor(0x12, 0x34, 0x56));
    f.lvChannelsDblClickAt(CellPos(0, TChannelTable::colColor));
    // The item is the same as before; a new colour changes the row in place.
    EXPECT_EQ(row->toolTip(TChannelTable::colColor), "$563412");
}

// The sample picture is drawn by a window with made-up data. It must not take up the user's
// settings, and on closing it must not save its own over them.
TEST_F(CurveForm, SampleRenderingForScreenshots)
{
    // A settings file of a real run is neither used nor replaced.
    fs::create_directories(FDir / "config");
    // Settings that differ from the defaults in several members, so that replacing the file would
    // change its bytes.
    const std::string settings = R"({"y_manual": true, "channels": [{"label": "mine"}], "live_samples": 77})";
    WriteAll(FDir / "config" / "curve_protocol.json", settings);
    const QString png = QString::fromStdString((FDir / "curve.png").string());
    ASSERT_TRUE(TCurveForm::RenderSample(FDialogs, png));
    QImage img;
    ASSERT_TRUE(img.load(png));
    EXPECT_EQ(img.size(), QSize(960, 600));
    // The fullest legend and a zoomed view are the two other pictures; their size must not depend
    // on the content.
    for (const auto &[channels, zoomed] : {std::pair{16, false}, std::pair{3, true}}) {
        const QString other = QString::fromStdString((FDir / "other.png").string());
        ASSERT_TRUE(TCurveForm::RenderSample(FDialogs, other, 300, channels, zoomed));
        QImage o;
        ASSERT_TRUE(o.load(other));
        EXPECT_EQ(o.size(), QSize(960, 600));
    }
    EXPECT_EQ(ReadAll(FDir / "config" / "curve_protocol.json"), settings);
    // Keep a copy beside the build for a look by eye.
    img.save(QStringLiteral(TARVI_BINARY_DIR "/curve.png"));
}

// The demo's binary frames are read with the layout and channels of the
// settings file, as a user who installed the example file has them.
TEST_F(CurveForm, BinaryDemoRenderingUsesTheSettingsFileLayout)
{
    fs::create_directories(FDir / "config");
    const fs::path config = FDir / "config" / "curve_protocol.json";
    const std::string example = ReadAll(fs::path(TARVI_SOURCE_DIR) / "examples" / "curve_binary.json");
    const QString png = QString::fromStdString((FDir / "binary.png").string());
    struct TCase {
        const char *Name;
        std::string Settings;
        bool Renders;
    };
    std::string otherChecksum = example;
    const std::size_t at = otherChecksum.find("crc16-modbus");
    ASSERT_NE(at, std::string::npos);
    otherChecksum.replace(at, 12, "sum8");
    const TCase cases[] = {
        {"the example file", example, true},
        {"text frames", R"({"format": "text"})", false},
        {"another checksum", otherChecksum, false},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        WriteAll(config, c.Settings);
        fs::remove(FDir / "binary.png");
        for (const char *view : {"time", "xy", "spectrum"}) {
            EXPECT_EQ(TCurveForm::RenderDemoView(FDialogs, png, QLatin1String(view), true), c.Renders) << view;
            EXPECT_EQ(fs::exists(FDir / "binary.png"), c.Renders) << view;
        }
        // The settings file is read, never replaced.
        EXPECT_EQ(ReadAll(config), c.Settings);
    }
}

} // namespace

// ---- the time axis, the XY view and the spectrum

namespace {

constexpr uint64_t T0 = 5'000'000'000; // a steady tick far from zero, microseconds

// Frames of known values taken at known stamps.
struct TStamped {
    uint64_t TickUs;
    std::vector<double> Values;
};

} // namespace

class CurveViews : public CurveForm {
protected:
    void Stamped(const std::vector<TStamped> &frames)
    {
        for (const TStamped &s : frames) {
            TParsedFrame f;
            f.Values = s.Values;
            f.Stamp.TickUs = s.TickUs;
            f.Stamp.WallUs = 1'700'000'000'000'000 + int64_t(s.TickUs);
            FParser.FrameQueue().Push(f);
            if (FParser.FrameQueue().Count() >= 500)
                FForm->tmrPlotTimer();
        }
        FForm->tmrPlotTimer();
    }
};

TEST_F(CurveViews, TheTimeAxisPlacesFramesAtTheirStampsSinceTheFirst)
{
    TCurveForm &f = Open();
    // Two frames may share a chunk's stamp; a pause in the stream shows as
    // a wider step, not as a missing sample.
    const std::vector<TStamped> frames = {{T0 + 250, {1, 10}},     {T0 + 10'250, {2, 20}}, {T0 + 10'250, {3, 30}},
                                          {T0 + 2'500'250, {4, 40}}, {T0 + 2'510'250, {5, 50}}};
    f.cmbXAxis->setCurrentIndex(1);
    ASSERT_TRUE(f.TimeAxis());
    Stamped(frames);
    const double want[] = {0, 0.01, 0.01, 2.5, 2.51};
    for (int c = 0; c < 2; ++c) {
        const TCurveSeries *s = f.Channel(c).Series;
        ASSERT_EQ(s->Count(), 5u);
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_DOUBLE_EQ(s->Point(i).x(), want[i]) << i;
            EXPECT_DOUBLE_EQ(s->Point(i).y(), frames[i].Values[c]);
        }
        // The 2.49 s step is joined: time has no sample step.
        EXPECT_TRUE(s->Joined(3));
    }
    EXPECT_EQ(f.Chart()->BottomTitle(), QStringLiteral("Time (s)"));
    // Live, the range ends at the newest frame's time.
    EXPECT_DOUBLE_EQ(f.Chart()->Extent().XMax, 2.51);

    // Back to the sample index: the same frames at 0 .. 4.
    f.cmbXAxis->setCurrentIndex(0);
    const TCurveSeries *s = f.Channel(0).Series;
    ASSERT_EQ(s->Count(), 5u);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_DOUBLE_EQ(s->Point(i).x(), double(i));
    EXPECT_EQ(f.Chart()->BottomTitle(), QStringLiteral("Sample Index"));
    // And to time again: drawn from the kept stamps.
    f.cmbXAxis->setCurrentIndex(1);
    ASSERT_EQ(f.Channel(0).Series->Count(), 5u);
    EXPECT_DOUBLE_EQ(f.Channel(0).Series->Point(4).x(), 2.51);

    // A cleared chart starts the clock again at its next frame.
    f.btnClearChartClick();
    Stamped({{T0 + 9'000'000, {7, 70}}, {T0 + 9'100'000, {8, 80}}});
    ASSERT_EQ(f.Channel(0).Series->Count(), 2u);
    EXPECT_DOUBLE_EQ(f.Channel(0).Series->Point(0).x(), 0);
    EXPECT_DOUBLE_EQ(f.Channel(0).Series->Point(1).x(), 0.1);
}

TEST_F(CurveViews, ReceivedChunksGiveTheirStampsToTheFramesTheyEnd)
{
    TCurveForm &f = Open();
    f.cmbXAxis->setCurrentIndex(1);
    // The bytes through the parser as the receive thread hands them over.
    auto chunk = [&](const char *text, uint64_t tick) {
        TCaptureStamp st;
        st.TickUs = tick;
        st.WallUs = 1'700'000'000'000'000;
        FParser.InputQueue().Push(text, static_cast<int32_t>(std::strlen(text)), ddRX, st);
        FParser.ProcessPending();
    };
    chunk("1,2\r\n3,", T0);
    chunk("4\r\n", T0 + 40'000); // the second frame ends in this chunk
    f.tmrPlotTimer();
    const TCurveSeries *s = f.Channel(0).Series;
    ASSERT_EQ(s->Count(), 2u);
    EXPECT_DOUBLE_EQ(s->Point(0).x(), 0);
    EXPECT_DOUBLE_EQ(s->Point(1).x(), 0.04);
}

TEST_F(CurveViews, CsvWithTheTimeColumnRoundTrips)
{
    TCurveForm &f = Open();
    f.cmbXAxis->setCurrentIndex(1);
    Stamped({{T0, {1.5, -2}}, {T0 + 1, {2.25, 0}}, {T0 + 1'000'000, {3}}, {T0 + 12'345'678, {4, 5}}});
    const fs::path out = FDir / "timed.csv";
    FDialogs.QueueSaveFile(QString::fromStdString(out.string()));
    f.btnExportCSVClick();
    const std::string text = ReadAll(out);
    EXPECT_EQ(text, "time_s,CH1,CH2\r\n"
                    "0.000000,1.5,-2\r\n"
                    "0.000001,2.25,0\r\n"
                    "1.000000,3\r\n"
                    "12.345678,4,5\r\n");

    // Read back into a window on the sample index: the file's times are
    // plotted, and exporting again writes the same file.
    FForm.reset();
    TCurveForm &g = Open();
    g.cmbXAxis->setCurrentIndex(0);
    FDialogs.QueueOpenFile(QString::fromStdString(out.string()));
    g.btnImportFileClick();
    EXPECT_TRUE(g.TimeAxis());
    ASSERT_EQ(g.ChannelCount(), 2);
    EXPECT_EQ(g.Channel(0).Label, QStringLiteral("CH1"));
    const TCurveSeries *s = g.Channel(0).Series;
    ASSERT_EQ(s->Count(), 4u);
    EXPECT_DOUBLE_EQ(s->Point(1).x(), 0.000001);
    EXPECT_DOUBLE_EQ(s->Point(3).x(), 12.345678);
    EXPECT_DOUBLE_EQ(s->Point(3).y(), 4);
    const fs::path again = FDir / "again.csv";
    FDialogs.QueueSaveFile(QString::fromStdString(again.string()));
    g.btnExportCSVClick();
    EXPECT_EQ(ReadAll(again), text);

    // On the sample index the export has no time column, as before.
    g.cmbXAxis->setCurrentIndex(0);
    const fs::path plain = FDir / "plain.csv";
    FDialogs.QueueSaveFile(QString::fromStdString(plain.string()));
    g.btnExportCSVClick();
    EXPECT_EQ(ReadAll(plain), "CH1,CH2\r\n1.5,-2\r\n2.25,0\r\n3\r\n4,5\r\n");

    // A file without times goes by row number, whatever the axis was, and
    // the range stays as the user left it.
    g.cmbXAxis->setCurrentIndex(1);
    g.ChartMouseWheel(120);
    ASSERT_FALSE(g.LiveScroll());
    FDialogs.QueueOpenFile(QString::fromStdString(plain.string()));
    g.btnImportFileClick();
    EXPECT_FALSE(g.TimeAxis());
    EXPECT_FALSE(g.LiveScroll());
    ASSERT_EQ(g.Channel(0).Series->Count(), 4u);
    EXPECT_DOUBLE_EQ(g.Channel(0).Series->Point(3).x(), 3);
    EXPECT_EQ(g.Chart()->BottomTitle(), QStringLiteral("Sample Index"));
}

TEST_F(CurveViews, TheXYViewTracesOneChannelAgainstAnother)
{
    TCurveForm &f = Open();
    f.spnLiveSamples->setValue(200);
    // sin and cos of one phase: a circle of radius 3 about (1, -2).
    std::vector<TStamped> frames;
    for (int k = 0; k < 500; ++k) {
        const double a = 2 * 3.14159265358979 * k / 100;
        frames.push_back({T0 + uint64_t(k) * 1000, {1 + 3 * std::sin(a), -2 + 3 * std::cos(a), double(k)}});
    }
    f.cmbCurveView->setCurrentIndex(TCurveForm::cvXY);
    f.cmbXYX->setCurrentIndex(0);
    f.cmbXYY->setCurrentIndex(1);
    Stamped(frames);
    EXPECT_EQ(f.ShownChart(), f.ViewChart());
    EXPECT_FALSE(f.Chart()->isVisibleTo(&f));
    const TCurveSeries *s = f.ViewChart()->Series(0);
    ASSERT_EQ(s->Count(), 200u); // the newest live-window samples
    for (std::size_t i = 0; i < s->Count(); ++i) {
        const QPointF p = s->Point(i);
        EXPECT_NEAR(std::hypot(p.x() - 1, p.y() + 2), 3, 1e-9) << i;
    }
    // The newest pair is the last point of the trace.
    EXPECT_NEAR(s->Point(199).x(), frames.back().Values[0], 1e-12);
    EXPECT_EQ(f.ViewChart()->BottomTitle(), QStringLiteral("CH1"));
    EXPECT_EQ(f.ViewChart()->LeftTitle(), QStringLiteral("CH2"));
    // The whole circle is in view.
    const QRectF e = f.ViewChart()->CurrentExtent();
    EXPECT_TRUE(e.contains(QRectF(QPointF(-2, -5), QPointF(4, 1)).adjusted(0.01, 0.01, -0.01, -0.01)));

    // Another pair: the third channel rises along x.
    f.cmbXYX->setCurrentIndex(2);
    ASSERT_EQ(s->Count(), 200u);
    EXPECT_DOUBLE_EQ(s->Point(0).x(), 300);
    EXPECT_DOUBLE_EQ(s->Point(199).x(), 499);

    // Paused, the trace stands still while frames are stored.
    f.btnPauseChartClick();
    Stamped({{T0 + 600'000, {100, 100, 100}}});
    EXPECT_DOUBLE_EQ(s->Point(199).x(), 499);
    EXPECT_EQ(f.ChartStore()->Count(), 501);
    f.btnPauseChartClick();

    // A wheel notch zooms the view and keeps it; the reset gives it back.
    QWheelEvent wheel(QPointF(200, 150), QPointF(200, 150), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    const QRectF before = f.ViewChart()->CurrentExtent();
    QApplication::sendEvent(f.ViewChart(), &wheel);
    EXPECT_LT(f.ViewChart()->CurrentExtent().width(), before.width() * 0.8);
    EXPECT_TRUE(f.btnResumeScroll->isEnabled());
    f.btnResumeScrollClick();
    EXPECT_FALSE(f.ViewChart()->Extent().UseXMin);
    // The image is the view that shows.
    EXPECT_EQ(f.MakeChartBitmap().size(), f.ViewChart()->size());
}

TEST_F(CurveViews, TheSpectrumFindsASineAtItsFrequencyWithTheMeasuredRate)
{
    TCurveForm &f = Open();
    // 1000 frames a second, a 125 Hz sine of amplitude 2 on channel 2.
    std::vector<TStamped> frames;
    for (int k = 0; k < 4096; ++k)
        frames.push_back({T0 + uint64_t(k) * 1000, {0.5, 2 * std::sin(2 * 3.14159265358979 * 125 * k / 1000.0)}});
    f.cmbCurveView->setCurrentIndex(TCurveForm::cvSpectrum);
    f.cmbFftSize->setCurrentIndex(f.cmbFftSize->findData(4096));
    Stamped(frames);
    ASSERT_EQ(f.cmbSpectrumChannel->count(), 2);
    f.cmbSpectrumChannel->setCurrentIndex(1);
    EXPECT_NEAR(f.SpectrumRate(), 1000, 1e-6);
    EXPECT_TRUE(f.lblSpectrumPeak->text().startsWith(QStringLiteral("Peak: 125.000 Hz, 6.0 dB   Sample rate: 1000.0 Hz")))
        << f.lblSpectrumPeak->text().toStdString();
    const TCurveSeries *s = f.ViewChart()->Series(0);
    ASSERT_EQ(s->Count(), 2049u);
    EXPECT_DOUBLE_EQ(s->Point(2048).x(), 500); // half the rate
    EXPECT_EQ(f.ViewChart()->BottomTitle(), QStringLiteral("Frequency (Hz)"));
    // A typed rate wins over the measured one.
    f.edtSampleRate->setText(QStringLiteral("2000"));
    EXPECT_DOUBLE_EQ(f.SpectrumRate(), 2000);
    EXPECT_TRUE(f.lblSpectrumPeak->text().startsWith(QStringLiteral("Peak: 250.000 Hz")))
        << f.lblSpectrumPeak->text().toStdString();
    // Frames of one instant cannot tell a rate: cycles per sample then.
    f.edtSampleRate->clear();
    f.btnClearChartClick();
    Stamped({{T0, {1, 1}}, {T0, {1, -1}}, {T0, {1, 1}}});
    EXPECT_DOUBLE_EQ(f.SpectrumRate(), 0);
    EXPECT_EQ(f.ViewChart()->BottomTitle(), QStringLiteral("Frequency (cycles/sample)"));
}

TEST_F(CurveViews, TheAxisAndTheViewAreRememberedAndOlderFilesLoadAsBefore)
{
    // A file of an earlier version: sample index, time series.
    fs::create_directories(FDir / "config");
    WriteAll(FDir / "config" / "curve_protocol.json",
             R"({"frame_start": "", "frame_end": "\\n", "value_sep": ";", "y_manual": false, "y_min": "0",
                 "y_max": "10", "channels": [{"label": "a", "color": "255", "enabled": true},
                 {"label": "b", "color": "65280", "enabled": true}, {"label": "c", "color": "0", "enabled": true}],
                 "live_samples": 90})");
    {
        TCurveForm &f = Open();
        EXPECT_FALSE(f.TimeAxis());
        EXPECT_EQ(f.View(), TCurveForm::cvSeries);
        EXPECT_EQ(f.edtValueSep->text(), QStringLiteral(";"));
        EXPECT_EQ(f.LiveSamples(), 90);
        ASSERT_EQ(f.ChannelCount(), 3);
        EXPECT_EQ(f.cmbFftSize->currentData().toInt(), 4096);
        f.cmbXAxis->setCurrentIndex(1);
        f.cmbCurveView->setCurrentIndex(TCurveForm::cvXY);
        f.cmbXYX->setCurrentIndex(2);
        f.cmbXYY->setCurrentIndex(0);
        f.cmbSpectrumChannel->setCurrentIndex(1);
        f.cmbFftSize->setCurrentIndex(f.cmbFftSize->findData(16384));
        f.edtSampleRate->setText(QStringLiteral("48000"));
        FForm.reset();
    }
    TCurveForm &g = Open();
    EXPECT_TRUE(g.TimeAxis());
    EXPECT_EQ(g.View(), TCurveForm::cvXY);
    EXPECT_EQ(g.cmbXYX->currentIndex(), 2);
    EXPECT_EQ(g.cmbXYY->currentIndex(), 0);
    EXPECT_EQ(g.cmbSpectrumChannel->currentIndex(), 1);
    EXPECT_EQ(g.cmbFftSize->currentData().toInt(), 16384);
    EXPECT_EQ(g.edtSampleRate->text(), QStringLiteral("48000"));
    EXPECT_EQ(g.Channel(1).Label, QStringLiteral("b"));
}
