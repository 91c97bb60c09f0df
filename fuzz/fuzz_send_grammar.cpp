// Hexadecimal send text and the interval boxes on arbitrary input: a parse
// either yields one byte per non-blank token or names a token that really is
// bad and yields nothing; the bytes printed back parse to the same bytes;
// intervals are always at least 1 ms.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "uSendGrammar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<uint8_t> bytes;
    std::string bad;
    const bool ok = TSendGrammar::ParseHexText(text, bytes, bad);

    size_t tokens = 0;
    for (const std::string &t : TSendGrammar::SplitHexTokens(text))
        if (!TSendGrammar::TrimControls(t).empty())
            ++tokens;
    if (ok) {
        if (!bad.empty() || bytes.size() != tokens)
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
        if (!bytes.empty() || bad.empty() || TSendGrammar::ReadHexByte(bad, v))
            std::abort();
    }

    bool showOne = false;
    if (TSendGrammar::AutoSendInterval(text, showOne) < 1 || TSendGrammar::BatchInterval(text) < 1)
        std::abort();
    return 0;
}
