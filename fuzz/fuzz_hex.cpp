// HexToBytes on arbitrary text: never fails, yields one byte per two digits
// (an odd count rounded up), and BytesToHex of the result reads back the same.
#include <cstdlib>

#include "uToolkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    size_t digits = 0;
    for (unsigned char c : text)
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))
            ++digits;
    const TBytes bytes = TToolkit::HexToBytes(text);
    if (bytes.size() != (digits + 1) / 2)
        std::abort();
    const std::string hex = TToolkit::BytesToHex(bytes);
    if (hex.size() != (bytes.empty() ? 0 : bytes.size() * 3 - 1))
        std::abort();
    if (TToolkit::HexToBytes(hex) != bytes)
        std::abort();
    return 0;
}
