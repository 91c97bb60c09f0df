// CSV reading and writing of curve data, without the window.
#include "uCurveCsv.h"
#include "uFileStore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

TEST(CurveCsv, NumberRules)
{
    struct TCase {
        const char *Text;
        bool Ok;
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
        double v = -1;
        EXPECT_EQ(TCurveCsv::StrToFloat(c.Text, v), c.Ok) << c.Text;
        if (c.Ok) {
            EXPECT_DOUBLE_EQ(v, c.Value) << c.Text;
        }
    }
}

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

TEST(CurveCsv, RecordRoundTripAndShortRecords)
{
    const double v[] = {1.5, -2.25, 0.1234567};
    const auto rec = TCurveCsv::EncodeRecord(v, 3);
    ASSERT_EQ(rec.size(), 2u + 24u);
    EXPECT_EQ(rec[0], 3);
    EXPECT_EQ(rec[1], 0);
    // 1.5 is 0x3FF8000000000000, little-endian.
    EXPECT_EQ(rec[2 + 7], 0x3F);
    EXPECT_EQ(rec[2 + 6], 0xF8);
    EXPECT_EQ(*TCurveCsv::RecordLine(rec.data(), rec.size()), "1.5,-2.25,0.123457");
    // Cut after the second value: the third field is empty.
    EXPECT_EQ(*TCurveCsv::RecordLine(rec.data(), 2 + 16 + 3), "1.5,-2.25,");
    EXPECT_EQ(*TCurveCsv::RecordLine(rec.data(), 2), ",,");
    EXPECT_FALSE(TCurveCsv::RecordLine(rec.data(), 1).has_value());
    const uint8_t zero[2] = {0, 0};
    EXPECT_EQ(*TCurveCsv::RecordLine(zero, 2), "");
}

// Runs a whole text through the reader: the labels, the data rows and the
// result that ended it (lkBadFormat or lkSkip when it ran to the end).
struct TImport {
    std::vector<std::string> Labels;
    int Channels = 0;
    std::vector<std::vector<double>> Rows;
    bool Bad = false;
};

TImport Read(std::string_view text)
{
    TImport r;
    TCurveCsv csv;
    std::vector<double> values;
    TCurveCsv::SplitLines(text, [&](std::string_view line) {
        switch (csv.Line(line, values)) {
        case TCurveCsv::lkBadFormat:
            r.Bad = true;
            return false;
        case TCurveCsv::lkData:
            r.Rows.push_back(values);
            break;
        default:
            break;
        }
        return true;
    });
    r.Labels = csv.Labels();
    r.Channels = csv.ChannelCount();
    return r;
}

TEST(CurveCsv, ImportLayouts)
{
    using R = std::vector<std::vector<double>>;
    struct TCase {
        const char *Name;
        std::string Text;
        int Channels;
        std::vector<std::string> Labels;
        R Rows;
        bool Bad;
    };
    const TCase cases[] = {
        {"header", "time,temp\r\n1,20.5\r\n2,21\r\n", 2, {"time", "temp"}, {{1, 20.5}, {2, 21}}, false},
        {"data first", "1,2,3\n4,5,6\n", 3, {}, {{1, 2, 3}, {4, 5, 6}}, false},
        {"empty header field", "4,,5\r\n1,2,3\r\n", 3, {"4", "", "5"}, {{1, 2, 3}}, false},
        {"CR only and blanks", "\r\n  \r a , b \r1, 2\r\r3 ,4", 2, {"a", "b"}, {{1, 2}, {3, 4}}, false},
        {"bad rows skipped", "x,y\n1,2\n1,2,3\n1,abc\n1\n,\n5,6\n", 2, {"x", "y"}, {{1, 2}, {5, 6}}, false},
        {"quote aborts", "x,y\n1,2\n\"3\",4\n5,6\n", 2, {"x", "y"}, {{1, 2}}, true},
        {"quoted header", "\"x\",y\n1,2\n", 0, {}, {}, true},
        {"17 columns", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17\n", 0, {}, {}, true},
        {"16 columns", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16\n", 16, {},
         {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}, false},
        {"BOM", "\xEF\xBB\xBFtime,v\n1,2\n", 2, {"time", "v"}, {{1, 2}}, false},
        {"BOM before data", "\xEF\xBB\xBF" "7,8\n", 2, {}, {{7, 8}}, false},
        {"only blanks", "\r\n \t \n", 0, {}, {}, false},
        {"single column", "v\n1\n2\n", 1, {"v"}, {{1}, {2}}, false},
        {"binary", std::string("\x01\x02\xff,\x00\xfe\n1,2\n", 11), 2, {"\xff", "\xfe"}, {{1, 2}}, false},
    };
    for (const TCase &c : cases) {
        const TImport r = Read(c.Text);
        EXPECT_EQ(r.Bad, c.Bad) << c.Name;
        if (!c.Bad) {
            EXPECT_EQ(r.Channels, c.Channels) << c.Name;
            EXPECT_EQ(r.Labels, c.Labels) << c.Name;
        }
        EXPECT_EQ(r.Rows, c.Rows) << c.Name;
    }
}

class CurveCsvExport : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = std::filesystem::temp_directory_path() /
               ("tarvi_curve_csv_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(FDir);
        FStore = std::make_unique<TFileStore>((FDir / "store.logstore").string());
    }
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
    EXPECT_EQ(n, 5);
    EXPECT_EQ(ReadAll(file), "CH1,CH2\r\n1,2\r\n1.5,2.25\r\n3\r\n0.123457,1,2,3\r\n");
}

TEST_F(CurveCsvExport, ExportsOnlyTheRecordsPresentAtStartAndCancelKeepsTheEarlierFile)
{
    for (int i = 0; i < 10; ++i)
        Add({double(i)});
    const auto file = FDir / "out.csv";
    EXPECT_EQ(TCurveCsv::Export(*FStore, 4, file.string(), ""), 4);
    EXPECT_EQ(ReadAll(file), "\r\n0\r\n1\r\n2\r\n3\r\n");

    std::atomic<int64_t> done{0};
    std::atomic<bool> cancel{true};
    EXPECT_EQ(TCurveCsv::Export(*FStore, FStore->Count(), file.string(), "", &done, &cancel), -1);
    EXPECT_EQ(ReadAll(file), "\r\n0\r\n1\r\n2\r\n3\r\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FDir), std::filesystem::directory_iterator()), 2)
        << "the store and the export, no partial file";
}

TEST_F(CurveCsvExport, UnwritableTargetThrows)
{
    Add({1});
    std::ofstream(FDir / "blocker") << "x";
    const auto file = FDir / "blocker" / "out.csv";
    EXPECT_THROW(TCurveCsv::Export(*FStore, 1, file.string(), ""), std::runtime_error);
}

#ifndef _WIN32
TEST_F(CurveCsvExport, DiskFullLeavesTheEarlierFileUntouched)
{
    for (int i = 0; i < 5000; ++i)
        Add({double(i), 0.5});
    const auto file = FDir / "out.csv";
    std::ofstream(file, std::ios::binary) << "earlier export";
    struct sigaction ignore{}, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool threw = false;
    try {
        TCurveCsv::Export(*FStore, FStore->Count(), file.string(), "CH1,CH2");
    } catch (const std::runtime_error &) {
        threw = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_TRUE(threw);
    EXPECT_EQ(ReadAll(file), "earlier export");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FDir), std::filesystem::directory_iterator()), 2);
}
#endif

} // namespace
