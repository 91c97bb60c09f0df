#include "uFramer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "uToolkit.h"

namespace {

constexpr uint64_t kMinAllowanceUs = 20000;
constexpr double kAllowanceChars = 16;
constexpr double kMinGapCharUs = 500;

std::string Lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

// A plain non-negative decimal number ("3.5", "20"), nothing around it.
bool ParseNumber(const std::string &s, double &v)
{
    if (s.empty() || s.size() > 16)
        return false;
    bool dot = false;
    for (char c : s) {
        if (c == '.') {
            if (dot)
                return false;
            dot = true;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    if (s == ".")
        return false;
    v = std::strtod(s.c_str(), nullptr);
    return std::isfinite(v);
}

std::string NumberText(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

} // namespace

// ---------------------------------------------------------------------------
// Rule

bool TFramingRule::Parse(const std::string &text, TFramingRule &rule, std::string &error)
{
    const std::string t = Lower(text);
    const size_t colon = t.find(':');
    const std::string kind = t.substr(0, colon);
    const std::string arg = colon == std::string::npos ? std::string() : t.substr(colon + 1);
    const bool hasArg = colon != std::string::npos;
    TFramingRule r;
    if (kind == "chunk" && !hasArg) {
        r.Kind = TFrameKind::Chunk;
    } else if (kind == "line") {
        r.Kind = TFrameKind::Line;
        if (!hasArg || arg == "any")
            r.LineEnd = TLineEnd::Any;
        else if (arg == "cr")
            r.LineEnd = TLineEnd::CR;
        else if (arg == "lf")
            r.LineEnd = TLineEnd::LF;
        else if (arg == "crlf")
            r.LineEnd = TLineEnd::CRLF;
        else {
            error = "'" + text + "': the line end is one of any, cr, lf, crlf";
            return false;
        }
    } else if (kind == "gap" && hasArg) {
        r.Kind = TFrameKind::Gap;
        const bool chars = !arg.empty() && arg.back() == 'c';
        double v = 0;
        if (!ParseNumber(chars ? arg.substr(0, arg.size() - 1) : arg, v) || v <= 0 || v > 3600000) {
            error = "'" + text + "': the gap is a number of milliseconds above 0 (gap:20) or of character times (gap:3.5c)";
            return false;
        }
        (chars ? r.GapChars : r.GapMs) = v;
    } else if (kind == "fixed" && hasArg) {
        r.Kind = TFrameKind::Fixed;
        double v = 0;
        if (!ParseNumber(arg, v) || v < 1 || v > DefaultMaxFrameBytes || v != std::floor(v)) {
            error = "'" + text + "': the length is a whole number of bytes from 1 to 65536";
            return false;
        }
        r.FixedLength = int32_t(v);
    } else if (kind == "delim" && hasArg) {
        r.Kind = TFrameKind::Delimiter;
        std::string digits;
        for (char c : arg)
            if (c != ' ')
                digits += c;
        bool ok = !digits.empty() && digits.size() % 2 == 0 && digits.size() <= 64;
        for (char c : digits)
            ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        if (!ok) {
            error = "'" + text + "': the delimiter is 1 to 32 bytes in hexadecimal (delim:0D0A)";
            return false;
        }
        r.Delimiter = TToolkit::HexToBytes(digits);
    } else {
        error = "'" + text + "': expected chunk, line[:cr|lf|crlf|any], gap:<ms>, gap:<n>c, fixed:<n> or delim:<hex>";
        return false;
    }
    rule = r;
    return true;
}

std::string TFramingRule::ToString() const
{
    switch (Kind) {
    case TFrameKind::Chunk:
        return "chunk";
    case TFrameKind::Line:
        switch (LineEnd) {
        case TLineEnd::CR:
            return "line:cr";
        case TLineEnd::LF:
            return "line:lf";
        case TLineEnd::CRLF:
            return "line:crlf";
        case TLineEnd::Any:
            break;
        }
        return "line";
    case TFrameKind::Gap:
        return GapChars > 0 ? "gap:" + NumberText(GapChars) + "c" : "gap:" + NumberText(GapMs);
    case TFrameKind::Fixed:
        return "fixed:" + std::to_string(FixedLength);
    case TFrameKind::Delimiter: {
        std::string s = "delim:";
        static const char digits[] = "0123456789ABCDEF";
        for (uint8_t b : Delimiter) {
            s += digits[b >> 4];
            s += digits[b & 15];
        }
        return s;
    }
    }
    return "chunk";
}

bool TFramingRule::operator==(const TFramingRule &o) const
{
    return Kind == o.Kind && LineEnd == o.LineEnd && GapMs == o.GapMs && GapChars == o.GapChars &&
           FixedLength == o.FixedLength && Delimiter == o.Delimiter && MaxFrameBytes == o.MaxFrameBytes;
}

// ---------------------------------------------------------------------------
// Framer

TFramer::TFramer(const TFramingRule &rule, double charTimeUs)
{
    SetRule(rule, charTimeUs);
}

double TFramer::BitsPerChar(int32_t dataBits, char parity, int32_t stopBitsCode)
{
    const double stop = stopBitsCode == 2 ? 2.0 : stopBitsCode == 1 ? 1.5 : 1.0;
    const bool hasParity = parity != 'N' && parity != 'n' && parity != 0;
    return 1.0 + double(std::clamp(dataBits, 5, 8)) + (hasParity ? 1.0 : 0.0) + stop;
}

double TFramer::CharTimeUs(int32_t baud, int32_t dataBits, char parity, int32_t stopBitsCode)
{
    if (baud <= 0)
        return 0;
    return BitsPerChar(dataBits, parity, stopBitsCode) * 1e6 / double(baud);
}

void TFramer::SetRule(const TFramingRule &rule, double charTimeUs)
{
    FRule = rule;
    if (FRule.MaxFrameBytes <= 0)
        FRule.MaxFrameBytes = TFramingRule::DefaultMaxFrameBytes;
    FCharUs = charTimeUs > 0 && std::isfinite(charTimeUs) ? charTimeUs : 0;
    FAllowUs = FCharUs > 0 ? std::max<uint64_t>(kMinAllowanceUs, uint64_t(std::llround(kAllowanceChars * FCharUs))) : 0;
    // Above 19 200 baud Modbus RTU fixes its timers (t1.5 750 us, t3.5
    // 1.75 ms): character times count at least 500 us each.
    double gap = FRule.GapChars > 0 ? FRule.GapChars * std::max(FCharUs, kMinGapCharUs) : FRule.GapMs * 1000.0;
    // Character times without a character time (a network port): a gap
    // of a millisecond a character, rather than no frames at all.
    if (FRule.GapChars > 0 && FCharUs <= 0)
        gap = FRule.GapChars * 1000.0;
    FGapUs = gap > 0 ? uint64_t(std::llround(gap)) : 1;
    Reset();
}

void TFramer::Reset()
{
    FPending = TFrame{};
    FHavePrevious = false;
    FPrevEndTickUs = 0;
    FPendingEndTickUs = 0;
    FLastTickUs = 0;
    FLastDirection = -1;
    FLastIndex = -1;
    FCrHeld = false;
}

void TFramer::Begin(TDataDirection direction, uint64_t tickUs, int64_t wallUs, int32_t index, int32_t offset)
{
    FPending.Direction = direction;
    FPending.TickUs = tickUs;
    FPending.WallUs = wallUs;
    FPending.GapUs = FHavePrevious ? int64_t(tickUs >= FPrevEndTickUs ? tickUs - FPrevEndTickUs : 0) : -1;
    FPending.FirstRecord = index;
    FPending.FirstOffset = offset;
    FPending.LastRecord = index;
    FPending.Cut = false;
}

void TFramer::Complete(std::vector<TFrame> &out, bool cut)
{
    FCrHeld = false;
    if (FPending.Data.empty())
        return;
    FPending.Cut = cut;
    FHavePrevious = true;
    FPrevEndTickUs = FPendingEndTickUs;
    out.push_back(std::move(FPending));
    FPending = TFrame{};
}

void TFramer::Take(TDataDirection direction, uint64_t tickUs, int64_t wallUs, const uint8_t *data, size_t from,
                   size_t to, int32_t index)
{
    if (to <= from)
        return;
    if (FPending.Data.empty())
        Begin(direction, tickUs, wallUs, index, int32_t(from));
    FPending.Data.insert(FPending.Data.end(), data + from, data + to);
    FPending.LastRecord = index;
    FPendingEndTickUs = tickUs;
}

void TFramer::Feed(const TStoreRecord &rec, std::vector<TFrame> &out, int32_t index)
{
    Feed(rec.Direction, rec.TickUs, rec.WallUs, rec.Data.data(), rec.Data.size(), out, index);
}

void TFramer::Feed(TDataDirection direction, uint64_t tickUs, int64_t wallUs, const uint8_t *data, size_t count,
                   std::vector<TFrame> &out, int32_t index)
{
    if (count == 0 || !data)
        return;
    const uint64_t since = tickUs >= FLastTickUs ? tickUs - FLastTickUs : 0;
    if (!FPending.Data.empty() && int32_t(direction) != int32_t(FPending.Direction))
        Complete(out);
    size_t from = 0;
    if (!FPending.Data.empty()) {
        if (FRule.Kind == TFrameKind::Gap) {
            const double onLine = std::min(double(count) * FCharUs, double(FAllowUs));
            const double idle = std::max(0.0, double(since) - onLine);
            if (idle >= double(FGapUs))
                Complete(out);
        } else if (FCrHeld) {
            // The CR that ended the last record closes its line: with the
            // LF that follows it at once, or on its own.
            if (since < LineEndHoldUs && data[0] == '\n') {
                Take(direction, tickUs, wallUs, data, 0, 1, index);
                from = 1;
            }
            Complete(out);
        }
    }
    FLastTickUs = tickUs;
    FLastDirection = int32_t(direction);
    FLastIndex = index;
    Cut(direction, tickUs, wallUs, data, from, count, index, out);
}

void TFramer::Cut(TDataDirection direction, uint64_t tickUs, int64_t wallUs, const uint8_t *data, size_t pos,
                  size_t n, int32_t index, std::vector<TFrame> &out)
{
    const size_t max = size_t(FRule.MaxFrameBytes);
    while (pos < n) {
        const size_t room = max - std::min(max, FPending.Data.size());
        const size_t lim = std::min(n, pos + room);
        size_t end = 0; // one past the frame's last byte in data, 0: none in [pos, lim)
        switch (FRule.Kind) {
        case TFrameKind::Chunk:
        case TFrameKind::Gap:
            break;
        case TFrameKind::Fixed: {
            const size_t want = size_t(FRule.FixedLength) - std::min<size_t>(FPending.Data.size(), FRule.FixedLength);
            if (pos + want <= lim)
                end = pos + want;
            break;
        }
        case TFrameKind::Line:
            if (FRule.LineEnd == TLineEnd::LF || FRule.LineEnd == TLineEnd::CR) {
                const char c = FRule.LineEnd == TLineEnd::LF ? '\n' : '\r';
                if (const void *p = std::memchr(data + pos, c, lim - pos))
                    end = size_t(static_cast<const uint8_t *>(p) - data) + 1;
            } else if (FRule.LineEnd == TLineEnd::CRLF) {
                for (size_t i = pos; i < lim;) {
                    const void *p = std::memchr(data + i, '\n', lim - i);
                    if (!p)
                        break;
                    const size_t at = size_t(static_cast<const uint8_t *>(p) - data);
                    const bool cr = at > pos ? data[at - 1] == '\r'
                                             : !FPending.Data.empty() && FPending.Data.back() == '\r';
                    if (cr) {
                        end = at + 1;
                        break;
                    }
                    i = at + 1;
                }
            } else {
                for (size_t i = pos; i < lim; ++i) {
                    const uint8_t b = data[i];
                    if (b == '\n') {
                        end = i + 1;
                        break;
                    }
                    if (b == '\r') {
                        if (i + 1 >= n) {
                            // The next record tells whether an LF follows.
                            Take(direction, tickUs, wallUs, data, pos, i + 1, index);
                            FCrHeld = true;
                            return;
                        }
                        // CR LF stays one line end, even one byte past the size limit.
                        end = data[i + 1] == '\n' ? i + 2 : i + 1;
                        break;
                    }
                }
            }
            break;
        case TFrameKind::Delimiter: {
            const std::vector<uint8_t> &d = FRule.Delimiter;
            if (d.empty())
                break;
            for (size_t i = pos; i < lim;) {
                const void *p = std::memchr(data + i, d.back(), lim - i);
                if (!p)
                    break;
                const size_t at = size_t(static_cast<const uint8_t *>(p) - data);
                // The bytes before it, in this record and then in the frame.
                bool match = true;
                const size_t inData = at - pos;
                for (size_t k = 1; k < d.size() && match; ++k) {
                    const uint8_t want = d[d.size() - 1 - k];
                    if (k <= inData)
                        match = data[at - k] == want;
                    else if (k - inData <= FPending.Data.size())
                        match = FPending.Data[FPending.Data.size() - (k - inData)] == want;
                    else
                        match = false;
                }
                if (match) {
                    end = at + 1;
                    break;
                }
                i = at + 1;
            }
            break;
        }
        }
        if (end > 0) {
            Take(direction, tickUs, wallUs, data, pos, end, index);
            Complete(out);
            pos = end;
            continue;
        }
        Take(direction, tickUs, wallUs, data, pos, lim, index);
        pos = lim;
        if (FPending.Data.size() >= max)
            Complete(out, true);
    }
    if (FRule.Kind == TFrameKind::Chunk)
        Complete(out);
}

bool TFramer::Idle(uint64_t nowUs, std::vector<TFrame> &out)
{
    if (FPending.Data.empty() || nowUs < FLastTickUs)
        return false;
    const uint64_t quiet = nowUs - FLastTickUs;
    const bool ends = FRule.Kind == TFrameKind::Gap ? quiet >= FGapUs + FAllowUs : FCrHeld && quiet >= LineEndHoldUs;
    if (!ends)
        return false;
    Complete(out);
    return true;
}

void TFramer::Flush(std::vector<TFrame> &out)
{
    Complete(out);
}
