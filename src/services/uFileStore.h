#pragma once
// Append-only record store on disk: the bytes stay in the file, memory holds
// one small index entry per record and a copy of the newest records (at most
// TailBytes), which are read from memory rather than from the file: a view
// that follows the tail reads what was just written without a system call.
// Every operation takes the store's lock, so a store may be shared between
// threads.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "uCaptureClock.h"
#include "uStoreFile.h"

using TBytes = std::vector<uint8_t>;

enum TDataDirection : uint8_t { ddRX = 0, ddTX = 1 };

struct TStoreRecord {
    uint64_t Timestamp;   // the steady tick in milliseconds (TickUs / 1000): orders records
    TDataDirection Direction;
    TBytes Data;
    uint64_t TickUs = 0;  // the steady tick when the chunk was taken, microseconds
    int64_t WallUs = 0;   // the real-time clock then, microseconds since 1970 UTC: what is shown
};

struct TStoreIndexEntry {
    int64_t Offset;
    int32_t Length;
    TDataDirection Direction;
    uint64_t TickUs;
    int64_t WallUs;
};

class TFileStore {
public:
    // Size of the record header in the file: tick in microseconds (8),
    // direction with StampedMark (1), length (4), wall time in microseconds (8).
    static constexpr int64_t HeaderSize = 21;
    // Records of earlier versions: tick in milliseconds (8), direction (1),
    // length (4), no wall time. Such files are read, never written.
    static constexpr int64_t LegacyHeaderSize = 13;
    // Set in the direction byte of a record with the longer header.
    static constexpr uint8_t StampedMark = 0x80;
    // Headers are read this much at a time when a file is indexed.
    static constexpr size_t IndexBlockBytes = size_t(1) << 20;
    static constexpr int32_t InitialCapacity = 4096;
    // Newest file bytes kept in memory.
    static constexpr size_t TailBytes = size_t(1) << 20;

    // File names here are UTF-8 (path::string() of a path, which is UTF-8 with
    // libstdc++ on Windows too).
    // Creates the file exclusively (owner-only rights, no link followed) and
    // holds its advisory lock (StoreFile::TryLock) for the store's life, so
    // that a scan for stores of dead sessions leaves it alone.
    // Throws std::system_error when the file cannot be created, also when
    // the name is already taken.
    explicit TFileStore(const std::string &fileName);
    // Reads the records of an existing store file (one a dead session left),
    // in either layout: the index is built from the record headers, read in
    // blocks, up to the first record the file does not hold whole. The store
    // is for reading; it takes no lock. Null when cancel was set meanwhile.
    // Throws std::system_error when the file cannot be opened or read.
    static std::unique_ptr<TFileStore> OpenExisting(const std::string &fileName,
                                                    const std::atomic<bool> *cancel = nullptr);
    // Creates a store at fileName or, when that name is taken, at the first
    // free name with "_2", "_3", ... before the extension. FileName() tells
    // which one was used. Other errors propagate.
    static std::unique_ptr<TFileStore> CreateUnique(const std::string &fileName);
    // Creates fileName exclusively and takes its lock, as the constructor
    // does, for a file its caller writes in a form of its own. Throws
    // std::system_error (errc::file_exists when the name is taken).
    static StoreFile::THandle CreateLocked(const std::string &fileName);
    // The name CreateUnique tries at its n-th try: fileName for 1, else
    // with "_n" before the extension.
    static std::string NumberedName(const std::string &fileName, int n);
    static constexpr int MaxNumberedNames = 1000;
    // "<dir>/<prefix>YYYYMMDD_HHnnss.logstore" for the local time of now.
    static std::string TimeStampedName(const std::string &dir, const std::string &prefix, std::time_t now);

    ~TFileStore();
    TFileStore(const TFileStore &) = delete;
    TFileStore &operator=(const TFileStore &) = delete;

    // Appends one record taken at stamp. Absent data with length >= 1, or a
    // negative length, changes nothing. A failed write throws and leaves
    // Count as it was.
    void Append(const TCaptureStamp &stamp, TDataDirection direction, const uint8_t *data, int32_t length);
    // The same for a record taken at the millisecond tick timestampMs: its
    // wall time is the real-time clock now less the tick's age.
    void Append(uint64_t timestampMs, TDataDirection direction, const uint8_t *data, int32_t length);
    // Appends as Append, but the record is written, and counted, only by the
    // next Flush (or Append): several records then cost one write. A record
    // too large to wait is written at once (with those before it).
    void AppendLater(const TCaptureStamp &stamp, TDataDirection direction, const uint8_t *data, int32_t length);
    void AppendLater(uint64_t timestampMs, TDataDirection direction, const uint8_t *data, int32_t length);
    // Stamps for a millisecond tick, as the Append that takes one.
    static TCaptureStamp StampOfTick(uint64_t timestampMs);
    // Writes the records appended since the last write in one go. A failed
    // write throws; none of them is counted then.
    void Flush();
    // True with rec filled for 0 <= index < Count; otherwise false with
    // rec.Data empty. A failed read throws.
    bool GetRecord(int32_t index, TStoreRecord &rec);
    // Data length of record index from memory, 0 when out of range.
    int32_t GetRecordLength(int32_t index);
    // Discards every record and starts an empty file under the same name.
    void Clear();

    int32_t Count() const { return FCount.load(std::memory_order_acquire); }
    // Sum of the data lengths of the records in one direction.
    int64_t TotalBytes(TDataDirection direction);
    const std::string &FileName() const { return FFileName; }
    // The file holds records of the earlier layout, which carry no wall
    // time: theirs is the tick plus LegacyWallOffsetUs, the offset between
    // the clocks now unless the reader knows better (the ticks may count
    // from an earlier start of the machine).
    bool Legacy() const { return FLegacy; }
    int64_t LegacyWallOffsetUs() const { return FLegacyOffsetUs; }
    void SetLegacyWallOffsetUs(int64_t offsetUs) { FLegacyOffsetUs = offsetUs; }

private:
    struct TOpenTag {};
    TFileStore(const std::string &fileName, StoreFile::THandle handle, TOpenTag);
    // False when cancel was set before the end.
    bool IndexRecords(const std::atomic<bool> *cancel);
    // Caller holds FLock. As the public ones.
    void AppendLocked(const TCaptureStamp &stamp, TDataDirection direction, const uint8_t *data, int32_t length);
    void FlushLocked();
    // Caller holds FLock: the file's end, asked again after a failed write.
    int64_t EndLocked();
    // Caller holds FLock: makes room for extra (at most TailBytes / 2) bytes
    // after the tail's end, writing what waits and dropping the oldest bytes.
    void MakeTailRoom(size_t extra);
    // Caller holds FLock: counts a written record.
    void IndexLocked(const TStoreIndexEntry &entry);

    std::mutex FLock;
    StoreFile::THandle FStream;
    std::string FFileName;
    std::vector<TStoreIndexEntry> FIndex;
    std::atomic<int32_t> FCount{0};
    int32_t FCapacity = 0;
    // End of the file as this store last wrote it; -1 after a failed write,
    // when the file is asked again (the failed bytes stay, the next record follows).
    int64_t FEnd = 0;
    // Bytes of the file from FTailStart on, the last FPendingBytes of them
    // appended but not written yet (their index entries wait in FPending).
    std::vector<uint8_t> FTail;
    int64_t FTailStart = 0;
    size_t FPendingBytes = 0;
    std::vector<TStoreIndexEntry> FPending;
    bool FLegacy = false;
    int64_t FLegacyOffsetUs = 0;
};
