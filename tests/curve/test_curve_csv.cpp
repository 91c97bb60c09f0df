// CSV reading and writing of curve data, without the window.
#include "uCurveCsv.h"
#include "uFileStore.h"

#include <gtest/gtest.h>

#include "FileSizeLimit.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// StrToFloat has to use up the whole text: a blank at either end, a comma or an exponent without
// digits makes it fail. Too large and too small differ as well: 1e999 is refused, while 1e-999 is
// accepted as 0.
TEST(CurveCsv, NumberRules)
{
    struct TCase {
        const char *Text;
        bool Ok;
        // Compared only where Ok is true; the 0 in the refused rows is a filler.
        double Value;
    };
    const TCase cases[] = {
        {"1.5", true, 1.5},   {"-3", true, -3},        {"+2", true, 2},       {"4e2", true, 400},
        {"1.5E-1", true, 0.15}, {".5", true, 0.5},     {"5.", true, 5},       {"", false, 0},
        {"1,000", false, 0},  {"abc", false, 0},       {"1.2.3", false, 0},   {"1e", false, 0},
        {"e5", false, 0},     {"0x10", false, 0},      {"inf", false, 0},     {"nan", false, 0},
        {" 1", false, 0},     {"1 ", false, 0},        {"--1", false, 0},     {"1e999", false, 0},
        {"1e-999", true, 0},
    };
    for (const TCase &c : cases) {
        // Starting from -1 shows that an accepted text really wrote its result. For "1e-999" a
        // variable left at 0 would pass even if nothing had been stored.
        double v = -1;
        EXPECT_EQ(TCurveCsv::StrToFloat(c.Text, v), c.Ok) << c.Text;
        if (c.Ok) {
            EXPECT_DOUBLE_EQ(v, c.Value) << c.Text;
        }
    }
}

// Values are rounded at the sixth decimal, trailing zeros are dropped and no exponent is used.
// -0.0000001 rounds to zero and must lose its sign too, giving "0" rather than "-0".
TEST(CurveCsv, FormatValueUsesUpToSixDecimals)
{
    struct TCase {
        double Value;
        const char *Text;
    };
    const TCase cases[] = {
        {0.1234567, "0.123457"}, {2, "2"},       {1.5, "1.5"},     {2.25, "2.25"}, {-0.5, "-0.5"},
        {-0.0000001, "0"},       {0, "0"},       {1e7, "10000000"}, {0.0000016, "0.000002"},
        {-12.3400001, "-12.34"}, {123456.789, "123456.789"},
    };
    for (const TCase &c : cases)
        EXPECT_EQ(TCurveCsv::FormatValue(c.Value), c.Text) << c.Value;
    EXPECT_EQ(TCurveCsv::FormatValue(std::nan("")), "NAN");
}

// A record is a two-byte count, low byte first, followed by eight bytes per value. RecordLine
// takes the number of fields from the count and not from the size, so a cut record still gives a
// line of the full width.
TEST(CurveCsv, RecordRoundTripAndShortRecords)
{
    // The third value has seven decimals, so it shows the difference between the stored double and
    // the text, which is rounded to 0.123457.
    const double v[] = {1.5, -2.25, 0.1234567};
    const auto rec = TCurveCsv::EncodeRecord(v, 3);
    // Fatal on failure, because the lines below index into the bytes.
    ASSERT_EQ(rec.size(), 2u + 24u);
    EXPECT_EQ(rec[0], 3);
    EXPECT_EQ(rec[1], 0);
    // 1.5 is 0x3FF8000000000000, little-endian.
    EXPECT_EQ(rec[2 + 7], 0x3F);
    EXPECT_EQ(rec[2 + 6], 0xF8);
    EXPECT_EQ(*TCurveCsv::RecordLine(rec.data(), rec.size()), "1.5,-2.25,0.123457");
    // Cut after the second value: the third field is empty.
    EXPECT_EQ(*TCurveCsv::RecordLine(rec.data(), 2 + 16 + 3), "1.5,-2.25,");
    // Only the count is left: three empty fields need two separators.
    EXPECT_EQ(*TCurveCsv::RecordLine(rec.data(), 2), ",,");
    // One byte cannot hold the count, so there is no line at all. That differs from a count of
    // zero below, which gives an empty line, and it lets a caller leave such a record out.
    EXPECT_FALSE(TCurveCsv::RecordLine(rec.data(), 1).has_value());
    const uint8_t zero[2] = {0, 0};
    EXPECT_EQ(*TCurveCsv::RecordLine(zero, 2), "");
}

// Runs a text through the reader in pieces of the given size: the labels,
// the data rows, the skipped rows and whether a bad format ended it.
struct TImport {
    std::vector<std::string> Labels;
    // The reader's own figure, which can differ from the number of labels: data without a header
    // has channels but no labels.
    int Channels = 0;
    // Rows keep the width they had in the text, so they may be shorter or longer than Channels.
    std::vector<std::vector<double>> Rows;
    int Skipped = 0;
    bool Bad = false;
};

// With the default piece the text goes in with a single Feed call. Other sizes cut it at fixed
// byte positions, whatever stands there, so the reader has to carry its state from one call to the
// next.
TImport Read(std::string_view text, std::size_t piece = std::string_view::npos)
{
    TImport r;
    TCurveCsv csv;
    auto onRecord = [&](TCurveCsv::TLineKind kind, const std::vector<double> &values) {
        if (kind == TCurveCsv::lkBadFormat)
            r.Bad = true;
        else if (kind == TCurveCsv::lkData)
            r.Rows.push_back(values);
        else if (kind == TCurveCsv::lkSkip)
            ++r.Skipped;
        return true;
    };
    // Holds the answer of the last Feed. Once it is false, no further piece is fed and Finish is
    // left out, so a bad format ends the run where it was found.
    bool go = true;
    // With npos as the piece, substr clips the length to the rest of the text and the step takes
    // at to npos, which ends the loop after one pass.
    for (std::size_t at = 0; go && at < text.size(); at += piece)
        go = csv.Feed(text.substr(at, piece), onRecord);
    // A last row without a line end, such as "3 ,4" in CrOnlyAndBlanks, comes out only here. A
    // quote that is still open can also be judged only once the text has ended.
    if (go)
        csv.Finish(onRecord);
    r.Labels = csv.Labels();
    r.Channels = csv.ChannelCount();
    return r;
}

struct TLayoutCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char *Name;
    // A std::string and not a character pointer, because the Binary case has a NUL in the middle.
    std::string Text;
    int Channels;
    std::vector<std::string> Labels;
    std::vector<std::vector<double>> Rows;
    // True does not mean an empty result: Rows still lists what was read before the bad line.
    bool Bad;
};

// The first row that is not blank is data if its fields are all unquoted numbers, otherwise it is
// the header. So "4,,5" and "\"1\",\"2\"" are both labels. BomBeforeData splits its literal
// because a hex escape would take the digit 7 as its own, and Binary gives its length of 11
// because a NUL would end a plain literal early.
const TLayoutCase LayoutCases[] = {
    {"Header", "time,temp\r\n1,20.5\r\n2,21\r\n", 2, {"time", "temp"}, {{1, 20.5}, {2, 21}}, false},
    {"DataFirst", "1,2,3\n4,5,6\n", 3, {}, {{1, 2, 3}, {4, 5, 6}}, false},
    {"EmptyHeaderField", "4,,5\r\n1,2,3\r\n", 3, {"4", "", "5"}, {{1, 2, 3}}, false},
    {"CrOnlyAndBlanks", "\r\n  \r a , b \r1, 2\r\r3 ,4", 2, {"a", "b"}, {{1, 2}, {3, 4}}, false},
    // Rows of another width are taken by position; only rows with a field
    // that is not a number are skipped.
    {"RowsByPosition", "x,y\n1,2\n1,2,3\n1,abc\n1\n,\n5,6\n", 2, {"x", "y"}, {{1, 2}, {1, 2, 3}, {1}, {5, 6}},
     false},
    {"QuotedNumbersAreValues", "x,y\n1,2\n\"3\", \"4\" \n5,6\n", 2, {"x", "y"}, {{1, 2}, {3, 4}, {5, 6}}, false},
    {"QuoteInsideAFieldAborts", "x,y\n1,2\n3\"x\",4\n5,6\n", 2, {"x", "y"}, {{1, 2}}, true},
    {"TextAfterAClosingQuoteAborts", "x,y\n1,2\n\"3\"x,4\n", 2, {"x", "y"}, {{1, 2}}, true},
    {"UnclosedQuoteAborts", "x,y\n1,2\n\"3,4\n5,6\n", 2, {"x", "y"}, {{1, 2}}, true},
    {"QuotedHeader", "\"a,b\",\"say \"\"hi\"\"\",\" pad \"\n1,2,3\n", 3, {"a,b", "say \"hi\"", " pad "},
     {{1, 2, 3}}, false},
    {"LineBreaksInsideQuotes", "\"line\r\none\",\"two\nlines\"\r\n1,2\r\n", 2, {"line\r\none", "two\nlines"},
     {{1, 2}}, false},
    {"QuotedNumbersMakeAHeader", "\"1\",\"2\"\n3,4\n", 2, {"1", "2"}, {{3, 4}}, false},
    {"CjkLabels", "温度,湿度\n1,2\n", 2, {"温度", "湿度"}, {{1, 2}}, false},
    {"SeventeenLabels", "a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q\n1\n", 0, {}, {}, true},
    // A first data row wider than 16 values (written after the channels
    // were reset) makes 16 channels and keeps every value.
    {"SeventeenValues", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17\n", 16, {},
     {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}}, false},
    {"BOM", "\xEF\xBB\xBFtime,v\n1,2\n", 2, {"time", "v"}, {{1, 2}}, false},
    {"BomBeforeData", "\xEF\xBB\xBF" "7,8\n", 2, {}, {{7, 8}}, false},
    {"HalfABomIsText", "\xEF\xBBx,y\n1,2\n", 2, {"\xEF\xBBx", "y"}, {{1, 2}}, false},
    {"OnlyBlanks", "\r\n \t \n", 0, {}, {}, false},
    {"SingleColumn", "v\n1\n2\n", 1, {"v"}, {{1}, {2}}, false},
    {"Binary", std::string("\x01\x02\xff,\x00\xfe\n1,2\n", 11), 2, {"\xff", "\xfe"}, {{1, 2}}, false},
};

class CurveCsvLayout : public ::testing::TestWithParam<TLayoutCase> {};

// The result must depend on the bytes alone and not on where a file block happens to end, so the
// same expectations are checked for three ways of cutting.
TEST_P(CurveCsvLayout, ReadsTheSameInAnyPieces)
{
    const TLayoutCase &c = GetParam();
    // Whole, and cut into pieces of 1 and 3 bytes: rows, quotes, CR LF and
    // the byte-order mark may all be split.
    for (std::size_t piece : {std::string_view::npos, std::size_t{1}, std::size_t{3}}) {
        const TImport r = Read(c.Text, piece);
        // The piece size is added to the message to tell which cut failed; the uncut run shows as
        // the largest size_t.
        EXPECT_EQ(r.Bad, c.Bad) << piece;
        EXPECT_EQ(r.Channels, c.Channels) << piece;
        EXPECT_EQ(r.Labels, c.Labels) << piece;
        EXPECT_EQ(r.Rows, c.Rows) << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, CurveCsvLayout, ::testing::ValuesIn(LayoutCases),
                         [](const ::testing::TestParamInfo<TLayoutCase> &i) { return std::string(i.param.Name); });

// The row with "foo" is reported to the callback instead of being dropped silently, so the plot
// can break its line there. The blank line is not reported as skipped, which keeps the count at 1.
TEST(CurveCsv, SkippedRowsAreToldSoTheCurveShowsAGap)
{
    const TImport r = Read("x,y\n1,2\nfoo,3\n\n4,5\n");
    EXPECT_EQ(r.Skipped, 1);
    EXPECT_EQ(r.Rows.size(), 2u);
}

TEST(CurveCsv, AnOverlongRowIsABadFormatNotAnEndlessBuffer)
{
    TCurveCsv csv;
    bool bad = false;
    auto onRecord = [&](TCurveCsv::TLineKind kind, const std::vector<double> &) {
        // Once set, it stays set, whatever records follow.
        bad = bad || kind == TCurveCsv::lkBadFormat;
        return true;
    };
    // NUL bytes hold no line break, so the row goes on through every piece and only the size limit
    // can end it.
    const std::string zeros(64 * 1024, '\0');
    std::size_t fed = 0;
    // The loop ends only when Feed refuses. The refused piece is not added, so fed is the amount
    // the reader accepted and must stay within MaxRecordBytes.
    while (csv.Feed(zeros, onRecord))
        fed += zeros.size();
    EXPECT_TRUE(bad);
    EXPECT_LE(fed, TCurveCsv::MaxRecordBytes);
    // A reader that has met a bad format stays in that state, and Finish cannot turn it into a
    // success.
    EXPECT_FALSE(csv.Finish(onRecord));
}

// Labels the program writes come back as they were, with the values.
struct TLabelCase {
    const char *Name;
    std::vector<std::string> Labels;
    std::string Header; // the line written
};

// A label is quoted if it has a comma, a quote, a line break or a blank at either end. If all
// labels are numbers they are all quoted, since a bare "1,2.5" would read back as a data row; with
// "1,v" the v alone already makes the line a header.
const TLabelCase LabelCases[] = {
    {"Plain", {"CH1", "temp"}, "CH1,temp"},
    {"Comma", {"a,b", "c"}, "\"a,b\",c"},
    {"Quote", {"5\" pipe", "x"}, "\"5\"\" pipe\",x"},
    {"LineBreaks", {"two\r\nlines", "cr\ronly"}, "\"two\r\nlines\",\"cr\ronly\""},
    {"Cjk", {"温度", "湿度,相对"}, "温度,\"湿度,相对\""},
    {"Blanks", {" lead", "trail ", "in side"}, "\" lead\",\"trail \",in side"},
    {"AllNumbers", {"1", "2.5"}, "\"1\",\"2.5\""},
    {"SomeNumbers", {"1", "v"}, "1,v"},
};

class CurveCsvLabels : public ::testing::TestWithParam<TLabelCase> {};

// Writes a header and one record the way an export does and reads the text back, so the quoting
// rules of the writer and the reader are checked against each other.
TEST_P(CurveCsvLabels, RoundTrip)
{
    const TLabelCase &c = GetParam();
    const std::string header = TCurveCsv::HeaderLine(c.Labels);
    EXPECT_EQ(header, c.Header);
    // No case may have more than three labels, because the label count decides how many of these
    // values are encoded.
    const double v[] = {1.5, -2, 3};
    const auto rec = TCurveCsv::EncodeRecord(v, c.Labels.size());
    const std::string text = header + "\r\n" + *TCurveCsv::RecordLine(rec.data(), rec.size()) + "\r\n";
    // Pieces of two bytes fall between doubled quotes, between CR and LF and inside the three-byte
    // characters.
    const TImport r = Read(text, 2);
    EXPECT_FALSE(r.Bad);
    EXPECT_EQ(r.Labels, c.Labels);
    ASSERT_EQ(r.Rows.size(), 1u);
    EXPECT_EQ(r.Rows[0], std::vector<double>(v, v + c.Labels.size()));
}

INSTANTIATE_TEST_SUITE_P(Labels, CurveCsvLabels, ::testing::ValuesIn(LabelCases),
                         [](const ::testing::TestParamInfo<TLabelCase> &i) { return std::string(i.param.Name); });

class CurveCsvExport : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name keep tests that run at the same time out of each
        // other's folder.
        FDir = std::filesystem::temp_directory_path() /
               ("tarvi_curve_csv_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(FDir);
        FStore = std::make_unique<TFileStore>((FDir / "store.logstore").string());
    }
    // The store is closed before its folder goes, because an open file cannot be removed on
    // Windows.
    void TearDown() override
    {
        FStore.reset();
        std::filesystem::remove_all(FDir);
    }
    void Add(std::vector<double> v)
    {
        const auto rec = TCurveCsv::EncodeRecord(v.data(), v.size());
        FStore->Append(1, ddRX, rec.data(), static_cast<int32_t>(rec.size()));
    }
    // Binary mode keeps CR LF as written, so line ends are part of the comparison.
    static std::string ReadAll(const std::filesystem::path &p)
    {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path FDir;
    std::unique_ptr<TFileStore> FStore;
};

TEST_F(CurveCsvExport, WritesHeaderAndOneLinePerRecord)
{
    Add({1, 2});
    Add({1.5, 2.25});
    Add({3});
    const uint8_t tiny = 7; // a record too short to hold a count: no line
    FStore->Append(1, ddRX, &tiny, 1);
    Add({0.1234567, 1, 2, 3}); // more values than the header has labels
    const auto file = FDir / "out.csv";
    const int64_t n = TCurveCsv::Export(*FStore, FStore->Count(), file.string(), "CH1,CH2");
    // The result counts the records gone through, including the one that gave no line: five
    // records, but four lines under the header.
    EXPECT_EQ(n, 5);
    EXPECT_EQ(ReadAll(file), "CH1,CH2\r\n1,2\r\n1.5,2.25\r\n3\r\n0.123457,1,2,3\r\n");
}

// The limit is the record count taken at the start, here 4 of 10. The second export finds the file
// of the first in its place and must leave it alone when cancelled.
TEST_F(CurveCsvExport, ExportsOnlyTheRecordsPresentAtStartAndCancelKeepsTheEarlierFile)
{
    for (int i = 0; i < 10; ++i)
        Add({double(i)});
    const auto file = FDir / "out.csv";
    EXPECT_EQ(TCurveCsv::Export(*FStore, 4, file.string(), ""), 4);
    EXPECT_EQ(ReadAll(file), "\r\n0\r\n1\r\n2\r\n3\r\n");

    std::atomic<int64_t> done{0};
    // Set before the export begins, so the run is cancelled without any timing and returns -1
    // instead of a count.
    std::atomic<bool> cancel{true};
    EXPECT_EQ(TCurveCsv::Export(*FStore, FStore->Count(), file.string(), "", &done, &cancel), -1);
    EXPECT_EQ(ReadAll(file), "\r\n0\r\n1\r\n2\r\n3\r\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FDir), std::filesystem::directory_iterator()), 2)
        << "the store and the export, no partial file";
}

TEST_F(CurveCsvExport, UnwritableTargetThrows)
{
    Add({1});
    // A plain file takes the place of the folder. This fails for any user, while a test based on
    // permissions would pass for an administrator.
    std::ofstream(FDir / "blocker") << "x";
    const auto file = FDir / "blocker" / "out.csv";
    EXPECT_THROW(TCurveCsv::Export(*FStore, 1, file.string(), ""), std::runtime_error);
}

// Reads a file back through ReadFile into labels and rows.
TImport ReadBack(const std::filesystem::path &file)
{
    TImport r;
    TCurveCsv csv;
    std::string error;
    const auto end = csv.ReadFile(
        file.string(),
        [&](TCurveCsv::TLineKind kind, const std::vector<double> &values) {
            if (kind == TCurveCsv::lkData)
                r.Rows.push_back(values);
            // Skipped rows are not counted here; Bad stays set once a bad format was told.
            r.Bad = r.Bad || kind == TCurveCsv::lkBadFormat;
            return true;
        },
        {}, error);
    EXPECT_EQ(end, TCurveCsv::feDone) << error;
    r.Labels = csv.Labels();
    r.Channels = csv.ChannelCount();
    return r;
}

TEST_F(CurveCsvExport, WhatTheProgramWritesReadsBackToTheSameValues)
{
    struct TCase {
        const char *Name;
        std::vector<std::string> Labels;
        std::vector<std::vector<double>> Rows;
    };
    // Twenty values, more than the 16 channels a reader makes. Steps of 0.5 are exact in a double
    // and in six decimals, so the text loses nothing.
    std::vector<double> wide;
    for (int i = 0; i < 20; ++i)
        wide.push_back(i * 0.5);
    const TCase cases[] = {
        {"labels of every kind", {"a,b", "say \"x\"", "温度", " pad"}, {{1, 2, 3, 4}, {0.25, -1}, wide}},
        // After a channel reset: no header, rows of any width.
        {"no channels", {}, {wide, {1}, {2, 3}}},
        {"numbers as labels", {"1", "2"}, {{3, 4}}},
    };
    for (const TCase &c : cases) {
        // The new store is opened before the assignment closes the old one, so each needs a file
        // name of its own.
        FStore = std::make_unique<TFileStore>((FDir / (std::string(c.Name) + ".logstore")).string());
        for (const auto &row : c.Rows)
            Add(row);
        const auto first = FDir / "first.csv";
        TCurveCsv::Export(*FStore, FStore->Count(), first.string(), TCurveCsv::HeaderLine(c.Labels));
        const TImport r = ReadBack(first);
        EXPECT_FALSE(r.Bad) << c.Name;
        EXPECT_EQ(r.Labels, c.Labels) << c.Name;
        EXPECT_EQ(r.Rows, c.Rows) << c.Name;

        // Stored again and exported again: the same bytes.
        FStore = std::make_unique<TFileStore>((FDir / (std::string(c.Name) + "_2.logstore")).string());
        for (const auto &row : r.Rows)
            Add(row);
        const auto second = FDir / "second.csv";
        // Uses the labels that were read, not those of the case, so a loss on the way in would
        // show in the bytes.
        TCurveCsv::Export(*FStore, FStore->Count(), second.string(), TCurveCsv::HeaderLine(r.Labels));
        EXPECT_EQ(ReadAll(second), ReadAll(first)) << c.Name;
    }
}

TEST_F(CurveCsvExport, PlainLabelsKeepTheFormerFileBytes)
{
    Add({1, 2});
    const auto file = FDir / "out.csv";
    TCurveCsv::Export(*FStore, 1, file.string(), TCurveCsv::HeaderLine({"CH1", "temp 2"}));
    EXPECT_EQ(ReadAll(file), "CH1,temp 2\r\n1,2\r\n");
}

TEST_F(CurveCsvExport, LargeFileIsReadInPiecesWithProgressAndCancelStopsIt)
{
    const auto file = FDir / "large.csv";
    {
        std::ofstream out(file, std::ios::binary);
        out << "x,y\r\n";
        for (int i = 0; i < 200000; ++i)
            out << i << ",0.5\r\n";
    }
    // The block above has closed the file by now, so the size includes what was still buffered.
    const auto size = static_cast<int64_t>(std::filesystem::file_size(file));
    std::vector<int64_t> seen;
    int64_t rows = 0;
    TCurveCsv csv;
    std::string error;
    auto count = [&](TCurveCsv::TLineKind kind, const std::vector<double> &) {
        rows += kind == TCurveCsv::lkData;
        return true;
    };
    EXPECT_EQ(csv.ReadFile(file.string(), count,
                           [&](int64_t done, int64_t total) {
                               EXPECT_EQ(total, size);
                               seen.push_back(done);
                               return true;
                           },
                           error),
              TCurveCsv::feDone);
    EXPECT_EQ(rows, 200000);
    ASSERT_GT(seen.size(), 10u) << "read in pieces, progress told for each";
    // Progress may repeat a position but must not go back.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), size);

    // Cancelled once a third is read: it stops there.
    rows = 0;
    TCurveCsv again;
    // A third of this file is about 763,000 bytes, which is reached near row 70,000. The bound of
    // 100,000 rows below leaves room for the piece that was being read.
    EXPECT_EQ(again.ReadFile(file.string(), count, [&](int64_t done, int64_t) { return done < size / 3; }, error),
              TCurveCsv::feCancelled);
    EXPECT_GT(rows, 0);
    EXPECT_LT(rows, 100000);
}

#ifndef _WIN32
TEST_F(CurveCsvExport, OnlyRegularFilesAreRead)
{
    const auto fifo = FDir / "fifo.csv";
    // Opening a FIFO that has no writer normally blocks, so a reader that opened first and checked
    // later would hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto zero = FDir / "zero.csv";
    std::filesystem::create_symlink("/dev/zero", zero);
    const auto fifoLink = FDir / "fifo_link.csv";
    // The link must be judged by what it points to.
    std::filesystem::create_symlink(fifo, fifoLink);
    for (const auto &p : {fifo, zero, fifoLink, FDir}) {
        TCurveCsv csv;
        std::string error;
        int records = 0;
        EXPECT_EQ(csv.ReadFile(
                      p.string(),
                      [&](TCurveCsv::TLineKind, const std::vector<double> &) {
                          ++records;
                          return true;
                      },
                      {}, error),
                  TCurveCsv::feNotRegular)
            << p;
        EXPECT_EQ(records, 0);
    }
    TCurveCsv csv;
    std::string error;
    // A file that does not exist is a failure with a text, not the "not regular" result.
    EXPECT_EQ(csv.ReadFile((FDir / "missing.csv").string(), [](auto, const auto &) { return true; }, {}, error),
              TCurveCsv::feFailed);
    EXPECT_FALSE(error.empty());
}
#endif

#ifndef _WIN32
TEST_F(CurveCsvExport, DiskFullLeavesTheEarlierFileUntouched)
{
    // At seven bytes or more a line, 5000 records make over 35,000 bytes, far above the limit of
    // 4096 set below.
    for (int i = 0; i < 5000; ++i)
        Add({double(i), 0.5});
    const auto file = FDir / "out.csv";
    std::ofstream(file, std::ios::binary) << "earlier export";
    bool threw = false;
    {
        // The limit holds for this block only, so the checks after it run under normal conditions.
        TFileSizeLimit limit(4096);
        ASSERT_TRUE(limit.Active());
        try {
            TCurveCsv::Export(*FStore, FStore->Count(), file.string(), "CH1,CH2");
        } catch (const std::runtime_error &) {
            threw = true;
        }
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(ReadAll(file), "earlier export");
    // The store and the earlier export; a leftover partial file would make three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FDir), std::filesystem::directory_iterator()), 2);
}
#endif

} // namespace

TEST(CurveCsv, ATimeColumnIsReadApartFromTheChannels)
{
    struct TCase {
        const char *Name;
        std::string Text;
        bool Timed;
        int Channels;
        bool BadFormat;
    };
    std::string seventeen = "time_s";
    for (int i = 1; i <= 16; ++i)
        seventeen += ",c" + std::to_string(i);
    const TCase cases[] = {
        {"timed", "time_s,a,b\r\n0.000000,1,2\r\n", true, 2, false},
        {"blanks around", " time_s ,a\n1,2\n", true, 1, false},
        {"sixteen channels beside the time", seventeen + "\n0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16\n", true, 16,
         false},
        {"only the label", "time_s\n1\n", false, 1, false},
        {"quoted is a channel", "\"time_s\",a\n1,2\n", false, 2, false},
        {"another name", "time,a\n1,2\n", false, 2, false},
        {"data first", "0,1\n", false, 2, false},
    };
    for (const TCase &c : cases) {
        TCurveCsv csv;
        std::vector<std::vector<double>> rows;
        bool bad = false;
        csv.Read(c.Text, [&](TCurveCsv::TLineKind kind, const std::vector<double> &v) {
            bad |= kind == TCurveCsv::lkBadFormat;
            if (kind == TCurveCsv::lkData)
                rows.push_back(v);
            return true;
        });
        EXPECT_EQ(csv.HasTimeColumn(), c.Timed) << c.Name;
        EXPECT_EQ(csv.ChannelCount(), c.Channels) << c.Name;
        EXPECT_EQ(bad, c.BadFormat) << c.Name;
        if (c.Timed) {
            EXPECT_EQ(csv.Labels().size(), std::size_t(c.Channels)) << c.Name;
            EXPECT_NE(csv.Labels().front(), "time_s") << c.Name;
        }
    }
}

TEST(CurveCsv, TimeFieldsKeepEveryMicrosecond)
{
    const std::pair<int64_t, const char *> cases[] = {
        {0, "0.000000"}, {1, "0.000001"}, {999'999, "0.999999"}, {12'345'678, "12.345678"},
        {-250'000, "-0.250000"}, {-1'500'000, "-1.500000"}, {86'400'000'000, "86400.000000"}};
    for (auto [us, text] : cases) {
        EXPECT_EQ(TCurveCsv::TimeField(us), text);
        double back = 0;
        ASSERT_TRUE(TCurveCsv::StrToFloat(text, back));
        EXPECT_EQ(std::llround(back * 1e6), us) << text;
    }
}
