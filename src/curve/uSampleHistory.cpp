#include "uSampleHistory.h"

#include <algorithm>
#include <limits>

TSampleHistory::TSampleHistory(int capacity)
    : FCapacity(std::max(2, capacity)), FTicks(static_cast<std::size_t>(FCapacity)),
      FIndices(static_cast<std::size_t>(FCapacity)),
      FValues(Channels, std::vector<double>(static_cast<std::size_t>(FCapacity)))
{
}

void TSampleHistory::Clear()
{
    FHead = 0;
    FCount = 0;
}

void TSampleHistory::Push(uint64_t tickUs, int64_t index, const double *values, int count)
{
    std::size_t slot;
    if (FCount < FCapacity) {
        slot = Slot(FCount);
        ++FCount;
    } else {
        slot = static_cast<std::size_t>(FHead);
        FHead = (FHead + 1) % FCapacity;
    }
    FTicks[slot] = tickUs;
    FIndices[slot] = index;
    const int n = std::min(count, Channels);
    for (int c = 0; c < Channels; ++c)
        FValues[c][slot] = c < n ? values[c] : std::numeric_limits<double>::quiet_NaN();
}

void TSampleHistory::Newest(int channel, int n, std::vector<double> &out) const
{
    out.clear();
    if (channel < 0 || channel >= Channels)
        return;
    n = std::clamp(n, 0, FCount);
    out.reserve(static_cast<std::size_t>(n));
    for (int i = FCount - n; i < FCount; ++i)
        out.push_back(Value(channel, i));
}

double TSampleHistory::MeasuredRate(int n) const
{
    n = std::min(n, FCount);
    if (n < 2)
        return 0;
    const uint64_t first = TickUs(FCount - n), last = TickUs(FCount - 1);
    if (last <= first)
        return 0;
    return (n - 1) * 1e6 / double(last - first);
}
