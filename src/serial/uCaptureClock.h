#pragma once
// The clocks every chunk is stamped with when it is taken: the steady tick,
// which orders records and times the gaps between them, and the real-time
// clock, which says when it happened. Both are read together, to the
// microsecond, and kept with the chunk: the steady clock stops while the
// machine sleeps and the wall clock can be set, so one can never be worked
// out from the other later.
#include <cstdint>

struct TCaptureStamp {
    uint64_t TickUs = 0; // steady clock, microseconds since an arbitrary start (the boot)
    int64_t WallUs = 0;  // real-time clock, microseconds since 1970-01-01 UTC
    uint64_t TickMs() const { return TickUs / 1000; }
};

class TCaptureClock {
public:
    using TSource = TCaptureStamp (*)();
    // Both clocks now, from the installed source.
    static TCaptureStamp Now();
    // The system's own clocks, whatever source is installed.
    static TCaptureStamp SystemNow();
    // Replaces the clocks for the whole process (tests drive jumps and
    // stops through it); nullptr puts the system's clocks back.
    static void SetSource(TSource source);
};
