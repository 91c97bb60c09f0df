// The curve window in a comma-decimal region (German): device frames and CSV
// files keep "." as the decimal point, while the statistics table, the axis
// labels and the manual vertical bounds speak the user's locale. The region
// is injected: QLocale's default for the window, the parser's number format
// for the C library's (the machine need not have the locale installed).
#include "uAppPaths.h"
#include "uChannelTable.h"
#include "uCurveChart.h"
#include "uCurveForm.h"
#include "uCurveProgress.h"
#include "uFileStore.h"
#include "uI18nManager.h"
#include "uProtocolParser.h"
#include "uScriptedDialogs.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QLocale>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Reads in binary, so the CRLF line ends reach the comparison unchanged. A file that cannot be
// opened gives an empty string, not an error.
std::string ReadAll(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary, destroyed at the end of the statement, so the text is flushed and the
// file closed before an import opens it.
void WriteAll(const fs::path &p, const std::string &text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// QLocale's default for the life of the object.
class TDefaultLocale {
public:
    // FSaved is initialised before the body runs, so it holds the default that was in force before
    // l replaces it. Nested objects must end in reverse order to restore correctly, which scopes
    // ensure.
    explicit TDefaultLocale(const QLocale &l) : FSaved(QLocale()) { QLocale::setDefault(l); }
    ~TDefaultLocale() { QLocale::setDefault(FSaved); }
    // A copy would restore the saved default a second time, at the end of its own life.
    TDefaultLocale(const TDefaultLocale &) = delete;
    TDefaultLocale &operator=(const TDefaultLocale &) = delete;

private:
    QLocale FSaved;
};

const QLocale kGerman(QLocale::German, QLocale::Germany);

class CurveLocale : public ::testing::Test {
protected:
    // Gives each test its own empty program and temp directories, and sets the language and the
    // parser's number format before a test opens the form.
    void SetUp() override
    {
        // Process id and test name keep parallel runs apart. In a parameterized test the name
        // contains a slash, so FDir lies one level deeper and create_directories makes the parent
        // as well.
        FDir = fs::temp_directory_path() /
               ("tarvi_curve_locale_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(FDir);
        fs::create_directories(FDir / "tmp");
        TAppPaths::SetProgramDir(FDir);
        TAppPaths::SetTempDir(FDir / "tmp");
        I18n().SetLanguage(lgEnglish, false);
        TCurveProgress::ShowAfterMs = 1000;
        FParser.SetNumberFormat(TNumberFormat{","}); // the C library's de_DE
    }
    void TearDown() override
    {
        // The form goes first, while the parser it points to, the paths and the directory still
        // exist.
        FForm.reset();
        TAppPaths::Reset();
        fs::remove_all(FDir);
    }
    // Must run before Import, Row or Ys, which dereference FForm unchecked.
    TCurveForm &Open()
    {
        FForm = std::make_unique<TCurveForm>(nullptr, &FParser, std::function<bool()>(), FDialogs);
        return *FForm;
    }
    void Import(const fs::path &file)
    {
        // The answer has to be queued before the click, because the handler asks for the file name
        // while it runs.
        FDialogs.QueueOpenFile(QString::fromStdString(file.string()));
        FForm->btnImportFileClick();
    }
    // The cell texts of one channel's row, left to right. The row must exist, as item is not
    // checked for null.
    QStringList Row(int i) const
    {
        QStringList t;
        QTreeWidgetItem *item = FForm->lvChannels->topLevelItem(i);
        for (int c = 0; c < FForm->lvChannels->columnCount(); ++c)
            t << item->text(c);
        return t;
    }
    std::vector<double> Ys(int channel) const
    {
        std::vector<double> y;
        const TCurveSeries &s = *FForm->Channel(channel).Series;
        for (std::size_t i = 0; i < s.Count(); ++i)
            y.push_back(s.Point(i).y());
        return y;
    }

    // Declared first, so the German default is in place before the parser and the dialogs are
    // built, and is restored only after they are gone.
    TDefaultLocale FLocale{kGerman};
    fs::path FDir;
    TProtocolParser FParser;
    TScriptedDialogs FDialogs;
    // Declared last and so destroyed first, ahead of the parser and dialogs it was given.
    std::unique_ptr<TCurveForm> FForm;
};

TEST_F(CurveLocale, DemoFramesPlotAndTheTableSpeaksGerman)
{
    TCurveForm &f = Open();
    // The last frame has only two values, yet the channel count stays at the three set by the
    // wider frames.
    WriteAll(FDir / "demo.txt", "12.5,-3,4\r\n-0.25,1e2,7\r\n1,5\r\n");
    Import(FDir / "demo.txt");
    ASSERT_EQ(f.ChannelCount(), 3);
    EXPECT_EQ(Ys(0), (std::vector<double>{12.5, -0.25, 1}));
    EXPECT_EQ(Ys(1), (std::vector<double>{-3, 100, 5}));
    EXPECT_EQ(FParser.ValidFrames(), 3);   // "1,5" is two values, not one and a half
    EXPECT_EQ(FParser.InvalidFrames(), 0);
    // Current, Min, Max, Avg, P-P and RMS of 12.5, -0.25, 1 and of -3, 100, 5.
    EXPECT_EQ(Row(0).mid(4), (QStringList{"1", "-0,25", "12,5", "4,417", "12,75", "7,241"}));
    // mid(4) skips the columns before the statistics. For -3, 100, 5: the average is 102 / 3 = 34,
    // P-P is 100 - (-3) = 103, and RMS is the root of 10034 / 3, or 57,833 at three decimals.
    EXPECT_EQ(Row(1).mid(4), (QStringList{"5", "-3", "100", "34", "103", "57,833"}));
}

TEST_F(CurveLocale, SemicolonFramesReadTheRegionalComma)
{
    TCurveForm &f = Open();
    f.edtValueSep->setText(";");
    f.btnApplyConfigClick();
    WriteAll(FDir / "semi.txt", "1,5;2,5\r\n3;-0,25\r\n12.5;4e1\r\n1,5,5;2\r\n1.000,5;2\r\n");
    Import(FDir / "semi.txt");
    ASSERT_EQ(f.ChannelCount(), 2);
    EXPECT_EQ(Ys(0), (std::vector<double>{1.5, 3, 12.5}));
    EXPECT_EQ(Ys(1), (std::vector<double>{2.5, -0.25, 40}));
    EXPECT_EQ(FParser.ValidFrames(), 3);
    EXPECT_EQ(FParser.InvalidFrames(), 2); // two commas; grouping
}

TEST_F(CurveLocale, CsvExportAndImportUseADot)
{
    TCurveForm &f = Open();
    WriteAll(FDir / "demo.txt", "12.5,-3,4\r\n-0.25,1e2,0.1234567\r\n");
    Import(FDir / "demo.txt");
    const fs::path out = FDir / "out.csv";
    FDialogs.QueueSaveFile(QString::fromStdString(out.string()));
    f.btnExportCSVClick();
    // Written values are normalised: 1e2 comes out as 100, and 0.1234567 is cut to six significant
    // digits, 0.123457. An assertion, since the import below reads this same file.
    ASSERT_EQ(ReadAll(out), "CH1,CH2,CH3\r\n12.5,-3,4\r\n-0.25,100,0.123457\r\n");

    Import(out);
    ASSERT_EQ(f.ChannelCount(), 3);
    EXPECT_EQ(f.Channel(2).Label, QStringLiteral("CH3"));
    EXPECT_EQ(Ys(0), (std::vector<double>{12.5, -0.25}));
    EXPECT_EQ(Ys(2), (std::vector<double>{4, 0.123457}));
    // Two rows, not four: the second import replaces the first one's data, and the header line is
    // not counted as a row.
    EXPECT_EQ(f.ChartStore()->Count(), 2);
}

TEST_F(CurveLocale, ACsvWithCommaDecimalsIsNoNumberFile)
{
    TCurveForm &f = Open();
    // What an older build wrote under de_DE: the fields are cut at every
    // comma and taken by position, never read as 1.5 and 2.25.
    WriteAll(FDir / "old.csv", "CH1,CH2\r\n1,5,2,25\r\n3,4\r\n");
    Import(FDir / "old.csv");
    // The first data row has four fields under two header names, and the wider row decides the
    // count.
    ASSERT_EQ(f.ChannelCount(), 4);
    EXPECT_EQ(Ys(0), (std::vector<double>{1, 3}));
    EXPECT_EQ(Ys(1), (std::vector<double>{5, 4}));
    // The row "3,4" reaches only the first two channels, so the fourth keeps a single point.
    EXPECT_EQ(Ys(3), (std::vector<double>{25}));
}

// One text typed into both bound fields; value is read only when taken is true.
struct TBoundCase {
    const char *name;
    const char *text;
    bool taken;
    double value;
};

void PrintTo(const TBoundCase &c, std::ostream *os) { *os << c.name; }

// CurveLocale already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CurveLocaleBounds : public CurveLocale, public ::testing::WithParamInterface<TBoundCase> {};

TEST_P(CurveLocaleBounds, ManualBoundTakesDotOrLocaleForm)
{
    const TBoundCase &c = GetParam();
    TCurveForm &f = Open();
    // Known bounds of -1 and 99 are applied first, so a text that is refused shows up as these
    // values left standing.
    f.chkYManual->setChecked(true);
    f.edtYMin->setText("-1");
    f.edtYMax->setText("99");
    // A frame is queued before each direct call of the timer handler, so every pass has new data
    // to plot.
    FParser.FrameQueue().Push(TParsedFrame{{1}});
    f.tmrPlotTimer();
    f.edtYMin->setText(QString::fromUtf8(c.text));
    f.edtYMax->setText(QString::fromUtf8(c.text));
    FParser.FrameQueue().Push(TParsedFrame{{1}});
    f.tmrPlotTimer();
    const TChartExtent &e = f.Chart()->Extent();
    // Both fields hold the same text, so an accepted "2,5" gives 2.5 for both bounds, while "abc"
    // leaves -1 and 99.
    EXPECT_DOUBLE_EQ(e.YMin, c.taken ? c.value : -1);
    EXPECT_DOUBLE_EQ(e.YMax, c.taken ? c.value : 99);
}

const TBoundCase kBoundCases[] = {
    {"Dot", "2.5", true, 2.5},
    {"LocaleComma", "2,5", true, 2.5},
    {"BlanksAround", " -3,75 ", true, -3.75},
    {"Exponent", "1,5e1", true, 15},
    {"Integer", "7", true, 7},
    {"GroupedIsNoNumber", "1.000,5", false, 0},
    {"TwoCommas", "1,5,5", false, 0},
    {"Text", "abc", false, 0},
    {"Empty", "", false, 0},
};

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(German, CurveLocaleBounds, ::testing::ValuesIn(kBoundCases),
                         [](const ::testing::TestParamInfo<TBoundCase> &i) { return std::string(i.param.name); });

struct TFormatCase {
    const char *name;
    double value;
    const char *german;
    const char *c;
};

void PrintTo(const TFormatCase &c, std::ostream *os) { *os << c.name; }

class StatisticsFormat : public ::testing::TestWithParam<TFormatCase> {};

TEST_P(StatisticsFormat, ThreeDecimalsInTheUsersLocale)
{
    // The inner block ends the German default before the C locale is set, so the two checks do not
    // overlap.
    const TFormatCase &c = GetParam();
    {
        TDefaultLocale l(kGerman);
        EXPECT_EQ(TChannelTable::FormatStat(c.value), QString::fromUtf8(c.german));
    }
    TDefaultLocale l(QLocale::c());
    EXPECT_EQ(TChannelTable::FormatStat(c.value), QString::fromUtf8(c.c));
}

const TFormatCase kFormatCases[] = {
    {"Fraction", 12.5, "12,5", "12.5"},
    {"ThreeDecimals", 0.12345, "0,123", "0.123"},
    {"RoundsUp", 2.9996, "3", "3"},
    {"Negative", -3.25, "-3,25", "-3.25"},
    {"NoNegativeZero", -0.0001, "0", "0"},
    {"NoGrouping", 1234567.5, "1234567,5", "1234567.5"},
    {"Integer", 100, "100", "100"},
};

INSTANTIATE_TEST_SUITE_P(Values, StatisticsFormat, ::testing::ValuesIn(kFormatCases),
                         [](const ::testing::TestParamInfo<TFormatCase> &i) { return std::string(i.param.name); });

TEST(AxisLabels, TickTextInTheUsersLocale)
{
    struct Case {
        double value, step;
        const char *german, *c;
    } cases[] = {
        {2.5, 0.5, "2,5", "2.5"},     {0.25, 0.05, "0,25", "0.25"}, {-1.5, 0.5, "-1,5", "-1.5"},
        {1000, 100, "1000", "1000"},  {3, 1, "3", "3"},             {12000, 2000, "12000", "12000"},
    };
    // The cases share one test, so the value is streamed into each failure message to tell them
    // apart.
    for (const Case &c : cases) {
        {
            TDefaultLocale l(kGerman);
            EXPECT_EQ(TCurveChart::TickText(c.value, c.step), QString::fromUtf8(c.german)) << c.value;
        }
        TDefaultLocale l(QLocale::c());
        EXPECT_EQ(TCurveChart::TickText(c.value, c.step), QString::fromUtf8(c.c)) << c.value;
    }
    // Only the comma is checked here, leaving the exact layout of the exponent text open.
    TDefaultLocale l(kGerman);
    EXPECT_TRUE(TCurveChart::TickText(1.5e7, 1e6).contains(QLatin1Char(','))); // exponent form too
}

} // namespace
