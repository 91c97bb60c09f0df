// Finding the record stores of sessions that died: a store whose lock is
// free is offered with what it holds; a store a live session holds, a file
// of another user, a link and a claimed store are left alone.
#include "uFileStore.h"
#include "uStoreFile.h"
#include "uStoreRecovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

class StoreRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device rd;
        FDir = fs::temp_directory_path() / ("tarvi_recovery_test_" + std::to_string(rd()));
        fs::create_directories(FDir);
    }
    void TearDown() override
    {
        // The error code overload keeps a failed clean-up from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }
    std::string PathOf(const std::string &name) const { return (FDir / name).string(); }

    // A store as a session leaves it when it dies: records written, the
    // file closed without being removed (which frees its lock).
    std::string DeadStore(const std::string &name, int rx, int tx)
    {
        // The store is a local object, so it is closed when this function returns; callers get a
        // file that no handle of this process holds. Received bytes become the first record and
        // sent bytes the second, at times 1000 and 2000. With both counts 0 nothing is appended,
        // which leaves a store without records.
        const std::string path = PathOf(name);
        TFileStore store(path);
        const TBytes a(size_t(rx), 'r'), b(size_t(tx), 's');
        if (rx > 0)
            store.Append(1000, ddRX, a.data(), rx);
        if (tx > 0)
            store.Append(2000, ddTX, b.data(), tx);
        return path;
    }

    std::vector<fs::path> Folders() const { return {FDir}; }
    fs::path FDir;
};

TEST_F(StoreRecoveryTest, ADeadStoreIsFoundWithWhatItReceivedAndSent)
{
    DeadStore("tarvi_session_20250301_142530.logstore", 300, 7);
    TStoreRecovery r;
    r.Scan(Folders());
    // The count is asserted, not just expected, because the lines below index the first entry.
    ASSERT_EQ(r.Found().size(), 1u);
    EXPECT_EQ(r.Found()[0].File.filename(), "tarvi_session_20250301_142530.logstore");
    EXPECT_EQ(r.Found()[0].ReceivedBytes, 300);
    EXPECT_EQ(r.Found()[0].SentBytes, 7);
    EXPECT_EQ(r.Found()[0].Records, 2);

    // Its records read back as they were written.
    std::unique_ptr<TFileStore> s = r.Open(0);
    // The opened store has the two records in the order they were appended, so index 0 is the
    // received one and index 1 the sent one.
    ASSERT_EQ(s->Count(), 2);
    TStoreRecord rec;
    ASSERT_TRUE(s->GetRecord(0, rec));
    EXPECT_EQ(rec.Timestamp, 1000u);
    EXPECT_EQ(rec.Direction, ddRX);
    EXPECT_EQ(rec.Data, TBytes(300, 'r'));
    ASSERT_TRUE(s->GetRecord(1, rec));
    EXPECT_EQ(rec.Direction, ddTX);
    EXPECT_EQ(rec.Data, TBytes(7, 's'));
}

TEST_F(StoreRecoveryTest, TheStoreOfALiveSessionInThisProcessIsLeftAlone)
{
    // The session's store is open and locked on another handle of this
    // very process: a lock that only counted per process would miss it.
    TFileStore live(PathOf("tarvi_session_20250301_142530.logstore"));
    // The store gets a record before the scan, so it is passed over because it is in use and not
    // because it is empty.
    const TBytes data(10, 'x');
    live.Append(1, ddRX, data.data(), 10);
    TStoreRecovery r;
    r.Scan(Folders());
    EXPECT_TRUE(r.Found().empty());
    EXPECT_TRUE(fs::exists(live.FileName()));
    // The live store goes on working.
    live.Append(2, ddRX, data.data(), 10);
    EXPECT_EQ(live.Count(), 2);
}

TEST_F(StoreRecoveryTest, TheStoreOfALiveSessionOnAnotherThreadIsLeftAlone)
{
    const std::string path = PathOf("tarvi_session_20250301_142531.logstore");
    std::unique_ptr<TFileStore> live;
    // The thread is joined before the scan, so the store is complete by then. The store object
    // outlives the thread that opened it, and its lock must too.
    std::thread([&] {
        live = std::make_unique<TFileStore>(path);
        const TBytes data(4, 'y');
        live->Append(1, ddRX, data.data(), 4);
    }).join();
    TStoreRecovery r;
    r.Scan(Folders());
    EXPECT_TRUE(r.Found().empty());
    // Destroying the store closes the file but does not delete it, which is what the second scan
    // depends on.
    live.reset();
    // Once its session is gone the same store is found.
    r.Scan(Folders());
    ASSERT_EQ(r.Found().size(), 1u);
    EXPECT_EQ(r.Found()[0].ReceivedBytes, 4);
}

#ifndef _WIN32
TEST_F(StoreRecoveryTest, TheStoreOfALiveSessionInAnotherProcessIsLeftAlone)
{
    // The store is created and closed before the fork, so the child inherits no handle to it and
    // the lock it takes is purely its own.
    const std::string path = DeadStore("tarvi_session_20250301_142532.logstore", 12, 0);
    // Two pipes set the order: the child reports on ready whether it has the lock, then waits on
    // release until the parent has scanned.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child has to leave through _exit. If it fell out of this block it would run the rest of
    // the test and the teardown, deleting the folder under the parent.
    if (child == 0) {
        // The other process holds the store as a running session does.
        const int fd = ::open(path.c_str(), O_RDWR);
        // LOCK_NB makes a taken lock fail at once, so the child reports 0 instead of leaving the
        // parent waiting.
        const bool ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        char c = ok ? '1' : '0';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    // This read blocks until the child has tried the lock; without it the scan could run first and
    // find the store free.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, '1') << "the child could not lock the store";
    TStoreRecovery r;
    r.Scan(Folders());
    EXPECT_TRUE(r.Found().empty());
    EXPECT_TRUE(fs::exists(path));
    // The child ends as a killed session would: its lock goes with it.
    (void)!::write(release[1], "x", 1);
    // Waiting for the child to end makes sure its descriptor is closed, and the lock gone with it,
    // before the second scan.
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
    r.Scan(Folders());
    ASSERT_EQ(r.Found().size(), 1u);
    EXPECT_EQ(r.Found()[0].ReceivedBytes, 12);
}

TEST_F(StoreRecoveryTest, AnotherUsersStoreIsNeitherOfferedNorTouched)
{
    // Only a privileged process may give files away, so the test is skipped for ordinary users
    // instead of failing.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    const std::string path = DeadStore("tarvi_session_20250301_142533.logstore", 5, 0);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    // Scan deletes empty dead stores of its own user, so an empty one is set up here as well: the
    // owner has to be checked before that clean-up.
    const std::string empty = PathOf("tarvi_session_20250301_142534.logstore");
    { TFileStore s(empty); }
    ASSERT_EQ(::chown(empty.c_str(), 65534, 65534), 0);
    TStoreRecovery r;
    r.Scan(Folders());
    EXPECT_TRUE(r.Found().empty());
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(fs::exists(empty)) << "not even an empty store of someone else is removed";
}

TEST_F(StoreRecoveryTest, ALinkNamedLikeAStoreIsNotFollowed)
{
    const fs::path target = FDir / "elsewhere.bin";
    DeadStore("elsewhere_src.logstore", 3, 0);
    // The real store is moved to a name that is no session store, so the link is the only entry
    // that the scan could take up.
    fs::rename(FDir / "elsewhere_src.logstore", target);
    fs::create_symlink(target, FDir / "tarvi_session_20250301_142535.logstore");
    TStoreRecovery r;
    r.Scan(Folders());
    EXPECT_TRUE(r.Found().empty());
    EXPECT_TRUE(fs::exists(target));
    // is_symlink looks at the link itself, so this shows that the link was left in place, while
    // the line above covers its target.
    EXPECT_TRUE(fs::is_symlink(FDir / "tarvi_session_20250301_142535.logstore"));
}
#endif

TEST_F(StoreRecoveryTest, AClaimedStoreIsNotOfferedTwice)
{
    DeadStore("tarvi_session_20250301_142536.logstore", 9, 0);
    // All three scanners live in one process, so a claim must also count between objects of the
    // same process. The first scan holds what it finds until Release, and the second therefore
    // sees the store as taken.
    TStoreRecovery first, second;
    first.Scan(Folders());
    second.Scan(Folders());
    EXPECT_EQ(first.Found().size(), 1u);
    EXPECT_TRUE(second.Found().empty()) << "a second instance starting meanwhile must not offer it too";
    first.Release(0);
    TStoreRecovery third;
    third.Scan(Folders());
    EXPECT_EQ(third.Found().size(), 1u) << "let go of, it is found again";
}

TEST_F(StoreRecoveryTest, RemoveDeletesTheFileAndReleaseKeepsIt)
{
    const std::string a = DeadStore("tarvi_session_20250301_142537.logstore", 1, 0);
    const std::string b = DeadStore("tarvi_session_20250301_142538.logstore", 2, 0);
    TStoreRecovery r;
    r.Scan(Folders());
    ASSERT_EQ(r.Found().size(), 2u);
    // The order of the found stores is not relied on, so each is recognised by its path. The loop
    // goes on to index 1 after index 0 was removed or released, so neither call may shift the
    // entries of Found.
    for (size_t i = 0; i < 2; ++i) {
        if (r.Found()[i].File == fs::path(a)) {
            std::string error;
            EXPECT_TRUE(r.Remove(i, error)) << error;
        } else {
            r.Release(i);
        }
    }
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));
}

TEST_F(StoreRecoveryTest, AStoreCutShortInAWriteKeepsItsWholeRecords)
{
    const std::string path = DeadStore("tarvi_session_20250301_142539.logstore", 20, 0);
    {
        // Half of a second record's header and data: the write the kill
        // interrupted.
        std::ofstream out(path, std::ios::binary | std::ios::app);
        const char partial[] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 'a', 'b'};
        // The stream closes at the end of this block, so the torn tail is in the file before the
        // scan. Expected is what the first record alone gives, 1 record and 20 bytes, with nothing
        // counted from the tail.
        out.write(partial, sizeof partial);
    }
    TStoreRecovery r;
    r.Scan(Folders());
    ASSERT_EQ(r.Found().size(), 1u);
    EXPECT_EQ(r.Found()[0].Records, 1);
    EXPECT_EQ(r.Found()[0].ReceivedBytes, 20);
}

// There is nothing to recover in such a store, so the scan itself deletes it; no Remove call is
// involved.
TEST_F(StoreRecoveryTest, AnEmptyDeadStoreIsRemovedWithoutAnOffer)
{
    const std::string path = DeadStore("tarvi_session_20250301_142540.logstore", 0, 0);
    TStoreRecovery r;
    r.Scan(Folders());
    EXPECT_TRUE(r.Found().empty());
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(StoreRecoveryTest, OnlySessionStoresAreLookedAt)
{
    // The three names fail in different ways, by another prefix, by no prefix and by another
    // extension. Each file holds 5 bytes, so none of them is passed over merely for being empty.
    DeadStore("tarvi_chart_20250301_142541.logstore", 5, 0);
    DeadStore("notes.logstore", 5, 0);
    DeadStore("tarvi_session_20250301_142541.txt", 5, 0);
    TStoreRecovery r;
    r.Scan(Folders());
    EXPECT_TRUE(r.Found().empty());
}

TEST_F(StoreRecoveryTest, UnheldChartStoresAndImportCopiesAreRemovedHeldOnesKept)
{
    const std::string deadChart = DeadStore("tarvi_chart_20250301_142550.logstore", 8, 0);
    const std::string deadCopy = DeadStore("tarvi_chart_20250301_142550_2.logstore", 0, 0);
    const std::string session = DeadStore("tarvi_session_20250301_142550.logstore", 4, 0);
    const std::string other = DeadStore("notes.logstore", 4, 0);
    const fs::path sub = FDir / "sub";
    fs::create_directories(sub);
    const std::string deadElsewhere = (sub / "tarvi_chart_20250301_142551.logstore").string();
    { TFileStore s(deadElsewhere); }
    // A running window's chart store and an import copy in use.
    TFileStore liveChart(PathOf("tarvi_chart_20250301_142552.logstore"));
    TFileStore liveCopy(PathOf("tarvi_chart_20250301_142552_2.logstore"));
    const uint8_t b = 1;
    liveChart.Append(1, ddRX, &b, 1);

    EXPECT_EQ(TStoreRecovery::RemoveUnheld({FDir, sub, FDir / "missing", FDir}, "tarvi_chart_"), 3);
    EXPECT_FALSE(fs::exists(deadChart));
    EXPECT_FALSE(fs::exists(deadCopy));
    EXPECT_FALSE(fs::exists(deadElsewhere));
    EXPECT_TRUE(fs::exists(liveChart.FileName()));
    EXPECT_TRUE(fs::exists(liveCopy.FileName()));
    EXPECT_TRUE(fs::exists(session)) << "a session store is offered, never removed unasked";
    EXPECT_TRUE(fs::exists(other));
    // The live stores work on.
    liveChart.Append(2, ddRX, &b, 1);
    EXPECT_EQ(liveChart.Count(), 2);
}

#ifndef _WIN32
TEST_F(StoreRecoveryTest, RemovingUnheldStoresFollowsNoLinkAndSparesOtherUsers)
{
    const fs::path target = FDir / "elsewhere.bin";
    DeadStore("elsewhere_src.logstore", 3, 0);
    fs::rename(FDir / "elsewhere_src.logstore", target);
    fs::create_symlink(target, FDir / "tarvi_chart_20250301_142553.logstore");
    std::string foreign;
    if (::geteuid() == 0) {
        foreign = DeadStore("tarvi_chart_20250301_142554.logstore", 2, 0);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(TStoreRecovery::RemoveUnheld(Folders(), "tarvi_chart_"), 0);
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(FDir / "tarvi_chart_20250301_142553.logstore"));
    if (!foreign.empty())
        EXPECT_TRUE(fs::exists(foreign));
}
#endif

TEST_F(StoreRecoveryTest, EveryFolderIsScannedOnceAndMissingOnesAreSkipped)
{
    const fs::path other = FDir / "other";
    fs::create_directories(other);
    DeadStore("tarvi_session_20250301_142542.logstore", 1, 0);
    {
        TFileStore s((other / "tarvi_session_20250301_142543.logstore").string());
        const uint8_t b = 1;
        // One byte is enough to make this store worth offering; left empty, it would be deleted by
        // the scan and the count would be off.
        s.Append(1, ddRX, &b, 1);
    }
    TStoreRecovery r;
    // FDir is listed twice, but its store may count only once: one from FDir and one from other
    // make 2. The missing folder must neither throw nor stop the scan before it reaches the
    // folders after it.
    r.Scan({FDir, FDir / "missing", other, FDir});
    EXPECT_EQ(r.Found().size(), 2u);
}

} // namespace

namespace {

// A store as a session of an earlier version left it: 13-byte headers,
// ticks in milliseconds, no wall time.
void WriteLegacyStore(const std::string &path, const std::vector<uint64_t> &ticksMs)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (uint64_t tick : ticksMs) {
        uint8_t head[13 + 2] = {};
        for (int i = 0; i < 8; ++i)
            head[i] = uint8_t(tick >> (8 * i));
        head[8] = ddRX;
        head[9] = 2;
        head[13] = 'o';
        head[14] = 'k';
        out.write(reinterpret_cast<const char *>(head), sizeof head);
    }
}

} // namespace

TEST_F(StoreRecoveryTest, RecordsOfTheEarlierLayoutAreDatedByTheClocksOrByTheLastWrite)
{
    using namespace std::chrono;
    const TCaptureStamp now = TCaptureClock::SystemNow();
    const int64_t offset = now.WallUs - int64_t(now.TickUs);
    const uint64_t lastTickMs = now.TickUs / 1000 - 2000;
    struct TCase {
        const char *Name;
        // The file's last write, seconds after its last record's wall time
        // by the clocks' offset now.
        int64_t WrittenAfterS;
        bool DatedByLastWrite;
    };
    const TCase cases[] = {
        {"this start of the machine", 2, false},
        {"an earlier start", -86400, true},
        {"an earlier start, ticks behind", 3 * 86400, true},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = PathOf("tarvi_session_20250301_142540.logstore");
        WriteLegacyStore(path, {lastTickMs - 500, lastTickMs});
        // Whole seconds: some file systems keep no finer times.
        int64_t writtenUs = int64_t(lastTickMs) * 1000 + offset + c.WrittenAfterS * 1'000'000;
        writtenUs -= writtenUs % 1'000'000;
        fs::last_write_time(path, file_clock::from_sys(sys_time<microseconds>(microseconds(writtenUs))));
        TStoreRecovery r;
        r.Scan(Folders());
        ASSERT_EQ(r.Found().size(), 1u);
        EXPECT_EQ(r.Found()[0].ReceivedBytes, 4);
        std::unique_ptr<TFileStore> s = r.Open(0);
        ASSERT_EQ(s->Count(), 2);
        TStoreRecord first, last;
        ASSERT_TRUE(s->GetRecord(0, first));
        ASSERT_TRUE(s->GetRecord(1, last));
        EXPECT_EQ(first.Data, (TBytes{'o', 'k'}));
        EXPECT_EQ(last.WallUs - first.WallUs, 500'000) << "the ticks' spacing is kept";
        if (c.DatedByLastWrite) {
            EXPECT_EQ(last.WallUs, writtenUs);
        } else {
            // Within a few ms of the offset measured now (the reading takes a moment).
            EXPECT_NEAR(double(last.WallUs), double(int64_t(lastTickMs) * 1000 + offset), 1e6);
        }
        std::string error;
        ASSERT_TRUE(r.Remove(0, error)) << error;
    }
}

TEST_F(StoreRecoveryTest, OpenHandsOverTheScansIndexWithoutReadingTheFileAgain)
{
    const std::string path = DeadStore("tarvi_session_20250301_142541.logstore", 30, 4);
    TStoreRecovery r;
    r.Scan(Folders());
    ASSERT_EQ(r.Found().size(), 1u);
    ASSERT_EQ(r.Found()[0].Records, 2);
    {
        // A record added after the scan: a store read anew would count it.
        TFileStore extra(PathOf("tarvi_session_scratch.logstore"));
        const uint8_t b = 7;
        extra.Append(5, ddRX, &b, 1);
        std::ifstream in(extra.FileName(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
    }
    std::unique_ptr<TFileStore> first = r.Open(0);
    EXPECT_EQ(first->Count(), 2) << "the scan's index";
    TStoreRecord rec;
    ASSERT_TRUE(first->GetRecord(0, rec));
    EXPECT_EQ(rec.Data, TBytes(30, 'r'));
    // Once handed over, a second Open reads the file as it is now.
    EXPECT_EQ(r.Open(0)->Count(), 3);
}

TEST_F(StoreRecoveryTest, ACancelledScanClaimsNothing)
{
    DeadStore("tarvi_session_20250301_142542.logstore", 10, 0);
    std::atomic<bool> cancel{true};
    TStoreRecovery r;
    EXPECT_FALSE(r.Scan(Folders(), "tarvi_session_", &cancel));
    EXPECT_TRUE(r.Found().empty());
    // Not held: another scan finds and claims it.
    TStoreRecovery again;
    EXPECT_TRUE(again.Scan(Folders()));
    ASSERT_EQ(again.Found().size(), 1u);
    EXPECT_TRUE(again.Held(0));
}
