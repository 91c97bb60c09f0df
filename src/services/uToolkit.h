#pragma once
// Stateless conversions between raw bytes and what the user reads or types:
// spaced hexadecimal, text in the receive encodings, and the Modbus CRC.
// None of them fails: every input maps to a result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using TBytes = std::vector<uint8_t>;

class TToolkit {
public:
    TToolkit() = delete;

    // Every hexadecimal digit of the text, in order, read in pairs; an odd
    // count gets a leading 0. All other bytes are skipped.
    static TBytes HexToBytes(const std::string &text);
    // "00 FF 0A": two upper-case digits per byte, one blank between bytes.
    static std::string BytesToHex(const TBytes &bytes);
    static std::string BytesToHex(const uint8_t *data, size_t count);
    // Text (UTF-8) to bytes in "ASCII", "GBK" or, for any other name, UTF-8.
    static TBytes StringToBytes(const std::string &text, const std::string &encoding);
    // The first character of the UTF-8 text that StringToBytes would turn
    // into a question mark in encoding (as UTF-8, or the lone byte when it
    // is not UTF-8); empty when every character can be represented.
    static std::string FirstUnencodable(const std::string &text, const std::string &encoding);
    // Bytes to text (UTF-8) read as "ASCII", "GBK" or, for any other name, UTF-8.
    // GBK: a lead byte 0x81-0xFE pairs only with a trail 0x40-0x7E or
    // 0x80-0xFE (an unmapped pair gives nothing); before any other byte it
    // gives nothing and that byte is read afresh. 0x80 alone is the euro
    // sign, 0xFF alone nothing.
    static std::string BytesToString(const uint8_t *data, int32_t count, const std::string &encoding);
    // Whether "ASCII" decoding shows byte c as itself: TAB, LF, CR and
    // 0x20-0x7E; every other byte shows as '.'. DEL is a control character
    // with no glyph: it would be drawn as a box.
    static bool AsciiShowsAsIs(uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c < 0x7F); }
    // How many of count bytes "GBK" decoding can take now: all of them, less
    // a last lead byte (0x81-0xFE) that starts a unit and waits for its
    // trail. Cutting a stream there and decoding the parts gives the whole's text.
    static int32_t GbkCompleteLength(const uint8_t *data, int32_t count);
    // CRC-16/MODBUS; sent on the line low byte first.
    static uint16_t ModbusCRC16(const TBytes &bytes);
    static uint16_t ModbusCRC16(const uint8_t *data, size_t count);
};
