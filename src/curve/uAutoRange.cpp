#include "uAutoRange.h"

#include <algorithm>
#include <cmath>

void TAutoRange::WithHeadroom(double lo, double hi, double &outLo, double &outHi)
{
    if (hi > lo) {
        const double pad = (hi - lo) * Headroom;
        outLo = lo - pad;
        outHi = hi + pad;
        return;
    }
    const double d = std::max(1.0, std::fabs(lo) * 0.1);
    outLo = lo - d;
    outHi = lo + d;
}

void TAutoRange::Reset()
{
    FValid = false;
    FShrinkPending = false;
}

void TAutoRange::Update(double lo, double hi, uint64_t nowMs)
{
    if (!std::isfinite(lo) || !std::isfinite(hi))
        return; // keep what is shown rather than an axis without numbers
    double tLo, tHi;
    WithHeadroom(std::min(lo, hi), std::max(lo, hi), tLo, tHi);
    if (!FValid) {
        FLo = tLo;
        FHi = tHi;
        FValid = true;
        FShrinkPending = false;
        return;
    }
    if (tLo < FLo || tHi > FHi) {
        // More room needed: at once, and never less than before on the side
        // that did not ask for it.
        FLo = std::min(FLo, tLo);
        FHi = std::max(FHi, tHi);
        FShrinkPending = false;
        return;
    }
    const double span = FHi - FLo;
    const bool clearlySmaller = (tLo - FLo) + (FHi - tHi) > span * ShrinkSlack;
    if (!clearlySmaller) {
        FShrinkPending = false;
        return;
    }
    if (!FShrinkPending) {
        FShrinkPending = true;
        FShrinkSince = nowMs;
        return;
    }
    if (nowMs >= FShrinkSince && nowMs - FShrinkSince >= ShrinkDelayMs) {
        FLo = tLo;
        FHi = tHi;
        FShrinkPending = false;
    }
}
