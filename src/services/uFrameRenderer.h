#pragma once
// Turns a frame into what the user reads: the one routine behind the
// receive view, the search, the export "as shown", the frame log and the
// headless output, so that they cannot disagree.
//
// A rendered frame is one entry (no line end of its own):
//   [prefix][body][" | " decode]
//   prefix  "[2025-03-01 14:25:30.042] [RX] " with Timestamps, and with
//           TimeDelta "[2025-03-01 14:25:30.042] [+12.345 ms] [RX] " (the
//           time since the previous frame; the first frame has none);
//           with LinkLabels "[A→B] " or "[B→A] " in place of the TX/RX tag,
//           also without Timestamps
//   body    hex: "01 03 00 00 00 0A C5 CD" (upper case, single blanks);
//           text: the bytes in the encoding, one line end at the very end
//           dropped (it ends the entry); line breaks inside stay, or are
//           written \r and \n with OneLine
//   decode  with Modbus: TModbusDecoder::Describe, "... · CRC OK" or
//           "... · CRC BAD, expected C5 CD", a response paired with its
//           request carrying the response time
// The renderer keeps the Modbus pairing of the frames it was given, so
// frames go through it in order; Reset (or SetOptions) starts over, as a
// rebuild of the view does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "uFramer.h"
#include "uModbusDecoder.h"

struct TFrameRenderOptions {
    bool Timestamps = false;
    bool TimeDelta = false;        // only with Timestamps
    bool Hex = false;
    std::string Encoding = "ASCII"; // "ASCII", "UTF-8" or "GBK": how text bodies are read
    bool Modbus = false;
    bool OneLine = false;          // every entry one physical line (headless output)
    int32_t ModbusTimeoutMs = 1000;
    // A link monitor's stream: each frame carries "[A→B] " (what was sent
    // as TX) or "[B→A] " (RX) instead of the TX/RX prefix, with or without
    // Timestamps, since the side is what the user reads a monitor for.
    bool LinkLabels = false;

    bool operator==(const TFrameRenderOptions &o) const
    {
        return Timestamps == o.Timestamps && TimeDelta == o.TimeDelta && Hex == o.Hex && Encoding == o.Encoding &&
               Modbus == o.Modbus && OneLine == o.OneLine && ModbusTimeoutMs == o.ModbusTimeoutMs &&
               LinkLabels == o.LinkLabels;
    }
};

class TFrameRenderer {
public:
    // Between the body and the decode.
    static constexpr const char *DecodeSeparator = " | ";

    explicit TFrameRenderer(const TFrameRenderOptions &options = {});

    // New options; the Modbus pairing starts over.
    void SetOptions(const TFrameRenderOptions &options);
    const TFrameRenderOptions &Options() const { return FOptions; }
    void Reset();

    // The three parts of an entry, for a view that colours them apart.
    struct TParts {
        std::string Prefix;
        std::string Body;
        std::string Decode; // empty without Modbus
        bool CrcBad = false; // a decoded frame whose CRC does not match
    };
    TParts RenderParts(const TFrame &frame);
    // The parts of a frame still being collected, shown provisionally: its
    // prefix and body so far, no decode, and the pairing left untouched.
    TParts PendingParts(const TFrame &frame);
    // The whole entry, UTF-8.
    std::string Render(const TFrame &frame);

    // Requests left unanswered until the steady time nowUs count as
    // time-outs (the live view calls this as time passes).
    void Expire(uint64_t nowUs) { FMonitor.Expire(int64_t(nowUs)); }
    const TModbusMonitor &Monitor() const { return FMonitor; }

    // "[yyyy-MM-dd hh:mm:ss.zzz] [RX] " in local time for a wall time in
    // microseconds since 1970 UTC (cut to the millisecond, TStampClock).
    static std::string StampPrefix(int64_t wallUs, TDataDirection direction);
    // The side of a link monitor's record: what A sees (stored as TX) is
    // "A→B", what B sees "B→A".
    static const char *LinkLabel(TDataDirection direction) { return direction == ddTX ? "A\xE2\x86\x92" "B" : "B\xE2\x86\x92" "A"; }
    // "+12.345 ms" for a gap in microseconds.
    static std::string DeltaText(int64_t gapUs);
    static std::string HexBody(const uint8_t *data, size_t count);
    static std::string TextBody(const uint8_t *data, size_t count, const std::string &encoding, bool oneLine);

    // Hex dump rows of a frame: "0000  01 02 03 ... 0F  ..ABC..." (offset,
    // hex, ASCII); the last row padded so the ASCII column stays aligned.
    static std::vector<std::string> HexDumpRows(const uint8_t *data, size_t count, int32_t bytesPerRow);
    // Characters one dump row of bytesPerRow bytes takes.
    static int32_t HexDumpRowChars(int32_t bytesPerRow) { return 4 * bytesPerRow + 7; }
    // The most bytes per row, in steps of 8 (at least 8), whose rows fit in
    // columns characters.
    static int32_t HexDumpBytesPerRow(int32_t columns);

private:
    std::string Prefix(const TFrame &frame);
    void AppendPrefix(std::string &s, const TFrame &frame);
    // The decode of a frame, paired by the monitor.
    std::string Decode(const TFrame &frame, bool *crcBad);

    TFrameRenderOptions FOptions;
    TModbusMonitor FMonitor;
    // The formatted date and time of the last second stamped.
    int64_t FStampSecond = INT64_MIN;
    std::string FStampText;
};
