#pragma once
// The automatic vertical range of the live curve: the data's extent with a
// little headroom above and below, held steady so the axis does not jump on
// every tick. It widens at once when the data needs more room and shrinks
// only after the data has kept to a clearly smaller extent for a while.
#include <cstdint>

class TAutoRange {
public:
    // Share of the data's span added above and below it.
    static constexpr double Headroom = 0.05;
    // How long the data must stay clearly inside before the range shrinks.
    static constexpr uint64_t ShrinkDelayMs = 2000;
    // "Clearly": the range is larger than the target by more than this share
    // of its own span.
    static constexpr double ShrinkSlack = 0.10;

    // The data extent lo..hi (lo <= hi) with headroom; a flat extent gets a
    // span around its value so the line is not drawn on the frame.
    static void WithHeadroom(double lo, double hi, double &outLo, double &outHi);

    // Forgets the held range; the next Update takes the data's at once.
    void Reset();
    bool Valid() const { return FValid; }
    double Lo() const { return FLo; }
    double Hi() const { return FHi; }

    // Feeds the current data extent at time nowMs and returns the range to
    // show in Lo()/Hi().
    void Update(double lo, double hi, uint64_t nowMs);

private:
    bool FValid = false;
    double FLo = 0, FHi = 0;
    bool FShrinkPending = false;
    uint64_t FShrinkSince = 0;
};
