#pragma once
// The receive thread: reads the serial engine in a loop (4096-byte buffer;
// a wait with no time-out where the port allows one, else 100 ms waits) and
// hands every chunk to the dispatcher as received data,
// stamped with both clocks as its read returns.
//
// Created suspended; the owner sets the termination notice, then Start()s
// it. The thread gets a stack of StackSize bytes. Terminate() asks the loop to end; WaitFor() joins. The termination
// notice runs on the receive thread as its last act; an owner with a UI
// posts it on to its own thread. It is not destroyed automatically: the
// owner deletes it after it has finished (the destructor terminates and
// joins a thread still running).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <memory>

class TSerialEngine;
class TMessageDispatcher;
class TMessageQueue;

class TCommThread {
public:
    using TTerminateNotice = std::function<void(TCommThread *)>;

    static constexpr int32_t BufferSize = 4096;
    static constexpr int32_t ReadTimeoutMs = 100;
    static constexpr size_t StackSize = 4u << 20;
    // The consumers are not woken for every chunk (a wake-up costs a
    // consumer more than the chunk): they are woken with the chunk that
    // arrives WakeDelayMs after the first one they were not woken for, with
    // the MaxDeferredWakes-th such chunk in a row (a flood), or when a read
    // after deferred chunks finds nothing for WakeDelayMs (the data has
    // stopped). Each chunk is stamped as its read returns, and a taker that
    // polls (the window's tick) or waits with a time-out finds it anyway. A
    // device that sends every few milliseconds, or a steady stream that
    // arrives in bursts, thus costs a waiting taker one wake-up per few
    // chunks, and the receive thread wakes only for data (or once when it
    // stops).
    static constexpr int32_t MaxDeferredWakes = 63;
    static constexpr int32_t WakeDelayMs = 20;

    TCommThread(TSerialEngine *engine, TMessageDispatcher *dispatcher);
    virtual ~TCommThread();

    TCommThread(const TCommThread &) = delete;
    TCommThread &operator=(const TCommThread &) = delete;

    // The notice may be set or cleared at any time, also while running.
    void SetOnTerminate(TTerminateNotice notice);
    // A subscribed queue that must not refuse a chunk of a port whose sender
    // waits for its reader (a network port): while it is full the thread
    // stops reading, and the connection's flow control slows the sender,
    // until a quarter of it is free again. On other ports a full queue
    // refuses chunks as any does: a serial line does not wait. Set before
    // Start; the queue outlives the thread.
    void SetPacingQueue(TMessageQueue *queue) { FPacing = queue; }
    // The thread does not read: it waits for room in the pacing queue.
    bool WaitingForRoom() const { return FWaitingForRoom.load(std::memory_order_acquire); }
    void Start();
    void Terminate();
    bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
    // Joins the thread; returns at once if it was never started.
    void WaitFor();
    bool Finished() const { return FFinished.load(std::memory_order_acquire); }
    // Reads begun (each ends with data, a stop, an error or a time-out):
    // what a silent line costs the thread. Any thread.
    int64_t ReadsBegun() const { return FReadsBegun.load(std::memory_order_relaxed); }
    // Empty unless an error ended the loop; read after the thread has ended.
    const std::string &FailureText() const { return FFailureText; }

protected:
    // The thread body.
    virtual void Execute();

private:
    void Run();
    struct TPlatformThread;
    friend struct TPlatformThread;

    TSerialEngine *FEngine;
    TMessageDispatcher *FDispatcher;
    TMessageQueue *FPacing = nullptr;
    std::string FFailureText;

    // The standard thread cannot be given a stack size: the platform's own.
    std::unique_ptr<TPlatformThread> FThread;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::atomic<bool> FWaitingForRoom{false};
    std::atomic<int64_t> FReadsBegun{0};
    std::mutex FLock; // guards the notice and the termination wake-up
    std::condition_variable FWake;
    TTerminateNotice FOnTerminate;
};
