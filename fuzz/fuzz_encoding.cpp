// BytesToString in every encoding on arbitrary bytes. ASCII keeps one
// character per byte; GBK always yields valid UTF-8 that encodes back to
// bytes reading as the same text, and reads the same when cut where the
// receive view cuts (GbkCompleteLength); UTF-8 passes the bytes through.
#include <cstdlib>

#include "uToolkit.h"

namespace {

bool ValidUtf8(const std::string &s)
{
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        if (len == 0 || i + len > s.size())
            return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += len;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto n = static_cast<int32_t>(size);
    const std::string ascii = TToolkit::BytesToString(data, n, "ASCII");
    if (ascii.size() != size)
        std::abort();
    for (unsigned char c : ascii)
        if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r'))
            std::abort();

    const std::string gbk = TToolkit::BytesToString(data, n, "GBK");
    if (!ValidUtf8(gbk))
        std::abort();
    const TBytes back = TToolkit::StringToBytes(gbk, "GBK");
    if (TToolkit::BytesToString(back.data(), static_cast<int32_t>(back.size()), "GBK") != gbk)
        std::abort();
    if (size > 0) {
        const int32_t cut = data[0] % (n + 1);
        const int32_t k = TToolkit::GbkCompleteLength(data, cut);
        if (k < cut - 1 || k > cut)
            std::abort();
        std::string parts = TToolkit::BytesToString(data, k, "GBK");
        parts += TToolkit::BytesToString(data + k, n - k, "GBK");
        if (parts != gbk)
            std::abort();
    }

    const std::string utf8 = TToolkit::BytesToString(data, n, "UTF-8");
    if (utf8 != std::string(reinterpret_cast<const char *>(data), size))
        std::abort();
    // encoding arbitrary (often broken) UTF-8 never fails either
    const TBytes enc = TToolkit::StringToBytes(utf8, "GBK");
    const TBytes q = TToolkit::StringToBytes(utf8, "ASCII");
    if (q.size() != size || (size > 0 && enc.empty()))
        std::abort();
    return 0;
}
