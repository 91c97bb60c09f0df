#include "uMessageQueue.h"

#include <algorithm>
#include <chrono>
#include <cstring>

uint64_t GetTickCount64Ms()
{
    return TCaptureClock::Now().TickMs();
}

// ---------------------------------------------------------------------------
// Queue

TMessageQueue::TMessageQueue(int32_t capacity)
    : FCapacity(capacity < 2 ? 2 : capacity)
{
    FSlots = std::make_unique<TSlot[]>(static_cast<size_t>(FCapacity));
    FResumeCount = FCapacity - std::max(1, FCapacity / 4);
}

TMessageQueue::~TMessageQueue()
{
    // Wakes a waiting taker but does not wait for it to leave, so the taking thread must be done
    // with the queue before it is destroyed.
    Shutdown();
    std::lock_guard<std::mutex> guard(FLock);
    ReleaseAll();
}

TQueueResult TMessageQueue::Push(const void *data, int32_t length, int32_t direction)
{
    if (FClosed.load(std::memory_order_acquire))
        return qrClosed;
    if (length <= 0 || data == nullptr)
        return PushStamped(nullptr, direction, true, nullptr);
    TQueueChunk *chunk = TQueueChunk::Make(data, length, TCaptureStamp{});
    const TQueueResult result = PushStamped(chunk, direction, true, nullptr);
    chunk->Release();
    return result;
}

TQueueResult TMessageQueue::Push(const void *data, int32_t length, int32_t direction, const TCaptureStamp &stamp)
{
    if (FClosed.load(std::memory_order_acquire))
        return qrClosed;
    if (length <= 0 || data == nullptr)
        return PushStamped(nullptr, direction, true, &stamp);
    TQueueChunk *chunk = TQueueChunk::Make(data, length, stamp);
    const TQueueResult result = PushStamped(chunk, direction, true, &stamp);
    chunk->Release();
    return result;
}

TQueueResult TMessageQueue::PushChunk(TQueueChunk *chunk, int32_t direction, bool signal)
{
    return PushStamped(chunk, direction, signal, chunk ? &chunk->Stamp() : nullptr);
}

TQueueResult TMessageQueue::PushStamped(TQueueChunk *chunk, int32_t direction, bool signal, const TCaptureStamp *stamp)
{
    if (FClosed.load(std::memory_order_acquire))
        return qrClosed;
    TQueueResult result = qrOk;
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (FClosed.load(std::memory_order_relaxed))
            return qrClosed;
        if (FCount >= FCapacity) {
            ++FDropped;
            result = qrFull;
        } else {
            TSlot &slot = FSlots[static_cast<size_t>(FTail)];
            slot.Direction = direction;
            slot.Stamp = stamp ? *stamp : TCaptureClock::Now();
            slot.Chunk = nullptr;
            if (chunk != nullptr && chunk->Length() > 0) {
                chunk->AddRef();
                slot.Chunk = chunk;
            }
            FTail = (FTail + 1) % FCapacity;
            ++FCount;
            ++FTotalPushed;
            FSignalPending = true;
        }
        // A refused push still wakes the taker for what was deferred before.
        wake = signal && FSignalPending && FCount >= FWakeThreshold;
        if (wake)
            FSignalPending = false;
    }
    if (wake)
        FDataEvent.notify_one();
    return result;
}

void TMessageQueue::Signal()
{
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (!FSignalPending || FCount < FWakeThreshold)
            return;
        FSignalPending = false;
    }
    // Notified after the lock is released, so the woken taker does not at once block on it.
    FDataEvent.notify_one();
}

void TMessageQueue::SetWakeThreshold(int32_t count)
{
    std::lock_guard<std::mutex> guard(FLock);
    // A threshold above the capacity could never be reached. With capacity 8, a count of 20
    // becomes 8 and 0 becomes 1.
    FWakeThreshold = std::clamp(count, 1, FCapacity);
}

void TMessageQueue::TakeHead(TQueueMessage &message)
{
    TSlot &slot = FSlots[static_cast<size_t>(FHead)];
    message.Direction = slot.Direction;
    message.Stamp = slot.Stamp;
    message.Timestamp = slot.Stamp.TickMs();
    message.Length = 0;
    if (slot.Chunk != nullptr) {
        message.Length = slot.Chunk->Length();
        // Only the valid bytes: the rest of a message is undefined anyway.
        std::memcpy(message.Data, slot.Chunk->Data(), static_cast<size_t>(message.Length));
        slot.Chunk->Release();
        slot.Chunk = nullptr;
    }
    FHead = (FHead + 1) % FCapacity;
    --FCount;
    ++FTotalPopped;
    if (FProducerWaiting && FCount <= FResumeCount)
        FRoomEvent.notify_one();
}

void TMessageQueue::ReleaseAll()
{
    for (int32_t i = 0; i < FCount; ++i) {
        TSlot &slot = FSlots[static_cast<size_t>((FHead + i) % FCapacity)];
        if (slot.Chunk != nullptr)
            slot.Chunk->Release();
        slot.Chunk = nullptr;
    }
    FHead = 0;
    FTail = 0;
    FCount = 0;
    if (FProducerWaiting)
        FRoomEvent.notify_one();
}

TQueueResult TMessageQueue::TryPop(TQueueMessage &message)
{
    // Closing wins over content: messages still held stay in their slots, out of reach, until
    // Clear or the destructor releases them.
    if (FClosed.load(std::memory_order_acquire))
        return qrClosed;
    std::lock_guard<std::mutex> guard(FLock);
    if (FCount == 0)
        return qrEmpty;
    TakeHead(message);
    return qrOk;
}

TQueueResult TMessageQueue::WaitPop(TQueueMessage &message, uint32_t timeoutMs)
{
    if (FClosed.load(std::memory_order_acquire))
        return qrClosed;
    std::unique_lock<std::mutex> guard(FLock);
    if (FCount > 0) {
        TakeHead(message);
        return qrOk;
    }
    // The condition is tested once more when the time runs out, so a message pushed without a
    // signal is then returned as qrOk, not qrTimeout.
    FDataEvent.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] {
        return FCount > 0 || FClosed.load(std::memory_order_relaxed);
    });
    if (FClosed.load(std::memory_order_acquire))
        return qrClosed;
    if (FCount == 0)
        return qrTimeout;
    TakeHead(message);
    return qrOk;
}

TQueueResult TMessageQueue::WaitReady(uint32_t timeoutMs)
{
    if (FClosed.load(std::memory_order_acquire))
        return qrClosed;
    std::unique_lock<std::mutex> guard(FLock);
    const auto held = [this] { return FCount > 0 || FClosed.load(std::memory_order_relaxed); };
    if (timeoutMs == NoTimeout)
        FDataEvent.wait(guard, held);
    else
        FDataEvent.wait_for(guard, std::chrono::milliseconds(timeoutMs), held);
    if (FClosed.load(std::memory_order_acquire))
        return qrClosed;
    return FCount > 0 ? qrOk : qrTimeout;
}

void TMessageQueue::WaitForRoom(const std::atomic<bool> &stop)
{
    std::unique_lock<std::mutex> guard(FLock);
    if (FCount < FCapacity)
        return;
    FProducerWaiting = true;
    FRoomEvent.wait(guard, [&] {
        return FCount <= FResumeCount || FClosed.load(std::memory_order_relaxed) ||
               stop.load(std::memory_order_acquire);
    });
    FProducerWaiting = false;
}

void TMessageQueue::WakeProducer()
{
    // Under the lock, so a producer between its look at the flag and its
    // wait cannot miss the wake-up.
    std::lock_guard<std::mutex> guard(FLock);
    FRoomEvent.notify_all();
}

void TMessageQueue::Clear()
{
    std::lock_guard<std::mutex> guard(FLock);
    // Discarded messages count neither as popped nor as dropped: after 5 pushes, 2 pops and a
    // Clear, the totals read 5 and 2 with Count 0.
    ReleaseAll();
    FClosed.store(false, std::memory_order_release);
}

void TMessageQueue::Shutdown()
{
    {
        // Set under the lock so a taker between its check and its wait
        // cannot miss the wake-up.
        std::lock_guard<std::mutex> guard(FLock);
        FClosed.store(true, std::memory_order_release);
    }
    FDataEvent.notify_all();
    FRoomEvent.notify_all();
}

int32_t TMessageQueue::Count() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return FCount;
}

int64_t TMessageQueue::TotalPushed() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return FTotalPushed;
}

int64_t TMessageQueue::TotalPopped() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return FTotalPopped;
}

int64_t TMessageQueue::Dropped() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return FDropped;
}

void TMessageDispatcher::Subscribe(TMessageQueue *queue)
{
    if (queue == nullptr)
        return;
    std::lock_guard<std::mutex> guard(FLock);
    if (std::find(FSubscribers.begin(), FSubscribers.end(), queue) == FSubscribers.end())
        FSubscribers.push_back(queue);
}

void TMessageDispatcher::Unsubscribe(TMessageQueue *queue)
{
    // Broadcast and Flush hold this lock throughout, so once this returns neither is still using
    // the queue. Unsubscribe a queue before destroying it, since only its raw pointer is kept.
    std::lock_guard<std::mutex> guard(FLock);
    auto it = std::find(FSubscribers.begin(), FSubscribers.end(), queue);
    if (it != FSubscribers.end())
        FSubscribers.erase(it);
}

int32_t TMessageDispatcher::Broadcast(const void *data, int32_t length, int32_t direction, bool more)
{
    if (length <= 0 || data == nullptr)
        return 0;
    return Broadcast(data, length, direction, TCaptureClock::Now(), more);
}

int32_t TMessageDispatcher::Broadcast(const void *data, int32_t length, int32_t direction, const TCaptureStamp &stamp,
                                      bool more)
{
    if (length <= 0 || data == nullptr)
        return 0;
    const auto *bytes = static_cast<const uint8_t *>(data);
    int32_t delivered = 0;
    std::lock_guard<std::mutex> guard(FLock);
    for (int32_t offset = 0; offset < length; offset += QUEUE_MESSAGE_DATA_SIZE) {
        const int32_t piece = std::min(QUEUE_MESSAGE_DATA_SIZE, length - offset);
        // One copy for all: every queue holds a reference to the same bytes.
        TQueueChunk *chunk = TQueueChunk::Make(bytes + offset, piece, stamp);
        // Woken once, after the last piece of the last chunk of a burst.
        const bool signal = !more && offset + piece >= length;
        for (TMessageQueue *queue : FSubscribers)
            if (queue->PushChunk(chunk, direction, signal) == qrOk)
                ++delivered;
        chunk->Release();
    }
    return delivered;
}

void TMessageDispatcher::Flush()
{
    std::lock_guard<std::mutex> guard(FLock);
    for (TMessageQueue *queue : FSubscribers)
        queue->Signal();
}

int32_t TMessageDispatcher::SubscriberCount() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return static_cast<int32_t>(FSubscribers.size());
}
