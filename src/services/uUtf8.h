#pragma once
// UTF-8 well-formedness, shared by the code page converters and the command
// file writer.
#include <cstddef>

namespace Utf8 {

// Length of the well-formed UTF-8 sequence starting at p (at most n bytes),
// 0 when the bytes there are not one (overlong forms and surrogates included).
inline size_t SequenceLength(const unsigned char *p, size_t n)
{
    const unsigned char c = p[0];
    size_t len;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        len = 2;
    else if (c >= 0xE0 && c <= 0xEF)
        len = 3;
    else if (c >= 0xF0 && c <= 0xF4)
        len = 4;
    else
        return 0;
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; ++i)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0) || (c == 0xF0 && p[1] < 0x90) ||
        (c == 0xF4 && p[1] >= 0x90))
        return 0;
    return len;
}

} // namespace Utf8
