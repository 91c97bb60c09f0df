#include "uFileStore.h"

#include <gtest/gtest.h>

#include "FileSizeLimit.h"

#include <atomic>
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
    store.Append(TCaptureStamp{0x0102030405060708ull, 0x1112131415161718LL}, ddRX, a.data(), 3);
    store.Append(TCaptureStamp{0xFFFFFFFFFFFFFFFEull, -2}, ddTX, b.data(), 5);
    const TBytes file = FileBytes();
    ASSERT_EQ(TFileStore::HeaderSize, 21);
    ASSERT_EQ(file.size(), 21u + 3 + 21 + 5);
    // first record at 0: tick in microseconds, direction with the mark of
    // the stamped layout, length, wall time in microseconds, data
    EXPECT_EQ(ReadLE(file, 0, 8), 0x0102030405060708ull);
    EXPECT_EQ(file[0], 0x08); // little-endian on disk whatever the host
    EXPECT_EQ(file[8], 0x80);
    EXPECT_EQ(ReadLE(file, 9, 4), 3u);
    EXPECT_EQ(ReadLE(file, 13, 8), 0x1112131415161718ull);
    EXPECT_EQ(TBytes(file.begin() + 21, file.begin() + 24), a);
    // second record's header at 24
    EXPECT_EQ(ReadLE(file, 24, 8), 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(file[32], 0x81);
    EXPECT_EQ(ReadLE(file, 33, 4), 5u);
    EXPECT_EQ(ReadLE(file, 37, 8), 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(TBytes(file.begin() + 45, file.end()), b);
    // and both read back with both clocks, the tick also in milliseconds
    TStoreRecord rec;
    ASSERT_TRUE(store.GetRecord(1, rec));
    EXPECT_EQ(rec.TickUs, 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(rec.Timestamp, 0xFFFFFFFFFFFFFFFEull / 1000);
    EXPECT_EQ(rec.WallUs, -2);
    EXPECT_EQ(rec.Direction, ddTX);
}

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
    EXPECT_EQ(fs::file_size(FPath), 21u);
    TStoreRecord rec{};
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
        const TBytes d = Pattern(static_cast<size_t>(i % 37), static_cast<uint8_t>(i));
        store.Append(static_cast<uint64_t>(i) * 3, i % 2 ? ddTX : ddRX, d.data(), static_cast<int32_t>(d.size()));
    }
    ASSERT_EQ(store.Count(), n);
    uint64_t expectedSize = 0;
    for (int i = 0; i < n; ++i)
        expectedSize += TFileStore::HeaderSize + static_cast<uint64_t>(i % 37);
    EXPECT_EQ(fs::file_size(FPath), expectedSize);
    TStoreRecord rec;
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
    std::mt19937 rng(7);
    size_t total = 0;
    const size_t big = TFileStore::TailBytes / 2 + 1;
    for (int i = 0; total < 3 * TFileStore::TailBytes; ++i) {
        const size_t n = i == 40 || i == 41 ? big : rng() % 5000;
        written.push_back(Pattern(n, static_cast<uint8_t>(i)));
        const TBytes &d = written.back();
        if (i % 3 == 0) {
            store.Append(uint64_t(i), ddTX, d.data(), int32_t(d.size()));
        } else {
            store.AppendLater(uint64_t(i), ddRX, d.data(), int32_t(d.size()));
            if (i % 7 == 0)
                store.Flush();
        }
        total += TFileStore::HeaderSize + n;
        // Every record so far, newest first: memory, then the file.
        if (i % 50 == 0 || i == 41) {
            TStoreRecord rec;
            for (int k = store.Count() - 1; k >= 0; k -= 1 + k / 20) {
                ASSERT_TRUE(store.GetRecord(k, rec)) << k;
                ASSERT_EQ(rec.Data, written[size_t(k)]) << k;
                ASSERT_EQ(rec.Timestamp, uint64_t(k)) << k;
            }
        }
    }
    store.Flush();
    ASSERT_EQ(store.Count(), int32_t(written.size()));
    EXPECT_EQ(fs::file_size(FPath), total);
    // The file alone holds the same records.
    auto again = TFileStore::OpenExisting(FPath);
    ASSERT_EQ(again->Count(), int32_t(written.size()));
    TStoreRecord a, b;
    for (int k = 0; k < store.Count(); ++k) {
        ASSERT_TRUE(store.GetRecord(k, a));
        ASSERT_TRUE(again->GetRecord(k, b));
        ASSERT_EQ(a.Data, written[size_t(k)]) << k;
        ASSERT_EQ(b.Data, written[size_t(k)]) << k;
        ASSERT_EQ(a.Direction, b.Direction) << k;
    }
}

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
    EXPECT_EQ(fs::file_size(FPath), 21u + 3 + 21 + 5);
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
    EXPECT_EQ(fs::file_size(FPath), 21u * 51 + 100 + 50 * 51 / 2);
}

TEST_F(FileStoreTest, ClearStartsAnEmptyFileUnderTheSameName)
{
    TFileStore store(FPath);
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
    store.Append(42, ddTX, d.data(), 2);
    const TBytes file = FileBytes();
    ASSERT_EQ(file.size(), 23u);
    EXPECT_EQ(ReadLE(file, 0, 8), 42000u);
    ASSERT_TRUE(store.GetRecord(0, rec));
    EXPECT_EQ(rec.Data, d);
    EXPECT_EQ(rec.Timestamp, 42u);
}

TEST_F(FileStoreTest, StoreLeavesItsFileAndDoesNotDeleteIt)
{
    {
        TFileStore store(FPath);
        const uint8_t b = 1;
        store.Append(1, ddRX, &b, 1);
    }
    EXPECT_TRUE(fs::exists(FPath));
    EXPECT_EQ(fs::file_size(FPath), 22u);
}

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
    EXPECT_EQ(fs::file_size(a->FileName()), 22u);
    EXPECT_EQ(fs::file_size(b->FileName()), 0u);

    // a free name is used as given
    const std::string other = (FDir / "tarvi_chart_x.logstore").string();
    EXPECT_EQ(TFileStore::CreateUnique(other)->FileName(), other);
}

TEST_F(FileStoreTest, CreationErrorsPropagate)
{
    EXPECT_THROW(TFileStore{(FDir / "missing" / "x.logstore").string()}, std::system_error);
    EXPECT_THROW(TFileStore::CreateUnique((FDir / "missing" / "x.logstore").string()), std::system_error);
}

#ifndef _WIN32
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
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif

#ifndef _WIN32
TEST_F(FileStoreTest, FailedAppendKeepsCountAndTheNextRecordFollowsTheLeftoverBytes)
{
    TFileStore store(FPath);
    const TBytes a = Pattern(3, 1), b = Pattern(40, 2), c = Pattern(5, 3);
    store.Append(1, ddRX, a.data(), 3);
    // The file size limit cuts the second record short, as a full disk would.
    TFileSizeLimit limit(30);
    ASSERT_TRUE(limit.Active());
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
    EXPECT_EQ(leftover, 30u); // 24 bytes of the first record, 6 of the cut one

    store.Append(3, ddRX, c.data(), 5);
    ASSERT_EQ(store.Count(), 2);
    EXPECT_EQ(fs::file_size(FPath), leftover + 21 + 5);
    const TBytes file = FileBytes();
    EXPECT_EQ(ReadLE(file, leftover, 8), 3000u); // 3 ms in microseconds
    TStoreRecord rec;
    ASSERT_TRUE(store.GetRecord(1, rec));
    EXPECT_EQ(rec.Data, c);
    ASSERT_TRUE(store.GetRecord(0, rec));
    EXPECT_EQ(rec.Data, a);
}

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
    const auto leftover = fs::file_size(FPath);
    store.Append(4, ddTX, c.data(), 5);
    ASSERT_EQ(store.Count(), 2);
    EXPECT_EQ(fs::file_size(FPath), leftover + 21 + 5);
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

// ---------------------------------------------------------------------------
// Reading a store file back: both layouts, headers read in blocks.

namespace {

struct TRawRecord {
    uint64_t Tick; // microseconds (stamped layout) or milliseconds (earlier layout)
    int64_t Wall;  // stamped layout only
    uint8_t Direction;
    TBytes Data;
};

// The bytes a store of either layout holds for records.
TBytes RawFile(const std::vector<TRawRecord> &records, bool legacy)
{
    TBytes out;
    auto put = [&](uint64_t v, int width) {
        for (int i = 0; i < width; ++i)
            out.push_back(uint8_t(v >> (8 * i)));
    };
    for (const TRawRecord &r : records) {
        put(r.Tick, 8);
        out.push_back(legacy ? r.Direction : uint8_t(r.Direction | TFileStore::StampedMark));
        put(r.Data.size(), 4);
        if (!legacy)
            put(uint64_t(r.Wall), 8);
        out.insert(out.end(), r.Data.begin(), r.Data.end());
    }
    return out;
}

void WriteRaw(const std::string &path, const TBytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

} // namespace

TEST_F(FileStoreTest, AFileOfEitherLayoutReadsBackItsWholeRecordsWithBothClocks)
{
    const std::vector<TRawRecord> records = {
        {1000, 1'700'000'000'000'001LL, ddRX, {'a', 'b', 'c'}},
        {1100, 1'700'000'000'100'002LL, ddTX, {}},
        {1200, 1'700'000'000'200'003LL, ddRX, {'d', 'e'}},
    };
    struct TCase {
        const char *Name;
        bool Legacy;
        // What follows the three whole records.
        TBytes Tail;
        int32_t Expected;
    };
    const TBytes half = RawFile({{9, 9, ddRX, {'x', 'y', 'z'}}}, false);
    const TBytes halfLegacy = RawFile({{9, 9, ddRX, {'x', 'y', 'z'}}}, true);
    const TCase cases[] = {
        {"stamped", false, {}, 3},
        {"earlier layout", true, {}, 3},
        {"stamped, a record cut short", false, TBytes(half.begin(), half.end() - 1), 3},
        {"stamped, a header cut short", false, TBytes(half.begin(), half.begin() + 15), 3},
        {"earlier, a record cut short", true, TBytes(halfLegacy.begin(), halfLegacy.end() - 1), 3},
        // A file is written by one session: a record of the other layout
        // is as broken as a cut one.
        {"stamped, then an earlier record", false, halfLegacy, 3},
        {"earlier, then a stamped record", true, half, 3},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        TBytes bytes = RawFile(records, c.Legacy);
        bytes.insert(bytes.end(), c.Tail.begin(), c.Tail.end());
        WriteRaw(FPath, bytes);
        auto store = TFileStore::OpenExisting(FPath);
        ASSERT_TRUE(store);
        EXPECT_EQ(store->Legacy(), c.Legacy);
        ASSERT_EQ(store->Count(), c.Expected);
        for (int32_t i = 0; i < c.Expected; ++i) {
            const TRawRecord &r = records[size_t(i)];
            TStoreRecord rec;
            ASSERT_TRUE(store->GetRecord(i, rec));
            EXPECT_EQ(rec.Data, r.Data) << i;
            EXPECT_EQ(rec.Direction, r.Direction) << i;
            if (c.Legacy) {
                // Milliseconds then; the wall time is the tick on the clocks' offset.
                EXPECT_EQ(rec.Timestamp, r.Tick) << i;
                EXPECT_EQ(rec.TickUs, r.Tick * 1000) << i;
                EXPECT_EQ(rec.WallUs, int64_t(r.Tick * 1000) + store->LegacyWallOffsetUs()) << i;
            } else {
                EXPECT_EQ(rec.TickUs, r.Tick) << i;
                EXPECT_EQ(rec.Timestamp, r.Tick / 1000) << i;
                EXPECT_EQ(rec.WallUs, r.Wall) << i;
            }
        }
        if (c.Legacy) {
            // A reader that knows better dates the records anew.
            store->SetLegacyWallOffsetUs(5);
            TStoreRecord rec;
            ASSERT_TRUE(store->GetRecord(0, rec));
            EXPECT_EQ(rec.WallUs, 1'000'005);
            // and the file stays as it was left
            EXPECT_THROW(store->Append(1, ddRX, nullptr, 0), std::system_error);
        }
    }
}

TEST_F(FileStoreTest, HeadersReadInBlocksGiveEveryRecordWhereverTheBlocksEnd)
{
    const int32_t block = int32_t(TFileStore::IndexBlockBytes);
    const int32_t h = int32_t(TFileStore::HeaderSize);
    struct TCase {
        const char *Name;
        std::vector<int32_t> Sizes;
    };
    std::vector<int32_t> small;
    for (int i = 0; i < 120000; ++i)
        small.push_back(i % 23); // headers straddle many block ends
    const TCase cases[] = {
        {"many small records", small},
        // The second header begins 5 bytes before the first block's end.
        {"a header split by a block end", {block - h - 5, block - h + 5 - h, 7, 0, 3}},
        {"records larger than a block", {3 * block, 1, 2 * block + 17, 0, block}},
        {"a record filling the block", {block - h, 0, block - 2 * h, 9}},
    };
    for (const TCase &c : cases) {
        for (const bool legacy : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (legacy ? ", earlier layout" : ""));
            std::vector<TRawRecord> records;
            for (size_t i = 0; i < c.Sizes.size(); ++i)
                records.push_back({uint64_t(i) * 1000, int64_t(i) * 7, uint8_t(i % 2), Pattern(size_t(c.Sizes[i]), uint8_t(i))});
            WriteRaw(FPath, RawFile(records, legacy));
            auto store = TFileStore::OpenExisting(FPath);
            ASSERT_TRUE(store);
            ASSERT_EQ(store->Count(), int32_t(records.size()));
            for (int32_t i = 0; i < store->Count(); i += 1 + i / 50) {
                TStoreRecord rec;
                ASSERT_TRUE(store->GetRecord(i, rec));
                ASSERT_EQ(rec.Data, records[size_t(i)].Data) << i;
                ASSERT_EQ(rec.Direction, records[size_t(i)].Direction) << i;
                ASSERT_EQ(rec.Timestamp, legacy ? uint64_t(i) * 1000 : uint64_t(i)) << i;
                if (!legacy)
                    ASSERT_EQ(rec.WallUs, int64_t(i) * 7) << i;
            }
        }
    }
}

TEST_F(FileStoreTest, ACancelledReadingGivesNoStore)
{
    const TBytes data(10, 'q');
    {
        TFileStore store(FPath);
        store.Append(1, ddRX, data.data(), 10);
    }
    std::atomic<bool> cancel{true};
    EXPECT_EQ(TFileStore::OpenExisting(FPath, &cancel), nullptr);
    cancel = false;
    auto store = TFileStore::OpenExisting(FPath, &cancel);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Count(), 1);
}
