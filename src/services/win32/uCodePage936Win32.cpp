// Code page 936 through the Windows code page functions.
#include "uCodePage936.h"
#include "uUtf8.h"

#include <windows.h>

namespace {

constexpr UINT kGbk = 936;

} // namespace

namespace CodePage936 {

std::string DecodeUnit(uint8_t lead, uint8_t trail)
{
    const char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    wchar_t wide[4] = {};
    const int n = MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, in, 2, wide, 4);
    // Both bytes must make exactly one character.
    const bool one = n == 1 || (n == 2 && wide[0] >= 0xD800 && wide[0] <= 0xDBFF);
    if (!one)
        return {};
    // The system fills the holes of the code page with private-use
    // characters; those units are not mapped (user-defined areas are the
    // toolkit's own business).
    if (n == 1 && wide[0] >= 0xE000 && wide[0] <= 0xF8FF)
        return {};
    char utf8[8];
    const int m = WideCharToMultiByte(CP_UTF8, 0, wide, n, utf8, sizeof utf8, nullptr, nullptr);
    if (m <= 0)
        return {};
    return std::string(utf8, static_cast<size_t>(m));
}

void Encode(const char *utf8, size_t len, std::vector<uint8_t> &out)
{
    const auto *p = reinterpret_cast<const unsigned char *>(utf8);
    size_t left = len;
    while (left > 0) {
        const size_t step = Utf8::SequenceLength(p, left);
        if (step == 0) {
            out.push_back('?'); // not UTF-8
            ++p;
            --left;
            continue;
        }
        if (step == 1) {
            out.push_back(*p); // ASCII is itself in code page 936
        } else {
            wchar_t wide[2];
            const int n = MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<const char *>(p),
                                              static_cast<int>(step), wide, 2);
            char bytes[8];
            BOOL usedDefault = FALSE;
            const int m = n > 0 ? WideCharToMultiByte(kGbk, WC_NO_BEST_FIT_CHARS, wide, n, bytes,
                                                      sizeof bytes, nullptr, &usedDefault)
                                : 0;
            if (m <= 0 || usedDefault)
                out.push_back('?'); // not representable
            else
                out.insert(out.end(), bytes, bytes + m);
        }
        p += step;
        left -= step;
    }
}

} // namespace CodePage936
