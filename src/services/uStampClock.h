#pragma once
// The rules every time stamp the program shows or writes follows: the
// receive view, its rebuild, the export and the session log show a record's
// own wall time (taken from the real-time clock when the chunk was taken,
// TCaptureClock), cut to the millisecond the same way everywhere.
#include <cstdint>
#include <ctime>
#include <string>

class TStampClock {
public:
    // Whole milliseconds of a wall time in microseconds, rounded down, also
    // before 1970.
    static int64_t WallMs(int64_t wallUs);
    // Local date and time of now as "YYYYMMDD_HHmmss": the stamp in the
    // names of log, record-store and set-aside files.
    static std::string FileStamp(std::time_t now);
};
