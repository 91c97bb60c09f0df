#include "uFileStore.h"
#include "uStampClock.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>

TFileStore::TFileStore(const std::string &fileName) : FStream(CreateLocked(fileName)), FFileName(fileName)
{
    FIndex.resize(InitialCapacity);
    FCapacity = InitialCapacity;
}

StoreFile::THandle TFileStore::CreateLocked(const std::string &fileName)
{
    const StoreFile::THandle h = StoreFile::CreateExclusive(fileName);
    // Between creating the file and locking it a scan could find it unlocked
    // and take it for a dead session's (and remove it, being empty): then
    // the name counts as taken and the caller moves on to another one.
    bool ours = false;
    try {
        ours = StoreFile::TryLock(h) && StoreFile::SameFile(h, fileName);
    } catch (...) {
        StoreFile::Close(h);
        throw;
    }
    if (!ours) {
        StoreFile::Close(h);
        throw std::system_error(std::make_error_code(std::errc::file_exists), fileName);
    }
    return h;
}

std::string TFileStore::NumberedName(const std::string &fileName, int n)
{
    if (n <= 1)
        return fileName;
    namespace fs = std::filesystem;
    // The name is UTF-8; a plain std::string would be read in the ANSI code
    // page on Windows and turn a user folder named in Chinese into garbage.
    const fs::path p = fs::u8path(fileName);
    const std::string stem = (p.parent_path() / p.stem()).string();
    return stem + "_" + std::to_string(n) + p.extension().string();
}

TFileStore::TFileStore(const std::string &fileName, StoreFile::THandle handle, TOpenTag)
    : FStream(handle), FFileName(fileName)
{
}

std::unique_ptr<TFileStore> TFileStore::OpenExisting(const std::string &fileName, const std::atomic<bool> *cancel)
{
    const StoreFile::THandle h = StoreFile::OpenOwned(fileName);
    if (h == StoreFile::InvalidHandle)
        throw std::system_error(std::make_error_code(std::errc::permission_denied), fileName);
    std::unique_ptr<TFileStore> store(new TFileStore(fileName, h, TOpenTag{}));
    if (!store->IndexRecords(cancel))
        return nullptr;
    return store;
}

namespace {

uint64_t Le64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= uint64_t(p[i]) << (8 * i);
    return v;
}

uint32_t Le32(const uint8_t *p)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t(p[i]) << (8 * i);
    return v;
}

} // namespace

bool TFileStore::IndexRecords(const std::atomic<bool> *cancel)
{
    std::lock_guard<std::mutex> g(FLock);
    const int64_t size = StoreFile::EndOfFile(FStream);
    int64_t at = 0;
    int32_t count = 0;
    FIndex.clear();
    // The first record tells the layout; a file is written by one session,
    // so a record of the other layout is as broken as a partial one.
    std::vector<uint8_t> block;
    int64_t blockStart = 0;
    bool known = false;
    int64_t headerSize = HeaderSize;
    const auto snapshot = TCaptureClock::SystemNow();
    FLegacyOffsetUs = snapshot.WallUs - int64_t(snapshot.TickUs);
    // A session killed in the middle of a write leaves a partial record at
    // the end; a header that makes no sense ends the reading the same way.
    while (at + LegacyHeaderSize <= size && count < INT32_MAX) {
        if (at + HeaderSize > blockStart + int64_t(block.size()) || at < blockStart) {
            // The next header is not in the block: one read brings it and
            // the headers of the records after it, however small they are.
            if (cancel && cancel->load(std::memory_order_relaxed))
                return false;
            const size_t want = size_t(std::min<int64_t>(int64_t(IndexBlockBytes), size - at));
            block.resize(want);
            StoreFile::ReadExact(FStream, at, block.data(), want);
            blockStart = at;
        }
        const uint8_t *head = block.data() + (at - blockStart);
        const int64_t inBlock = blockStart + int64_t(block.size()) - at;
        const uint8_t mark = head[8];
        if (!known) {
            FLegacy = (mark & StampedMark) == 0;
            headerSize = FLegacy ? LegacyHeaderSize : HeaderSize;
            known = true;
        }
        if (FLegacy != ((mark & StampedMark) == 0) || inBlock < headerSize)
            break;
        const uint8_t dir = uint8_t(mark & ~StampedMark);
        const uint32_t len = Le32(head + 9);
        if (dir > ddTX || len > uint32_t(INT32_MAX) || at + headerSize + int64_t(len) > size)
            break;
        TStoreIndexEntry e{at, int32_t(len), TDataDirection(dir), 0, 0};
        if (FLegacy) {
            // Wall time is added when read (LegacyWallOffsetUs can change).
            e.TickUs = Le64(head) * 1000;
            e.WallUs = int64_t(e.TickUs);
        } else {
            e.TickUs = Le64(head);
            e.WallUs = int64_t(Le64(head + 13));
        }
        FIndex.push_back(e);
        ++count;
        at += headerSize + int64_t(len);
    }
    FCapacity = int32_t(std::min<size_t>(FIndex.size(), INT32_MAX));
    FEnd = at;
    FTailStart = at;
    FCount.store(count, std::memory_order_release);
    return true;
}

int64_t TFileStore::TotalBytes(TDataDirection direction)
{
    std::lock_guard<std::mutex> g(FLock);
    int64_t total = 0;
    const int32_t count = FCount.load(std::memory_order_relaxed);
    for (int32_t i = 0; i < count; ++i)
        if (FIndex[size_t(i)].Direction == direction)
            total += FIndex[size_t(i)].Length;
    return total;
}

TFileStore::~TFileStore()
{
    StoreFile::Close(FStream);
}

std::unique_ptr<TFileStore> TFileStore::CreateUnique(const std::string &fileName)
{
    // A second instance started in the same second gets "_2"; a bounded
    // number of tries keeps a folder full of stale names from looping forever.
    for (int n = 1;; ++n) {
        try {
            return std::make_unique<TFileStore>(NumberedName(fileName, n));
        } catch (const std::system_error &e) {
            if (e.code() != std::errc::file_exists || n >= MaxNumberedNames)
                throw;
        }
    }
}

std::string TFileStore::TimeStampedName(const std::string &dir, const std::string &prefix, std::time_t now)
{
    return (std::filesystem::u8path(dir) / std::filesystem::u8path(prefix + TStampClock::FileStamp(now) + ".logstore"))
        .string();
}

TCaptureStamp TFileStore::StampOfTick(uint64_t timestampMs)
{
    const TCaptureStamp now = TCaptureClock::Now();
    TCaptureStamp s;
    s.TickUs = timestampMs * 1000;
    s.WallUs = now.WallUs - (int64_t(now.TickUs) - int64_t(s.TickUs));
    return s;
}

void TFileStore::Append(const TCaptureStamp &stamp, TDataDirection direction, const uint8_t *data, int32_t length)
{
    std::lock_guard<std::mutex> g(FLock);
    AppendLocked(stamp, direction, data, length);
    FlushLocked();
}

void TFileStore::Append(uint64_t timestampMs, TDataDirection direction, const uint8_t *data, int32_t length)
{
    Append(StampOfTick(timestampMs), direction, data, length);
}

void TFileStore::AppendLater(uint64_t timestampMs, TDataDirection direction, const uint8_t *data, int32_t length)
{
    AppendLater(StampOfTick(timestampMs), direction, data, length);
}

void TFileStore::AppendLater(const TCaptureStamp &stamp, TDataDirection direction, const uint8_t *data,
                             int32_t length)
{
    std::lock_guard<std::mutex> g(FLock);
    AppendLocked(stamp, direction, data, length);
}

void TFileStore::Flush()
{
    std::lock_guard<std::mutex> g(FLock);
    FlushLocked();
}

int64_t TFileStore::EndLocked()
{
    if (FEnd < 0) {
        // After a failed write the file may hold part of it: the next record
        // follows whatever is there, and the tail starts again from there.
        FEnd = StoreFile::EndOfFile(FStream);
        FTail.clear();
        FTailStart = FEnd;
    }
    return FEnd;
}

void TFileStore::MakeTailRoom(size_t extra)
{
    if (FTail.size() + extra <= TailBytes)
        return;
    // What waits is written first, so only written bytes are dropped. Keep
    // the newest half: the reader that follows the tail is seldom far
    // behind, and dropping half at a time moves each byte about once.
    FlushLocked();
    const size_t keep = std::min(FTail.size(), TailBytes / 2 - extra);
    const size_t drop = FTail.size() - keep;
    FTail.erase(FTail.begin(), FTail.begin() + static_cast<std::ptrdiff_t>(drop));
    FTailStart += static_cast<int64_t>(drop);
}

void TFileStore::IndexLocked(const TStoreIndexEntry &entry)
{
    const int32_t count = FCount.load(std::memory_order_relaxed);
    if (count >= FCapacity) {
        FCapacity = FCapacity == 0 ? InitialCapacity : FCapacity * 2;
        FIndex.resize(static_cast<size_t>(FCapacity));
    }
    FIndex[static_cast<size_t>(count)] = entry;
    FCount.store(count + 1, std::memory_order_release);
}

void TFileStore::AppendLocked(const TCaptureStamp &stamp, TDataDirection direction, const uint8_t *data,
                              int32_t length)
{
    // A negative length would write a header no reader can size a buffer for.
    if (length < 0 || (data == nullptr && length >= 1))
        return;
    // A file of the earlier layout stays as it was left.
    if (FLegacy)
        throw std::system_error(std::make_error_code(std::errc::read_only_file_system), FFileName);
    uint8_t head[HeaderSize];
    for (int i = 0; i < 8; ++i)
        head[i] = static_cast<uint8_t>(stamp.TickUs >> (8 * i));
    head[8] = static_cast<uint8_t>(direction | StampedMark);
    const uint32_t len = static_cast<uint32_t>(length);
    for (int i = 0; i < 4; ++i)
        head[9 + i] = static_cast<uint8_t>(len >> (8 * i));
    const uint64_t wall = static_cast<uint64_t>(stamp.WallUs);
    for (int i = 0; i < 8; ++i)
        head[13 + i] = static_cast<uint8_t>(wall >> (8 * i));

    const size_t size = size_t(HeaderSize) + static_cast<size_t>(length);
    if (size > TailBytes / 2) {
        // Too large to keep: written at once, after what waits, and read
        // back from the file.
        FlushLocked();
        const int64_t offset = EndLocked();
        FEnd = -1;
        StoreFile::WriteAt(FStream, offset, head, sizeof head, data, static_cast<size_t>(length));
        FEnd = offset + static_cast<int64_t>(size);
        FTail.clear();
        FTailStart = FEnd;
        IndexLocked(TStoreIndexEntry{offset, length, direction, stamp.TickUs, stamp.WallUs});
        return;
    }
    MakeTailRoom(size);
    if (FPendingBytes == 0)
        EndLocked();
    const int64_t offset = FTailStart + static_cast<int64_t>(FTail.size());
    FTail.insert(FTail.end(), head, head + sizeof head);
    if (length > 0)
        FTail.insert(FTail.end(), data, data + length);
    FPendingBytes += size;
    FPending.push_back(TStoreIndexEntry{offset, length, direction, stamp.TickUs, stamp.WallUs});
}

void TFileStore::FlushLocked()
{
    if (FPending.empty())
        return;
    // Only this store writes the file, so its end is known without asking
    // the system each time; one positioned write for them all.
    const int64_t offset = FEnd;
    const size_t from = FTail.size() - FPendingBytes;
    FEnd = -1;
    try {
        StoreFile::WriteAt(FStream, offset, FTail.data() + from, FPendingBytes, nullptr, 0);
    } catch (...) {
        FTail.resize(from);
        FPendingBytes = 0;
        FPending.clear();
        throw;
    }
    FEnd = offset + static_cast<int64_t>(FPendingBytes);
    FPendingBytes = 0;
    for (const TStoreIndexEntry &e : FPending)
        IndexLocked(e);
    FPending.clear();
}

bool TFileStore::GetRecord(int32_t index, TStoreRecord &rec)
{
    rec.Data.clear();
    std::lock_guard<std::mutex> g(FLock);
    if (index < 0 || index >= FCount.load(std::memory_order_relaxed))
        return false;
    const TStoreIndexEntry &e = FIndex[static_cast<size_t>(index)];
    rec.TickUs = e.TickUs;
    rec.Timestamp = e.TickUs / 1000;
    rec.WallUs = FLegacy ? e.WallUs + FLegacyOffsetUs : e.WallUs;
    rec.Direction = e.Direction;
    rec.Data.resize(static_cast<size_t>(e.Length));
    if (e.Length <= 0)
        return true;
    const int64_t at = e.Offset + (FLegacy ? LegacyHeaderSize : HeaderSize);
    if (at >= FTailStart && at + e.Length <= FTailStart + static_cast<int64_t>(FTail.size() - FPendingBytes))
        std::memcpy(rec.Data.data(), FTail.data() + (at - FTailStart), rec.Data.size());
    else
        StoreFile::ReadExact(FStream, at, rec.Data.data(), rec.Data.size());
    return true;
}

int32_t TFileStore::GetRecordLength(int32_t index)
{
    std::lock_guard<std::mutex> g(FLock);
    if (index < 0 || index >= FCount.load(std::memory_order_relaxed))
        return 0;
    return FIndex[static_cast<size_t>(index)].Length;
}

void TFileStore::Clear()
{
    std::lock_guard<std::mutex> g(FLock);
    // Emptying the open file keeps its name, rights and handle: the store is
    // never left without a file, and nobody can take the name meanwhile. If
    // it fails the records stay readable and the error reaches the caller.
    StoreFile::Truncate(FStream);
    FCount.store(0, std::memory_order_release);
    FEnd = 0;
    FTail.clear();
    FTailStart = 0;
    FPendingBytes = 0;
    FPending.clear();
}
