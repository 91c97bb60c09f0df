#pragma once
// Turns the bytes of a history file back into the bytes the port received,
// for the frame parser. A file the receive export wrote with time stamps
// ("[2025-03-01 14:25:30.123] [RX] " before each record, a CR LF after it)
// gives back its received records joined as they arrived: stamps, sent
// records and the line break that ends each record are left out. Any other
// file is taken as it is. Both lose a byte-order mark at the very start, and
// an end marker right after another one (a blank line, such as the break
// the export puts after a record that ended in its own) is dropped: it
// holds no sample, and counting it as a lost one would break the curve.
#include <cstddef>
#include <string>

class THistoryReader {
public:
    // Length of a record's stamp as the receive export writes it.
    static constexpr size_t StampLength = 31;

    // frameEnd: the parser's end marker (empty: blank lines are kept).
    explicit THistoryReader(std::string frameEnd);

    // Appends to out what the next n bytes of the file give.
    void Take(const char *data, size_t n, std::string &out);
    // The end of the file: appends what was held back.
    void Finish(std::string &out);
    // The file is a time-stamped receive export (known once its first line
    // has been seen).
    bool Stamped() const { return FStamped; }

    // True when text (at least StampLength bytes) begins with a stamp of
    // a received ("[RX]") or sent ("[TX]") record.
    static bool IsStamp(const char *text, size_t n);

private:
    // Whether byte c may stand at position i of a stamp.
    static bool StampCharFits(size_t i, char c);
    void Decide(std::string &out);
    void StampedByte(char c, std::string &out);
    void InLine(char c, std::string &out);
    void LineHeadFailed(std::string &out);
    // One byte of received data, through the blank-frame filter.
    void Emit(char c, std::string &out);
    // Received data of a plain file, as Emit byte by byte would give it.
    void EmitSpan(const char *p, size_t n, std::string &out);
    void Plain(char c, std::string &out);

    std::string FFrameEnd;
    bool FDecided = false;
    bool FStamped = false;
    std::string FFirst; // the file's first bytes until the mode is known

    // Time-stamped files.
    bool FLineStart = true;  // the next byte starts a line
    bool FHeldBreak = false; // a CR LF ended the last line: a record's end, or data
    bool FHeldCR = false;    // a CR that may begin the line's CR LF
    bool FInRecord = false;  // a stamp has been read
    bool FEntryRx = false;   // the record being read was received
    std::string FLineHead;   // a line's first bytes while they may be a stamp

    // Blank-frame filter.
    bool FAtBoundary = true; // what was emitted ends a frame (or nothing was)
    std::string FCandidate;  // bytes after a boundary that may be a blank frame's end marker
    std::string FTail;       // the last bytes emitted, as long as the end marker
};
