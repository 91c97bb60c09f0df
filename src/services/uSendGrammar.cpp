/*
 * Turns typed text into bytes and intervals, keeping nothing between calls. ParseHexText drives
 * the hexadecimal path: SplitHexTokens cuts the text, TrimControls strips each token, and
 * ReadHexToken converts it, trying one byte first and byte pairs second. FirstNonHexToken is a
 * separate check with a wider set of separators. Both interval readers rely on ReadInt32 and
 * differ in what they strip before calling it.
 */
#include "uSendGrammar.h"

#include <limits>

namespace {

// The cast matters where char is signed: bytes from 128 up, as in UTF-8 text, would otherwise be
// negative and count as separators.
bool IsSeparator(char c)
{
    return static_cast<unsigned char>(c) <= 32;
}

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

std::vector<std::string> TSendGrammar::SplitHexTokens(std::string_view text)
{
    std::vector<std::string> tokens;
    const std::size_t n = text.size();
    std::size_t i = 0;
    auto separatorAt = [&](std::size_t k) { return IsSeparator(text[k]) || text[k] == ','; };

    // Each pass skips separators and takes one token. A quote has its special meaning only as the
    // first character of a token; in 41"42 it stays in the token as it is.
    while (i < n) {
        while (i < n && separatorAt(i))
            ++i;
        if (i >= n)
            break;
        std::string token;
        if (text[i] == '"') {
            // Quoted: up to the next lone quote; "" inside is one quote.
            ++i;
            // A missing closing quote is no error: whatever was gathered up to the end becomes the
            // token.
            while (i < n) {
                if (text[i] == '"') {
                    if (i + 1 < n && text[i + 1] == '"') {
                        token += '"';
                        i += 2;
                        continue;
                    }
                    // Text directly after the closing quote starts a new token, so "41"42 gives 41
                    // and 42.
                    ++i; // the closing quote ends the token
                    break;
                }
                // Commas inside quotes are blanks too: every comma of the
                // text is replaced before tokens are formed.
                token += text[i] == ',' ? ' ' : text[i];
                ++i;
            }
        } else {
            while (i < n && !separatorAt(i))
                token += text[i++];
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

bool TSendGrammar::ReadHexByte(std::string_view token, uint8_t &value)
{
    if (token.empty())
        return false;
    unsigned v = 0;
    for (char c : token) {
        const int d = HexDigitValue(c);
        if (d < 0)
            return false;
        // v is at most 255 before this step and so at most 4095 after it; the check that follows
        // keeps a long run of digits from overflowing.
        v = v * 16 + static_cast<unsigned>(d);
        if (v > 0xFF) // leading zeros never get here; anything else is too big
            return false;
    }
    value = static_cast<uint8_t>(v);
    return true;
}

bool TSendGrammar::ReadHexToken(std::string_view token, std::vector<uint8_t> &out)
{
    // As people write it: a C prefix, and a compact run of byte pairs.
    if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X'))
        token.remove_prefix(2);
    // The single byte goes first: 0041 is the one byte 41, while 4100 is above 0xFF and falls
    // through to the pairs 41 and 00.
    uint8_t b = 0;
    if (ReadHexByte(token, b)) {
        out.push_back(b);
        return true;
    }
    if (token.size() < 4 || token.size() % 2 != 0)
        return false;
    // Every character is checked before the first push, so a refused token adds nothing to out.
    for (char c : token)
        if (HexDigitValue(c) < 0)
            return false;
    for (std::size_t i = 0; i < token.size(); i += 2)
        out.push_back(static_cast<uint8_t>(HexDigitValue(token[i]) * 16 + HexDigitValue(token[i + 1])));
    return true;
}

std::string_view TSendGrammar::TrimControls(std::string_view text)
{
    std::size_t b = 0, e = text.size();
    while (b < e && IsSeparator(text[b]))
        ++b;
    while (e > b && IsSeparator(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

bool TSendGrammar::ParseHexText(std::string_view text, std::vector<uint8_t> &bytes, std::string &badToken)
{
    bytes.clear();
    badToken.clear();
    // Gathered in a local, so a bad token late in the text leaves bytes empty instead of half
    // filled.
    std::vector<uint8_t> out;
    for (const std::string &raw : SplitHexTokens(text)) {
        const std::string_view token = TrimControls(raw);
        // Quoted blanks and "" end up here. Text with no other tokens succeeds with zero bytes.
        if (token.empty())
            continue;
        if (!ReadHexToken(token, out)) {
            badToken.assign(token);
            return false;
        }
    }
    bytes = std::move(out);
    return true;
}

// Only the characters are checked, not the length of a run: 123 passes, while 0x41 is returned
// because x is not a digit and no prefix is accepted here.
std::string TSendGrammar::FirstNonHexToken(std::string_view text)
{
    auto separator = [](char c) {
        return static_cast<unsigned char>(c) <= 32 || c == ',' || c == ';' || c == ':' || c == '-';
    };
    auto hexDigit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); };
    std::size_t i = 0;
    while (i < text.size()) {
        if (separator(text[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        bool bad = false;
        for (; i < text.size() && !separator(text[i]); ++i)
            bad = bad || !hexDigit(text[i]);
        if (bad)
            return std::string(text.substr(start, i - start));
    }
    return {};
}

bool TSendGrammar::ReadInt32(std::string_view text, int32_t &value)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size())
        return false;
    long long v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
        // The limit is one above the int32 maximum because the sign is applied later: -2147483648
        // needs the digits 2147483648. Stopping here also keeps v from overflowing on long input.
        if (v > static_cast<long long>(std::numeric_limits<int32_t>::max()) + 1)
            return false;
    }
    if (negative)
        v = -v;
    // Refuses 2147483648 without a minus sign, which the limit in the loop lets through.
    if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min())
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

int32_t TSendGrammar::AutoSendInterval(std::string_view text, bool &showOne)
{
    showOne = false;
    std::size_t i = 0;
    // Only leading blanks and tabs are skipped: "50 " fails in ReadInt32 and gives 1000, while
    // BatchInterval trims both ends and gets 50.
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    int32_t v = 0;
    if (!ReadInt32(text.substr(i), v))
        return DefaultIntervalMs;
    if (v < 1) {
        showOne = true;
        return 1;
    }
    return v;
}

int32_t TSendGrammar::BatchInterval(std::string_view text)
{
    int32_t v = 0;
    if (!ReadInt32(TrimControls(text), v))
        return DefaultIntervalMs;
    return v < 1 ? 1 : v;
}
