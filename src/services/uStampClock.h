#pragma once
// The one rule that turns a record's tick (GetTickCount64Ms) into the wall
// clock for every time stamp the program shows or writes: the receive view,
// its rebuild, the export and the session log. The offset between the two
// clocks is taken once, in microseconds, so that the same record gets the
// same millisecond wherever and whenever it is formatted.
#include <cstdint>
#include <ctime>
#include <string>

class TStampClock {
public:
    // Milliseconds since the epoch (UTC) at which the tick counter read tick.
    static int64_t WallMs(uint64_t tick);
    // Wall clock less tick clock, in microseconds; taken at the first use.
    static int64_t OffsetUs();
    // Tests fix the offset to know the stamps in advance.
    static void SetOffsetUs(int64_t offsetUs);
    // Local date and time of now as "YYYYMMDD_HHmmss": the stamp in the
    // names of log, record-store and set-aside files.
    static std::string FileStamp(std::time_t now);
};
