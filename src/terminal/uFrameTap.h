#pragma once
// Received frames as they complete, on a thread of their own: a queue the
// session broadcasts received chunks into, a framer that cuts them, and a
// handler that sees every frame. The receive thread and the window never
// wait for it; a handler that is slow only delays its own frames (and a
// full queue drops only its own chunks).
//
// The queue is shut while the tap is stopped, so nothing is held or
// counted as lost for a tap nobody runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "uFramer.h"

class TMessageQueue;
class TTerminalSession;

class TFrameTap {
public:
    static constexpr int32_t QueueSlots = 1024;

    // A completed received frame; nowUs: the steady clock when it was cut.
    using TOnFrame = std::function<void(const TFrame &frame, uint64_t nowUs)>;
    // Called whenever the thread wakes; returns the steady time in
    // microseconds at which it wants to be woken again, 0 for none.
    using TOnWake = std::function<uint64_t(uint64_t nowUs)>;

    // Subscribes the tap's queue to the session's received data.
    explicit TFrameTap(TTerminalSession &session);
    // Takes the queue out of the session again; the session must outlive the tap.
    ~TFrameTap();
    TFrameTap(const TFrameTap &) = delete;
    TFrameTap &operator=(const TFrameTap &) = delete;

    // Starts the thread with a fresh framer; a running tap is stopped first.
    void Start(const TFramingRule &rule, double charTimeUs, TOnFrame onFrame, TOnWake onWake = {});
    // Ends the thread; a frame still being collected is dropped.
    void Stop();
    bool Running() const { return FThread.joinable(); }

    TMessageQueue &Queue() { return *FQueue; }

private:
    void Loop(TFramingRule rule, double charTimeUs);

    TTerminalSession &FSession;
    std::unique_ptr<TMessageQueue> FQueue;
    std::thread FThread;
    TOnFrame FOnFrame;
    TOnWake FOnWake;
};
