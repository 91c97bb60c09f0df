#include "uCodePage936.h"
#include "uUtf8.h"

#include <cerrno>
#include <iconv.h>

namespace {

// One converter per call: iconv descriptors carry shift state and must not
// be shared between threads, and glibc caches the loaded tables anyway.
class TIconv {
public:
    TIconv(const char *to, const char *from) : FCd(iconv_open(to, from)) {}
    ~TIconv()
    {
        if (Ok())
            iconv_close(FCd);
    }
    TIconv(const TIconv &) = delete;
    TIconv &operator=(const TIconv &) = delete;
    bool Ok() const { return FCd != reinterpret_cast<iconv_t>(-1); }
    iconv_t Get() const { return FCd; }

private:
    iconv_t FCd;
};

} // namespace

namespace CodePage936 {

std::string DecodeUnit(uint8_t lead, uint8_t trail)
{
    // The toolkit asks for every unit once when it builds its table: one
    // converter per thread keeps that from opening thousands of them.
    thread_local TIconv cd("UTF-8", "CP936");
    if (!cd.Ok())
        return {};
    iconv(cd.Get(), nullptr, nullptr, nullptr, nullptr);
    char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    char out[16];
    char *ip = in, *op = out;
    size_t il = 2, ol = sizeof out;
    if (iconv(cd.Get(), &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0)
        return {};
    std::string s(out, static_cast<size_t>(op - out));
    // Both bytes must make one character, not a single-byte one plus another.
    const size_t first = Utf8::SequenceLength(reinterpret_cast<const unsigned char *>(s.data()), s.size());
    if (first == 0 || first != s.size())
        return {};
    return s;
}

void Encode(const char *utf8, size_t len, std::vector<uint8_t> &out)
{
    TIconv cd("CP936", "UTF-8");
    const size_t base = out.size();
    // Two output bytes per input byte is more than code page 936 ever needs.
    out.resize(base + len * 2 + 16);
    char *op = reinterpret_cast<char *>(out.data() + base);
    size_t ol = out.size() - base;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(utf8);
    size_t left = len;
    while (left > 0) {
        size_t step = Utf8::SequenceLength(p, left);
        if (step == 0 || !cd.Ok()) {
            *op++ = '?';
            --ol;
            p += step == 0 ? 1 : step;
            left -= step == 0 ? 1 : step;
            continue;
        }
        // Convert the longest well-formed stretch in one call.
        size_t run = 0;
        while (run < left) {
            const size_t l = Utf8::SequenceLength(p + run, left - run);
            if (l == 0)
                break;
            run += l;
        }
        char *ip = reinterpret_cast<char *>(const_cast<unsigned char *>(p));
        size_t il = run;
        while (il > 0) {
            if (iconv(cd.Get(), &ip, &il, &op, &ol) != static_cast<size_t>(-1))
                break;
            if (errno == EILSEQ || errno == EINVAL) {
                // Not representable: one question mark for the whole character.
                const size_t l = Utf8::SequenceLength(reinterpret_cast<unsigned char *>(ip), il);
                *op++ = '?';
                --ol;
                ip += l == 0 ? 1 : l;
                il -= l == 0 ? 1 : l;
            } else {
                break; // E2BIG cannot happen with the room reserved above
            }
        }
        iconv(cd.Get(), nullptr, nullptr, &op, &ol);
        p += run;
        left -= run;
    }
    out.resize(static_cast<size_t>(reinterpret_cast<uint8_t *>(op) - out.data()));
}

} // namespace CodePage936
