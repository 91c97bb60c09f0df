#pragma once
// Parsing of what the user types for sending: hexadecimal byte text and the
// interval boxes of auto send and batch sending. Pure functions, no state.
//
// Hexadecimal byte text: commas count as blanks; tokens are runs of
// characters above the blank (code > 32). A token that starts with a double
// quote runs to the next lone double quote (a doubled one stands for a quote
// character) and may hold blanks. A token, trimmed and without an optional
// 0x / 0X prefix, is one byte when it is hexadecimal digits of value at most
// 0xFF (any number of leading zeros: 00FF is FF); otherwise an even run of
// at least four digits is read as byte pairs (0102AABB is 01 02 AA BB).
// The first bad token stops the parse and nothing is produced.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TSendGrammar {
public:
    // Interval used when the box does not hold an integer.
    static constexpr int32_t DefaultIntervalMs = 1000;

    // Splits hexadecimal byte text into its tokens, quotes removed, not
    // trimmed, empty ones included (the caller skips them).
    static std::vector<std::string> SplitHexTokens(std::string_view text);

    // One token as a byte; false when it is not 1 or more hex digits or its
    // value is above 0xFF. The token is expected trimmed.
    static bool ReadHexByte(std::string_view token, uint8_t &value);

    // One token (trimmed) as its bytes, appended to out; false when it is
    // none of the forms above (out is then left as it was or partly grown).
    static bool ReadHexToken(std::string_view token, std::vector<uint8_t> &out);

    // Whole text to bytes. On false, badToken holds the offending token as
    // the user typed it (trimmed, quotes removed) and bytes is empty.
    static bool ParseHexText(std::string_view text, std::vector<uint8_t> &bytes, std::string &badToken);

    // Text for the CRC button: runs of hex digits separated by blanks (code
    // <= 32), commas, semicolons, colons and hyphens. The first run holding anything else, or empty when
    // there is none.
    static std::string FirstNonHexToken(std::string_view text);

    // Removes leading and trailing characters of code <= 32.
    static std::string_view TrimControls(std::string_view text);

    // Auto-send interval box: leading blanks and tabs, an optional sign and
    // decimal digits within the 32-bit signed range; anything else gives
    // DefaultIntervalMs and leaves the box alone. A value below 1 gives 1
    // and sets showOne, so the box is rewritten to "1".
    static int32_t AutoSendInterval(std::string_view text, bool &showOne);

    // Batch interval box: trimmed, then a decimal integer as above; not a
    // number gives DefaultIntervalMs, below 1 gives 1. The caller writes the
    // result back into the box.
    static int32_t BatchInterval(std::string_view text);

private:
    // Optional sign and decimal digits, nothing else, within int32 range.
    static bool ReadInt32(std::string_view text, int32_t &value);
};
