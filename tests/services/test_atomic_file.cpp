#include "uAtomicFile.h"
#include "uCommandManager.h"
#include "uConfigFile.h"
#include "uCurveConfig.h"
#include "uI18nManager.h"
#include "uRecentPorts.h"
#include "uSessionSettings.h"
#include "uToolSettings.h"

#include <gtest/gtest.h>

#include "FileSizeLimit.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <thread>
#include <vector>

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
    const fs::path first = ConfigFile::SetAside(file);
    ASSERT_FALSE(first.empty());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(ReadFile(first), "{broken");
    // a second one in the same second gets a name of its own
    WriteFile(file, "{broken again");
    const fs::path second = ConfigFile::SetAside(file);
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    EXPECT_EQ(ReadFile(first), "{broken");
    EXPECT_EQ(ReadFile(second), "{broken again");
}

#ifndef _WIN32
// ---------------------------------------------------------------- links

namespace {

constexpr uid_t kOtherUser = 12345;

struct TLinkCase {
    const char *Name;
    bool NeedsRoot; // hands a file or link to another user
    // Makes the link at link; returns what it leads to (left untouched).
    std::function<fs::path(const fs::path &link, const fs::path &elsewhere)> Make;
};

void PrintTo(const TLinkCase &c, std::ostream *os)
{
    *os << c.Name;
}

fs::path Victim(const fs::path &elsewhere, const std::string &text = "not json: a file of the system")
{
    const fs::path v = elsewhere / "victim";
    WriteFile(v, text);
    ::chmod(v.c_str(), 0644);
    return v;
}

const TLinkCase kRefusedLinks[] = {
    {"ToAFileOfAnotherUser", true,
     [](const fs::path &link, const fs::path &elsewhere) {
         const fs::path v = Victim(elsewhere);
         EXPECT_EQ(::chown(v.c_str(), kOtherUser, kOtherUser), 0);
         fs::create_symlink(v, link);
         return v;
     }},
    {"PlantedByAnotherUser", true,
     [](const fs::path &link, const fs::path &elsewhere) {
         const fs::path v = Victim(elsewhere);
         fs::create_symlink(v, link);
         EXPECT_EQ(::lchown(link.c_str(), kOtherUser, kOtherUser), 0);
         return v;
     }},
    {"ThroughALinkOfAnotherUser", true,
     [](const fs::path &link, const fs::path &elsewhere) {
         const fs::path v = Victim(elsewhere);
         const fs::path middle = elsewhere / "middle";
         fs::create_symlink(v, middle);
         EXPECT_EQ(::lchown(middle.c_str(), kOtherUser, kOtherUser), 0);
         fs::create_symlink(middle, link);
         return v;
     }},
    {"Dangling", false,
     [](const fs::path &link, const fs::path &elsewhere) {
         fs::create_symlink(elsewhere / "nothing here", link);
         return elsewhere / "nothing here";
     }},
    {"ToADevice", false,
     [](const fs::path &link, const fs::path &) {
         fs::create_symlink("/dev/null", link);
         return fs::path("/dev/null");
     }},
    {"ToAFifo", false,
     [](const fs::path &link, const fs::path &elsewhere) {
         const fs::path fifo = elsewhere / "fifo";
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         fs::create_symlink(fifo, link);
         return fifo;
     }},
    {"Looping", false,
     [](const fs::path &link, const fs::path &elsewhere) {
         fs::create_symlink(link, elsewhere / "loop");
         fs::create_symlink(elsewhere / "loop", link);
         return elsewhere / "loop";
     }},
};

// What a path is, as far as a save could change it.
struct TState {
    bool Exists = false;
    mode_t Mode = 0;
    uid_t Owner = 0;
    std::string Content;
    fs::path LinkTo;
    bool operator==(const TState &) const = default;
};

TState StateOf(const fs::path &p)
{
    TState s;
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0)
        return s;
    s.Exists = true;
    s.Mode = st.st_mode;
    s.Owner = st.st_uid;
    if (S_ISLNK(st.st_mode))
        s.LinkTo = fs::read_symlink(p);
    else if (S_ISREG(st.st_mode))
        s.Content = ReadFile(p);
    return s;
}

std::set<std::string> AllNames(const fs::path &dir)
{
    std::set<std::string> names;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        names.insert(e.path().lexically_relative(dir).string());
    return names;
}

class RefusedLinkTest : public AtomicFileTest, public ::testing::WithParamInterface<TLinkCase> {
protected:
    void SetUp() override
    {
        AtomicFileTest::SetUp();
        if (GetParam().NeedsRoot && ::geteuid() != 0)
            GTEST_SKIP() << "handing a file to another user needs root";
        FConfig = FDir / "config";
        FElsewhere = FDir / "elsewhere";
        fs::create_directories(FConfig);
        fs::create_directories(FElsewhere);
    }
    void TearDown() override
    {
        ConfigFile::SetNotice({});
        ConfigFile::SetFailureNotice({});
        AtomicFileTest::TearDown();
    }
    fs::path FConfig, FElsewhere;
};

} // namespace

TEST_P(RefusedLinkTest, IsNeitherFollowedNorReplacedNorSetAside)
{
    const fs::path link = FConfig / "settings.json";
    const fs::path target = GetParam().Make(link, FElsewhere);
    const TState linkBefore = StateOf(link), targetBefore = StateOf(target);
    const std::set<std::string> namesBefore = AllNames(FDir);

    int error = 0;
    EXPECT_TRUE(AtomicFile::SaveTarget(link, error).empty());
    EXPECT_NE(error, 0);
    TAtomicFile f;
    EXPECT_FALSE(f.Open(link));
    EXPECT_TRUE(f.Refused());
    EXPECT_FALSE(AtomicFile::Write(link, std::string(R"({"language": "en-US"})")));

    // The set-aside step before a save refuses too, and tells nothing.
    int setAside = 0;
    ConfigFile::SetNotice([&](const fs::path &, const fs::path &) { ++setAside; });
    EXPECT_FALSE(ConfigFile::KeepUnusable(link, [](const std::string &) { return false; }));
    std::vector<ConfigFile::TSaveFailure> told;
    ConfigFile::SetFailureNotice([&](const fs::path &, ConfigFile::TSaveFailure why, int) { told.push_back(why); });
    EXPECT_FALSE(ConfigFile::SaveMembers(link, {{"language", "\"en-US\""}}, ConfigFile::TUnusableFile::ufSetAside));
    EXPECT_FALSE(ConfigFile::SaveMembers(link, {{"language", "\"zh-CN\""}}, ConfigFile::TUnusableFile::ufSetAside));
    EXPECT_EQ(setAside, 0);
    EXPECT_EQ(told, std::vector<ConfigFile::TSaveFailure>{ConfigFile::TSaveFailure::sfRefusedLink});

    EXPECT_EQ(StateOf(link), linkBefore);
    EXPECT_EQ(StateOf(target), targetBefore);
    EXPECT_EQ(AllNames(FDir), namesBefore) << "nothing created, renamed or left behind";
}

INSTANTIATE_TEST_SUITE_P(Links, RefusedLinkTest, ::testing::ValuesIn(kRefusedLinks),
                         [](const ::testing::TestParamInfo<TLinkCase> &i) { return std::string(i.param.Name); });

namespace {

struct TConfigSaver {
    const char *Name;
    const char *File;
    std::function<bool(const fs::path &)> Save;
};

void PrintTo(const TConfigSaver &c, std::ostream *os)
{
    *os << c.Name;
}

const TConfigSaver kConfigSavers[] = {
    {"Language", "settings.json", [](const fs::path &f) { return TI18nManager::WriteLanguageFile(f, lgEnglish); }},
    {"Session", "settings.json",
     [](const fs::path &f) {
         TSessionSettings s;
         s.Port = "/dev/ttyS0";
         return s.Write(f);
     }},
    {"LineAndFileSend", "settings.json", [](const fs::path &f) { return TToolSettings::Write(f, {}); }},
    {"RecentPorts", "settings.json", [](const fs::path &f) { return TRecentPorts::Remember(f, "tcp://h:1"); }},
    {"Commands", "commands.json",
     [](const fs::path &f) {
         TCommandManager m(f.string());
         m.Add({"n", "c", "", false, false, false});
         return m.Save();
     }},
    {"CurveConfig", "curve_protocol.json",
     [](const fs::path &f) {
         try {
             TCurveConfig::Save(f, {});
             return true;
         } catch (const std::exception &) {
             return false;
         }
     }},
};

class ConfigSaverLinkTest : public AtomicFileTest, public ::testing::WithParamInterface<TConfigSaver> {};

} // namespace

TEST_P(ConfigSaverLinkTest, NoSaveReplacesRenamesOrCreatesAFileThroughALink)
{
    // The first case of the table where it can be made: another user's
    // file when running as root, a link to nowhere otherwise.
    const fs::path config = FDir / "config", elsewhere = FDir / "elsewhere";
    fs::create_directories(config);
    fs::create_directories(elsewhere);
    const fs::path link = config / GetParam().File;
    for (const TLinkCase &c : {kRefusedLinks[0], kRefusedLinks[3], kRefusedLinks[4]}) {
        if (c.NeedsRoot && ::geteuid() != 0)
            continue;
        SCOPED_TRACE(c.Name);
        const fs::path target = c.Make(link, elsewhere);
        const TState linkBefore = StateOf(link), targetBefore = StateOf(target);
        const std::set<std::string> namesBefore = AllNames(FDir);
        EXPECT_FALSE(GetParam().Save(link));
        EXPECT_EQ(StateOf(link), linkBefore);
        EXPECT_EQ(StateOf(target), targetBefore);
        EXPECT_EQ(AllNames(FDir), namesBefore);
        fs::remove(link);
        std::error_code ec;
        if (target.parent_path() == elsewhere)
            fs::remove(target, ec);
    }
    // A plain file takes the name again: the save goes ahead, readable by
    // the user alone.
    const mode_t old = ::umask(0022);
    const bool saved = GetParam().Save(link);
    ::umask(old);
    EXPECT_TRUE(saved);
    struct stat st{};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(Savers, ConfigSaverLinkTest, ::testing::ValuesIn(kConfigSavers),
                         [](const ::testing::TestParamInfo<TConfigSaver> &i) { return std::string(i.param.Name); });

TEST_F(AtomicFileTest, LinkToAFileOfTheUsersOwnIsWrittenThroughKeepingItsMode)
{
    const fs::path real = FDir / "synced" / "settings.json";
    fs::create_directories(real.parent_path());
    WriteFile(real, R"({"keep": 123456789012345678901234567890})");
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    const fs::path link = FDir / "settings.json";
    fs::create_symlink(real, link);
    ASSERT_TRUE(ConfigFile::SaveMembers(link, {{"language", "\"en-US\""}}, ConfigFile::TUnusableFile::ufSetAside));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), real);
    const std::string now = ReadFile(real);
    EXPECT_NE(now.find(R"("keep": 123456789012345678901234567890)"), std::string::npos) << now;
    EXPECT_NE(now.find(R"("language": "en-US")"), std::string::npos) << now;
    struct stat st{};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Names(real.parent_path()), std::set<std::string>{"settings.json"});
}

TEST_F(AtomicFileTest, SettingAsideALinkMovesTheLinkAndLeavesItsFile)
{
    // A link to the user's own file that is no settings object: the link
    // goes aside (still pointing where it did), a new file takes its name.
    const fs::path real = FDir / "mine.txt";
    WriteFile(real, "my notes, not settings");
    ASSERT_EQ(::chmod(real.c_str(), 0644), 0);
    const fs::path link = FDir / "settings.json";
    fs::create_symlink(real, link);
    std::vector<fs::path> aside;
    ConfigFile::SetNotice([&](const fs::path &, const fs::path &a) { aside.push_back(a); });
    ASSERT_TRUE(ConfigFile::SaveMembers(link, {{"language", "\"en-US\""}}, ConfigFile::TUnusableFile::ufSetAside));
    ConfigFile::SetNotice({});
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(fs::is_symlink(aside[0]));
    EXPECT_EQ(fs::read_symlink(aside[0]), real);
    EXPECT_EQ(ReadFile(real), "my notes, not settings");
    struct stat st{};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(ReadFile(link), "{\n  \"language\": \"en-US\"\n}");
}

TEST_F(AtomicFileTest, NewFilesAreTheUsersAlone)
{
    const mode_t old = ::umask(0022);
    const bool written = AtomicFile::Write(FDir / "new.json", std::string("{}"));
    ::umask(old);
    ASSERT_TRUE(written);
    struct stat st{};
    ASSERT_EQ(::stat((FDir / "new.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // An existing file keeps its own bits.
    ASSERT_EQ(::chmod((FDir / "new.json").c_str(), 0664), 0);
    ASSERT_TRUE(AtomicFile::Write(FDir / "new.json", std::string("{ }")));
    ASSERT_EQ(::stat((FDir / "new.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
}

TEST_F(AtomicFileTest, ADeviceOrFifoAtTheNameItselfIsNeverReplaced)
{
    const fs::path fifo = FDir / "settings.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    TAtomicFile f;
    EXPECT_FALSE(f.Open(fifo));
    EXPECT_TRUE(f.Refused());
    struct stat st{};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(Names(FDir), std::set<std::string>{"settings.json"});
}
#endif
