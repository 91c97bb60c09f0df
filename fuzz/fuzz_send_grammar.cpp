// Hexadecimal send text and the interval boxes on arbitrary input. Every
// token is judged on its own by a model of the grammar: after an optional
// 0x prefix, hexadecimal digits worth at most 0xFF (leading zeros aside) are
// one byte, and an even run of four or more digits is byte pairs; anything
// else is bad. A parse yields the tokens' bytes in order, or names the first
// bad token and yields nothing; the bytes printed back parse to the same
// bytes; intervals are always at least 1 ms.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "uSendGrammar.h"

namespace {

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

unsigned DigitValue(char c)
{
    return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// The bytes of one trimmed, non-empty token; false for a bad one.
bool ModelToken(std::string_view t, std::vector<uint8_t> &out)
{
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
        t.remove_prefix(2);
    if (t.empty())
        return false;
    for (char c : t)
        if (!IsHexDigit(c))
            return false;
    std::string_view significant = t;
    while (significant.size() > 1 && significant[0] == '0')
        significant.remove_prefix(1);
    if (significant.size() <= 2) {
        unsigned v = 0;
        for (char c : significant)
            v = v * 16 + DigitValue(c);
        out.push_back(static_cast<uint8_t>(v));
        return true;
    }
    if (t.size() < 4 || t.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < t.size(); i += 2)
        out.push_back(static_cast<uint8_t>(DigitValue(t[i]) * 16 + DigitValue(t[i + 1])));
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<uint8_t> bytes;
    std::string bad;
    const bool ok = TSendGrammar::ParseHexText(text, bytes, bad);

    std::vector<uint8_t> expected;
    std::string firstBad;
    bool modelOk = true;
    for (const std::string &raw : TSendGrammar::SplitHexTokens(text)) {
        const std::string_view t = TSendGrammar::TrimControls(raw);
        if (t.empty())
            continue;
        if (!ModelToken(t, expected)) {
            modelOk = false;
            firstBad.assign(t);
            break;
        }
    }
    if (ok != modelOk)
        std::abort();
    if (ok) {
        if (!bad.empty() || bytes != expected)
            std::abort();
        std::string printed;
        for (uint8_t b : bytes) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02X ", b);
            printed += hex;
        }
        std::vector<uint8_t> again;
        if (!TSendGrammar::ParseHexText(printed, again, bad) || again != bytes)
            std::abort();
    } else {
        uint8_t v = 0;
        if (!bytes.empty() || bad != firstBad || TSendGrammar::ReadHexByte(bad, v))
            std::abort();
    }

    bool showOne = false;
    if (TSendGrammar::AutoSendInterval(text, showOne) < 1 || TSendGrammar::BatchInterval(text) < 1)
        std::abort();
    return 0;
}
