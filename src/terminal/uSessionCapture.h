#pragma once
// The capture of one terminal session: everything between the port's
// receive thread and the session record store.
//
// It owns the store (in the first folder that can take it), the dispatcher
// with the window's receive queue and the other consumers, the receive
// thread (started on an engine the session hands it), the capture thread
// that stores what the receive queue holds, the RX and TX counters and the
// idle spell of the window's view.
//
// The store keeps the true order of RX and TX because every take from the
// receive queue and every append happen under one lock, the capture lock.
// The send path records what went out through StoreSent, which takes the
// same lock and stores the received chunks queued before those bytes first:
// that is the one meeting point of the two directions.
//
// Its events (OnReceiveStopped, OnStoreFailed, OnStoreResumed,
// OnRecordGrew) are the session's; what it posts goes through the session's
// poster. The end of a receive thread is handed to the session (see the
// constructor), which decides what else ends with it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "uCaptureClock.h"
#include "uSessionEvents.h"
#include "uStoreGuard.h"

class TCommThread;
class TFileStore;
class TLogManager;
class TMessageDispatcher;
class TMessageQueue;
class TSerialEngine;
struct TQueueMessage;
enum TDataDirection : uint8_t;

// No folder could take the session record store. what(): the user's text
// in the current language, naming each folder tried and why it failed.
class EStoreUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TSessionCapture {
public:
    static constexpr int32_t RecvQueueSlots = 1024;
    // The longest the capture thread sleeps while fewer chunks wait than
    // wake it (the window's tick normally takes them long before).
    static constexpr int32_t CaptureWaitMs = 500;
    // Bytes of the trial write that proves a folder can take the store.
    static constexpr int32_t StoreProbeBytes = 4096;

    using TCommThreadFactory =
        std::function<std::unique_ptr<TCommThread>(TSerialEngine *, TMessageDispatcher *)>;
    using TPoster = std::function<void(std::function<void()>)>;

    // Creates the store in the first of storeDirs that can take it (created
    // when missing, checked with a trial write; EStoreUnavailable when none
    // can), the dispatcher with the receive queue subscribed, and starts the
    // capture thread. log: the session's log writer, whose queue receives
    // while a receive thread runs. events and poster are the session's and
    // are read when used. receiveEnded: runs on the UI thread when a receive
    // thread ends on its own (or at once on that thread without a poster).
    TSessionCapture(const std::vector<std::filesystem::path> &storeDirs, TLogManager &log, TSessionEvents &events,
                    const TPoster &poster, std::function<void()> receiveEnded);
    // Closes the store and deletes its file. StopCapture must have run.
    ~TSessionCapture();

    TSessionCapture(const TSessionCapture &) = delete;
    TSessionCapture &operator=(const TSessionCapture &) = delete;

    TMessageDispatcher &Dispatcher() { return *FDispatcher; }
    TMessageQueue &RecvQueue() { return *FRecvQueue; }
    TFileStore &Store() { return *FStore; }
    const std::string &StoreFileName() const { return FStoreFileName; }

    // How receive threads are made; empty: a TCommThread.
    void SetCommThreadFactory(TCommThreadFactory factory) { FFactory = std::move(factory); }
    // Queues that receive data while a receive thread runs, besides the
    // window's own. Emptied at every start that asks for it.
    void AddConsumer(TMessageQueue *queue);
    // Takes a queue out again, at once (its owner is going away).
    void RemoveConsumer(TMessageQueue *queue);

    // ---- the receive thread ----
    bool HasCommThread() const { return FCommThread != nullptr; }
    // Starts a receive thread on engine unless one runs. clearConsumers:
    // empty the other consumers' queues first (a new opening), or keep what
    // waits in them (the same opening goes on).
    void StartReceiving(TSerialEngine &engine, bool clearConsumers);
    // Stops the receive thread on request (no notice of its end).
    void StopReceiving();
    // The receive thread has ended and its notice waits.
    bool PendingReceiveEnd() const { return FReceiveEnded.load(std::memory_order_acquire); }
    // Releases a receive thread that ended on its own; false without one.
    // failure: its error text, empty when none.
    bool TakeReceiveEnd(std::string &failure);
    // Reads the receive thread has begun, 0 without one.
    int64_t ReceiveReads() const;

    // ---- storing ----
    // Stores whatever waits in the receive queue and returns the received
    // bytes stored since the last call (by either thread); tells a store
    // failure once. UI thread.
    int64_t DrainReceived();
    // Sender thread: records bytes that went out at stamp, after the
    // received chunks queued before them (see the header comment).
    void StoreSent(const TCaptureStamp &stamp, const uint8_t *data, int32_t length);
    // UI thread: tells of a store failure once (OnStoreFailed).
    void ReportStoreFailure();
    // Stores what still waits, shuts the receive queue and ends the capture
    // thread. The receive thread must be gone.
    void StopCapture();
    // Empties the store and zeroes both counters; a store that had stopped
    // on a failed write takes chunks again (OnStoreResumed).
    void ClearRecord();
    std::string StoreError() const
    {
        std::lock_guard<std::mutex> guard(FCaptureLock);
        return FStoreGuard.Error();
    }

    // ---- the view's idle spell ----
    // The view's tick found nothing new and the store holds storeCount
    // records, all shown: true when nothing came meanwhile. Until something
    // is stored (by either thread: OnRecordGrew) the capture thread sleeps
    // with no time-out and wakes for the first chunk. UI thread.
    bool NoteViewIdle(int32_t storeCount);
    bool ViewIdle() const;
    // Times the capture thread has woken. Any thread.
    int64_t CaptureWakes() const { return FCaptureWakes.load(std::memory_order_relaxed); }
    // The capture thread sleeps with no time-out. Any thread.
    bool CaptureSleeps() const { return FCaptureSleeps.load(std::memory_order_acquire); }

    // ---- counters ----
    int64_t RxBytes() const { return FRxBytes.load(std::memory_order_acquire); }
    int64_t TxBytes() const { return FTxBytes.load(std::memory_order_acquire); }
    void AddTxBytes(int64_t n) { FTxBytes.fetch_add(n, std::memory_order_acq_rel); }
    // Chunks refused by a full queue since the session began.
    struct TDropCounts {
        int64_t Record = 0;
        int64_t Log = 0;
        int64_t Consumers = 0;
        bool Any() const { return Record > 0 || Log > 0 || Consumers > 0; }
    };
    TDropCounts Dropped() const;

private:
    void CreateStore(const std::vector<std::filesystem::path> &storeDirs);
    void ReleaseCommThread();
    void CaptureLoop();
    // Caller holds FCaptureLock and has just stored: ends the view's idle
    // spell; true when OnRecordGrew is to be posted (after the lock).
    bool EndViewIdle();
    void PostRecordGrew();
    // Caller holds FCaptureLock. Takes at most maxChunks waiting chunks into
    // the store; returns how many were taken.
    int32_t CaptureWaiting(TQueueMessage &msg, int32_t maxChunks);
    // Caller holds FCaptureLock: appends unless storing has stopped. later:
    // written by the next FlushStore (or StoreChunk without later).
    void StoreChunk(const TCaptureStamp &stamp, TDataDirection direction, const uint8_t *data, int32_t length,
                    bool later = false);
    void FlushStore();
    // Runs a write to the store; its failure ends storing, to be told once.
    // A template: it runs for every chunk taken.
    template <class F>
    void GuardStore(F &&write);
    void Fire(const std::function<void()> &event);

    TLogManager &FLog;
    TSessionEvents &FEvents;
    const TPoster &FPoster;
    std::function<void()> FReceiveEndedHandler;
    TCommThreadFactory FFactory;

    std::string FStoreFileName;
    std::unique_ptr<TFileStore> FStore;
    TStoreGuard FStoreGuard; // under FCaptureLock
    std::unique_ptr<TMessageDispatcher> FDispatcher;
    std::unique_ptr<TMessageQueue> FRecvQueue;
    std::vector<TMessageQueue *> FConsumers;
    // The UI thread's buffer for its drain.
    std::unique_ptr<TQueueMessage> FMessage;

    std::unique_ptr<TCommThread> FCommThread;
    // Bumped whenever a thread is released, so a notice queued for an
    // earlier thread is recognised as stale.
    std::shared_ptr<std::atomic<unsigned>> FGeneration;
    std::atomic<bool> FReceiveEnded{false};

    // Guards taking from the receive queue together with storing, the store's
    // appends and clear, and the RX counter.
    mutable std::mutex FCaptureLock;
    std::thread FCapture;
    std::unique_ptr<TQueueMessage> FCaptureMessage;
    std::atomic<int64_t> FRxBytes{0};
    int64_t FRxReported = 0;
    // Under FCaptureLock: the view's tick has stopped until OnRecordGrew.
    bool FViewIdle = false;
    std::atomic<int64_t> FCaptureWakes{0};
    std::atomic<bool> FCaptureSleeps{false};
    // Changed under FCaptureLock (the sender thread records there).
    std::atomic<int64_t> FTxBytes{0};
    // The sender thread's buffer for taking received chunks before its record.
    std::unique_ptr<TQueueMessage> FSendMessage;

    // Lives while the capture does; a posted notice for one gone is dropped.
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
};
