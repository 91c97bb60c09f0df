// Sending a file through the session in chunks: the bytes that reach the
// device are the file's, each chunk goes through the send path (store, TX
// counter), the writer's thread never holds the caller, a cancel stops
// after the slice under way, and the refusals
// (closed port, batch running, a send already running, unreadable or empty
// file). Also the chunk reader on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "FakeSerialBinding.h"
#include "WaitFor.h"
#include "uFileChunker.h"
#include "uFileStore.h"
#include "uI18nManager.h"
#include "uSendWorker.h"
#include "uTerminalSession.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// The standard fixes the sequence of mt19937 for a given seed, so a failing case repeats with the
// same bytes on every platform. The cast keeps the low 8 bits of each number.
Bytes RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

// Sends run on the session's writer thread, and a test drives them by calling FileSendStep as a
// window timer would. Bytes that reached the device are read from the TState shared with the fake
// binding, and the files to send lie in FDir beside the session's store.
class FileSendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        I18n().SetLanguage(lgEnglish, false);
        FDir = fs::temp_directory_path() /
               ("tarvi_filesend_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(FDir);
        FState = std::make_shared<FakeSerialBinding::TState>();
        FSession = std::make_unique<TTerminalSession>(
            FDir, std::make_unique<TSerialEngine>(std::make_unique<FakeSerialBinding>(FState)));
    }
    void TearDown() override
    {
        // The session is destroyed first, since its store file is in the folder removed below.
        FSession.reset();
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }
    void Open()
    {
        TSerialConfig c;
        c.PortName = "fake0";
        std::string error;
        ASSERT_TRUE(FSession->Open(c, error)) << error;
    }
    fs::path WriteFile(const std::string &name, const Bytes &data)
    {
        const fs::path p = FDir / name;
        // The temporary stream closes at the end of this statement, so the file is complete on
        // disk before its path is returned.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(data.data()),
                                                 static_cast<std::streamsize>(data.size()));
        return p;
    }
    // Steps as the window's timer does until the send ends.
    TFileSendStep StepToEnd(std::string &error)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        TFileSendStep step;
        // Sent and Busy both mean the send goes on; any other step ends the loop. After 30 seconds
        // the last Sent or Busy is returned, so a stuck send fails the caller's comparison instead
        // of hanging the test.
        while (((step = FSession->FileSendStep(error)) == TFileSendStep::Sent || step == TFileSendStep::Busy) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return step;
    }
    // Steps until a chunk has been recorded.
    TFileSendStep StepUntilSent(std::string &error)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        TFileSendStep step;
        // Only Busy is waited out, so a send that fails or finishes early returns that step and
        // the caller's check for Sent reports it.
        while ((step = FSession->FileSendStep(error)) == TFileSendStep::Busy &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return step;
    }
    Bytes Written()
    {
        // The writer's thread adds to Written while the test runs, so the copy is taken under the
        // lock.
        std::lock_guard<std::mutex> g(FState->Lock);
        return FState->Written;
    }

    fs::path FDir;
    std::shared_ptr<FakeSerialBinding::TState> FState;
    std::unique_ptr<TTerminalSession> FSession;
};

// Chunks is FileBytes divided by Chunk, rounded up: 1025 bytes in chunks of 1024 leave 2 records,
// and 300000 in chunks of 200000 leave 2 as well, the last one holding 100000.
struct TChunkCase {
    const char *Name;
    size_t FileBytes;
    int32_t Chunk;
    int Chunks; // records the send leaves
};

class FileSendChunks : public FileSendTest, public ::testing::WithParamInterface<TChunkCase> {};

TEST_P(FileSendChunks, EveryByteArrivesInOrderAndEachChunkIsRecorded)
{
    const TChunkCase &c = GetParam();
    const Bytes data = RandomBytes(c.FileBytes, 7);
    Open();
    std::string error;
    ASSERT_TRUE(FSession->FileSendBegin(WriteFile("f.bin", data), c.Chunk, error)) << error;
    EXPECT_EQ(FSession->FileSendSize(), static_cast<int64_t>(c.FileBytes));
    const TFileSendStep step = StepToEnd(error);
    EXPECT_EQ(step, TFileSendStep::Finished) << error;
    EXPECT_EQ(Written(), data);
    EXPECT_FALSE(FSession->FileSending());
    EXPECT_EQ(FSession->FileSentBytes(), static_cast<int64_t>(c.FileBytes));
    EXPECT_EQ(FSession->TxBytes(), static_cast<int64_t>(c.FileBytes));
    // Count covers both directions, but nothing is received here, so each record is a sent chunk.
    EXPECT_EQ(FSession->Store().Count(), c.Chunks) << "one TX record per chunk";
    EXPECT_EQ(FSession->FileSendStep(error), TFileSendStep::Idle) << "the end is told once";
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileSendChunks,
                         ::testing::Values(TChunkCase{"OneByte", 1, 1024, 1},
                                           TChunkCase{"ExactlyOneChunk", 1024, 1024, 1},
                                           TChunkCase{"OneMoreThanAChunk", 1025, 1024, 2},
                                           TChunkCase{"ManySmallChunks", 10000, 100, 100},
                                           TChunkCase{"ChunkOfOne", 5, 1, 5},
                                           // Written in slices, recorded as one chunk.
                                           TChunkCase{"ChunkOfManySlices", 300000, 200000, 2}),
                         [](const ::testing::TestParamInfo<TChunkCase> &i) { return std::string(i.param.Name); });

TEST_F(FileSendTest, CancelDuringTheDelayStopsBeforeTheNextChunk)
{
    const Bytes data = RandomBytes(10000, 3);
    Open();
    std::string error;
    // The delay of 60000 outlasts the test. Once the first chunk is reported the send is waiting,
    // and the cancel falls into that wait rather than into a write.
    ASSERT_TRUE(FSession->FileSendBegin(WriteFile("f.bin", data), 256, error, 60000));
    ASSERT_EQ(StepUntilSent(error), TFileSendStep::Sent);
    FSession->FileSendCancel();
    EXPECT_FALSE(FSession->FileSending());
    EXPECT_EQ(FSession->FileSendStep(error), TFileSendStep::Idle);
    EXPECT_EQ(Written(), Bytes(data.begin(), data.begin() + 256));
    EXPECT_EQ(FSession->FileSentBytes(), 256);
    EXPECT_EQ(FSession->TxBytes(), 256);
}

// A device holding its line (flow control) holds only the writer: steps on
// the caller's thread come back at once, and a cancel ends the send after
// the slice under way; that slice is still counted once it goes out.
TEST_F(FileSendTest, AHeldWriteNeverHoldsTheCallerAndCancelEndsAfterTheSlice)
{
    const Bytes data = RandomBytes(100000, 5);
    std::mutex gate;
    std::condition_variable opened;
    bool held = true;
    int writes = 0;
    // Runs inside the device write: it counts the write, wakes the test, then waits until the test
    // clears held. One condition variable serves both directions, which is why each wait has its
    // own predicate and each wake is a notify_all.
    FState->BeforeWrite = [&](int32_t) {
        std::unique_lock<std::mutex> lock(gate);
        ++writes;
        opened.notify_all();
        opened.wait(lock, [&] { return !held; });
    };
    Open();
    std::string error;
    ASSERT_TRUE(FSession->FileSendBegin(WriteFile("f.bin", data), 50000, error));
    {
        std::unique_lock<std::mutex> lock(gate);
        // Waits until the writer is truly inside its first write. Without this, Busy below could
        // just mean that the writer had not started.
        ASSERT_TRUE(opened.wait_for(lock, std::chrono::seconds(10), [&] { return writes == 1; }));
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(FSession->FileSendStep(error), TFileSendStep::Busy);
    EXPECT_TRUE(FSession->FileSending());

    FSession->FileSendCancel(); // the writer stays held past the short wait
    EXPECT_FALSE(FSession->FileSending());
    // The held slice has not gone out yet, so the cancel must not count it.
    EXPECT_EQ(FSession->FileSentBytes(), 0);
    {
        std::lock_guard<std::mutex> lock(gate);
        held = false;
    }
    opened.notify_all();
    // A slice is a hundredth of the baud rate in bytes, for example 96 bytes at 9600 baud. With 10
    // bits per byte on the line that is a tenth of a second, which bounds what still goes out
    // after a cancel.
    const int32_t slice = FSession->Engine().Config().BaudRate / 100;
    // A later drain (the window's tick) records the slice that went out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (FSession->FileSentBytes() == 0 && std::chrono::steady_clock::now() < deadline) {
        FSession->DrainReceived();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(FSession->FileSentBytes(), slice);
    EXPECT_EQ(Written(), Bytes(data.begin(), data.begin() + slice));
    EXPECT_EQ(FSession->TxBytes(), slice);
    // The chunk was to be 50000 bytes, yet the record holds one entry with just the slice that
    // went out.
    EXPECT_EQ(FSession->Store().Count(), 1);
}

TEST_F(FileSendTest, ClosingThePortEndsTheSendAndCountsWhatWentOut)
{
    Open();
    std::string error;
    // The long delay makes the close fall between chunks: 1000 of 5000 bytes are out and the
    // second chunk is still waiting.
    ASSERT_TRUE(FSession->FileSendBegin(WriteFile("f.bin", RandomBytes(5000, 1)), 1000, error, 60000));
    ASSERT_EQ(StepUntilSent(error), TFileSendStep::Sent);
    FSession->Close();
    EXPECT_FALSE(FSession->FileSending());
    EXPECT_EQ(Written().size(), 1000u);
    EXPECT_EQ(FSession->FileSentBytes(), 1000);
}

TEST_F(FileSendTest, AFailedWriteEndsTheSendWithWhatWasSent)
{
    Open();
    std::string error;
    // The delay of 200 leaves time to set the write error after the first chunk, and is short
    // enough for StepToEnd to reach the failing second one.
    ASSERT_TRUE(FSession->FileSendBegin(WriteFile("f.bin", RandomBytes(5000, 1)), 1000, error, 200));
    ASSERT_EQ(StepUntilSent(error), TFileSendStep::Sent);
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        FState->WriteResult = 5; // EIO
    }
    EXPECT_EQ(StepToEnd(error), TFileSendStep::Failed);
    // The message tells how much went out before the failure, here the first chunk of 1000 bytes.
    EXPECT_NE(error.find("1000"), std::string::npos) << error;
    EXPECT_FALSE(FSession->FileSending());
    EXPECT_EQ(FSession->TxBytes(), 1000);
}

// A cable pulled in the middle of a chunk: the part of it that reached the
// device is counted and stored, and the message says how much went out.
TEST_F(FileSendTest, AWriteCutShortInAChunkRecordsThePartThatWentOut)
{
    const Bytes data = RandomBytes(3000, 4);
    Open();
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        FState->WriteResult = 5; // EIO
        FState->WriteAccepts = 40;
    }
    std::string error;
    ASSERT_TRUE(FSession->FileSendBegin(WriteFile("f.bin", data), 1000, error));
    EXPECT_EQ(StepToEnd(error), TFileSendStep::Failed);
    EXPECT_NE(error.find("40"), std::string::npos) << error;
    EXPECT_EQ(Written(), Bytes(data.begin(), data.begin() + 40));
    EXPECT_EQ(FSession->FileSentBytes(), 40);
    EXPECT_EQ(FSession->TxBytes(), 40);
    ASSERT_EQ(FSession->Store().Count(), 1);
    TStoreRecord rec;
    ASSERT_TRUE(FSession->Store().GetRecord(0, rec));
    EXPECT_EQ(rec.Data, Bytes(data.begin(), data.begin() + 40));
}

TEST_F(FileSendTest, RefusalsSayWhy)
{
    std::string error;
    const fs::path file = WriteFile("f.bin", RandomBytes(10, 1));
    EXPECT_FALSE(FSession->FileSendBegin(file, 4, error));
    EXPECT_EQ(error, I18n().Translate("MSG_PORT_NOT_OPEN"));
    Open();
    EXPECT_FALSE(FSession->FileSendBegin(FDir / "missing.bin", 4, error));
    EXPECT_NE(error.find("missing.bin"), std::string::npos) << error;
    EXPECT_FALSE(FSession->FileSendBegin(FDir, 4, error)) << "a folder";
#ifndef _WIN32
    {
        // Opening a FIFO for reading would wait for a writer: refused at once.
        const fs::path fifo = FDir / "fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // The call runs on a thread of its own so that a blocking open shows as a timeout instead
        // of hanging the test run.
        auto refused = std::async(std::launch::async, [&] {
            std::string why;
            const bool ok = FSession->FileSendBegin(fifo, 4, why);
            return std::make_pair(ok, why);
        });
        // After a timeout the write end is opened, which releases the blocked reader. Otherwise
        // get() below would wait forever, as would the destructor of the future from std::async.
        if (refused.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
            ADD_FAILURE() << "opening a FIFO blocks";
            ::close(::open(fifo.c_str(), O_WRONLY)); // lets the opener go on
        }
        const auto [ok, why] = refused.get();
        EXPECT_FALSE(ok);
        EXPECT_NE(why.find("fifo"), std::string::npos) << why;
    }
#endif
    EXPECT_FALSE(FSession->FileSendBegin(WriteFile("empty.bin", {}), 4, error));
    EXPECT_EQ(error, I18n().Translate("MSG_SEND_FILE_EMPTY"));
    // BatchBegin alone makes the session busy; no batch step has to run for the file to be
    // refused.
    FSession->BatchBegin();
    EXPECT_FALSE(FSession->FileSendBegin(file, 4, error));
    EXPECT_EQ(error, I18n().Translate("MSG_SEND_FILE_BUSY"));
    FSession->BatchStop();
    EXPECT_TRUE(Written().empty()) << "refusals write nothing";
    // Ten bytes in chunks of 4 need three chunks, so with the long delay this send is still
    // running when the next begin is tried.
    ASSERT_TRUE(FSession->FileSendBegin(file, 4, error, 60000)) << error;
    EXPECT_FALSE(FSession->FileSendBegin(file, 4, error)) << "one file at a time";
    EXPECT_EQ(error, I18n().Translate("MSG_FILE_SEND_RUNNING"));
}

TEST_F(FileSendTest, ChunkerHoldsOneChunkAndStopsOnAFileThatShrank)
{
    const fs::path file = WriteFile("f.bin", RandomBytes(3000, 9));
    TFileChunker chunker;
    std::string error;
    ASSERT_TRUE(chunker.Open(file, 1000, error)) << error;
    Bytes chunk;
    ASSERT_TRUE(chunker.Next(chunk, error));
    EXPECT_EQ(chunk.size(), 1000u);
    EXPECT_EQ(chunk.capacity(), 1000u) << "no more than one chunk is held";
    // After the first 1000 bytes only 500 remain, while the size at opening promised another full
    // chunk. Next must report that instead of handing out a short chunk.
    fs::resize_file(file, 1500);
    EXPECT_FALSE(chunker.Next(chunk, error));
    EXPECT_FALSE(error.empty());
    // A failed read leaves no bytes of the earlier chunk behind that a caller could send again.
    EXPECT_TRUE(chunk.empty());
}

// A stop waits for the end's wake as well as for the end: once Join has
// returned the sender thread calls nothing of its owner's (whose poster may
// be gone next).
TEST(SendWorkerTest, JoinReturnsOnlyOnceTheEndsWakeHasReturned)
{
    std::atomic<int> wakes{0};
    std::atomic<bool> endEntered{false}, endReturned{false};
    TSendWorker worker(
        [](const uint8_t *, int32_t length, int32_t &sent, std::string &) {
            sent = length;
            return true;
        },
        [](const uint8_t *, int32_t) {},
        [&] {
            // The first wake tells of the chunk, the second of the end.
            if (++wakes < 2)
                return;
            endEntered = true;
            // A poster that takes its time (a loaded machine can hold the
            // thread here for as long).
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            endReturned = true;
        });
    ASSERT_TRUE(worker.StartBytes({'a', 'b', 'c'}, 64));
    ASSERT_TRUE(WaitFor([&] { return endEntered.load(); }));
    worker.Join();
    EXPECT_TRUE(endReturned) << "Join came back while the end's wake was still running";
    // The next job starts after it as usual.
    ASSERT_TRUE(worker.StartBytes({'d'}, 64));
    worker.Join();
    EXPECT_EQ(wakes.load(), 4);
}

} // namespace
