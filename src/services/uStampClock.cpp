#include "uStampClock.h"

#include <cstdio>

int64_t TStampClock::WallMs(int64_t wallUs)
{
    return wallUs >= 0 ? wallUs / 1000 : -((-wallUs + 999) / 1000);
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
