#pragma once
// Bounded first-in-first-out queue of chunks, and the dispatcher that hands
// each received chunk to every subscribed queue.
//
// Producers never block: a full queue refuses the newest chunk and counts it
// as dropped. A producer that can stop its own source instead (a reader of
// a TCP connection) waits for room before it produces (WaitForRoom). Each queue has one taking thread, which either polls (TryPop) or
// waits with a timeout (WaitPop). A queue's slots are allocated once; the
// bytes live in shared, immutable chunks, so a broadcast copies a chunk once
// however many queues take it, and memory follows what is held rather than
// the capacity of every queue.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "uQueueChunk.h"

// Largest payload of one message; longer input is cut to this size.
constexpr int32_t QUEUE_MESSAGE_DATA_SIZE = 4096;
static_assert(QUEUE_MESSAGE_DATA_SIZE == QUEUE_CHUNK_CAPACITY, "a message holds one chunk");

// The system's 64-bit millisecond tick counter (monotonic, since boot): the
// steady clock of TCaptureClock in milliseconds.
uint64_t GetTickCount64Ms();

struct TQueueMessage {
    int32_t Direction = 0;    // TDataDirection: 0 = received, 1 = sent
    uint64_t Timestamp = 0;   // the tick in milliseconds (Stamp.TickMs())
    int32_t Length = 0;       // valid bytes in Data, 0 .. QUEUE_MESSAGE_DATA_SIZE
    // Both clocks when the bytes were taken: at the read for received data
    // (the receive thread's stamp), at the push otherwise.
    TCaptureStamp Stamp;
    uint8_t Data[QUEUE_MESSAGE_DATA_SIZE]; // bytes from Length on are undefined
};

enum TQueueResult : int32_t {
    qrOk = 0,      // done
    qrFull = 1,    // the queue was full; nothing stored
    qrEmpty = 2,   // nothing to take
    qrTimeout = 3, // a waiting take ended without a message
    qrClosed = 4   // the queue is shut down
};

class TMessageQueue {
public:
    // A capacity below 2 becomes 2.
    explicit TMessageQueue(int32_t capacity);
    virtual ~TMessageQueue();

    TMessageQueue(const TMessageQueue &) = delete;
    TMessageQueue &operator=(const TMessageQueue &) = delete;

    // Stores a copy of data (length clamped to 0..4096) stamped with the
    // clocks at the push. qrOk, qrFull or qrClosed; never waits.
    TQueueResult Push(const void *data, int32_t length, int32_t direction);
    // The same with the stamp of when the bytes were taken.
    TQueueResult Push(const void *data, int32_t length, int32_t direction, const TCaptureStamp &stamp);
    // Stores a reference to chunk (not copied; the queue takes a reference
    // of its own when it accepts it), with the chunk's stamp. Results as
    // Push. signal false: the
    // waiting taker is not woken yet; the next push with signal true (taken
    // or refused) wakes it, or its wait runs out and it finds the message.
    TQueueResult PushChunk(TQueueChunk *chunk, int32_t direction, bool signal = true);
    // Wakes the taker for messages pushed without a signal, if any.
    void Signal();
    // A waiting taker is woken only once count messages are held (or the
    // queue shuts down); one that waits with a time-out finds fewer when
    // its wait runs out. For a taker that is only a backstop to another
    // (the window's tick drains the same queue). Default 1; at most the
    // capacity.
    void SetWakeThreshold(int32_t count);
    // Takes the oldest message. qrOk, qrEmpty or qrClosed; never waits.
    TQueueResult TryPop(TQueueMessage &message);
    // As TryPop, but waits up to timeoutMs for a message.
    // qrOk, qrTimeout or qrClosed.
    TQueueResult WaitPop(TQueueMessage &message, uint32_t timeoutMs);
    // Waits up to timeoutMs until a message is held, without taking it (a
    // taker that must take and use messages under a lock of its own);
    // NoTimeout waits until one is or the queue shuts down.
    // qrOk, qrTimeout or qrClosed.
    static constexpr uint32_t NoTimeout = UINT32_MAX;
    TQueueResult WaitReady(uint32_t timeoutMs);
    // For a producer that must not have a message refused (a reader whose
    // sender waits while it does not read): returns at once while the queue
    // has room; when it is full, waits until a quarter of it is free again
    // (woken for every free slot, the producer would cost a wake-up per
    // message), the queue shuts down, or stop is set (see WakeProducer).
    void WaitForRoom(const std::atomic<bool> &stop);
    // Makes a producer waiting in WaitForRoom look at its stop flag.
    void WakeProducer();
    // Empties the queue and reopens a shut-down queue; counters are kept.
    void Clear();
    // Refuses all further pushes and takes, and wakes a waiting taker.
    void Shutdown();

    int32_t Capacity() const { return FCapacity; }
    int32_t Count() const;
    int64_t TotalPushed() const;
    int64_t TotalPopped() const;
    int64_t Dropped() const;
    bool IsClosed() const { return FClosed.load(std::memory_order_acquire); }

private:
    struct TSlot {
        int32_t Direction = 0;
        TCaptureStamp Stamp;
        TQueueChunk *Chunk = nullptr; // null: an empty message
    };
    // stamp null: stamped with the clocks now, under the lock, so the
    // stamps of a queue pushed from several threads never go backwards.
    TQueueResult PushStamped(TQueueChunk *chunk, int32_t direction, bool signal, const TCaptureStamp *stamp);
    // Caller holds FLock and has checked FCount > 0.
    void TakeHead(TQueueMessage &message);
    // Caller holds FLock. Releases every held chunk and empties the queue.
    void ReleaseAll();

    std::unique_ptr<TSlot[]> FSlots;
    int32_t FCapacity;
    int32_t FHead = 0;
    int32_t FTail = 0;
    int32_t FCount = 0;
    int64_t FTotalPushed = 0;
    int64_t FTotalPopped = 0;
    int64_t FDropped = 0;
    mutable std::mutex FLock;
    // An accepted message has not been signalled yet.
    bool FSignalPending = false;
    int32_t FWakeThreshold = 1;
    // Signalled once per accepted message (or per batch of deferred ones)
    // and by Shutdown. The waiter checks
    // the queue itself, so a stale signal never turns into a false result.
    std::condition_variable FDataEvent;
    std::atomic<bool> FClosed{false};
    // A producer waits in WaitForRoom; it is woken once no more than
    // FResumeCount messages are held.
    bool FProducerWaiting = false;
    int32_t FResumeCount = 0;
    std::condition_variable FRoomEvent;
};

class TMessageDispatcher {
public:
    TMessageDispatcher() = default;
    virtual ~TMessageDispatcher() = default;

    TMessageDispatcher(const TMessageDispatcher &) = delete;
    TMessageDispatcher &operator=(const TMessageDispatcher &) = delete;

    // Adds the queue (not owned) unless it is already subscribed.
    void Subscribe(TMessageQueue *queue);
    // Removes the queue; nothing happens if it is not subscribed.
    void Unsubscribe(TMessageQueue *queue);
    // Pushes data in pieces of at most 4096 bytes to every subscribed queue,
    // in subscription order; each piece is copied once and shared by the
    // queues. Result: number of pushes that returned qrOk. more: the caller
    // broadcasts again at once (a flood), so the takers are not woken for
    // this chunk; the next broadcast without more wakes them for all.
    int32_t Broadcast(const void *data, int32_t length, int32_t direction, bool more = false);
    // The same for bytes taken at stamp (the receive thread stamps each
    // read); the other stamps every piece with the clocks at its call.
    int32_t Broadcast(const void *data, int32_t length, int32_t direction, const TCaptureStamp &stamp,
                      bool more = false);
    // Wakes the takers of every subscribed queue for what was broadcast
    // with more (the burst has ended).
    void Flush();

    int32_t SubscriberCount() const;

private:
    // Lock order: this lock, then a queue's lock.
    mutable std::mutex FLock;
    std::vector<TMessageQueue *> FSubscribers;
};
