#include "uToolkit.h"

#include <array>
#include <memory>
#include <mutex>

#include "uCodePage936.h"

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

// The inverse, for encoding: false when cp is outside U+E000-U+E765.
bool UserDefinedUnit(char32_t cp, uint8_t &lead, uint8_t &trail)
{
    if (cp < 0xE000 || cp > 0xE765)
        return false;
    unsigned n = cp - 0xE000;
    if (n < 6 * 94) {
        lead = static_cast<uint8_t>(0xAA + n / 94);
        trail = static_cast<uint8_t>(0xA1 + n % 94);
    } else if ((n -= 6 * 94) < 7 * 94) {
        lead = static_cast<uint8_t>(0xF8 + n / 94);
        trail = static_cast<uint8_t>(0xA1 + n % 94);
    } else {
        n -= 7 * 94;
        lead = static_cast<uint8_t>(0xA1 + n / 96);
        unsigned t = 0x40 + n % 96;
        trail = static_cast<uint8_t>(t >= 0x7F ? t + 1 : t);
    }
    return true;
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

// Every two-byte unit (lead 0x80-0xFF) decoded once: at most three UTF-8
// bytes (code page 936 stays in the basic plane), length in the top byte.
class TGbkTable {
public:
    TGbkTable()
    {
        for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
            for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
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
            }
        }
    }
    uint32_t Unit(uint8_t lead, uint8_t trail) const { return FUnits[((lead - 0x80u) << 8) | trail]; }

private:
    std::array<uint32_t, 128 * 256> FUnits{};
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
        TBytes out;
        out.reserve(text.size());
        // Private-use characters of the user-defined areas are mapped here;
        // the rest goes to the platform converter in as few calls as possible.
        const auto *p = reinterpret_cast<const unsigned char *>(text.data());
        const size_t n = text.size();
        size_t start = 0;
        for (size_t i = 0; i + 2 < n; ++i) {
            if (p[i] != 0xEE || (p[i + 1] & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80)
                continue;
            const char32_t cp = 0xE000 | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
            uint8_t lead, trail;
            if (!UserDefinedUnit(cp, lead, trail))
                continue;
            CodePage936::Encode(text.data() + start, i - start, out);
            out.push_back(lead);
            out.push_back(trail);
            start = i + 3;
            i += 2;
        }
        CodePage936::Encode(text.data() + start, n - start, out);
        return out;
    }
    return TBytes(text.begin(), text.end());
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
            if (c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7F))
                s[i] = static_cast<char>(c);
        }
        return s;
    }
    if (encoding == "GBK") {
        const TGbkTable &table = GbkTable();
        // A two-byte unit never grows beyond three UTF-8 bytes: 1.5 x input.
        std::string s(n + n / 2 + 1, '\0');
        char *out = s.data();
        size_t i = 0;
        while (i < n) {
            const uint8_t c = data[i];
            if (c < 0x80) {
                *out++ = static_cast<char>(c);
                ++i;
                continue;
            }
            if (i + 1 >= n)
                break; // a lead byte at the very end stands for nothing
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

uint16_t TToolkit::ModbusCRC16(const TBytes &bytes)
{
    return ModbusCRC16(bytes.data(), bytes.size());
}

uint16_t TToolkit::ModbusCRC16(const uint8_t *data, size_t count)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}
