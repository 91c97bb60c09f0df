#include "uCommandManager.h"
#include "uConfigFile.h"

#include <gtest/gtest.h>

#include "FileSizeLimit.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Binary mode keeps \r\n pairs as they are on every platform, which the byte comparisons need. A
// file that cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held, so one path can serve many cases in a loop. Binary mode writes
// NUL bytes and line ends exactly as given.
void WriteFile(const fs::path &p, const std::string &data)
{
    std::ofstream out(p, std::ios::binary);
    out << data;
}

// TARVI_TEST_DATA must be a string macro set by the build, naming the folder above services/.
std::string DataFile(const char *name)
{
    return std::string(TARVI_TEST_DATA) + "/services/" + name;
}

// The two commands that commands_golden.json holds.
TCommandList GoldenList()
{
    TSerialCommand a;
    a.name = "Read holding 0";
    a.content = "01 03 00 00 00 01";
    a.isHex = true;
    a.batchEnabled = true;
    TSerialCommand b;
    // A quote, a backslash, a tab, a slash and multi-byte UTF-8 in one name, so that both the
    // escaping and the treatment of non-ASCII text show in the golden comparison.
    b.name = "Say \"hi\" \\ \t \xE4\xB8\xAD\xE6\x96\x87/\xE6\x96\x9C\xE6\x9D\xA0";
    b.content = std::string("AT\r\n\x01\x1F\b\f\x7F");
    b.remark = "\xE6\x9C\xAB\xE5\xB0\xBE \xC3\xBC";
    b.sendNewLine = true;
    return {a, b};
}

// The other fields keep their defaults, so comparing names is enough to follow a command through
// the list.
TSerialCommand Named(const std::string &n)
{
    TSerialCommand c;
    c.name = n;
    return c;
}

// Keeps order and duplicates, so one comparison shows lost, repeated and misplaced commands alike.
std::vector<std::string> Names(const TCommandManager &m)
{
    std::vector<std::string> v;
    for (int i = 0; i < m.Count(); ++i)
        v.push_back(m.GetCommand(i).name);
    return v;
}

// The random folder name keeps test processes that run at the same time out of each other's files.
class CommandFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device rd;
        FDir = fs::temp_directory_path() / ("tarvi_cmd_test_" + std::to_string(rd()));
        fs::create_directories(FDir);
    }
    // FailedSaveLeavesTheOldFileIntact makes the folder read-only for a while, and a failed ASSERT
    // there returns before it is writable again. Without the chmod the files inside could not be
    // removed.
    void TearDown() override
    {
#ifndef _WIN32
        ::chmod(FDir.c_str(), 0700);
#endif
        // With an error_code, remove_all reports trouble instead of throwing, so a cleanup problem
        // does not fail the test.
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }
    fs::path FDir;
};

} // namespace

// The empty list is compared with the literal as well as with its file, which pins the layout even
// if the golden file is edited. The golden files must keep their \r\n line ends, since the
// comparison is by bytes.
TEST(CommandLayout, GoldenFiles)
{
    EXPECT_EQ(TCommandManager::FormatJson({}), ReadFile(DataFile("commands_empty.json")));
    EXPECT_EQ(TCommandManager::FormatJson({}), "[\r\n]");
    EXPECT_EQ(TCommandManager::FormatJson(GoldenList()), ReadFile(DataFile("commands_golden.json")));
}

// The reverse of the golden comparison: parsing the stored bytes must give back equal commands,
// escapes included. LoadFromFile reads the path it is given, not the name passed to the
// constructor.
TEST(CommandLayout, GoldenFileLoadsBack)
{
    TCommandManager m("unused.json");
    ASSERT_TRUE(m.LoadFromFile(DataFile("commands_golden.json")));
    const TCommandList expected = GoldenList();
    ASSERT_EQ(m.Count(), 2);
    EXPECT_EQ(m.GetCommand(0), expected[0]);
    EXPECT_EQ(m.GetCommand(1), expected[1]);
}

// Neither "config" nor "sub" exists beforehand, so Save has to create both levels. The second
// manager starts empty and proves that the list comes from the file.
TEST_F(CommandFileTest, SaveWritesTheLayoutAndRoundTrips)
{
    const fs::path file = FDir / "config" / "sub" / "commands.json"; // folders created on save
    TCommandManager m(file.string());
    for (const TSerialCommand &c : GoldenList())
        m.Add(c);
    ASSERT_TRUE(m.Save());
    EXPECT_EQ(ReadFile(file), ReadFile(DataFile("commands_golden.json")));

    TCommandManager again(file.string());
    ASSERT_TRUE(again.Load());
    ASSERT_EQ(again.Count(), 2);
    EXPECT_EQ(again.GetCommand(1), GoldenList()[1]);
    // only the target is left in the folder: no temporary file survives
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}), 1);
}

// A member that is absent or of the wrong type takes its default and does not fail the load. The
// third object has a number, a null, an array, a text and a 1 where other types belong, plus an
// unknown member, and still equals a default command.
TEST_F(CommandFileTest, MemberTypesAndDefaults)
{
    const fs::path file = FDir / "types.json";
    WriteFile(file, R"([
      {"name": "a", "content": "c", "remark": "r", "isHex": true, "sendNewLine": true, "batchEnabled": true},
      {},
      {"name": 12, "content": null, "remark": ["x"], "isHex": "true", "sendNewLine": 1, "extra": {"k": 1}},
      {"name": "no batch", "isHex": true}
    ])");
    TCommandManager m(file.string());
    ASSERT_TRUE(m.LoadFromFile(file.string()));
    ASSERT_EQ(m.Count(), 4);
    // Aggregate initialisation follows the order in which the fields are declared: the three
    // texts, then the three flags. Reordering the texts in the struct would break this line
    // without a compile error.
    TSerialCommand full{"a", "c", "r", true, true, true};
    EXPECT_EQ(m.GetCommand(0), full);
    for (int i : {1, 2})
        EXPECT_EQ(m.GetCommand(i), TSerialCommand{}) << i;
    TSerialCommand noBatch;
    noBatch.name = "no batch";
    noBatch.isHex = true;
    EXPECT_EQ(m.GetCommand(3), noBatch);
}

TEST_F(CommandFileTest, ElementsThatAreNoObjectsKeepTheirPlacesAsEmptyCommands)
{
    // The library as it stands on disk is valid: loaded at start, edited and
    // saved without being set aside, every command at its place.
    const fs::path lib = FDir / "commands.json";
    WriteFile(lib, R"([{"name": "first", "batchEnabled": true}, 5, {"name": "third"}, null, "text", [1], true])");
    int told = 0;
    ConfigFile::SetNotice([&](const fs::path &, const fs::path &) { ++told; });
    TCommandManager m(lib.string());
    ASSERT_TRUE(m.Load());
    ASSERT_EQ(m.Count(), 7);
    EXPECT_EQ(m.GetCommand(0).name, "first");
    EXPECT_TRUE(m.GetCommand(0).batchEnabled);
    EXPECT_EQ(m.GetCommand(2).name, "third");
    for (int i : {1, 3, 4, 5, 6})
        EXPECT_EQ(m.GetCommand(i), TSerialCommand{}) << i;

    m.Update(1, Named("second"));
    ASSERT_TRUE(m.Save());
    ConfigFile::SetNotice({});
    EXPECT_EQ(told, 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(FDir), fs::directory_iterator()), 1) << "nothing set aside";
    TCommandManager again(lib.string());
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(Names(again), (std::vector<std::string>{"first", "second", "third", "", "", "", ""}));
}

TEST_F(CommandFileTest, BadFilesFailAndLeaveTheListUnchanged)
{
    struct Case { const char *label; std::string text; bool ok; int count; };
    const Case cases[] = {
        {"object at top", R"({"name": "x"})", false, 0},
        {"number at top", "42", false, 0},
        {"empty file", "", false, 0},
        {"blanks only", " \r\n\t", false, 0},
        {"truncated", R"([{"name": "x", "content": )", false, 0},
        {"trailing comma", R"([{"name": "x"},])", false, 0},
        {"trailing garbage", R"([] x)", false, 0},
        {"comment", "// mine\r\n[]", false, 0},
        {"binary", std::string("\x00\xFF\xFE[\x01\x02]", 7), false, 0},
        {"invalid UTF-8 in a string", "[{\"name\": \"\xC3\x28\"}]", false, 0},
        {"UTF-16 text", std::string("\xFF\xFE[\0]\0", 6), false, 0},
        {"BOM then array", "\xEF\xBB\xBF[{\"name\": \"bom\"}]", true, 1},
        {"empty array", "[]", true, 0},
        {"numbers for commands", "[1,2,3]", true, 3},
        {"null for a command", "[null]", true, 1},
        {"a command among texts", R"([{"name": "x"}, "text"])", true, 2},
        {"nested arrays", "[[[[[[[[[[]]]]]]]]]]", true, 1},
        {"objects nested deeply", "[{\"name\": \"x\", \"extra\": " + std::string(300, '[') + std::string(300, ']') + "}]",
         false, 0},
        {"deep nesting, unclosed", std::string(100000, '['), false, 0},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), false, 0},
    };
    const fs::path file = FDir / "in.json";
    for (const Case &c : cases) {
        TCommandManager m(file.string());
        m.Add(Named("keep me"));
        WriteFile(file, c.text);
        EXPECT_EQ(m.LoadFromFile(file.string()), c.ok) << c.label;
        if (c.ok) {
            EXPECT_EQ(m.Count(), c.count) << c.label;
        } else {
            EXPECT_EQ(Names(m), std::vector<std::string>{"keep me"}) << c.label;
        }
    }
    TCommandManager m(file.string());
    m.Add(Named("keep me"));
    EXPECT_FALSE(m.LoadFromFile((FDir / "missing.json").string()));
    EXPECT_FALSE(m.LoadFromFile(FDir.string())); // a folder is not a library
    EXPECT_EQ(m.Count(), 1);
}

// Name becomes part of the test's name, where gtest accepts only letters, digits and underscores.
// Text is the content of the library before it is loaded.
struct SetAsideCase {
    const char *Name;
    std::string Text;
};

class UnusableLibraryTest : public CommandFileTest, public ::testing::WithParamInterface<SetAsideCase> {
protected:
    void TearDown() override
    {
        // The callback refers to a vector local to the test body, which is gone by now. Clearing
        // it here also covers a body that an ASSERT left early.
        ConfigFile::SetNotice({});
        CommandFileTest::TearDown();
    }
};

// The failed Load alone moves nothing that is checked here; after two saves exactly one notice
// must have come. The second Save finds the good file written by the first, so it has nothing to
// set aside, and the old content must survive unchanged under the new name.
TEST_P(UnusableLibraryTest, IsSetAsideBeforeTheFirstSaveAndTheUserToldOnce)
{
    const fs::path lib = FDir / "commands.json";
    WriteFile(lib, GetParam().Text);
    std::vector<std::pair<fs::path, fs::path>> told;
    ConfigFile::SetNotice([&](const fs::path &f, const fs::path &a) { told.emplace_back(f, a); });

    TCommandManager m(lib.string());
    EXPECT_FALSE(m.Load());
    m.Add(Named("new"));
    ASSERT_TRUE(m.Save());
    m.Add(Named("newer"));
    ASSERT_TRUE(m.Save());

    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, lib);
    const std::string asideName = told[0].second.filename().string();
    EXPECT_EQ(asideName.rfind("commands.json.bad-", 0), 0u) << asideName;
    // The time in the name varies, so only its length is compared: yyyymmdd_hhnnss counts for its
    // 15 characters.
    EXPECT_EQ(asideName.size(), std::string("commands.json.bad-yyyymmdd_hhnnss").size()) << asideName;
    EXPECT_EQ(ReadFile(told[0].second), GetParam().Text);
    TCommandManager again(lib.string());
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(Names(again), (std::vector<std::string>{"new", "newer"}));
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableLibraryTest,
    ::testing::Values(SetAsideCase{"NotJson", "{not json"}, SetAsideCase{"ObjectAtTop", R"({"name": "x"})"},
                      SetAsideCase{"Empty", ""},
                      SetAsideCase{"TooDeep", std::string(100000, '[') + std::string(100000, ']')}),
    [](const ::testing::TestParamInfo<SetAsideCase> &i) { return std::string(i.param.Name); });

// The counterpart to the set-aside tests: a library that loads well is overwritten with no notice.
// The single directory entry at the end rules out both a set-aside copy and a leftover temporary
// file.
TEST_F(CommandFileTest, ReadableLibraryIsReplacedWithoutBeingSetAside)
{
    const fs::path lib = FDir / "commands.json";
    WriteFile(lib, R"([{"name": "old"}])");
    int told = 0;
    ConfigFile::SetNotice([&](const fs::path &, const fs::path &) { ++told; });
    TCommandManager m(lib.string());
    ASSERT_TRUE(m.Load());
    m.Add(Named("new"));
    ASSERT_TRUE(m.Save());
    ConfigFile::SetNotice({});
    EXPECT_EQ(told, 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(FDir), fs::directory_iterator()), 1);
}

#ifndef _WIN32
// If the refusal of special files were lost, this test would hang instead of failing, because
// nothing ever writes to the FIFO.
TEST_F(CommandFileTest, FifoOrFolderAsLibraryIsRefusedWithoutHanging)
{
    const fs::path fifo = FDir / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    TCommandManager m(fifo.string());
    m.Add(Named("keep me"));
    EXPECT_FALSE(m.Load()); // opening a FIFO for reading would block forever
    EXPECT_FALSE(m.LoadFromFile(FDir.string()));
    EXPECT_FALSE(m.ImportFromFile(fifo.string()));
    // Endless zeros behind a link are refused before any reading.
    const fs::path zero = FDir / "zero.json";
    // Going through a link means that the kind of the file behind it has to be examined, not just
    // the link.
    fs::create_symlink("/dev/zero", zero);
    EXPECT_FALSE(m.ImportFromFile(zero.string()));
    EXPECT_EQ(Names(m), std::vector<std::string>{"keep me"});
}
#endif

// A failed import has two things to leave alone: the list in memory and the library on disk. The
// library's bytes are therefore taken before the attempt and compared afterwards.
TEST_F(CommandFileTest, FailedImportTouchesNeitherListNorLibraryFile)
{
    const fs::path lib = FDir / "commands.json";
    TCommandManager m(lib.string());
    m.Add(Named("one"));
    ASSERT_TRUE(m.Save());
    const std::string before = ReadFile(lib);
    const fs::path bad = FDir / "bad.json";
    WriteFile(bad, "{not json");
    EXPECT_FALSE(m.ImportFromFile(bad.string()));
    EXPECT_EQ(Names(m), std::vector<std::string>{"one"});
    EXPECT_EQ(ReadFile(lib), before);
    EXPECT_EQ(m.FileName(), lib.string());

    // a good import replaces the list entirely and does not change FileName
    const fs::path good = FDir / "good.json";
    WriteFile(good, R"([{"name":"x"},{"name":"y"}])");
    ASSERT_TRUE(m.ImportFromFile(good.string()));
    EXPECT_EQ(Names(m), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(m.FileName(), lib.string());
}

// The backup is the library file byte for byte (whatever its form), and a
// later backup replaces the earlier one.
TEST_F(CommandFileTest, KeepBackupCopiesTheFileAsItIsOnDisk)
{
    const fs::path lib = FDir / "commands.json";
    TCommandManager m(lib.string());
    EXPECT_EQ(m.BackupFileName(), lib.string() + ".bak");
    EXPECT_TRUE(m.KeepBackup()) << "no library file yet: nothing to keep";
    EXPECT_FALSE(fs::exists(m.BackupFileName()));

    const std::string hand = "[ {\"name\":\"typed by hand\"} ]\n";
    WriteFile(lib, hand);
    ASSERT_TRUE(m.KeepBackup());
    EXPECT_EQ(ReadFile(m.BackupFileName()), hand);

    m.Add(Named("saved"));
    ASSERT_TRUE(m.Save());
    ASSERT_TRUE(m.KeepBackup());
    EXPECT_EQ(ReadFile(m.BackupFileName()), ReadFile(lib));

#ifndef _WIN32
    // Endless zeros in the library's place: refused at once, the backup
    // stays as it was.
    const std::string kept = ReadFile(m.BackupFileName());
    fs::remove(lib);
    fs::create_symlink("/dev/zero", lib);
    EXPECT_FALSE(m.KeepBackup());
    EXPECT_EQ(ReadFile(m.BackupFileName()), kept);
#endif
}

// Names need not be unique: appending "b" and "a" to "a" keeps both commands called "a".
// ReplaceAll, by contrast, drops the whole former list.
TEST_F(CommandFileTest, AppendAllKeepsTheListAndAddsInOrder)
{
    TCommandManager m((FDir / "commands.json").string());
    m.Add(Named("a"));
    m.AppendAll({Named("b"), Named("a")});
    EXPECT_EQ(Names(m), (std::vector<std::string>{"a", "b", "a"}));
    m.ReplaceAll({Named("z")});
    EXPECT_EQ(Names(m), std::vector<std::string>{"z"});
}

// The list gains "new" after the first save, so any later save that got through would change the
// library's bytes. Each kind of failure is followed by a check against the bytes taken before, and
// the last Save shows that the manager still works after all of them.
TEST_F(CommandFileTest, FailedSaveLeavesTheOldFileIntact)
{
    const fs::path lib = FDir / "commands.json";
    TCommandManager m(lib.string());
    m.Add(Named("old"));
    ASSERT_TRUE(m.Save());
    const std::string before = ReadFile(lib);
    m.Add(Named("new"));

    // the target is a folder
    const fs::path folder = FDir / "folder.json";
    // The inner folder makes the target non-empty, and its survival shows that the failed save did
    // not clear the way by deleting.
    fs::create_directories(folder / "inside");
    EXPECT_FALSE(m.SaveToFile(folder.string()));
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
    // a path below a plain file
    EXPECT_FALSE(m.SaveToFile((lib / "x.json").string()));
    EXPECT_EQ(ReadFile(lib), before);

#ifndef _WIN32
    if (::geteuid() != 0) { // root writes into read-only folders anyway
        // Mode 0500 still allows listing and reading but not creating files. It must be undone
        // before the next block, which needs a folder it can write to.
        ASSERT_EQ(::chmod(FDir.c_str(), 0500), 0);
        EXPECT_FALSE(m.Save());
        ASSERT_EQ(::chmod(FDir.c_str(), 0700), 0);
        EXPECT_EQ(ReadFile(lib), before);
    }
    {
        // A disk that fills up mid-write: the file size limit makes the
        // write fail after the first bytes, for root as well.
        TFileSizeLimit limit(64);
        ASSERT_TRUE(limit.Active());
        // The result is kept and checked after Release, so that gtest writes no failure message
        // while the limit is in force.
        const bool saved_ok = m.Save();
        limit.Release();
        EXPECT_FALSE(saved_ok);
        EXPECT_EQ(ReadFile(lib), before);
    }
#endif
    // nothing but the library and the folder: no temporary file left behind
    std::set<std::string> names;
    // Directory entries come in no fixed order, hence the set.
    for (const auto &e : fs::directory_iterator(FDir))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"commands.json", "folder.json"}));
    EXPECT_TRUE(m.Save());
    EXPECT_NE(ReadFile(lib), before);
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
// Left out under AddressSanitizer, which reserves a vast range of addresses for itself and so does
// not go together with a cap on the address space.
TEST_F(CommandFileTest, FileTooLargeForMemoryIsAFailedLoadNotACrash)
{
    // A sparse 8 GiB file read by a child whose address space is capped: the
    // load runs out of memory and must answer false with the list unchanged.
    const fs::path huge = FDir / "huge.json";
    {
        std::ofstream out(huge, std::ios::binary);
    }
    fs::resize_file(huge, 8ull << 30);
    // The cap cannot harm the test runner when it is set in a child. The child must leave through
    // _exit, or it would go on running gtest as a second copy. Its exit code is 0 for the expected
    // result, 1 for a wrong one and 3 if the cap could not be set up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TCommandManager m(huge.string());
        m.Add(Named("keep me"));
        // A little above what the child already maps, so the reading gives
        // up after a few MiB instead of gigabytes.
        unsigned long long pages = 0;
        // The first number in statm is the size of the process in pages. It stays 0 if the file
        // cannot be read.
        std::ifstream("/proc/self/statm") >> pages;
        if (pages == 0)
            ::_exit(3);
        rlimit cap{};
        ::getrlimit(RLIMIT_AS, &cap);
        // Pages are turned into bytes and 32 MiB added. With 10000 pages of 4096 bytes, that is
        // 40960000 + 33554432 = 74514432 bytes. Only the soft limit changes.
        cap.rlim_cur = pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE)) + (32ull << 20);
        if (::setrlimit(RLIMIT_AS, &cap) != 0)
            ::_exit(3);
        const bool loaded = m.LoadFromFile(huge.string());
        ::_exit(!loaded && m.Count() == 1 && m.GetCommand(0).name == "keep me" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An exception that escapes the load would abort the child, which shows here as a signal and
    // not as an exit code.
    ASSERT_TRUE(WIFEXITED(status)) << "the load ended the process (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

#ifndef _WIN32
TEST_F(CommandFileTest, LibraryKeptThroughALinkIsSavedWhereItLives)
{
    // commands.json as a link into another folder: the save replaces the
    // file there and leaves the link in place.
    fs::create_directories(FDir / "synced");
    const fs::path real = FDir / "synced" / "library.json";
    const fs::path lib = FDir / "commands.json";
    // A valid empty library, so the save has no unreadable file to deal with.
    WriteFile(real, "[\r\n]");
    // The link's target is relative and counts from the folder that holds the link, not from the
    // current directory. A save that resolved it otherwise would write to the wrong place.
    fs::create_symlink(fs::path("synced") / "library.json", lib);
    TCommandManager m(lib.string());
    m.Add(Named("kept"));
    ASSERT_TRUE(m.Save());
    EXPECT_TRUE(fs::is_symlink(lib));
    EXPECT_EQ(ReadFile(real), TCommandManager::FormatJson({Named("kept")}));
    TCommandManager again(lib.string());
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(Names(again), std::vector<std::string>{"kept"});
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(FDir / "synced"))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"library.json"}) << "no temporary file left";
}
#endif

// Works on the list alone: no Load or Save is called, so no file by that name is needed. The steps
// build on each other and their order matters.
TEST(CommandList, Operations)
{
    TCommandManager m("x.json");
    for (const char *n : {"a", "b", "c"})
        m.Add(Named(n));
    // Add copies: changing the source afterwards changes nothing
    TSerialCommand d = Named("d");
    m.Add(d);
    d.name = "changed";
    EXPECT_EQ(Names(m), (std::vector<std::string>{"a", "b", "c", "d"}));

    struct Move { bool up; int index; int result; std::vector<std::string> after; };
    // Each row starts from the list that the previous row left. The result is the command's new
    // index, or the given index if nothing moved: moving index 0 down turns a, c, b, d into c, a,
    // b, d and gives 1, while index 4 comes back as 4.
    const Move moves[] = {
        {true, 0, 0, {"a", "b", "c", "d"}},
        {true, -1, -1, {"a", "b", "c", "d"}},
        {true, 4, 4, {"a", "b", "c", "d"}},
        {true, 2, 1, {"a", "c", "b", "d"}},
        {false, 3, 3, {"a", "c", "b", "d"}},
        {false, -1, -1, {"a", "c", "b", "d"}},
        {false, 0, 1, {"c", "a", "b", "d"}},
        {false, 2, 3, {"c", "a", "d", "b"}},
        {true, 3, 2, {"c", "a", "b", "d"}},
    };
    for (const Move &mv : moves) {
        EXPECT_EQ(mv.up ? m.MoveUp(mv.index) : m.MoveDown(mv.index), mv.result) << mv.up << mv.index;
        EXPECT_EQ(Names(m), mv.after) << mv.up << mv.index;
    }

    // Index 4 is one past the end of four commands; Update must ignore it, not append.
    m.Update(4, Named("nope"));
    m.Update(-1, Named("nope"));
    TSerialCommand batch = m.GetCommand(1);
    batch.batchEnabled = true;
    m.Update(1, batch);
    EXPECT_TRUE(m.GetCommand(1).batchEnabled);
    EXPECT_EQ(Names(m), (std::vector<std::string>{"c", "a", "b", "d"}));

    for (int bad : {-1, 4, 100})
        m.Delete(bad);
    EXPECT_EQ(m.Count(), 4);
    m.Delete(0);
    EXPECT_EQ(Names(m), (std::vector<std::string>{"a", "b", "d"}));
    // An index out of range gives a default command. After the deletion three are left, so 3 is
    // now the first bad index.
    EXPECT_EQ(m.GetCommand(-1), TSerialCommand{});
    EXPECT_EQ(m.GetCommand(3), TSerialCommand{});
    EXPECT_EQ(m.GetCommand(0).name, "a");
}

// Save has to repair the text because the loader refuses invalid UTF-8, and an unrepaired name
// would make the whole library unreadable. Each of the two bad bytes becomes its own replacement
// character, U+FFFD, and the text around them stays.
TEST_F(CommandFileTest, TextThatIsNotUtf8StillGivesALoadableFile)
{
    const fs::path lib = FDir / "commands.json";
    TCommandManager m(lib.string());
    m.Add(Named(std::string("bad \xFF\xC3 end")));
    ASSERT_TRUE(m.Save());
    TCommandManager again(lib.string());
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(again.GetCommand(0).name, "bad \xEF\xBF\xBD\xEF\xBF\xBD end");
}
