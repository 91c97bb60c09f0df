#pragma once
// The newest frames of the curve, each with its capture stamp, kept for the
// views that look back over them: the time axis when the curve is drawn
// again, the XY trace and the spectrum. A ring of fixed size per channel,
// so a steady stream costs no allocation; a value a frame lacks is NaN.
#include <cstdint>
#include <vector>

class TSampleHistory {
public:
    static constexpr int Channels = 16;

    explicit TSampleHistory(int capacity = 16384);

    void Clear();
    // One frame taken at tickUs, plotted at sample index; values beyond
    // Channels are not kept.
    void Push(uint64_t tickUs, int64_t index, const double *values, int count);
    // Frames held, at most Capacity; index 0 is the oldest.
    int Count() const { return FCount; }
    int Capacity() const { return FCapacity; }
    uint64_t TickUs(int index) const { return FTicks[Slot(index)]; }
    int64_t SampleIndex(int index) const { return FIndices[Slot(index)]; }
    double Value(int channel, int index) const { return FValues[channel][Slot(index)]; }
    // The newest n (or fewer) values of channel, oldest first.
    void Newest(int channel, int n, std::vector<double> &out) const;
    // Frames per second over the newest n frames, from their stamps; 0 when
    // the stamps cannot tell (fewer than two frames, or all in one instant).
    double MeasuredRate(int n) const;

private:
    std::size_t Slot(int index) const
    {
        return static_cast<std::size_t>((FHead + index) % FCapacity);
    }
    int FCapacity;
    int FHead = 0; // slot of the oldest frame
    int FCount = 0;
    std::vector<uint64_t> FTicks;
    std::vector<int64_t> FIndices;
    std::vector<std::vector<double>> FValues;
};
