/*
 * Checks file replacement through a temporary file, bounded reading of configuration files and the
 * splitting of JSON text, using real files in a new folder for each test. A write goes to a
 * temporary file beside the target and takes the target's name only on commit. The tests therefore
 * look at two things after a success or failure: the target's content and the list of names in the
 * folder. The JSON tests work on text in memory: nesting is measured, and an object is split into
 * raw members and joined again with one value exchanged.
 */
#include "uAtomicFile.h"
#include "uConfigFile.h"

#include <gtest/gtest.h>

#include "FileSizeLimit.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <thread>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an empty
// string.
std::string ReadFile(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes straight to the path without AtomicFile, to prepare earlier or broken content. The stream
// is closed on return, so the next step sees all of it.
void WriteFile(const fs::path &p, const std::string &data)
{
    std::ofstream out(p, std::ios::binary);
    out << data;
}

// Includes names that begin with a dot, so a temporary file left behind shows up. The set makes
// the comparison independent of the order in which the folder is listed.
std::set<std::string> Names(const fs::path &dir)
{
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device rd;
        // The random number keeps runs at the same time out of each other's folders.
        FDir = fs::temp_directory_path() / ("tarvi_atomic_test_" + std::to_string(rd()));
        fs::create_directories(FDir);
    }
    // Rights are restored first, since a test that stops early may leave the folder read-only and
    // its entries could not be removed. The error code form keeps a failed cleanup from throwing.
    void TearDown() override
    {
#ifndef _WIN32
        ::chmod(FDir.c_str(), 0700);
#endif
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }
    fs::path FDir;
};


} // namespace

TEST_F(AtomicFileTest, ReplacesTheFileAndLeavesNoTemporaryFile)
{
    const fs::path file = FDir / "a.json";
    ASSERT_TRUE(AtomicFile::Write(file, std::string("first")));
    ASSERT_TRUE(AtomicFile::Write(file, std::string("second")));
    EXPECT_EQ(ReadFile(file), "second");
    EXPECT_EQ(Names(FDir), std::set<std::string>{"a.json"});
}

#ifndef _WIN32
TEST_F(AtomicFileTest, FullDiskLeavesTheOldFileAndNoTemporaryFile)
{
    const fs::path file = FDir / "a.json";
    ASSERT_TRUE(AtomicFile::Write(file, std::string("old")));
    bool ok;
    {
        // Stands in for a full disk: 100000 bytes cannot fit under a limit of 64. The inner scope
        // ends the limit before the results are checked.
        TFileSizeLimit limit(64);
        ok = AtomicFile::Write(file, std::string(100000, 'n'));
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(ReadFile(file), "old");
    EXPECT_EQ(Names(FDir), std::set<std::string>{"a.json"});
}

TEST_F(AtomicFileTest, StreamedWriteThatFailsOrIsAbandonedKeepsTheOldFile)
{
    const fs::path file = FDir / "export.csv";
    WriteFile(file, "earlier export");
    {
        TAtomicFile f;
        ASSERT_TRUE(f.Open(file));
        const std::string block(4096, 'x');
        // Two blocks make 8192 bytes and fit, a third would reach 12288, so one of the ten writes
        // has to fail.
        TFileSizeLimit limit(10000);
        bool wrote = true;
        for (int i = 0; i < 10 && wrote; ++i)
            wrote = f.Write(block.data(), block.size());
        EXPECT_FALSE(wrote);
        // A failure sticks: the code stays readable, later writes are refused even if they would
        // fit, and Commit must not put the incomplete file in place.
        EXPECT_NE(f.Error(), 0);
        EXPECT_FALSE(f.Write("y", 1)); // nothing after the first failure
        EXPECT_FALSE(f.Commit());
    }
    {
        TAtomicFile f; // cancelled: destroyed without Commit
        ASSERT_TRUE(f.Open(file));
        ASSERT_TRUE(f.Write("partial", 7));
        // Proves that there is a temporary file at this point, so its absence from the list below
        // shows that the destructor removed it.
        EXPECT_TRUE(fs::exists(f.TempPath()));
    }
    EXPECT_EQ(ReadFile(file), "earlier export");
    EXPECT_EQ(Names(FDir), std::set<std::string>{"export.csv"});
}

TEST_F(AtomicFileTest, ReadOnlyFolderFailsCleanly)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    const fs::path file = FDir / "a.json";
    ASSERT_TRUE(AtomicFile::Write(file, std::string("old")));
    // Mode 0500 allows listing and entering the folder but no new entries, so the temporary file
    // cannot be created and the target is never touched.
    ASSERT_EQ(::chmod(FDir.c_str(), 0500), 0);
    EXPECT_FALSE(AtomicFile::Write(file, std::string("new")));
    ASSERT_EQ(::chmod(FDir.c_str(), 0700), 0);
    EXPECT_EQ(ReadFile(file), "old");
}

TEST_F(AtomicFileTest, LinkIsWrittenWhereItPointsAndStays)
{
    const fs::path real = FDir / "elsewhere" / "settings.json";
    fs::create_directories(real.parent_path());
    WriteFile(real, "old");
    const fs::path link = FDir / "settings.json";
    // The link holds a relative path, which counts from the link's own folder and not from the
    // working directory. A rename onto the link's path would replace the link itself with a plain
    // file.
    fs::create_symlink(fs::path("elsewhere") / "settings.json", link);
    ASSERT_TRUE(AtomicFile::Write(link, std::string("new")));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadFile(real), "new");
    // a chain of links ends at the same file
    const fs::path link2 = FDir / "chain.json";
    // This link points to the first one, so the write has to follow two steps before it finds the
    // real file.
    fs::create_symlink(link, link2);
    ASSERT_TRUE(AtomicFile::Write(link2, std::string("newer")));
    EXPECT_TRUE(fs::is_symlink(link2));
    EXPECT_EQ(ReadFile(real), "newer");
}

TEST_F(AtomicFileTest, StaleTemporaryFilesOfAKilledWriterAreRemoved)
{
    const fs::path file = FDir / "settings.json";
    // Cleanup goes by name: a dot, the target's file name, .tmp and two numbers. These names have
    // to follow the pattern that AtomicFile uses.
    const fs::path stale = FDir / ".settings.json.tmp999999_0";
    const fs::path fresh = FDir / ".settings.json.tmp999999_1";
    const fs::path other = FDir / ".commands.json.tmp999999_0";
    for (const fs::path &p : {stale, fresh, other})
        WriteFile(p, "half");
    // Age is judged by the last write time, and five minutes must lie beyond what cleanup still
    // takes for a running write. Raising that limit means raising this value too.
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    fs::last_write_time(stale, old);
    fs::last_write_time(other, old);
    ASSERT_TRUE(AtomicFile::Write(file, std::string("{}")));
    // Only the old one of this file's name: a fresh one may be another
    // instance's write in progress, the other belongs to another file.
    EXPECT_EQ(Names(FDir), (std::set<std::string>{"settings.json", fresh.filename().string(),
                                                  other.filename().string()}));
}
#endif

TEST_F(AtomicFileTest, WritersAtTheSameMomentNeverLeaveATornOrEmptyFile)
{
    // On Windows the reader's open handle blocks a replace for a moment:
    // the commit waits it out.
    const fs::path file = FDir / "settings.json";
    // Different letters and lengths make damage visible: a mixture, a part or an empty file equals
    // neither string.
    const std::string a(200000, 'a'), b(300000, 'b');
    // Written before the threads start, so the reader has a whole file to find from the beginning.
    ASSERT_TRUE(AtomicFile::Write(file, a));
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, bad{0};
    // Both threads write to one target from the same process, so their temporary files need
    // different names or they would spoil each other's content.
    auto writer = [&](const std::string &content) {
        for (int i = 0; i < 40; ++i)
            if (!AtomicFile::Write(file, content))
                ++failures;
    };
    std::thread reader([&] {
        while (!stop) {
            std::ifstream in(file, std::ios::binary);
            // Windows refuses to open a file for the moment its replacement
            // is under way; what matters is that an open file is never torn.
            if (!in.is_open())
                continue;
            // The open stream stays with the file it opened even when the name is given to a new
            // one meanwhile, so it must see one whole version.
            const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (now != a && now != b)
                ++bad;
        }
    });
    std::thread w1(writer, a), w2(writer, b);
    w1.join();
    w2.join();
    // Set only after both writers are done, so the reader is active during all the replacements.
    stop = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(Names(FDir), std::set<std::string>{"settings.json"});
}

// ---------------------------------------------------------------- reading

TEST_F(AtomicFileTest, ConfigReadAcceptsOnlyRegularFilesWithinTheBound)
{
    // The start value shows that a refused read leaves the caller's text alone. Missing and failed
    // are separate results, so a caller can tell no file from an unusable one.
    std::string text = "unchanged";
    EXPECT_EQ(ConfigFile::Read(FDir / "missing.json", text), ConfigFile::TReadResult::rrMissing);
    EXPECT_EQ(ConfigFile::Read(FDir, text), ConfigFile::TReadResult::rrFailed);
    const fs::path big = FDir / "big.json";
    WriteFile(big, std::string(2000, ' '));
    // The bound is inclusive: 2000 bytes are refused at 1999 and accepted at 2000.
    EXPECT_EQ(ConfigFile::Read(big, text, 1999), ConfigFile::TReadResult::rrFailed);
    EXPECT_EQ(text, "unchanged");
    ASSERT_EQ(ConfigFile::Read(big, text, 2000), ConfigFile::TReadResult::rrOk);
    EXPECT_EQ(text.size(), 2000u);
#ifndef _WIN32
    // Opening a FIFO can wait for a writer without end, and /dev/zero never runs out. Both must be
    // refused for what they are, not after an attempt to read them.
    const fs::path fifo = FDir / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ConfigFile::Read(fifo, text), ConfigFile::TReadResult::rrFailed);
    const fs::path zero = FDir / "zero.json";
    fs::create_symlink("/dev/zero", zero);
    EXPECT_EQ(ConfigFile::Read(zero, text), ConfigFile::TReadResult::rrFailed);
    // A sparse file far above the bound is refused before any reading.
    const fs::path huge = FDir / "huge.json";
    WriteFile(huge, "");
    // Sets the size to one byte above the bound without writing any data.
    fs::resize_file(huge, ConfigFile::MaxConfigBytes + 1);
    EXPECT_EQ(ConfigFile::Read(huge, text), ConfigFile::TReadResult::rrFailed);
#endif
}

struct DepthCase {
    const char *Name;
    std::string Text;
    bool Within;
};

class JsonDepthTest : public ::testing::TestWithParam<DepthCase> {};

TEST_P(JsonDepthTest, NestingIsMeasuredOutsideStrings)
{
    EXPECT_EQ(ConfigFile::DepthWithin(GetParam().Text), GetParam().Within);
}

// The limit is 256 levels: 256 brackets pass and 257 do not. Depth is counted without checking the
// syntax, so unclosed text is judged as well. Brackets in a string do not count, and an escaped
// quote must not end the string early, or the 1000 brackets after it would.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonDepthTest,
    ::testing::Values(DepthCase{"Flat", R"({"a": [1, 2, {"b": 3}]})", true},
                      DepthCase{"AtTheLimit", std::string(256, '[') + std::string(256, ']'), true},
                      DepthCase{"OneTooDeep", std::string(257, '[') + std::string(257, ']'), false},
                      DepthCase{"UnclosedDeep", std::string(100000, '{'), false},
                      DepthCase{"BracketsInAString", "[\"" + std::string(1000, '[') + "\"]", true},
                      DepthCase{"EscapedQuoteInAString", "[\"\\\"" + std::string(1000, '[') + "\"]", true}),
    [](const ::testing::TestParamInfo<DepthCase> &i) { return std::string(i.param.Name); });

TEST(RawObject, MembersComeBackByteForByte)
{
    // Parsing and rewriting would change this text: the long number exceeds the precision of a
    // double, and 1.10 would lose its zero. A byte order mark before the brace must be accepted
    // too.
    const std::string text = "\xEF\xBB\xBF{ \"big\" : 123456789012345678901234567890,\n \"f\": 1.10,"
                             " \"o\": {\"x\": [1, \"]}\"]}, \"s\": \"a,b\", \"language\": \"zh-CN\", \"t\":true}";
    std::vector<ConfigFile::TRawMember> m;
    ASSERT_TRUE(ConfigFile::SplitObject(text, m));
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[0].Value, "123456789012345678901234567890");
    EXPECT_EQ(m[1].Value, "1.10");
    // The closing brackets inside the inner string must not end the value.
    EXPECT_EQ(m[2].Value, "{\"x\": [1, \"]}\"]}");
    EXPECT_EQ(m[3].Value, "\"a,b\"");
    EXPECT_EQ(m[5].Value, "true");
    EXPECT_TRUE(ConfigFile::KeyIs(m[4].Key, "language"));
    EXPECT_TRUE(ConfigFile::KeyIs("\"lang\\u0075age\"", "language"));
    EXPECT_FALSE(ConfigFile::KeyIs(m[3].Key, "language"));
    // Only the named member gets a new value. The others keep theirs byte for byte, though the
    // space before the colon goes. Six members afterwards show that the value was replaced and not
    // added.
    const std::string joined = ConfigFile::JoinObject(m, "language", "\"en-US\"");
    EXPECT_NE(joined.find("\"big\": 123456789012345678901234567890,"), std::string::npos) << joined;
    EXPECT_EQ(joined.find("zh-CN"), std::string::npos);
    std::vector<ConfigFile::TRawMember> back;
    ASSERT_TRUE(ConfigFile::SplitObject(joined, back));
    EXPECT_EQ(back.size(), 6u);

    // Refused are other JSON types at the top, an unclosed brace, a missing colon, a trailing
    // comma and empty text.
    for (const char *bad : {"[]", "{", "{\"a\" 1}", "{\"a\": 1,}", "\"text\"", ""})
        EXPECT_FALSE(ConfigFile::SplitObject(bad, m)) << bad;
}

TEST(RawObject, ManyMembersSplitInOnePass)
{
    std::string text = "{";
    // Builds "k0":0,"k1":1 and so on, with a comma before each member but the first. No time is
    // checked, but work that grew with the square of 100000 members would show as a very long run.
    for (int i = 0; i < 100000; ++i)
        text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    text += "}";
    std::vector<ConfigFile::TRawMember> m;
    ASSERT_TRUE(ConfigFile::SplitObject(text, m));
    ASSERT_EQ(m.size(), 100000u);
    EXPECT_EQ(m.back().Key, "\"k99999\"");
    EXPECT_EQ(m.back().Value, "99999");
}

TEST_F(AtomicFileTest, SetAsideKeepsTheContentUnderADatedName)
{
    const fs::path file = FDir / "curve_protocol.json";
    WriteFile(file, "{broken");
    // The file is moved, not copied, so its old name is free for a new one. An empty path would
    // mean that this failed.
    const fs::path first = ConfigFile::SetAside(file);
    ASSERT_FALSE(first.empty());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(ReadFile(first), "{broken");
    // a second one in the same second gets a name of its own
    WriteFile(file, "{broken again");
    const fs::path second = ConfigFile::SetAside(file);
    ASSERT_FALSE(second.empty());
    // Both contents are read back, since a second move onto the same name would have overwritten
    // the first.
    EXPECT_NE(first, second);
    EXPECT_EQ(ReadFile(first), "{broken");
    EXPECT_EQ(ReadFile(second), "{broken again");
}
