#pragma once
// Joins the chunks of two capture streams (the two sides of a tapped link)
// into one stream in the order of their capture stamps.
//
// Each side's chunks come in stamp order, but the two sides reach the
// merger apart: a chunk of one side may be stored a little after a later
// chunk of the other. So a chunk is held until it is HoldUs old (by the
// steady clock) and only then joined, the oldest held chunk of either side
// first; within the hold the true order is kept.
//
// A chunk that comes later still, stamped before a chunk already joined,
// cannot go back in an append-only stream: it is joined at once, after
// what was joined, with its steady stamp raised to the last one joined (so
// the joined stream stays in stamp order for the framer and the response
// times) and its wall time kept (it shows when it really came). It is
// counted in LateChunks. No byte is ever dropped.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "uCaptureClock.h"

class TStampMerger {
public:
    // Chunks are stored by their session's capture thread within
    // milliseconds of being stamped; a tenth of a second covers a loaded
    // machine without making the joined view lag visibly.
    static constexpr uint64_t DefaultHoldUs = 100000;

    // side: 0 or 1; late: the chunk came after a later-stamped one was joined.
    using TSink = std::function<void(int side, const TCaptureStamp &stamp, const uint8_t *data, size_t count,
                                     bool late)>;

    explicit TStampMerger(uint64_t holdUs = DefaultHoldUs) : FHoldUs(holdUs) {}

    void SetHoldUs(uint64_t holdUs) { FHoldUs = holdUs; }
    uint64_t HoldUs() const { return FHoldUs; }

    // Holds a copy of a chunk of side (0 or 1; anything else counts as 1).
    void Add(int side, const TCaptureStamp &stamp, const uint8_t *data, size_t count);
    // Joins, oldest first, the held chunks stamped at least HoldUs before
    // the steady time nowUs. Returns how many were joined.
    int32_t Take(uint64_t nowUs, const TSink &sink);
    // Joins everything held (the end of the capture).
    int32_t Flush(const TSink &sink);
    // Drops what is held and forgets the order so far (a cleared record).
    void Reset();

    bool Holding() const { return !FHeld[0].empty() || !FHeld[1].empty(); }
    int64_t LateChunks() const { return FLate; }
    // Steady stamp of the last chunk joined, 0 before any.
    uint64_t LastTickUs() const { return FLastTickUs; }

private:
    struct THeld {
        TCaptureStamp Stamp;
        std::vector<uint8_t> Data;
    };
    int32_t Join(bool all, uint64_t nowUs, const TSink &sink);

    uint64_t FHoldUs;
    std::deque<THeld> FHeld[2];
    uint64_t FLastTickUs = 0;
    bool FAny = false;
    int64_t FLate = 0;
};
