// Session logs: line formats of both files, record times, sessions started and
// stopped through the manager, rotation with a small injected limit, and
// failures to create files.
#include "uLogManager.h"
#include "uStampClock.h"

#include <gtest/gtest.h>

#include "FileSizeLimit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Splits on CR LF; a line holding raw CR LF data therefore shows as two.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t at; (at = text.find("\r\n", from)) != std::string::npos; from = at + 2)
        out.push_back(text.substr(from, at - from));
    EXPECT_EQ(from, text.size()) << "text does not end in CR LF";
    return out;
}

std::tm LocalTm(std::time_t t) {
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

const std::regex kPrefix(R"(^\[(\d\d):(\d\d):(\d\d)\.(\d\d\d)\] )");

// "[hh:nn:ss.zzz] " removed; fails the test if it is malformed.
std::string WithoutTime(const std::string &line) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, kPrefix)) << "no time prefix: " << line;
    return m.empty() ? line : line.substr(m.length(0));
}

int64_t TimeOfDayMs(const std::string &line) {
    std::smatch m;
    if (!std::regex_search(line, m, kPrefix))
        return -1;
    return ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000 +
           std::stoll(m[4]);
}

std::unique_ptr<TQueueMessage> Record(int32_t direction, const std::string &bytes,
                                      uint64_t timestamp = GetTickCount64Ms()) {
    auto m = std::make_unique<TQueueMessage>();
    m->Direction = direction;
    m->Timestamp = timestamp;
    // Taken timestamp ago by the steady clock: the wall clock then.
    const TCaptureStamp now = TCaptureClock::Now();
    m->Stamp.TickUs = timestamp * 1000;
    m->Stamp.WallUs = now.WallUs - (int64_t(now.TickUs) - int64_t(timestamp * 1000));
    m->Length = static_cast<int32_t>(std::min<size_t>(bytes.size(), QUEUE_MESSAGE_DATA_SIZE));
    std::memcpy(m->Data, bytes.data(), static_cast<size_t>(m->Length));
    return m;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        // Unique per process and test, so parallel test processes never meet.
        FDir = fs::temp_directory_path() /
               ("tarvi_logtest_" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "_" +
                std::to_string(counter++));
        fs::remove_all(FDir);
        fs::create_directories(FDir);
    }
    void TearDown() override { fs::remove_all(FDir); }

    std::vector<fs::path> FilesEndingWith(const fs::path &dir, const std::string &ending) {
        std::vector<fs::path> out;
        for (const auto &e : fs::directory_iterator(dir)) {
            const std::string n = e.path().filename().string();
            if (n.size() >= ending.size() && n.compare(n.size() - ending.size(), ending.size(), ending) == 0)
                out.push_back(e.path());
        }
        return out;
    }

    fs::path FDir;
};

} // namespace

// ---------------------------------------------------------------------------
// Line formats.

struct LineCase {
    const char *name;
    int32_t direction;
    std::string bytes;
    std::string bin; // after the time prefix, before the closing CR LF
    std::string txt;
};

void PrintTo(const LineCase &c, std::ostream *os)
{
    *os << c.name;
}

class LogLineFormat : public LogTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LogLineFormat, OneLinePerRecordInEachFile) {
    const LineCase &c = GetParam();
    TMessageQueue q(4);
    const std::string bin = (FDir / "p_1.bin.log").string();
    const std::string txt = (FDir / "p_1.txt.log").string();
    {
        TLogThread t(q, bin, txt);
        t.OpenFiles();
        ASSERT_FALSE(t.OpenFailed());
        ASSERT_TRUE(t.WriteRecord(*Record(c.direction, c.bytes)));
    }
    const std::string binText = ReadFile(bin);
    const std::string txtText = ReadFile(txt);
    ASSERT_GE(binText.size(), 15u);
    ASSERT_GE(txtText.size(), 15u);
    EXPECT_EQ(WithoutTime(binText), c.bin + "\r\n");
    EXPECT_EQ(WithoutTime(txtText), c.txt + "\r\n");
    EXPECT_EQ(binText.substr(0, 15), txtText.substr(0, 15)) << "both files stamp the same time";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogLineFormat,
    ::testing::Values(
        LineCase{"hello_crlf", 0, "Hello\r\n", "RX: 48 65 6C 6C 6F 0D 0A", "RX: Hello\r\n"},
        LineCase{"utf8_lead_byte", 0, "\xE4", "RX: E4", "RX: ."},
        LineCase{"sent_with_tab", 1, "A\tB", "TX: 41 09 42", "TX: A\tB"},
        LineCase{"empty_record", 0, "", "RX: ", "RX: "},
        LineCase{"other_direction_is_received", 7, "z", "RX: 7A", "RX: z"},
        LineCase{"unprintable_bytes", 1, std::string("\x00\x1f\x7f\x80\xff\x20\x7e", 7),
                 "TX: 00 1F 7F 80 FF 20 7E", "TX: ..... ~"},
        LineCase{"bare_lf_and_cr", 0, "a\nb\rc", "RX: 61 0A 62 0D 63", "RX: a\nb\rc"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LogTest, LineTimeIsTheTimeTheRecordWasQueued) {
    TMessageQueue q(4);
    const std::string bin = (FDir / "t.bin.log").string();
    const std::string txt = (FDir / "t.txt.log").string();
    const uint64_t now = GetTickCount64Ms();
    {
        TLogThread t(q, bin, txt);
        t.OpenFiles();
        // Queued 5 s and 5 s - 3 ms ago, written now.
        ASSERT_TRUE(t.WriteRecord(*Record(0, "a", now - 5000)));
        ASSERT_TRUE(t.WriteRecord(*Record(0, "b", now - 4997)));
    }
    const auto lines = Lines(ReadFile(bin));
    ASSERT_EQ(lines.size(), 2u);
    const int64_t day = 86400000;
    const int64_t first = TimeOfDayMs(lines[0]);
    const int64_t second = TimeOfDayMs(lines[1]);
    EXPECT_EQ((second - first + day) % day, 3);

    const auto wall = std::chrono::system_clock::now();
    const std::time_t tt = std::chrono::system_clock::to_time_t(wall);
    const std::tm tm = LocalTm(tt);
    const int64_t nowOfDay = ((tm.tm_hour * 60 + tm.tm_min) * 60 + tm.tm_sec) * 1000;
    const int64_t lag = (nowOfDay - first + day) % day; // about 5000 ms
    EXPECT_GE(lag, 3000);
    EXPECT_LE(lag, 7000);
}

TEST_F(LogTest, LineTimeIsTheRecordsOwnWallTime) {
    // The steady tick stops during a suspend and the wall clock can be set:
    // each line shows the wall time its record was taken at, cut (never
    // rounded) to the millisecond.
    struct TCase {
        uint64_t TickUs;
        int64_t WallUs;
    };
    const int64_t base = 1'700'000'000'000'500LL;
    const TCase cases[] = {
        {1'000'000'000, base},                         // .000 (500 us cut)
        {1'000'000'999, base + 999},                   // .001
        {1'000'001'000, base + 10 * 60'000'000LL},     // after 10 minutes asleep: tick barely moved
        {1'000'002'000, base - 3600'000'000LL + 1500}, // clock set back an hour
    };
    TMessageQueue q(4);
    const std::string bin = (FDir / "s.bin.log").string();
    const std::string txt = (FDir / "s.txt.log").string();
    {
        TLogThread t(q, bin, txt);
        t.OpenFiles();
        for (const TCase &c : cases) {
            auto r = Record(0, "a");
            r->Stamp = TCaptureStamp{c.TickUs, c.WallUs};
            r->Timestamp = c.TickUs / 1000;
            ASSERT_TRUE(t.WriteRecord(*r));
        }
    }
    for (const std::string &file : {bin, txt}) {
        const auto lines = Lines(ReadFile(file));
        ASSERT_EQ(lines.size(), 4u) << file;
        for (size_t i = 0; i < 4; ++i) {
            const int64_t ms = cases[i].WallUs / 1000;
            const std::tm tm = LocalTm(static_cast<std::time_t>(ms / 1000));
            char expected[16];
            std::snprintf(expected, sizeof expected, "[%02d:%02d:%02d.%03d]", tm.tm_hour, tm.tm_min, tm.tm_sec,
                          static_cast<int>(ms % 1000));
            EXPECT_EQ(lines[i].substr(0, 14), expected) << file << " " << i;
        }
    }
}

TEST_F(LogTest, SentChunksCarryTheStampTheyAreGiven) {
    // The session logs a send with the stamp it stores it with; the clocks
    // at the push are for callers that have none.
    TLogManager m;
    ASSERT_TRUE(m.Start(FDir / "logs", "COM3"));
    const int64_t wall = 1'600'000'000'123'456LL;
    m.LogTX("abc", 3, TCaptureStamp{42'000'000, wall});
    m.Stop();
    const auto lines = Lines(ReadFile(m.TxtFileName()));
    ASSERT_EQ(lines.size(), 1u);
    const std::tm tm = LocalTm(static_cast<std::time_t>(wall / 1'000'000));
    char expected[24];
    std::snprintf(expected, sizeof expected, "[%02d:%02d:%02d.123] TX: ", tm.tm_hour, tm.tm_min, tm.tm_sec);
    EXPECT_EQ(lines[0].substr(0, 19), expected);
}

// ---------------------------------------------------------------------------
// Sessions through the manager.

TEST_F(LogTest, SessionWritesReceivedAndSentChunks) {
    TLogManager m;
    const fs::path logs = FDir / "logs" / "deeper"; // does not exist yet
    ASSERT_TRUE(m.Start(logs, "COM3"));
    EXPECT_TRUE(m.Active());
    const std::regex name(R"(COM3_\d{8}_\d{6}\.(bin|txt)\.log)");
    EXPECT_TRUE(std::regex_match(fs::path(m.BinFileName()).filename().string(), name));
    EXPECT_EQ(fs::path(m.BinFileName()).parent_path(), logs);
    EXPECT_EQ(m.TxtFileName(), m.BinFileName().substr(0, m.BinFileName().size() - 8) + ".txt.log");

    // Received data arrives through the queue the fan-out pushes into.
    ASSERT_EQ(m.Queue().Push("Hello\r\n", 7, 0), qrOk);
    std::string big(5000, 'k');
    big[4095] = 'Z';
    m.LogTX(big.data(), static_cast<int32_t>(big.size()));
    m.LogTX(nullptr, 0); // nothing to log
    m.Stop();
    EXPECT_FALSE(m.Active());

    // Everything queued before Stop was written.
    const auto bin = Lines(ReadFile(m.BinFileName()));
    ASSERT_EQ(bin.size(), 3u);
    EXPECT_EQ(WithoutTime(bin[0]), "RX: 48 65 6C 6C 6F 0D 0A");
    // A long sent chunk is logged whole, in 4096-byte lines.
    const std::string tx = WithoutTime(bin[1]);
    ASSERT_EQ(tx.size(), 4u + 4096 * 3 - 1);
    EXPECT_EQ(tx.substr(0, 7), "TX: 6B ");
    EXPECT_EQ(tx.substr(tx.size() - 3), " 5A");
    EXPECT_EQ(WithoutTime(bin[2]).size(), 4u + 904 * 3 - 1);

    const auto txt = Lines(ReadFile(m.TxtFileName()));
    ASSERT_EQ(txt.size(), 4u); // the data's own CR LF leaves an empty line
    EXPECT_EQ(WithoutTime(txt[0]), "RX: Hello");
    EXPECT_EQ(txt[1], "");
    EXPECT_EQ(WithoutTime(txt[2]), "TX: " + std::string(4095, 'k') + "Z");
    EXPECT_EQ(WithoutTime(txt[3]), "TX: " + std::string(904, 'k'));
}

TEST_F(LogTest, NothingIsLoggedOutsideASession) {
    TLogManager m;
    m.LogTX("abc", 3);
    EXPECT_EQ(m.Queue().Count(), 0);
    // Before the first session the fan-out's chunks are refused, neither
    // held nor counted as lost.
    for (int i = 0; i < 1100; ++i)
        EXPECT_EQ(m.Queue().Push("old", 3, 0), qrClosed);
    EXPECT_EQ(m.Queue().Count(), 0);
    EXPECT_EQ(m.Queue().Dropped(), 0);
    ASSERT_TRUE(m.Start(FDir, "P"));
    m.Queue().Push("new", 3, 0);
    m.Stop();
    const auto txt = Lines(ReadFile(m.TxtFileName()));
    ASSERT_EQ(txt.size(), 1u);
    EXPECT_EQ(WithoutTime(txt[0]), "RX: new");
    // After Stop the queue refuses records until the next Start.
    EXPECT_EQ(m.Queue().Push("late", 4, 0), qrClosed);
    m.LogTX("late", 4);
    EXPECT_EQ(m.Queue().Count(), 0);
}

TEST_F(LogTest, SecondSessionGetsItsOwnFilesAndTheFirstStaysIntact) {
    TLogManager m;
    ASSERT_TRUE(m.Start(FDir, "ttyUSB0"));
    EXPECT_FALSE(m.Start(FDir, "ttyUSB0")) << "a session is already active";
    m.LogTX("one", 3);
    m.Stop();
    m.Stop(); // nothing happens when not active
    const std::string firstBin = m.BinFileName();
    const std::string firstText = ReadFile(firstBin);

    ASSERT_TRUE(m.Start(FDir, "ttyUSB0")); // very likely within the same second
    m.LogTX("two", 3);
    m.Stop();
    EXPECT_NE(m.BinFileName(), firstBin);
    EXPECT_NE(m.TxtFileName(), firstBin.substr(0, firstBin.size() - 8) + ".txt.log");
    EXPECT_EQ(ReadFile(firstBin), firstText);
    const auto bin = Lines(ReadFile(m.BinFileName()));
    ASSERT_EQ(bin.size(), 1u);
    EXPECT_EQ(WithoutTime(bin[0]), "TX: 74 77 6F");
    EXPECT_EQ(FilesEndingWith(FDir, ".bin.log").size(), 2u);
}

TEST_F(LogTest, NameTakenByADanglingLinkIsPassedOver) {
#ifdef _WIN32
    GTEST_SKIP() << "links need extra rights here";
#else
    // Links at this session's likely names (this second and the next two)
    // that point nowhere: the session must take the next free name instead
    // of failing on them or writing through them.
    const std::time_t now = std::time(nullptr);
    for (int k = 0; k < 3; ++k) {
        const std::time_t t = now + k;
        std::tm tm{};
        localtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
        fs::create_symlink(FDir / "nowhere", FDir / (std::string("COM7_") + stamp + ".bin.log"));
    }
    TLogManager m;
    ASSERT_TRUE(m.Start(FDir, "COM7"));
    m.LogTX("ok", 2);
    m.Stop();
    EXPECT_FALSE(fs::is_symlink(m.BinFileName()));
    EXPECT_EQ(Lines(ReadFile(m.BinFileName())).size(), 1u);
    EXPECT_FALSE(fs::exists(FDir / "nowhere"));
#endif
}

TEST_F(LogTest, FolderThatCannotBeCreatedFailsCleanly) {
    const fs::path blocker = FDir / "plain_file";
    std::ofstream(blocker) << "x";
    TLogManager m;
    EXPECT_FALSE(m.Start(blocker / "logs", "COM1"));
    EXPECT_FALSE(m.Active());
    m.LogTX("abc", 3);
    EXPECT_EQ(m.Queue().Count(), 0);
    // Nothing left behind: a later session in a good folder works normally.
    ASSERT_TRUE(m.Start(FDir / "ok", "COM1"));
    m.LogTX("abc", 3);
    m.Stop();
    EXPECT_EQ(Lines(ReadFile(m.BinFileName())).size(), 1u);
}

TEST_F(LogTest, NameTakenWhenTheThreadOpensMovesThePairOn) {
    // Something took the text file's name between the choice of names and
    // the opening (another instance): the pair moves on to "_2".
    const std::string stem = (FDir / ("COM5_" + LogFileStamp())).string();
    TMessageQueue q(4);
    TLogThread t(q, stem + ".bin.log", stem + ".txt.log");
    fs::create_directories(stem + ".txt.log");
    t.Start();
    ASSERT_TRUE(t.WaitReady(std::chrono::seconds(5)));
    EXPECT_FALSE(t.OpenFailed());
    t.Terminate();
    t.WaitFor();
    EXPECT_EQ(t.BinPath(), stem + "_2.bin.log");
    EXPECT_EQ(t.TxtPath(), stem + "_2.txt.log");
    EXPECT_TRUE(fs::exists(stem + "_2.txt.log"));
    EXPECT_FALSE(fs::exists(stem + ".bin.log")) << "the half of the first pair is not left behind";
}

// The thread's opening is held back past any short start wait: Start must
// take the names and the result the thread ends with, not what it had when
// the wait ran out.
TEST_F(LogTest, StartReportsWhatTheThreadOpenedHoweverLongItTakes) {
    struct Case {
        const char *name;
        // Done on the log thread just before it opens its files.
        std::function<void(const std::string &bin, const fs::path &folder)> meanwhile;
        bool started;
    };
    const Case cases[] = {
        {"the first name is taken meanwhile",
         [](const std::string &bin, const fs::path &) { fs::create_directories(fs::u8path(bin)); }, true},
        {"the folder becomes a file meanwhile",
         [](const std::string &, const fs::path &folder) {
             fs::remove_all(folder);
             std::ofstream(folder) << "not a folder";
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = FDir / "logs";
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::mutex lock;
        std::condition_variable changed;
        bool startReturned = false, startedEarly = false;
        TLogManager m;
        m.SetBeforeOpen([&](const std::string &bin, const std::string &) {
            std::unique_lock<std::mutex> l(lock);
            // A Start that waits for the answer cannot return here; one that
            // gives up early does, well within this second.
            startedEarly = changed.wait_for(l, std::chrono::seconds(1), [&] { return startReturned; });
            c.meanwhile(bin, folder);
        });
        const bool started = m.Start(folder, "COM4");
        {
            std::lock_guard<std::mutex> l(lock);
            startReturned = true;
        }
        changed.notify_all();
        EXPECT_EQ(started, c.started);
        EXPECT_EQ(m.Active(), c.started);
        if (started) {
            const std::string bin = m.BinFileName(), txt = m.TxtFileName();
            EXPECT_EQ(bin.substr(bin.size() - 10), "_2.bin.log") << bin;
            EXPECT_EQ(txt.substr(txt.size() - 10), "_2.txt.log") << txt;
            m.LogTX("ok", 2);
            m.Stop();
            EXPECT_EQ(Lines(ReadFile(fs::u8path(bin))).size(), 1u);
            EXPECT_EQ(Lines(ReadFile(fs::u8path(txt))).size(), 1u);
        }
        std::lock_guard<std::mutex> l(lock);
        EXPECT_FALSE(startedEarly) << "Start returned before the thread had opened its files";
        fs::remove_all(folder);
    }
}

#ifndef _WIN32
TEST_F(LogTest, SessionFilesAreReadableByTheUserAlone) {
    const mode_t old = ::umask(0022);
    TLogManager m;
    const bool started = m.Start(FDir, "COM1");
    ::umask(old);
    ASSERT_TRUE(started);
    m.LogTX("secret", 6);
    m.Stop();
    for (const std::string &f : {m.BinFileName(), m.TxtFileName()}) {
        struct stat st{};
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
}
#endif

TEST_F(LogTest, TwoInstancesStartingInTheSameSecondBothGetFiles) {
    constexpr int kCount = 4;
    std::vector<std::unique_ptr<TLogManager>> managers;
    for (int i = 0; i < kCount; ++i)
        managers.push_back(std::make_unique<TLogManager>());
    std::atomic<int> ready{0};
    std::vector<std::thread> starts;
    std::atomic<int> started{0};
    for (auto &m : managers)
        starts.emplace_back([&, mp = m.get()] {
            ++ready;
            while (ready < kCount) {
            }
            if (mp->Start(FDir, "COM9"))
                ++started;
        });
    for (auto &t : starts)
        t.join();
    EXPECT_EQ(started, kCount);
    std::set<std::string> names;
    for (auto &m : managers) {
        m->LogTX("x", 1);
        m->Stop();
        names.insert(m->BinFileName());
        EXPECT_EQ(Lines(ReadFile(m->BinFileName())).size(), 1u) << m->BinFileName();
    }
    EXPECT_EQ(names.size(), static_cast<size_t>(kCount));
}

#ifndef _WIN32
TEST_F(LogTest, DiskFullStopsTheLogWithWholeLinesOnly) {
    TLogManager m;
    ASSERT_TRUE(m.Start(FDir, "COM7"));
    const std::string chunk(20, 'a');
    TFileSizeLimit limit(500); // room for a few lines of the hex file only
    ASSERT_TRUE(limit.Active());
    for (int i = 0; i < 20; ++i)
        m.Queue().Push(chunk.data(), static_cast<int32_t>(chunk.size()), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m.WriteFailed() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    limit.Release();
    ASSERT_TRUE(m.WriteFailed());
    EXPECT_EQ(m.FailurePath(), m.BinFileName());
    EXPECT_FALSE(m.FailureError().empty());
    // Later records are not written, torn or otherwise.
    m.Queue().Push(chunk.data(), static_cast<int32_t>(chunk.size()), 0);
    m.Stop();
    const std::string bin = ReadFile(m.BinFileName());
    const auto lines = Lines(bin); // fails unless the file ends with a whole line
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LT(lines.size(), 20u);
    std::string hex = "RX: 61";
    for (int i = 1; i < 20; ++i)
        hex += " 61";
    for (const auto &l : lines)
        EXPECT_EQ(WithoutTime(l), hex);
}
#endif

// ---------------------------------------------------------------------------
// Rotation.

namespace {

// Orders a session's files: the first one, then rotations by time and suffix.
std::vector<fs::path> SessionOrder(std::vector<fs::path> files, const std::string &first,
                                   const std::string &ending) {
    const std::string stem = first.substr(0, first.size() - ending.size());
    const std::regex rotated(R"(_(\d{8}_\d{6})(?:_(\d+))?)");
    std::vector<std::tuple<std::string, int, fs::path>> keyed;
    for (const auto &f : files) {
        const std::string s = f.string();
        if (s == first) {
            keyed.emplace_back("", 0, f);
            continue;
        }
        const std::string middle = s.substr(stem.size(), s.size() - stem.size() - ending.size());
        std::smatch m;
        EXPECT_EQ(s.compare(0, stem.size(), stem), 0) << s;
        EXPECT_TRUE(std::regex_match(middle, m, rotated)) << "rotated name " << s;
        if (!m.empty())
            keyed.emplace_back(m[1], m[2].matched ? std::stoi(m[2]) : 1, f);
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<fs::path> out;
    for (auto &k : keyed)
        out.push_back(std::get<2>(k));
    return out;
}

} // namespace

TEST_F(LogTest, RotationContinuesInNewFilesWithoutLosingLines) {
    const int64_t limit = 200;
    TMessageQueue q(4);
    const std::string bin = (FDir / "COM3_20250305_140709.bin.log").string();
    const std::string txt = (FDir / "COM3_20250305_140709.txt.log").string();
    const int records = 40;
    {
        TLogThread t(q, bin, txt, limit);
        t.OpenFiles();
        for (int i = 0; i < records; ++i)
            ASSERT_TRUE(t.WriteRecord(*Record(i % 2, "#" + std::to_string(i) + "#")));
        EXPECT_NE(t.BinPath(), bin); // the current file is a rotated one
    }
    for (const auto &[first, ending, render] :
         {std::tuple<std::string, std::string, bool>{bin, ".bin.log", true},
          std::tuple<std::string, std::string, bool>{txt, ".txt.log", false}}) {
        const auto files = SessionOrder(FilesEndingWith(FDir, ending), first, ending);
        ASSERT_GE(files.size(), 4u) << ending;
        ASSERT_EQ(files.front().string(), first);
        int next = 0;
        for (size_t f = 0; f < files.size(); ++f) {
            const std::string text = ReadFile(files[f]);
            const auto lines = Lines(text);
            ASSERT_FALSE(lines.empty());
            if (f + 1 < files.size()) {
                // Reached the limit, and only with its last line.
                EXPECT_GE(static_cast<int64_t>(text.size()), limit);
                EXPECT_LT(static_cast<int64_t>(text.size() - lines.back().size() - 2), limit);
            }
            for (const auto &line : lines) {
                const std::string payload = "#" + std::to_string(next) + "#";
                std::string expected = (next % 2 ? "TX: " : "RX: ");
                if (render) {
                    for (size_t i = 0; i < payload.size(); ++i) {
                        char hex[4];
                        std::snprintf(hex, sizeof hex, i ? " %02X" : "%02X", payload[i]);
                        expected += hex;
                    }
                } else {
                    expected += payload;
                }
                ASSERT_EQ(WithoutTime(line), expected) << files[f];
                ++next;
            }
        }
        EXPECT_EQ(next, records) << ending;
    }
}

TEST_F(LogTest, ManagerPassesItsLimitAndKeepsTheFirstNames) {
    TLogManager m;
    m.SetMaxFileSize(64);
    ASSERT_TRUE(m.Start(FDir, "COM9"));
    const std::string first = m.BinFileName();
    for (int i = 0; i < 10; ++i)
        m.LogTX("0123456789", 10);
    m.Stop();
    EXPECT_EQ(m.BinFileName(), first);
    const auto bins = FilesEndingWith(FDir, ".bin.log");
    const auto txts = FilesEndingWith(FDir, ".txt.log");
    // Lines of 50 (hex) and 31 (text) bytes against a limit of 64: a file
    // takes lines while it is below the limit, so 2 and 3 lines per file.
    EXPECT_EQ(bins.size(), 5u);
    EXPECT_EQ(txts.size(), 4u);
    size_t lines = 0;
    for (const auto &f : bins)
        lines += Lines(ReadFile(f)).size();
    EXPECT_EQ(lines, 10u);
}

TEST_F(LogTest, RotatedFileThatCannotBeCreatedEndsTheWriting) {
    const fs::path sub = FDir / "gone";
    fs::create_directories(sub);
    TMessageQueue q(8);
    TLogThread t(q, (sub / "a.bin.log").string(), (sub / "a.txt.log").string(), 10);
    t.OpenFiles();
    ASSERT_TRUE(t.WriteRecord(*Record(0, "first")));
    // The open files live on, new ones cannot be made. Some systems refuse
    // to remove a folder holding open files; there this case cannot be made.
    std::error_code ec;
    fs::remove_all(sub, ec);
    if (ec || fs::exists(sub))
        GTEST_SKIP() << "a folder with open files cannot be removed here";
    EXPECT_FALSE(t.WriteRecord(*Record(0, "second")));
    // Told like a failed write: which file could not be made, and why.
    EXPECT_TRUE(t.WriteFailed());
    EXPECT_EQ(fs::u8path(t.FailurePath()).parent_path(), sub);
    EXPECT_FALSE(t.FailureError().empty());

    // The thread body ends on its own on such an error.
    fs::create_directories(sub);
    TLogThread t2(q, (sub / "b.bin.log").string(), (sub / "b.txt.log").string(), 10);
    t2.Start();
    ASSERT_TRUE(t2.WaitReady(std::chrono::seconds(5)));
    fs::remove_all(sub, ec);
    ASSERT_FALSE(ec);
    // The first record fits the open files; the second needs a rotated file.
    q.Push("one", 3, 0);
    q.Push("two", 3, 0);
    for (int i = 0; i < 5000 && t2.Running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(t2.Running());
    EXPECT_TRUE(t2.WriteFailed());
}

// ---------------------------------------------------------------------------
// Frame log and raw capture.

namespace {

TCaptureStamp StampAt(uint64_t tickUs)
{
    TCaptureStamp s;
    s.TickUs = tickUs;
    s.WallUs = 1'700'000'000'000'000 + int64_t(tickUs);
    return s;
}

std::string WithCrc(std::vector<uint8_t> b)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t x : b) {
        crc ^= x;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    b.push_back(uint8_t(crc & 0xFF));
    b.push_back(uint8_t(crc >> 8));
    return std::string(b.begin(), b.end());
}

} // namespace

TEST_F(LogTest, FrameLogAndRawCaptureFollowTheFramesBesideTheTwoFiles) {
    TLogManager m;
    TLogExtras x;
    x.FrameLog = x.RawLog = true;
    std::string error;
    ASSERT_TRUE(TFramingRule::Parse("line", x.Rule, error));
    x.Render.Encoding = "UTF-8";
    m.SetExtras(x);
    ASSERT_TRUE(m.Start(FDir, "ttyUSB0"));
    EXPECT_EQ(m.FramesFileName(), m.BinFileName().substr(0, m.BinFileName().size() - 8) + ".frames.log");
    EXPECT_EQ(m.RawFileName(), m.BinFileName().substr(0, m.BinFileName().size() - 8) + ".raw");
    // Lines split across reads, a sent command between them, a byte that is
    // no text and a character split across two reads.
    const std::vector<std::tuple<int32_t, std::string>> recs = {
        {0, "tem"}, {0, "p=21\r\nhu"}, {1, "AT\r\n"}, {0, "m=40\r\n\xE6\xB8"}, {0, "\xA9\x01\r\n"}};
    uint64_t t = 1000000;
    std::string received;
    for (const auto &[dir, bytes] : recs) {
        ASSERT_EQ(qrOk, m.Queue().Push(bytes.data(), int32_t(bytes.size()), dir, StampAt(t += 1000)));
        if (dir == 0)
            received += bytes;
    }
    m.Stop();
    EXPECT_EQ(ReadFile(m.RawFileName()), received);
    EXPECT_EQ(Lines(ReadFile(m.FramesFileName())),
              (std::vector<std::string>{"temp=21", "hu", "AT", "m=40", "\xE6\xB8\xA9\x01"}));
    // The two files stay one line per record.
    EXPECT_EQ(Lines(ReadFile(m.BinFileName())).size(), recs.size());
}

TEST_F(LogTest, FrameLogWritesAQuietFrameWithoutWaitingForTheNext) {
    TLogManager m;
    TLogExtras x;
    x.FrameLog = true;
    std::string error;
    ASSERT_TRUE(TFramingRule::Parse("gap:5", x.Rule, error));
    x.Render.Hex = x.Render.Modbus = true;
    m.SetExtras(x);
    ASSERT_TRUE(m.Start(FDir, "ttyS0"));
    EXPECT_TRUE(m.RawFileName().empty());
    const std::string req = WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A});
    const TCaptureStamp now = TCaptureClock::Now();
    // Two reads of one request, the second 2 ms after the first.
    ASSERT_EQ(qrOk, m.Queue().Push(req.data(), 3, 1, StampAt(now.TickUs - 2000)));
    ASSERT_EQ(qrOk, m.Queue().Push(req.data() + 3, 5, 1, StampAt(now.TickUs)));
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((text = ReadFile(m.FramesFileName())).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Written while the session runs and nothing else arrives.
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(m.Active());
    std::string bad = req;
    bad.back() ^= 0x55;
    ASSERT_EQ(qrOk, m.Queue().Push(bad.data(), int32_t(bad.size()), 0, TCaptureClock::Now()));
    m.Stop();
    const auto lines = Lines(ReadFile(m.FramesFileName()));
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(0u, lines[0].rfind("01 03 00 00 00 0A C5 CD | ", 0)) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("CRC OK"));
    EXPECT_NE(std::string::npos, lines[1].find("CRC BAD"));
}
