#include "uFrameRenderer.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "uStampClock.h"
#include "uToolkit.h"

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// "yyyy-MM-dd hh:mm:ss" of a second since 1970 in local time.
std::string LocalSecond(int64_t second)
{
    const std::time_t t = static_cast<std::time_t>(second);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

void SplitMs(int64_t wallUs, int64_t &second, int &ms)
{
    const int64_t t = TStampClock::WallMs(wallUs);
    second = t >= 0 ? t / 1000 : (t - 999) / 1000;
    ms = int(t - second * 1000);
}

void AppendMs(std::string &s, int ms)
{
    s += char('0' + ms / 100);
    s += char('0' + ms / 10 % 10);
    s += char('0' + ms % 10);
}

} // namespace

TFrameRenderer::TFrameRenderer(const TFrameRenderOptions &options)
{
    SetOptions(options);
}

void TFrameRenderer::SetOptions(const TFrameRenderOptions &options)
{
    FOptions = options;
    FMonitor.SetTimeoutMs(options.ModbusTimeoutMs > 0 ? options.ModbusTimeoutMs : 1000);
    Reset();
}

void TFrameRenderer::Reset()
{
    FMonitor.Reset();
}

std::string TFrameRenderer::StampPrefix(int64_t wallUs, TDataDirection direction)
{
    int64_t second = 0;
    int ms = 0;
    SplitMs(wallUs, second, ms);
    std::string s = "[" + LocalSecond(second) + ".";
    AppendMs(s, ms);
    s += direction == ddTX ? "] [TX] " : "] [RX] ";
    return s;
}

std::string TFrameRenderer::DeltaText(int64_t gapUs)
{
    if (gapUs < 0)
        gapUs = 0;
    std::string s = "+" + std::to_string(gapUs / 1000) + ".";
    AppendMs(s, int(gapUs % 1000));
    s += " ms";
    return s;
}

std::string TFrameRenderer::Prefix(const TFrame &frame)
{
    std::string s;
    AppendPrefix(s, frame);
    return s;
}

void TFrameRenderer::AppendPrefix(std::string &s, const TFrame &frame)
{
    if (!FOptions.Timestamps) {
        if (FOptions.LinkLabels) {
            s += '[';
            s += LinkLabel(frame.Direction);
            s += "] ";
        }
        return;
    }
    int64_t second = 0;
    int ms = 0;
    SplitMs(frame.WallUs, second, ms);
    if (second != FStampSecond) {
        FStampSecond = second;
        FStampText = "[" + LocalSecond(second) + ".";
    }
    s += FStampText;
    AppendMs(s, ms);
    s += "] ";
    if (FOptions.TimeDelta && frame.GapUs >= 0) {
        s += "[+";
        s += std::to_string(frame.GapUs / 1000);
        s += '.';
        AppendMs(s, int(frame.GapUs % 1000));
        s += " ms] ";
    }
    if (FOptions.LinkLabels) {
        s += '[';
        s += LinkLabel(frame.Direction);
        s += "] ";
    } else {
        s += frame.Direction == ddTX ? "[TX] " : "[RX] ";
    }
}

std::string TFrameRenderer::HexBody(const uint8_t *data, size_t count)
{
    std::string s;
    if (count == 0)
        return s;
    s.resize(count * 3 - 1, ' ');
    for (size_t i = 0; i < count; ++i) {
        s[i * 3] = kHexDigits[data[i] >> 4];
        s[i * 3 + 1] = kHexDigits[data[i] & 15];
    }
    return s;
}

std::string TFrameRenderer::TextBody(const uint8_t *data, size_t count, const std::string &encoding, bool oneLine)
{
    // The line end that closes the frame ends the entry: it is not shown twice.
    if (count > 0 && data[count - 1] == '\n')
        count -= (count > 1 && data[count - 2] == '\r') ? 2 : 1;
    else if (count > 0 && data[count - 1] == '\r')
        count -= 1;
    std::string s = TToolkit::BytesToString(data, int32_t(count), encoding);
    if (!oneLine || s.find_first_of("\r\n") == std::string::npos)
        return s;
    std::string out;
    out.reserve(s.size() + 8);
    for (char c : s) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string TFrameRenderer::Decode(const TFrame &frame, bool *crcBad)
{
    // What Tarvi sent is a request, what it received a response (the
    // decoder takes the other form when the bytes only fit that one).
    const TModbusFrame m = TModbusDecoder::Decode(frame.Data.data(), frame.Data.size(),
                                                  frame.Direction == ddTX ? TModbusRole::Request : TModbusRole::Response);
    const double ms = FMonitor.Take(m, int64_t(frame.TickUs));
    if (crcBad)
        *crcBad = m.Valid && !m.CrcOk;
    return TModbusDecoder::Describe(m, ms);
}

TFrameRenderer::TParts TFrameRenderer::RenderParts(const TFrame &frame)
{
    TParts p = PendingParts(frame);
    if (FOptions.Modbus)
        p.Decode = Decode(frame, &p.CrcBad);
    return p;
}

TFrameRenderer::TParts TFrameRenderer::PendingParts(const TFrame &frame)
{
    TParts p;
    p.Prefix = Prefix(frame);
    const uint8_t *data = frame.Data.data();
    const size_t n = frame.Data.size();
    p.Body = FOptions.Hex ? HexBody(data, n) : TextBody(data, n, FOptions.Encoding, FOptions.OneLine);
    return p;
}

std::string TFrameRenderer::Render(const TFrame &frame)
{
    // One string built in place: the entry of every frame goes through here.
    const uint8_t *data = frame.Data.data();
    const size_t n = frame.Data.size();
    std::string s;
    s.reserve(48 + (FOptions.Hex ? 3 * n : n));
    AppendPrefix(s, frame);
    if (FOptions.Hex) {
        const size_t at = s.size();
        if (n > 0) {
            s.resize(at + 3 * n - 1, ' ');
            for (size_t i = 0; i < n; ++i) {
                s[at + i * 3] = kHexDigits[data[i] >> 4];
                s[at + i * 3 + 1] = kHexDigits[data[i] & 15];
            }
        }
    } else {
        s += TextBody(data, n, FOptions.Encoding, FOptions.OneLine);
    }
    if (FOptions.Modbus) {
        s += DecodeSeparator;
        s += Decode(frame, nullptr);
    }
    return s;
}

std::vector<std::string> TFrameRenderer::HexDumpRows(const uint8_t *data, size_t count, int32_t bytesPerRow)
{
    std::vector<std::string> rows;
    const size_t per = size_t(bytesPerRow > 0 ? bytesPerRow : 16);
    for (size_t at = 0; at < count; at += per) {
        const size_t n = std::min(per, count - at);
        char offset[24];
        std::snprintf(offset, sizeof offset, "%04zX", at);
        std::string row = offset;
        row += "  ";
        for (size_t i = 0; i < per; ++i) {
            if (i > 0)
                row += ' ';
            if (i < n) {
                row += kHexDigits[data[at + i] >> 4];
                row += kHexDigits[data[at + i] & 15];
            } else {
                row += "  ";
            }
        }
        row += "  ";
        for (size_t i = 0; i < n; ++i) {
            const uint8_t b = data[at + i];
            row += (b >= 0x20 && b < 0x7F) ? char(b) : '.';
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

int32_t TFrameRenderer::HexDumpBytesPerRow(int32_t columns)
{
    int32_t per = ((columns - 7) / 4) / 8 * 8;
    return per < 8 ? 8 : per;
}
