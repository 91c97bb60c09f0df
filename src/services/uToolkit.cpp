#include "uToolkit.h"

#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "uCodePage936.h"
#include "uUtf8.h"

namespace {

int HexValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Code page 936 user-defined areas, mapped in order onto the private use
// area from U+E000 as the code page defines them: AAA1-AFFE, F8A1-FEFE
// (94 trails each), then A140-A7A0 (trails 40-7E and 80-A0, 96 each).
char32_t UserDefinedCodePoint(uint8_t lead, uint8_t trail)
{
    if (lead >= 0xAA && lead <= 0xAF && trail >= 0xA1 && trail <= 0xFE)
        return 0xE000 + (lead - 0xAA) * 94 + (trail - 0xA1);
    if (lead >= 0xF8 && lead <= 0xFE && trail >= 0xA1 && trail <= 0xFE)
        return 0xE234 + (lead - 0xF8) * 94 + (trail - 0xA1);
    if (lead >= 0xA1 && lead <= 0xA7 && trail >= 0x40 && trail <= 0xA0 && trail != 0x7F)
        return 0xE4C6 + (lead - 0xA1) * 96 + (trail - 0x40) - (trail > 0x7F ? 1 : 0);
    return 0;
}

void AppendUtf8(char32_t cp, std::string &s)
{
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool IsGbkLead(uint8_t b)
{
    return b >= 0x81 && b <= 0xFE;
}

// Only these complete a lead byte; any other byte after a lead is read afresh.
bool IsGbkTrail(uint8_t b)
{
    return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE);
}

// Code page 936's one single byte above ASCII, and what "€" encodes to.
constexpr uint8_t kGbkEuroByte = 0x80;
constexpr char32_t kEuro = 0x20AC;

char32_t DecodeUtf8(const unsigned char *p, size_t len)
{
    switch (len) {
    case 1:
        return p[0];
    case 2:
        return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3:
        return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    default:
        return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    }
}

// Every two-byte unit (lead 0x81-0xFE, trail in the trail range) decoded
// once: at most three UTF-8 bytes (code page 936 stays in the basic plane),
// length in the top byte. Encoding is the inverse of that table, so every
// character the encoder produces decodes back to itself.
class TGbkTable {
public:
    TGbkTable()
    {
        FEncode[kEuro] = kGbkEuroByte;
        for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
            for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
                if (!IsGbkTrail(static_cast<uint8_t>(trail)))
                    continue;
                std::string s;
                if (char32_t cp = UserDefinedCodePoint(static_cast<uint8_t>(lead), static_cast<uint8_t>(trail)))
                    AppendUtf8(cp, s);
                else
                    s = CodePage936::DecodeUnit(static_cast<uint8_t>(lead), static_cast<uint8_t>(trail));
                if (s.empty() || s.size() > 3)
                    continue;
                uint32_t v = static_cast<uint32_t>(s.size()) << 24;
                for (size_t i = 0; i < s.size(); ++i)
                    v |= static_cast<uint32_t>(static_cast<uint8_t>(s[i])) << (8 * i);
                FUnits[((lead - 0x80) << 8) | trail] = v;
                AddEncoding(s, static_cast<uint16_t>((lead << 8) | trail));
            }
        }
    }
    uint32_t Unit(uint8_t lead, uint8_t trail) const { return FUnits[((lead - 0x80u) << 8) | trail]; }
    // Code page bytes of a basic-plane character above ASCII: one unit as
    // 0x80 or lead << 8 | trail, 0 when the code page has none.
    uint16_t Encoding(char32_t cp) const { return cp < FEncode.size() ? FEncode[cp] : 0; }

private:
    void AddEncoding(const std::string &utf8, uint16_t unit)
    {
        const auto *p = reinterpret_cast<const unsigned char *>(utf8.data());
        if (Utf8::SequenceLength(p, utf8.size()) != utf8.size() || utf8.size() < 2)
            return;
        const char32_t cp = DecodeUtf8(p, utf8.size());
        uint16_t &slot = FEncode[cp];
        if (slot == 0) {
            slot = unit;
            return;
        }
        // Two units for one character: the one the platform's encoder writes.
        std::vector<uint8_t> bytes;
        CodePage936::Encode(utf8.data(), utf8.size(), bytes);
        if (bytes.size() == 2 && ((bytes[0] << 8) | bytes[1]) == unit)
            slot = unit;
    }

    std::array<uint32_t, 128 * 256> FUnits{};
    std::array<uint16_t, 0x10000> FEncode{};
};

const TGbkTable &GbkTable()
{
    static const TGbkTable table;
    return table;
}

} // namespace

TBytes TToolkit::HexToBytes(const std::string &text)
{
    size_t digits = 0;
    for (unsigned char c : text)
        if (HexValue(c) >= 0)
            ++digits;
    TBytes out;
    if (digits == 0)
        return out;
    out.reserve((digits + 1) / 2);
    // An odd count reads as if a 0 stood in front: the first byte has one digit.
    bool high = (digits % 2) == 0;
    int acc = 0;
    for (unsigned char c : text) {
        const int v = HexValue(c);
        if (v < 0)
            continue;
        if (high) {
            acc = v;
        } else {
            out.push_back(static_cast<uint8_t>((acc << 4) | v));
            acc = 0;
        }
        high = !high;
    }
    return out;
}

std::string TToolkit::BytesToHex(const TBytes &bytes)
{
    return BytesToHex(bytes.data(), bytes.size());
}

std::string TToolkit::BytesToHex(const uint8_t *data, size_t count)
{
    static const char digits[] = "0123456789ABCDEF";
    if (count == 0 || data == nullptr)
        return {};
    std::string s(count * 3 - 1, ' ');
    char *p = s.data();
    for (size_t i = 0; i < count; ++i) {
        p[3 * i] = digits[data[i] >> 4];
        p[3 * i + 1] = digits[data[i] & 0x0F];
    }
    return s;
}

TBytes TToolkit::StringToBytes(const std::string &text, const std::string &encoding)
{
    if (text.empty())
        return {};
    if (encoding == "ASCII") {
        TBytes out(text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<uint8_t>(text[i]);
            out[i] = c < 0x80 ? c : '?';
        }
        return out;
    }
    if (encoding == "GBK") {
        const TGbkTable &table = GbkTable();
        TBytes out;
        out.reserve(text.size());
        const auto *p = reinterpret_cast<const unsigned char *>(text.data());
        size_t left = text.size();
        while (left > 0) {
            if (*p < 0x80) {
                out.push_back(*p++);
                --left;
                continue;
            }
            const size_t len = Utf8::SequenceLength(p, left);
            if (len == 0) {
                out.push_back('?'); // not UTF-8
                ++p;
                --left;
                continue;
            }
            const uint16_t unit = table.Encoding(DecodeUtf8(p, len));
            if (unit == 0) {
                out.push_back('?'); // not in the code page
            } else if (unit < 0x100) {
                out.push_back(static_cast<uint8_t>(unit));
            } else {
                out.push_back(static_cast<uint8_t>(unit >> 8));
                out.push_back(static_cast<uint8_t>(unit & 0xFF));
            }
            p += len;
            left -= len;
        }
        return out;
    }
    return TBytes(text.begin(), text.end());
}

std::string TToolkit::FirstUnencodable(const std::string &text, const std::string &encoding)
{
    const bool ascii = encoding == "ASCII";
    if (!ascii && encoding != "GBK")
        return {};
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t left = text.size();
    while (left > 0) {
        if (*p < 0x80) {
            ++p;
            --left;
            continue;
        }
        const size_t len = Utf8::SequenceLength(p, left);
        if (len == 0)
            return std::string(1, static_cast<char>(*p));
        if (ascii || GbkTable().Encoding(DecodeUtf8(p, len)) == 0)
            return std::string(reinterpret_cast<const char *>(p), len);
        p += len;
        left -= len;
    }
    return {};
}

std::string TToolkit::BytesToString(const uint8_t *data, int32_t count, const std::string &encoding)
{
    if (count <= 0 || data == nullptr)
        return {};
    const size_t n = static_cast<size_t>(count);
    if (encoding == "ASCII") {
        std::string s(n, '.');
        for (size_t i = 0; i < n; ++i) {
            const uint8_t c = data[i];
            if (AsciiShowsAsIs(c))
                s[i] = static_cast<char>(c);
        }
        return s;
    }
    if (encoding == "GBK") {
        const TGbkTable &table = GbkTable();
        // A two-byte unit never grows beyond three UTF-8 bytes, the single
        // byte 0x80 grows to three: 3 x input at most.
        std::string s(n * 3, '\0');
        char *out = s.data();
        size_t i = 0;
        while (i < n) {
            const uint8_t c = data[i];
            if (c < 0x80) {
                *out++ = static_cast<char>(c);
                ++i;
                continue;
            }
            if (c == kGbkEuroByte) {
                *out++ = '\xE2';
                *out++ = '\x82';
                *out++ = '\xAC';
                ++i;
                continue;
            }
            // 0xFF, a lead byte at the very end, or one whose next byte is no
            // trail: nothing for it, and the next byte is read afresh.
            if (!IsGbkLead(c) || i + 1 >= n || !IsGbkTrail(data[i + 1])) {
                ++i;
                continue;
            }
            const uint32_t v = table.Unit(c, data[i + 1]);
            const unsigned len = v >> 24;
            for (unsigned k = 0; k < len; ++k)
                *out++ = static_cast<char>(v >> (8 * k));
            i += 2;
        }
        s.resize(static_cast<size_t>(out - s.data()));
        return s;
    }
    return std::string(reinterpret_cast<const char *>(data), n);
}

int32_t TToolkit::GbkCompleteLength(const uint8_t *data, int32_t count)
{
    if (count <= 0 || data == nullptr)
        return 0;
    // The decoder's own walk: units start where it starts them, so a chunk
    // cut here decodes as the whole would.
    int32_t i = 0;
    while (i < count) {
        // Runs of ASCII a word at a time; the walk only matters around other bytes.
        while (i + 8 <= count) {
            uint64_t w;
            std::memcpy(&w, data + i, 8);
            if (w & 0x8080808080808080ull)
                break;
            i += 8;
        }
        if (i >= count)
            break;
        const uint8_t c = data[i];
        if (!IsGbkLead(c)) {
            ++i;
            continue;
        }
        if (i + 1 >= count)
            return i; // a lead byte waiting for its trail
        i += IsGbkTrail(data[i + 1]) ? 2 : 1;
    }
    return count;
}

uint16_t TToolkit::ModbusCRC16(const TBytes &bytes)
{
    return ModbusCRC16(bytes.data(), bytes.size());
}

uint16_t TToolkit::ModbusCRC16(const uint8_t *data, size_t count)
{
    // A byte at a time from a table of the eight bit steps (every decoded
    // frame is checked, at line rate).
    static const auto table = [] {
        std::array<uint16_t, 256> t{};
        for (int n = 0; n < 256; ++n) {
            uint16_t crc = static_cast<uint16_t>(n);
            for (int b = 0; b < 8; ++b)
                crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
            t[static_cast<size_t>(n)] = crc;
        }
        return t;
    }();
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i)
        crc = static_cast<uint16_t>((crc >> 8) ^ table[(crc ^ data[i]) & 0xFF]);
    return crc;
}
