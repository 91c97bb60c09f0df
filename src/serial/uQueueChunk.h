#pragma once
// An immutable piece of bytes that several message queues hold at once.
#include <atomic>
#include <cstdint>

#include "uCaptureClock.h"

// Largest payload of one chunk (the size of one queued message).
constexpr int32_t QUEUE_CHUNK_CAPACITY = 4096;

// An immutable piece of received or sent bytes, shared by every queue that
// holds it and counted by reference. Chunks are recycled through a pool for
// the process, so a steady stream allocates nothing.
class TQueueChunk {
public:
    // A chunk holding a copy of data (length clamped to 0..4096), taken at
    // stamp, with one reference for the caller.
    static TQueueChunk *Make(const void *data, int32_t length, const TCaptureStamp &stamp);
    void AddRef() { FRefs.fetch_add(1, std::memory_order_relaxed); }
    // Drops a reference; the last one returns the chunk to the pool.
    void Release();

    int32_t Length() const { return FLength; }
    const uint8_t *Data() const { return FData; }
    const TCaptureStamp &Stamp() const { return FStamp; }

    // Chunks made and not yet released for good (for tests).
    static int64_t LiveCount();

private:
    TQueueChunk() = default;
    friend struct TQueueChunkPool;

    std::atomic<int32_t> FRefs{0};
    int32_t FLength = 0;
    TCaptureStamp FStamp;
    uint8_t FData[QUEUE_CHUNK_CAPACITY];
};
