#include "uCaptureClock.h"

#include <atomic>
#include <chrono>

namespace {

std::atomic<TCaptureClock::TSource> &Source()
{
    static std::atomic<TCaptureClock::TSource> source{nullptr};
    return source;
}

} // namespace

TCaptureStamp TCaptureClock::SystemNow()
{
    using namespace std::chrono;
    TCaptureStamp s;
    s.TickUs = static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
    s.WallUs = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return s;
}

TCaptureStamp TCaptureClock::Now()
{
    const TSource source = Source().load(std::memory_order_acquire);
    return source ? source() : SystemNow();
}

void TCaptureClock::SetSource(TSource source)
{
    Source().store(source, std::memory_order_release);
}
