#include "uStampMerger.h"

void TStampMerger::Add(int side, const TCaptureStamp &stamp, const uint8_t *data, size_t count)
{
    if (count == 0 || !data)
        return;
    THeld h;
    h.Stamp = stamp;
    h.Data.assign(data, data + count);
    FHeld[side == 0 ? 0 : 1].push_back(std::move(h));
}

int32_t TStampMerger::Take(uint64_t nowUs, const TSink &sink)
{
    return Join(false, nowUs, sink);
}

int32_t TStampMerger::Flush(const TSink &sink)
{
    return Join(true, 0, sink);
}

void TStampMerger::Reset()
{
    FHeld[0].clear();
    FHeld[1].clear();
    FLastTickUs = 0;
    FAny = false;
    FLate = 0;
}

int32_t TStampMerger::Join(bool all, uint64_t nowUs, const TSink &sink)
{
    int32_t joined = 0;
    for (;;) {
        int side = -1;
        // The older head goes first; on equal stamps A (side 0) before B,
        // so a replay joins the same way.
        if (!FHeld[0].empty())
            side = 0;
        if (!FHeld[1].empty() && (side < 0 || FHeld[1].front().Stamp.TickUs < FHeld[0].front().Stamp.TickUs))
            side = 1;
        if (side < 0)
            return joined;
        THeld &h = FHeld[side].front();
        const bool late = FAny && h.Stamp.TickUs < FLastTickUs;
        // A late chunk cannot wait for a better place: there is none.
        if (!all && !late && (nowUs < h.Stamp.TickUs || nowUs - h.Stamp.TickUs < FHoldUs))
            return joined;
        TCaptureStamp stamp = h.Stamp;
        if (late) {
            stamp.TickUs = FLastTickUs;
            ++FLate;
        }
        FLastTickUs = stamp.TickUs;
        FAny = true;
        if (sink)
            sink(side, stamp, h.Data.data(), h.Data.size(), late);
        FHeld[side].pop_front();
        ++joined;
    }
}
