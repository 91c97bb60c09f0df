#include "uQueueChunk.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

// Free chunks for the whole process. Never destroyed: a queue or a chunk may
// outlive any owner one could give it (static destruction order included).
struct TQueueChunkPool {
    // Free chunks kept for reuse; more are given back to the system.
    static constexpr size_t MaxSpare = 1024;

    std::mutex Lock;
    std::vector<TQueueChunk *> Free;
    std::atomic<int64_t> Live{0};

    static TQueueChunkPool &Get()
    {
        static TQueueChunkPool *pool = new TQueueChunkPool;
        return *pool;
    }

    TQueueChunk *Take()
    {
        {
            std::lock_guard<std::mutex> guard(Lock);
            if (!Free.empty()) {
                TQueueChunk *chunk = Free.back();
                Free.pop_back();
                Live.fetch_add(1, std::memory_order_relaxed);
                return chunk;
            }
        }
        Live.fetch_add(1, std::memory_order_relaxed);
        return new TQueueChunk;
    }

    void Give(TQueueChunk *chunk)
    {
        Live.fetch_sub(1, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> guard(Lock);
            if (Free.size() < MaxSpare) {
                Free.push_back(chunk);
                return;
            }
        }
        delete chunk;
    }
};

TQueueChunk *TQueueChunk::Make(const void *data, int32_t length, const TCaptureStamp &stamp)
{
    length = std::clamp(length, 0, QUEUE_CHUNK_CAPACITY);
    if (data == nullptr)
        length = 0;
    TQueueChunk *chunk = TQueueChunkPool::Get().Take();
    chunk->FRefs.store(1, std::memory_order_relaxed);
    chunk->FLength = length;
    chunk->FStamp = stamp;
    if (length > 0)
        std::memcpy(chunk->FData, data, static_cast<size_t>(length));
    return chunk;
}

void TQueueChunk::Release()
{
    // The bytes were written before the chunk was shared; the last holder
    // must see every holder's use finished before it is reused.
    if (FRefs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        TQueueChunkPool::Get().Give(this);
}

int64_t TQueueChunk::LiveCount()
{
    return TQueueChunkPool::Get().Live.load(std::memory_order_relaxed);
}
