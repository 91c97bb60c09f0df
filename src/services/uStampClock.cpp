#include "uStampClock.h"

#include <atomic>
#include <chrono>
#include <cstdio>

namespace {

int64_t MeasuredOffsetUs()
{
    using namespace std::chrono;
    // The tick counter is the steady clock in milliseconds.
    const int64_t wallUs = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const int64_t tickUs = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    return wallUs - tickUs;
}

// The offset in use: measured on first use (thread-safe static) unless a
// test has set one.
std::atomic<int64_t> &Offset()
{
    static std::atomic<int64_t> offset{MeasuredOffsetUs()};
    return offset;
}

} // namespace

int64_t TStampClock::OffsetUs()
{
    return Offset().load(std::memory_order_relaxed);
}

void TStampClock::SetOffsetUs(int64_t offsetUs)
{
    Offset().store(offsetUs, std::memory_order_relaxed);
}

int64_t TStampClock::WallMs(uint64_t tick)
{
    const int64_t us = static_cast<int64_t>(tick) * 1000 + OffsetUs();
    // Rounded down, also before 1970.
    return us >= 0 ? us / 1000 : -((-us + 999) / 1000);
}

std::string TStampClock::FileStamp(std::time_t now)
{
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return stamp;
}
