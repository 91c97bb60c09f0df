#pragma once
// Replaces the clocks every chunk is stamped with (TCaptureClock) for the
// life of the object, so a test can make them jump and stop as a suspend or
// a clock change does. Each reading advances both clocks by Step.
#include <atomic>
#include <cstdint>

#include "uCaptureClock.h"

class TFakeCaptureClock {
public:
    TFakeCaptureClock(uint64_t tickUs, int64_t wallUs, int64_t stepUs = 0)
    {
        Tick().store(tickUs);
        Wall().store(wallUs);
        Step().store(stepUs);
        TCaptureClock::SetSource(&Read);
    }
    ~TFakeCaptureClock() { TCaptureClock::SetSource(nullptr); }
    TFakeCaptureClock(const TFakeCaptureClock &) = delete;
    TFakeCaptureClock &operator=(const TFakeCaptureClock &) = delete;

    // Both clocks go on by us.
    void Advance(int64_t us)
    {
        Tick().fetch_add(uint64_t(us));
        Wall().fetch_add(us);
    }
    // The machine sleeps for us: the steady clock stops, the wall clock goes on.
    void Suspend(int64_t us) { Wall().fetch_add(us); }
    // The wall clock is set by us (back when negative); the steady one is not.
    void SetWallBy(int64_t us) { Wall().fetch_add(us); }

    static TCaptureStamp Peek() { return TCaptureStamp{Tick().load(), Wall().load()}; }

private:
    static std::atomic<uint64_t> &Tick()
    {
        static std::atomic<uint64_t> v{0};
        return v;
    }
    static std::atomic<int64_t> &Wall()
    {
        static std::atomic<int64_t> v{0};
        return v;
    }
    static std::atomic<int64_t> &Step()
    {
        static std::atomic<int64_t> v{0};
        return v;
    }
    static TCaptureStamp Read()
    {
        const int64_t step = Step().load();
        const uint64_t tick = Tick().fetch_add(uint64_t(step));
        const int64_t wall = Wall().fetch_add(step);
        return TCaptureStamp{tick, wall};
    }
};
