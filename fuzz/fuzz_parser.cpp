// The frame parser fed arbitrary bytes in arbitrary chunks. The first two
// input bytes pick the markers, the number format and how the rest is cut
// into chunks; the frames and counters must not depend on the cut.
#include "uProtocolParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Bits 0-1 of sel pick the frame end, bits 2-3 the separator and bits 4-5 the frame start;
// FormatFor takes bits 6-7. For example, 0x56 gives "END", "; ", "$" and the number format ",".
TProtocolConfig ConfigFor(uint8_t sel) {
    static const char *const ends[] = {"\r\n", "\n", "END", "\r\n\r\n"};
    static const char *const seps[] = {",", "; ", "", ";"};
    static const char *const starts[] = {"", "$", "#!", ""};
    TProtocolConfig c;
    c.FrameEnd = ends[sel & 3];
    c.ValueSep = seps[(sel >> 2) & 3];
    c.FrameStart = starts[(sel >> 4) & 3];
    return c;
}

// The choice is independent of ConfigFor, so the number format can equal the value separator: sel
// 0x40 gives "," for both.
TNumberFormat FormatFor(uint8_t sel) {
    static const TNumberFormat formats[] = {
        {"."}, {","}, {"\xD9\xAB"}, {";"}};
    return formats[(sel >> 6) & 3];
}

struct Outcome {
    std::vector<std::vector<double>> Frames;
    int64_t Valid, Invalid, Dropped;
    int32_t Pending;
};

// Empties the frame queue of p and takes a snapshot of its counters. The frames are gone
// afterwards, so a second comparison needs the bytes parsed again.
Outcome Drain(TProtocolParser &p) {
    Outcome o;
    TParsedFrame f;
    while (p.FrameQueue().Pop(f)) {
        if (f.Values.empty())
            std::abort(); // a queued frame always has a value
        o.Frames.push_back(f.Values);
    }
    o.Valid = p.ValidFrames();
    o.Invalid = p.InvalidFrames();
    o.Dropped = p.DroppedFrames();
    o.Pending = p.PendingLength();
    if (o.Pending < 0 || o.Pending > TProtocolParser::PendingCapacity)
        std::abort();
    return o;
}

// Compares the counters and the unfinished tail length as well as the values. Values must be
// exactly equal, since both parsers saw the same bytes; a NaN would count as a difference.
bool Same(const Outcome &a, const Outcome &b) {
    if (a.Valid != b.Valid || a.Invalid != b.Invalid || a.Dropped != b.Dropped ||
        a.Pending != b.Pending || a.Frames.size() != b.Frames.size())
        return false;
    for (size_t i = 0; i < a.Frames.size(); ++i) {
        if (a.Frames[i].size() != b.Frames[i].size())
            return false;
        for (size_t j = 0; j < a.Frames[i].size(); ++j)
            if (!(a.Frames[i][j] == b.Frames[i][j]))
                return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    const uint8_t sel = data[0];
    // The chunk lengths derive from the input alone, so a failing input fails again in the same
    // way. The unsigned product wraps, and the 1 added gives a seed of 1 when data[1] is 0.
    uint32_t seed = data[1] * 2654435761u + 1;
    const uint8_t *body = data + 2;
    const size_t n = size - 2;

    // Both parsers outlive the call, so the loop below clears what the previous input left before
    // it sets the new configuration.
    static TProtocolParser whole;
    static TProtocolParser chunked;
    for (TProtocolParser *p : {&whole, &chunked}) {
        p->ClearAll();
        p->ResetCounters();
        p->SetConfig(ConfigFor(sel));
        p->SetNumberFormat(FormatFor(sel));
    }

    whole.ProcessChunk(body, static_cast<int32_t>(n));
    size_t at = 0;
    while (at < n) {
        seed = seed * 1103515245u + 12345u;
        // Uses the high half of the seed, as the low bits of such a generator repeat quickly. With
        // data[1] = 0 the first step gives 1103527590, and so a chunk of 6 bytes.
        size_t len = (seed >> 16) % 64; // includes empty chunks
        if (len > n - at)
            len = n - at;
        chunked.ProcessChunk(body + at, static_cast<int32_t>(len));
        at += len;
    }
    if (!Same(Drain(whole), Drain(chunked)))
        std::abort();

    // The same bytes through the input queue and ProcessPending.
    chunked.ClearAll();
    chunked.ResetCounters();
    for (size_t off = 0; off < n; off += 4096) {
        // Each piece is processed before the next is fed, so at most 4096 new bytes are queued
        // between two calls.
        const size_t len = n - off < 4096 ? n - off : 4096;
        chunked.Feed(body + off, static_cast<int32_t>(len));
        chunked.ProcessPending();
    }
    // The first Drain took the frames out of whole, so the reference result is produced anew.
    whole.ClearAll();
    whole.ResetCounters();
    whole.ProcessChunk(body, static_cast<int32_t>(n));
    if (!Same(Drain(whole), Drain(chunked)))
        std::abort();
    // Runs the flush on whatever tail remains; its result is not compared, and the next input
    // starts with ClearAll.
    chunked.FlushPending();
    return 0;
}
