#pragma once
// The receive thread: reads the serial engine in a loop (4096-byte buffer,
// 100 ms waits) and hands every chunk to the dispatcher as received data.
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

class TCommThread {
public:
    using TTerminateNotice = std::function<void(TCommThread *)>;

    static constexpr int32_t BufferSize = 4096;
    static constexpr int32_t ReadTimeoutMs = 100;
    static constexpr size_t StackSize = 4u << 20;
    // Chunks in a row handed on before the consumers are woken, the longest
    // they are left asleep while a burst goes on (a slower flood still
    // reaches them soon), and how long the read after a deferred chunk
    // waits before it wakes them anyway.
    static constexpr int32_t MaxDeferredWakes = 63;
    static constexpr int32_t MaxWakeDelayMs = 5;
    static constexpr int32_t BurstGapMs = 1;
    // How long a trickle's chunks are handed on before their consumers are
    // woken (counted from the first; a trickle that stops wakes them when
    // the next read finds nothing). Each chunk is stamped when it is handed
    // on, and a taker that polls (the window's tick) or waits with a time-out
    // finds it anyway; a device sending every few milliseconds thus costs a
    // waiting taker one wake-up per few chunks rather than one per chunk.
    static constexpr int32_t TrickleWakeDelayMs = 20;

    TCommThread(TSerialEngine *engine, TMessageDispatcher *dispatcher);
    virtual ~TCommThread();

    TCommThread(const TCommThread &) = delete;
    TCommThread &operator=(const TCommThread &) = delete;

    // The notice may be set or cleared at any time, also while running.
    void SetOnTerminate(TTerminateNotice notice);
    void Start();
    void Terminate();
    bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
    // Joins the thread; returns at once if it was never started.
    void WaitFor();
    bool Finished() const { return FFinished.load(std::memory_order_acquire); }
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
    std::string FFailureText;

    // The standard thread cannot be given a stack size: the platform's own.
    std::unique_ptr<TPlatformThread> FThread;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::mutex FLock; // guards the notice and the termination wake-up
    std::condition_variable FWake;
    TTerminateNotice FOnTerminate;
};
