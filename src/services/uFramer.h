#pragma once
// Cuts the stream of stored records into frames, the units the user reads:
// one per read chunk, per line, per burst between idle gaps, per fixed
// number of bytes or per delimiter. Each direction is its own stream and a
// change of direction ends the frame under way.
//
// The framer is a pure function of the records fed to it, in store order,
// and of the clock only where a rule waits for silence: feeding the same
// records again (after a change of rule, say) gives the same frames. Use:
//
//   TFramer framer(rule, TFramer::CharTimeUs(9600, 8, 'N', 0));
//   std::vector<TFrame> out;
//   for (each record i) framer.Feed(rec, out, i);   // completed frames
//   framer.Idle(TCaptureClock::Now().TickUs, out);  // a burst that went quiet
//   framer.Flush(out);                              // end of the stream
//
// Pending() is the frame still being collected (shown provisionally by a
// live view, never counted as a frame).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "uFileStore.h"

enum class TFrameKind : uint8_t {
    Chunk,     // every stored record is a frame (what a read returned)
    Line,      // a line end closes the frame (it belongs to the frame)
    Gap,       // line silence of at least the gap closes it
    Fixed,     // every FixedLength bytes
    Delimiter, // the delimiter sequence closes it (it belongs to the frame)
};

enum class TLineEnd : uint8_t {
    Any,  // LF, CR LF, or a CR not followed by LF
    CR,
    LF,
    CRLF,
};

struct TFramingRule {
    static constexpr int32_t DefaultMaxFrameBytes = 64 * 1024;

    TFrameKind Kind = TFrameKind::Chunk;
    TLineEnd LineEnd = TLineEnd::Any;
    // Gap: the silence in milliseconds, or, when GapChars > 0, in character
    // times of the line settings (3.5: Modbus RTU's t3.5; as Modbus fixes
    // its timers above 19 200 baud, a character counts at least 500 us
    // here, so gap:3.5c is 1.75 ms on fast lines).
    double GapMs = 0;
    double GapChars = 0;
    int32_t FixedLength = 0;
    std::vector<uint8_t> Delimiter;
    // A frame that grows to this size is closed (and the next one begins),
    // so a line rule over a binary flood stays bounded.
    int32_t MaxFrameBytes = DefaultMaxFrameBytes;

    // Text form, the one the command line and the settings file use:
    //   chunk | line | line:any | line:cr | line:lf | line:crlf |
    //   gap:<ms> | gap:<n>c | fixed:<n> | delim:<hex bytes>
    // e.g. "gap:3.5c", "gap:20", "fixed:8", "delim:7E". Parse accepts upper
    // case and blanks inside the hex; false with a one-line reason otherwise.
    static bool Parse(const std::string &text, TFramingRule &rule, std::string &error);
    std::string ToString() const;

    bool operator==(const TFramingRule &o) const;
    bool operator!=(const TFramingRule &o) const { return !(*this == o); }
};

struct TFrame {
    TDataDirection Direction = ddRX;
    // Stamps of the record that holds the frame's first byte.
    uint64_t TickUs = 0;
    int64_t WallUs = 0;
    // Steady time from the record that held the previous frame's last byte
    // (either direction) to this frame's first: -1 for the first frame.
    int64_t GapUs = -1;
    // Where the frame begins and ends in the store: record index (as given
    // to Feed) and the byte offset inside it.
    int32_t FirstRecord = -1;
    int32_t FirstOffset = 0;
    int32_t LastRecord = -1;
    // Closed by the size limit rather than by its rule.
    bool Cut = false;
    TBytes Data;
};

class TFramer {
public:
    // How long a CR at the end of a record waits for an LF under
    // TLineEnd::Any before it closes the line on its own.
    static constexpr uint64_t LineEndHoldUs = 100000;

    explicit TFramer(const TFramingRule &rule = {}, double charTimeUs = 0);

    // Bits one character takes on the line: start, data, parity (unless
    // 'N'), stop (code 0 one, 1 one and a half, 2 two).
    static double BitsPerChar(int32_t dataBits, char parity, int32_t stopBitsCode);
    // Microseconds one character takes at baud; 0 for a baud of 0 or less.
    static double CharTimeUs(int32_t baud, int32_t dataBits, char parity, int32_t stopBitsCode);

    // Starts over with a new rule; what was pending is dropped.
    void SetRule(const TFramingRule &rule, double charTimeUs = 0);
    const TFramingRule &Rule() const { return FRule; }
    double CharTime() const { return FCharUs; }
    // The silence that ends a frame under the gap rule, in microseconds.
    uint64_t GapUs() const { return FGapUs; }
    // A record's stamp is taken when its read returns, after its last byte:
    // its first byte came up to its bytes' time on the line earlier, so
    // that time (at most this allowance) is taken off the stamps' distance
    // before it is compared with the gap. Idle, which cannot know what is
    // still on its way, waits this much longer than the gap, so that a
    // frame it closes is one the next record would have closed too.
    // max(20 ms, 16 character times) with a character time, else 0.
    uint64_t DeliveryAllowanceUs() const { return FAllowUs; }
    // Forgets everything fed so far.
    void Reset();

    // Feeds the next record (index: its place in the store, carried into
    // the frames). Frames completed by it are appended to out.
    void Feed(const TStoreRecord &rec, std::vector<TFrame> &out, int32_t index = -1);
    void Feed(TDataDirection direction, uint64_t tickUs, int64_t wallUs, const uint8_t *data, size_t count,
              std::vector<TFrame> &out, int32_t index = -1);
    // Nothing more arrived up to the steady time nowUs: completes the frame
    // under way when its rule ends it by silence (the gap, or a CR held for
    // an LF). True when a frame was completed.
    bool Idle(uint64_t nowUs, std::vector<TFrame> &out);
    // The end of the stream: completes whatever is under way.
    void Flush(std::vector<TFrame> &out);

    // The frame under way, or nullptr.
    const TFrame *Pending() const { return FPending.Data.empty() ? nullptr : &FPending; }
    // Steady stamp of the last record fed (0 before any).
    uint64_t LastTickUs() const { return FLastTickUs; }

private:
    void Begin(TDataDirection direction, uint64_t tickUs, int64_t wallUs, int32_t index, int32_t offset);
    void Complete(std::vector<TFrame> &out, bool cut = false);
    // Appends data[from, n) to the pending frame, closing frames by the rule.
    void Cut(TDataDirection direction, uint64_t tickUs, int64_t wallUs, const uint8_t *data, size_t from, size_t n,
             int32_t index, std::vector<TFrame> &out);
    // Appends data[from, to) to the pending frame (begun when empty).
    void Take(TDataDirection direction, uint64_t tickUs, int64_t wallUs, const uint8_t *data, size_t from,
              size_t to, int32_t index);

    TFramingRule FRule;
    double FCharUs = 0;
    uint64_t FGapUs = 0;
    uint64_t FAllowUs = 0;
    TFrame FPending;
    bool FHavePrevious = false;
    uint64_t FPrevEndTickUs = 0;  // record of the last completed frame's last byte
    uint64_t FPendingEndTickUs = 0;
    uint64_t FLastTickUs = 0;
    int32_t FLastDirection = -1;
    int32_t FLastIndex = -1;
    // Line rule, TLineEnd::Any: the pending frame ends in a CR that may
    // still be followed by an LF.
    bool FCrHeld = false;
};
