/*
 * Pins down a store of timestamped records: its bytes on disk, reading by index, delayed writes,
 * growth, clearing, failed writes and the creation of its file. A record is a 13-byte header, made
 * of an 8-byte time, a 1-byte direction and a 4-byte length, followed directly by its data. Append
 * writes at once, while AppendLater holds records back until a Flush or the next Append, and they
 * are not counted before that. After a failed write the store carries on behind the leftover
 * bytes, so a record's index does not depend on the file being free of gaps.
 */
#include "uFileStore.h"

#include <gtest/gtest.h>

#include "FileSizeLimit.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// FPath is only a name at first. No file is created under it, because the store refuses a name
// that is already taken.
class FileStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device rd;
        FDir = fs::temp_directory_path() / ("tarvi_store_test_" + std::to_string(rd()));
        fs::create_directories(FDir);
        FPath = (FDir / "tarvi_session_20250301_142530.logstore").string();
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }
    // Opens the file a second time while the store may still hold it, so it sees only what the
    // store has really handed to the system.
    TBytes FileBytes() const
    {
        std::ifstream in(FPath, std::ios::binary);
        return TBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::path FDir;
    std::string FPath;
};

// Byte i is seed + 7 * i, cut to 8 bits: Pattern(3, 1) is 1, 8, 15. Neighbouring bytes differ, so
// data read from a shifted position does not match.
TBytes Pattern(size_t n, uint8_t seed)
{
    TBytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// Starts at the highest byte and shifts down to the lowest, which gives the same value on any
// host: the bytes 03 00 00 00 read as 3. The caller must make sure that at + width lies within the
// vector.
uint64_t ReadLE(const TBytes &b, size_t at, int width)
{
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | b[at + static_cast<size_t>(i)];
    return v;
}

} // namespace

TEST_F(FileStoreTest, NewStoreIsEmpty)
{
    TFileStore store(FPath);
    EXPECT_EQ(store.Count(), 0);
    EXPECT_EQ(store.FileName(), FPath);
    ASSERT_TRUE(fs::exists(FPath));
    EXPECT_EQ(fs::file_size(FPath), 0u);
    TStoreRecord rec{};
    // Filled in beforehand, so the check below shows that a failed GetRecord empties the data
    // instead of leaving old bytes.
    rec.Data = {1, 2, 3};
    EXPECT_FALSE(store.GetRecord(0, rec));
    EXPECT_TRUE(rec.Data.empty());
}

TEST_F(FileStoreTest, FileLayoutIsHeadersAndDataBackToBack)
{
    TFileStore store(FPath);
    const TBytes a = {0xAA, 0xBB, 0xCC};
    const TBytes b = {1, 2, 3, 4, 5};
    // Eight different bytes reveal any mix-up in byte order, and the second time, close to the
    // 64-bit maximum, reveals a signed or shortened field. With 3 data bytes the second header
    // starts at 13 + 3 = 16, its direction is at 24, its length at 25 and its data at 29.
    store.Append(0x0102030405060708ull, ddRX, a.data(), 3);
    store.Append(0xFFFFFFFFFFFFFFFEull, ddTX, b.data(), 5);
    const TBytes file = FileBytes();
    ASSERT_EQ(file.size(), 13u + 3 + 13 + 5);
    // first record at 0
    EXPECT_EQ(ReadLE(file, 0, 8), 0x0102030405060708ull);
    EXPECT_EQ(file[0], 0x08); // little-endian on disk whatever the host
    EXPECT_EQ(file[8], 0);
    EXPECT_EQ(ReadLE(file, 9, 4), 3u);
    EXPECT_EQ(TBytes(file.begin() + 13, file.begin() + 16), a);
    // second record's header at 16
    EXPECT_EQ(ReadLE(file, 16, 8), 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(file[24], 1);
    EXPECT_EQ(ReadLE(file, 25, 4), 5u);
    EXPECT_EQ(TBytes(file.begin() + 29, file.end()), b);
}

// A null pointer with a length above zero and a negative length are both dropped without a trace
// in count or file. Null with length 0 is a real record: 13 bytes of header and no data.
TEST_F(FileStoreTest, AbsentDataAndEmptyRecords)
{
    TFileStore store(FPath);
    store.Append(5, ddRX, nullptr, 5);
    EXPECT_EQ(store.Count(), 0);
    EXPECT_EQ(fs::file_size(FPath), 0u);
    const uint8_t one = 1;
    store.Append(6, ddTX, &one, -1);
    EXPECT_EQ(store.Count(), 0);
    EXPECT_EQ(fs::file_size(FPath), 0u);

    store.Append(7, ddTX, nullptr, 0);
    ASSERT_EQ(store.Count(), 1);
    EXPECT_EQ(fs::file_size(FPath), 13u);
    TStoreRecord rec{};
    // The old byte must be gone after a successful read of an empty record too.
    rec.Data = {9};
    ASSERT_TRUE(store.GetRecord(0, rec));
    EXPECT_EQ(rec.Timestamp, 7u);
    EXPECT_EQ(rec.Direction, ddTX);
    EXPECT_TRUE(rec.Data.empty());
}

TEST_F(FileStoreTest, GrowsPastInitialIndexAndKeepsEveryRecord)
{
    TFileStore store(FPath);
    const int n = 2 * TFileStore::InitialCapacity + 1; // grows twice: 4096 -> 8192 -> 16384
    for (int i = 0; i < n; ++i) {
        // Lengths run from 0 to 36 and repeat, so empty records such as 0, 37 and 74 are spread
        // through the file and every offset depends on the lengths before it.
        const TBytes d = Pattern(static_cast<size_t>(i % 37), static_cast<uint8_t>(i));
        store.Append(static_cast<uint64_t>(i) * 3, i % 2 ? ddTX : ddRX, d.data(), static_cast<int32_t>(d.size()));
    }
    ASSERT_EQ(store.Count(), n);
    uint64_t expectedSize = 0;
    for (int i = 0; i < n; ++i)
        expectedSize += 13 + static_cast<uint64_t>(i % 37);
    EXPECT_EQ(fs::file_size(FPath), expectedSize);
    TStoreRecord rec;
    // The indexes lie on both sides of each growth, at 4095/4096 and 8191/8192, where a badly
    // copied index would show first.
    for (int i : {0, 1, 4095, 4096, 4097, 8191, 8192, n - 1}) {
        ASSERT_TRUE(store.GetRecord(i, rec)) << i;
        EXPECT_EQ(rec.Timestamp, static_cast<uint64_t>(i) * 3) << i;
        EXPECT_EQ(rec.Direction, i % 2 ? ddTX : ddRX) << i;
        EXPECT_EQ(rec.Data, Pattern(static_cast<size_t>(i % 37), static_cast<uint8_t>(i))) << i;
        EXPECT_EQ(store.GetRecordLength(i), i % 37) << i;
    }
}

// The newest records are read from memory, older ones from the file: both
// must give what was appended, across the point where memory lets go, for
// records written one by one, in batches and too large to keep.
TEST_F(FileStoreTest, RecordsReadBackTheSameFromMemoryAndFromTheFile)
{
    TFileStore store(FPath);
    std::vector<TBytes> written;
    // The fixed seed gives the same lengths in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    size_t total = 0;
    // One byte more than half of TailBytes: records 40 and 41 follow each other and together
    // exceed it.
    const size_t big = TFileStore::TailBytes / 2 + 1;
    for (int i = 0; total < 3 * TFileStore::TailBytes; ++i) {
        const size_t n = i == 40 || i == 41 ? big : rng() % 5000;
        written.push_back(Pattern(n, static_cast<uint8_t>(i)));
        const TBytes &d = written.back();
        // Every third record is written at once, which also writes those waiting before it. The
        // others wait for that or for a Flush on multiples of 7. The order stays the same
        // throughout, so the time stored in a record equals its index.
        if (i % 3 == 0) {
            store.Append(uint64_t(i), ddTX, d.data(), int32_t(d.size()));
        } else {
            store.AppendLater(uint64_t(i), ddRX, d.data(), int32_t(d.size()));
            if (i % 7 == 0)
                store.Flush();
        }
        total += 13 + n;
        // Every record so far, newest first: memory, then the file.
        if (i % 50 == 0 || i == 41) {
            TStoreRecord rec;
            // Goes by Count, since records still waiting cannot be read. The step grows with the
            // index, from 100 to 94 for example, and is 1 below 20, so the oldest records are all
            // read while the cost stays bounded.
            for (int k = store.Count() - 1; k >= 0; k -= 1 + k / 20) {
                ASSERT_TRUE(store.GetRecord(k, rec)) << k;
                ASSERT_EQ(rec.Data, written[size_t(k)]) << k;
                ASSERT_EQ(rec.Timestamp, uint64_t(k)) << k;
            }
        }
    }
    // The last records may still be waiting, and without this both the count and the file size
    // would fall short.
    store.Flush();
    ASSERT_EQ(store.Count(), int32_t(written.size()));
    EXPECT_EQ(fs::file_size(FPath), total);
    // The file alone holds the same records.
    auto again = TFileStore::OpenExisting(FPath);
    ASSERT_EQ(again->Count(), int32_t(written.size()));
    TStoreRecord a, b;
    // Compares with the written data as well as between the stores, so an error that both shared
    // would still show.
    for (int k = 0; k < store.Count(); ++k) {
        ASSERT_TRUE(store.GetRecord(k, a));
        ASSERT_TRUE(again->GetRecord(k, b));
        ASSERT_EQ(a.Data, written[size_t(k)]) << k;
        ASSERT_EQ(b.Data, written[size_t(k)]) << k;
        ASSERT_EQ(a.Direction, b.Direction) << k;
    }
}

// Until the Flush, waiting records are invisible in three ways: the count, GetRecord and the file
// size. Afterwards the file holds 13 + 3 + 13 + 5 = 34 bytes.
TEST_F(FileStoreTest, LaterAppendsAreCountedAndWrittenByTheFlush)
{
    TFileStore store(FPath);
    const TBytes a = Pattern(3, 1), b = Pattern(5, 2);
    store.AppendLater(1, ddRX, a.data(), 3);
    store.AppendLater(2, ddRX, b.data(), 5);
    EXPECT_EQ(store.Count(), 0);
    TStoreRecord rec;
    EXPECT_FALSE(store.GetRecord(0, rec));
    EXPECT_EQ(fs::file_size(FPath), 0u);
    store.Flush();
    ASSERT_EQ(store.Count(), 2);
    EXPECT_EQ(fs::file_size(FPath), 13u + 3 + 13 + 5);
    ASSERT_TRUE(store.GetRecord(1, rec));
    EXPECT_EQ(rec.Data, b);
    // A plain append writes what waited before it, in order.
    store.AppendLater(3, ddRX, a.data(), 3);
    store.Append(4, ddTX, b.data(), 5);
    ASSERT_EQ(store.Count(), 4);
    ASSERT_TRUE(store.GetRecord(2, rec));
    EXPECT_EQ(rec.Timestamp, 3u);
    ASSERT_TRUE(store.GetRecord(3, rec));
    EXPECT_EQ(rec.Direction, ddTX);
    // Clear drops what waits too.
    store.AppendLater(5, ddRX, a.data(), 3);
    store.Clear();
    // A Flush after Clear would write any record that Clear had left waiting, so the empty file
    // proves that none was.
    store.Flush();
    EXPECT_EQ(store.Count(), 0);
    EXPECT_EQ(fs::file_size(FPath), 0u);
}

// The extreme values catch a range check whose arithmetic overflows. GetRecordLength answers 0 for
// a bad index and for an empty record alike; only GetRecord tells the two apart.
TEST_F(FileStoreTest, OutOfRangeIndexes)
{
    TFileStore store(FPath);
    const TBytes d = Pattern(10, 1);
    store.Append(1, ddRX, d.data(), 10);
    struct Case { int32_t index; bool ok; int32_t len; };
    for (const Case c : {Case{-1, false, 0}, Case{0, true, 10}, Case{1, false, 0}, Case{INT32_MIN, false, 0},
                         Case{INT32_MAX, false, 0}}) {
        TStoreRecord rec{};
        rec.Data = {7, 7};
        EXPECT_EQ(store.GetRecord(c.index, rec), c.ok) << c.index;
        if (!c.ok) {
            EXPECT_TRUE(rec.Data.empty()) << c.index;
        }
        EXPECT_EQ(store.GetRecordLength(c.index), c.len) << c.index;
    }
}

TEST_F(FileStoreTest, ReadsAndAppendsInterleave)
{
    TFileStore store(FPath);
    const TBytes first = Pattern(100, 3);
    store.Append(1, ddRX, first.data(), 100);
    TStoreRecord rec;
    for (int i = 0; i < 50; ++i) {
        const TBytes d = Pattern(static_cast<size_t>(i + 1), static_cast<uint8_t>(i));
        // the read leaves the file position in the middle; the append must still go to the end
        ASSERT_TRUE(store.GetRecord(0, rec));
        EXPECT_EQ(rec.Data, first);
        store.Append(static_cast<uint64_t>(i + 2), ddTX, d.data(), i + 1);
        ASSERT_TRUE(store.GetRecord(store.Count() - 1, rec));
        EXPECT_EQ(rec.Data, d);
    }
    // 51 headers, the first 100 bytes and 1 + 2 + ... + 50 = 1275 bytes: 663 + 100 + 1275 = 2038.
    EXPECT_EQ(fs::file_size(FPath), 13u * 51 + 100 + 50 * 51 / 2);
}

TEST_F(FileStoreTest, ClearStartsAnEmptyFileUnderTheSameName)
{
    TFileStore store(FPath);
    // 5000 records exceed the initial 4096 slots, so Clear is tested on an index that has already
    // grown.
    for (int i = 0; i < 5000; ++i) {
        const uint8_t b = static_cast<uint8_t>(i);
        store.Append(static_cast<uint64_t>(i), ddRX, &b, 1);
    }
    store.Clear();
    EXPECT_EQ(store.Count(), 0);
    ASSERT_TRUE(fs::exists(FPath));
    EXPECT_EQ(fs::file_size(FPath), 0u);
    EXPECT_EQ(store.GetRecordLength(0), 0);
    TStoreRecord rec;
    EXPECT_FALSE(store.GetRecord(0, rec));

    const TBytes d = {0x10, 0x20};
    // The next record must start at offset 0 again: 13 bytes of header and 2 of data make the 15
    // checked below.
    store.Append(42, ddTX, d.data(), 2);
    const TBytes file = FileBytes();
    ASSERT_EQ(file.size(), 15u);
    EXPECT_EQ(ReadLE(file, 0, 8), 42u);
    ASSERT_TRUE(store.GetRecord(0, rec));
    EXPECT_EQ(rec.Data, d);
    EXPECT_EQ(rec.Timestamp, 42u);
}

// The size is read after the store has gone out of scope, so it shows that the destructor keeps
// both the file and its 14 bytes.
TEST_F(FileStoreTest, StoreLeavesItsFileAndDoesNotDeleteIt)
{
    {
        TFileStore store(FPath);
        const uint8_t b = 1;
        store.Append(1, ddRX, &b, 1);
    }
    EXPECT_TRUE(fs::exists(FPath));
    EXPECT_EQ(fs::file_size(FPath), 14u);
}

// The constructor throws for a taken name, whereas CreateUnique tries further names, starting at 2
// and placing the number before the extension. The second call finds both the plain name and _2 in
// use and ends at _3.
TEST_F(FileStoreTest, NeverOpensAnExistingNameAndUniqueCreationAddsASuffix)
{
    {
        std::ofstream(FPath) << "user data";
    }
    EXPECT_THROW(TFileStore{FPath}, std::system_error);
    EXPECT_EQ(fs::file_size(FPath), 9u); // untouched

    auto a = TFileStore::CreateUnique(FPath);
    auto b = TFileStore::CreateUnique(FPath);
    const std::string stem = (FDir / "tarvi_session_20250301_142530").string();
    EXPECT_EQ(a->FileName(), stem + "_2.logstore");
    EXPECT_EQ(b->FileName(), stem + "_3.logstore");
    const uint8_t x = 0x55;
    a->Append(1, ddRX, &x, 1);
    EXPECT_EQ(fs::file_size(a->FileName()), 14u);
    EXPECT_EQ(fs::file_size(b->FileName()), 0u);

    // a free name is used as given
    const std::string other = (FDir / "tarvi_chart_x.logstore").string();
    EXPECT_EQ(TFileStore::CreateUnique(other)->FileName(), other);
}

// CreateUnique may go on to the next suffix only when a name is taken. In a missing folder no
// suffix helps, so it has to pass the error on instead of trying forever.
TEST_F(FileStoreTest, CreationErrorsPropagate)
{
    EXPECT_THROW(TFileStore{(FDir / "missing" / "x.logstore").string()}, std::system_error);
    EXPECT_THROW(TFileStore::CreateUnique((FDir / "missing" / "x.logstore").string()), std::system_error);
}

#ifndef _WIN32
// A link counts as a taken name, whatever it points to. A plain create would follow the dangling
// link and make "nowhere", so its absence is checked too.
TEST_F(FileStoreTest, LinkAtTheNameIsNotFollowedAndFileIsOwnerOnly)
{
    const fs::path target = FDir / "victim";
    {
        std::ofstream(target) << "keep";
    }
    fs::create_symlink(target, FPath);
    EXPECT_THROW(TFileStore{FPath}, std::system_error);
    EXPECT_EQ(fs::file_size(target), 4u);
    // a dangling link is refused as well
    const std::string dangling = (FDir / "dangling.logstore").string();
    fs::create_symlink(FDir / "nowhere", dangling);
    EXPECT_THROW(TFileStore{dangling}, std::system_error);
    EXPECT_FALSE(fs::exists(FDir / "nowhere"));

    auto store = TFileStore::CreateUnique(FPath);
    EXPECT_NE(store->FileName(), FPath);
    struct stat st{};
    ASSERT_EQ(::stat(store->FileName().c_str(), &st), 0);
    // The mask keeps just the permission bits: read and write for the owner, nothing for the group
    // or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif

#ifndef _WIN32
// The limit of 30 leaves 14 bytes for the second record: its 13-byte header and a single data
// byte. The store must not count it, and the next record starts at offset 30, so the file ends at
// 30 + 13 + 5 = 48 bytes while the record gets index 1.
TEST_F(FileStoreTest, FailedAppendKeepsCountAndTheNextRecordFollowsTheLeftoverBytes)
{
    TFileStore store(FPath);
    const TBytes a = Pattern(3, 1), b = Pattern(40, 2), c = Pattern(5, 3);
    store.Append(1, ddRX, a.data(), 3);
    // The file size limit cuts the second record short, as a full disk would.
    TFileSizeLimit limit(30);
    ASSERT_TRUE(limit.Active());
    // The outcome is kept in a flag and checked after Release, so no failure message is written
    // under the limit.
    bool threw = false;
    try {
        store.Append(2, ddTX, b.data(), 40);
    } catch (const std::system_error &) {
        threw = true;
    }
    limit.Release();
    EXPECT_TRUE(threw);
    EXPECT_EQ(store.Count(), 1);
    const auto leftover = fs::file_size(FPath);
    EXPECT_EQ(leftover, 30u); // 16 bytes of the first record, 14 of the cut one

    store.Append(3, ddRX, c.data(), 5);
    ASSERT_EQ(store.Count(), 2);
    EXPECT_EQ(fs::file_size(FPath), leftover + 13 + 5);
    const TBytes file = FileBytes();
    EXPECT_EQ(ReadLE(file, leftover, 8), 3u);
    TStoreRecord rec;
    ASSERT_TRUE(store.GetRecord(1, rec));
    EXPECT_EQ(rec.Data, c);
    ASSERT_TRUE(store.GetRecord(0, rec));
    EXPECT_EQ(rec.Data, a);
}

// A flush succeeds or fails as a whole: records 2 and 3 are both left out of the count, and the
// next Append does not try them again. That is why time 4 is found at index 1 and the file grows
// by just 18 bytes.
TEST_F(FileStoreTest, FailedFlushCountsNoneOfItsRecordsAndTheStoreGoesOn)
{
    TFileStore store(FPath);
    const TBytes a = Pattern(3, 1), b = Pattern(40, 2), c = Pattern(5, 3);
    store.Append(1, ddRX, a.data(), 3);
    store.AppendLater(2, ddRX, b.data(), 40);
    store.AppendLater(3, ddRX, c.data(), 5);
    TFileSizeLimit limit(30);
    ASSERT_TRUE(limit.Active());
    EXPECT_THROW(store.Flush(), std::system_error);
    limit.Release();
    EXPECT_EQ(store.Count(), 1);
    // Taken from the file, since the test does not fix how much of the failed batch reached the
    // disk.
    const auto leftover = fs::file_size(FPath);
    store.Append(4, ddTX, c.data(), 5);
    ASSERT_EQ(store.Count(), 2);
    EXPECT_EQ(fs::file_size(FPath), leftover + 13 + 5);
    TStoreRecord rec;
    ASSERT_TRUE(store.GetRecord(1, rec));
    EXPECT_EQ(rec.Timestamp, 4u);
    EXPECT_EQ(rec.Data, c);
    ASSERT_TRUE(store.GetRecord(0, rec));
    EXPECT_EQ(rec.Data, a);
}
#endif

// mktime reads the fields as local time, so the expected text holds in any time zone as long as
// the name is built from local time too. Months count from 0, which makes 2 March, and tm_isdst =
// -1 lets the library work out daylight saving time.
TEST_F(FileStoreTest, TimeStampedNamePattern)
{
    std::tm tm{};
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 1;
    tm.tm_hour = 14;
    tm.tm_min = 25;
    tm.tm_sec = 30;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    EXPECT_EQ(TFileStore::TimeStampedName(FDir.string(), "tarvi_session_", t),
              (FDir / "tarvi_session_20250301_142530.logstore").string());
    EXPECT_EQ(fs::path(TFileStore::TimeStampedName(FDir.string(), "tarvi_chart_", t)).filename().string(),
              "tarvi_chart_20250301_142530.logstore");
}
