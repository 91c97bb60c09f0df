#include "uHistoryReader.h"

#include <cstring>
#include <utility>

namespace {
const char kBom[] = "\xEF\xBB\xBF";
constexpr size_t kBomLength = 3;
} // namespace

THistoryReader::THistoryReader(std::string frameEnd) : FFrameEnd(std::move(frameEnd)) {}

bool THistoryReader::StampCharFits(size_t i, char c)
{
    // "[yyyy-MM-dd HH:mm:ss.zzz] [RX] "
    static const char kShape[] = "[dddd-dd-dd dd:dd:dd.ddd] [?X] ";
    static_assert(sizeof(kShape) - 1 == StampLength);
    if (i >= StampLength)
        return false;
    switch (kShape[i]) {
    case 'd':
        return c >= '0' && c <= '9';
    case '?':
        return c == 'R' || c == 'T';
    default:
        return c == kShape[i];
    }
}

bool THistoryReader::IsStamp(const char *text, size_t n)
{
    if (n < StampLength)
        return false;
    for (size_t i = 0; i < StampLength; ++i) {
        if (!StampCharFits(i, text[i]))
            return false;
    }
    return true;
}

void THistoryReader::Take(const char *data, size_t n, std::string &out)
{
    size_t i = 0;
    if (!FDecided) {
        // The first line tells the kind of file; a stamp is short, so its
        // first StampLength bytes (after a byte-order mark) are enough.
        while (i < n && !FDecided) {
            FFirst.push_back(data[i]);
            ++i;
            const bool bom = FFirst.size() >= kBomLength && std::memcmp(FFirst.data(), kBom, kBomLength) == 0;
            const size_t need = (bom ? kBomLength : 0) + StampLength;
            if (FFirst.size() >= need || FFirst.back() == '\n')
                Decide(out);
        }
    }
    if (FStamped) {
        for (; i < n; ++i)
            StampedByte(data[i], out);
        return;
    }
    EmitSpan(data + i, n - i, out);
}

void THistoryReader::EmitSpan(const char *p, size_t n, std::string &out)
{
    if (FFrameEnd.empty()) {
        out.append(p, n);
        return;
    }
    const size_t len = FFrameEnd.size();
    while (n > 0) {
        if (FAtBoundary) {
            // Byte by byte only right after an end marker, where a blank
            // frame may begin.
            Emit(*p, out);
            ++p;
            --n;
            continue;
        }
        // Up to the next byte that could end an end marker, in one go.
        const void *hit = std::memchr(p, FFrameEnd.back(), n);
        const size_t take = hit ? static_cast<size_t>(static_cast<const char *>(hit) - p) + 1 : n;
        out.append(p, take);
        if (take >= len) {
            FTail.assign(p + take - len, len);
        } else {
            FTail.append(p, take);
            if (FTail.size() > len)
                FTail.erase(0, FTail.size() - len);
        }
        if (hit && FTail == FFrameEnd)
            FAtBoundary = true;
        p += take;
        n -= take;
    }
}

void THistoryReader::Decide(std::string &out)
{
    FDecided = true;
    std::string first = std::move(FFirst);
    FFirst.clear();
    size_t from = 0;
    // A byte-order mark only when the file holds all three bytes of it.
    if (first.size() >= kBomLength && first.compare(0, kBomLength, kBom) == 0)
        from = kBomLength;
    FStamped = IsStamp(first.data() + from, first.size() - from);
    Take(first.data() + from, first.size() - from, out);
}

void THistoryReader::Finish(std::string &out)
{
    if (!FDecided)
        Decide(out);
    if (FStamped) {
        if (FLineStart && !FLineHead.empty())
            LineHeadFailed(out); // a last line too short for a stamp: data
        if (FHeldCR) {
            FHeldCR = false;
            Emit('\r', out);
        }
        // A held CR LF is the last record's end: left out.
        FHeldBreak = false;
    }
    // Bytes that looked like the start of a blank frame are data after all.
    std::string held = std::move(FCandidate);
    FCandidate.clear();
    for (char c : held)
        Plain(c, out);
}

void THistoryReader::StampedByte(char c, std::string &out)
{
    // A record begins at the start of the file or right after the CR LF
    // that ends the one before; anywhere else a stamp's shape is data.
    if (FLineStart && (FHeldBreak || !FInRecord)) {
        FLineHead.push_back(c);
        if (!StampCharFits(FLineHead.size() - 1, c)) {
            LineHeadFailed(out);
            return;
        }
        if (FLineHead.size() == StampLength) {
            FHeldBreak = false; // the break ended the last record
            FEntryRx = FLineHead[27] == 'R';
            FInRecord = true;
            FLineHead.clear();
            FLineStart = false;
        }
        return;
    }
    FLineStart = false;
    InLine(c, out);
}

void THistoryReader::LineHeadFailed(std::string &out)
{
    // No stamp: the line goes on the record before, its break included.
    FLineStart = false;
    std::string head = std::move(FLineHead);
    FLineHead.clear();
    if (FHeldBreak) {
        FHeldBreak = false;
        Emit('\r', out);
        Emit('\n', out);
    }
    for (char h : head)
        InLine(h, out);
}

void THistoryReader::InLine(char c, std::string &out)
{
    if (FHeldCR) {
        FHeldCR = false;
        if (c == '\n') {
            // Perhaps the end of the record: known when the next line begins.
            FHeldBreak = true;
            FLineStart = true;
            return;
        }
        Emit('\r', out);
    }
    if (c == '\r') {
        FHeldCR = true;
        return;
    }
    Emit(c, out);
}

void THistoryReader::Emit(char c, std::string &out)
{
    if (FStamped && !FEntryRx)
        return; // sent bytes never reach the parser
    if (FFrameEnd.empty()) {
        out.push_back(c);
        return;
    }
    if (FAtBoundary) {
        if (c == FFrameEnd[FCandidate.size()]) {
            FCandidate.push_back(c);
            if (FCandidate.size() == FFrameEnd.size())
                FCandidate.clear(); // a blank frame: nothing to parse
            return;
        }
        FAtBoundary = false;
        std::string held = std::move(FCandidate);
        FCandidate.clear();
        for (char h : held)
            Emit(h, out);
        Emit(c, out);
        return;
    }
    Plain(c, out);
}

void THistoryReader::Plain(char c, std::string &out)
{
    out.push_back(c);
    FTail.push_back(c);
    if (FTail.size() > FFrameEnd.size())
        FTail.erase(0, FTail.size() - FFrameEnd.size());
    if (!FFrameEnd.empty() && FTail == FFrameEnd)
        FAtBoundary = true;
}
