#include "uModbusDecoder.h"

#include "uI18nManager.h"
#include "uToolkit.h"

#include <algorithm>
#include <cstdio>

namespace {

uint16_t Word(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void AddWords(TModbusFrame &f, const char *key, const uint8_t *p, size_t words)
{
    TModbusField field{key, {}, false};
    field.Values.reserve(words);
    for (size_t i = 0; i < words; ++i)
        field.Values.push_back(Word(p + 2 * i));
    f.Fields.push_back(std::move(field));
}

void AddOne(TModbusFrame &f, const char *key, uint16_t value) { f.Fields.push_back({key, {value}, false}); }

// bits: how many states the bytes carry (a response carries whole bytes).
void AddBits(TModbusFrame &f, const uint8_t *p, size_t bits)
{
    TModbusField field{"MB_FIELD_BITS", {}, true};
    field.Values.reserve(bits);
    for (size_t i = 0; i < bits; ++i)
        field.Values.push_back((p[i / 8] >> (i % 8)) & 1);
    f.Fields.push_back(std::move(field));
}

// The fixed forms several functions share.
bool AddressAnd(TModbusFrame &f, const uint8_t *p, size_t m, const char *second)
{
    if (m != 4)
        return false;
    AddOne(f, "MB_FIELD_ADDRESS", Word(p));
    AddOne(f, second, Word(p + 2));
    return true;
}

bool MaskWrite(TModbusFrame &f, const uint8_t *p, size_t m)
{
    if (m != 6)
        return false;
    AddOne(f, "MB_FIELD_ADDRESS", Word(p));
    AddOne(f, "MB_FIELD_AND_MASK", Word(p + 2));
    AddOne(f, "MB_FIELD_OR_MASK", Word(p + 4));
    return true;
}

// Fills f's fields when the payload p[0..m) is exactly the form of the
// function for role; false (fields untouched) when it is not.
bool Shape(TModbusFrame &f, const uint8_t *p, size_t m, TModbusRole role)
{
    const uint8_t fn = f.Function;
    if (f.Exception) {
        if (role != TModbusRole::Response || m != 1)
            return false;
        f.ExceptionCode = p[0];
        return true;
    }
    if (role == TModbusRole::Request) {
        switch (fn) {
        case 0x01: case 0x02: case 0x03: case 0x04:
            return AddressAnd(f, p, m, "MB_FIELD_QUANTITY");
        case 0x05: case 0x06:
            return AddressAnd(f, p, m, "MB_FIELD_VALUE");
        case 0x0F: case 0x10: {
            if (m < 5 || m != 5u + p[4])
                return false;
            const uint16_t qty = Word(p + 2);
            if (fn == 0x0F ? (p[4] != (qty + 7) / 8) : (p[4] != 2 * qty))
                return false;
            AddOne(f, "MB_FIELD_ADDRESS", Word(p));
            AddOne(f, "MB_FIELD_QUANTITY", qty);
            AddOne(f, "MB_FIELD_BYTE_COUNT", p[4]);
            if (fn == 0x0F)
                AddBits(f, p + 5, qty);
            else
                AddWords(f, "MB_FIELD_VALUES", p + 5, qty);
            return true;
        }
        case 0x16:
            return MaskWrite(f, p, m);
        case 0x17: {
            if (m < 9 || m != 9u + p[8] || p[8] != 2 * Word(p + 6))
                return false;
            AddOne(f, "MB_FIELD_READ_ADDRESS", Word(p));
            AddOne(f, "MB_FIELD_READ_QUANTITY", Word(p + 2));
            AddOne(f, "MB_FIELD_WRITE_ADDRESS", Word(p + 4));
            AddOne(f, "MB_FIELD_WRITE_QUANTITY", Word(p + 6));
            AddOne(f, "MB_FIELD_BYTE_COUNT", p[8]);
            AddWords(f, "MB_FIELD_VALUES", p + 9, p[8] / 2);
            return true;
        }
        default:
            return false;
        }
    }
    switch (fn) {
    case 0x01: case 0x02:
        if (m < 1 || m != 1u + p[0])
            return false;
        AddOne(f, "MB_FIELD_BYTE_COUNT", p[0]);
        AddBits(f, p + 1, 8u * p[0]);
        return true;
    case 0x03: case 0x04: case 0x17:
        if (m < 1 || m != 1u + p[0] || p[0] % 2 != 0)
            return false;
        AddOne(f, "MB_FIELD_BYTE_COUNT", p[0]);
        AddWords(f, "MB_FIELD_VALUES", p + 1, p[0] / 2);
        return true;
    case 0x05: case 0x06:
        // The write's echo.
        return AddressAnd(f, p, m, "MB_FIELD_VALUE");
    case 0x0F: case 0x10:
        return AddressAnd(f, p, m, "MB_FIELD_QUANTITY");
    case 0x16:
        return MaskWrite(f, p, m);
    default:
        return false;
    }
}

// Written out by hand: a decoded register list calls these for every value.
const char kHexDigits[] = "0123456789ABCDEF";

std::string Hex4(uint16_t v)
{
    return {'0', 'x', kHexDigits[v >> 12], kHexDigits[(v >> 8) & 15], kHexDigits[(v >> 4) & 15], kHexDigits[v & 15]};
}

std::string Hex2(uint8_t v)
{
    return {kHexDigits[v >> 4], kHexDigits[v & 15]};
}

constexpr const char *Sep = " · ";

} // namespace

TModbusFrame TModbusDecoder::Decode(const uint8_t *data, size_t count, TModbusRole expected)
{
    TModbusFrame f;
    if (count < 4)
        return f;
    f.Valid = true;
    f.Slave = data[0];
    f.Exception = (data[1] & 0x80) != 0;
    f.Function = data[1] & 0x7F;
    f.CrcFound = static_cast<uint16_t>(data[count - 2] | (data[count - 1] << 8));
    f.CrcExpected = TToolkit::ModbusCRC16(data, count - 2);
    f.CrcOk = f.CrcFound == f.CrcExpected;
    const uint8_t *p = data + 2;
    const size_t m = count - 4;
    const TModbusRole other = expected == TModbusRole::Request ? TModbusRole::Response : TModbusRole::Request;
    // An exception is only ever a response, whatever was expected.
    for (TModbusRole role : {f.Exception ? TModbusRole::Response : expected, other}) {
        if (Shape(f, p, m, role)) {
            f.Role = role;
            f.Shaped = true;
            return f;
        }
    }
    f.Role = f.Exception ? TModbusRole::Response : expected;
    if (m > 0) {
        TModbusField raw{"MB_FIELD_DATA", {}, false};
        for (size_t i = 0; i < m; ++i)
            raw.Values.push_back(p[i]);
        f.Fields.push_back(std::move(raw));
    }
    return f;
}

std::string TModbusDecoder::FunctionKey(uint8_t function)
{
    switch (function) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06:
    case 0x0F: case 0x10: case 0x16: case 0x17:
        return "MB_FN_" + Hex2(function);
    default:
        return {};
    }
}

std::string TModbusDecoder::ExceptionKey(uint8_t code)
{
    switch (code) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x08: case 0x0A: case 0x0B:
        return "MB_EX_" + Hex2(code);
    default:
        return {};
    }
}

std::string TModbusDecoder::Describe(const TModbusFrame &frame, double responseMs)
{
    if (!frame.Valid)
        return Translate("MB_TOO_SHORT");
    std::string s = TranslateFmt("MB_SLAVE", static_cast<int>(frame.Slave));
    s += Sep;
    const std::string fnKey = FunctionKey(frame.Function);
    std::string fn = Hex2(frame.Function);
    if (!fnKey.empty())
        fn += " " + Translate(fnKey);
    if (frame.Exception) {
        s += TranslateFmt("MB_EXCEPTION_OF", Hex2(static_cast<uint8_t>(frame.Function | 0x80)), fn);
        if (frame.Shaped) {
            const std::string exKey = ExceptionKey(frame.ExceptionCode);
            s += Sep;
            s += (exKey.empty() ? Translate("MB_EX_UNKNOWN") : Translate(exKey)) + " (" +
                 Hex2(frame.ExceptionCode) + ")";
        }
    } else {
        s += fn;
        s += Sep;
        s += Translate(frame.Role == TModbusRole::Request ? "MB_REQUEST" : "MB_RESPONSE");
    }
    if (!frame.Shaped) {
        s += Sep;
        s += Translate("MB_MALFORMED");
    }
    for (const TModbusField &field : frame.Fields) {
        s += Sep;
        s += Translate(field.Key);
        if (field.Bits) {
            s += ' ';
            for (uint16_t v : field.Values)
                s += v ? '1' : '0';
            continue;
        }
        const bool bytes = field.Key == "MB_FIELD_DATA" || field.Key == "MB_FIELD_BYTE_COUNT";
        for (uint16_t v : field.Values) {
            s += ' ';
            s += std::to_string(v);
            if (!bytes) {
                const char h[] = {' ', '(', '0', 'x', kHexDigits[v >> 12], kHexDigits[(v >> 8) & 15],
                                  kHexDigits[(v >> 4) & 15], kHexDigits[v & 15], ')'};
                s.append(h, sizeof h);
            }
        }
    }
    if (responseMs >= 0) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%.1f", responseMs);
        s += Sep;
        s += TranslateFmt("MB_RESPONSE_TIME", std::string(buf));
    }
    s += Sep;
    if (frame.CrcOk) {
        s += "CRC OK";
    } else {
        s += "CRC BAD, ";
        s += TranslateFmt("MB_CRC_EXPECTED", Hex2(static_cast<uint8_t>(frame.CrcExpected & 0xFF)) + " " +
                                                 Hex2(static_cast<uint8_t>(frame.CrcExpected >> 8)));
    }
    return s;
}

double TModbusMonitor::Take(const TModbusFrame &frame, int64_t stampUs)
{
    Expire(stampUs);
    if (!frame.Valid)
        return -1;
    if (!frame.CrcOk) {
        // A damaged frame answers nothing: the request waits on.
        ++FStats.CrcErrors;
        return -1;
    }
    if (frame.Role == TModbusRole::Request) {
        // A new request before the last one's answer: that one went unanswered.
        if (FPending)
            ++FStats.Timeouts;
        ++FStats.Requests;
        FPending = true;
        FPendingSlave = frame.Slave;
        FPendingFunction = frame.Function;
        FPendingUs = stampUs;
        return -1;
    }
    if (frame.Exception)
        ++FStats.Exceptions;
    if (!FPending || frame.Slave != FPendingSlave || frame.Function != FPendingFunction)
        return -1;
    FPending = false;
    const double ms = static_cast<double>(stampUs - FPendingUs) / 1000.0;
    if (FStats.Responses == 0 || ms < FStats.MinMs)
        FStats.MinMs = ms;
    if (FStats.Responses == 0 || ms > FStats.MaxMs)
        FStats.MaxMs = ms;
    FStats.SumMs += ms;
    ++FStats.Responses;
    return ms;
}

void TModbusMonitor::Expire(int64_t nowUs)
{
    if (FPending && nowUs - FPendingUs > FTimeoutUs) {
        FPending = false;
        ++FStats.Timeouts;
    }
}

void TModbusMonitor::Reset()
{
    FPending = false;
    FStats = {};
}

void TModbusMonitor::TStats::Add(const TStats &o)
{
    if (o.Responses > 0) {
        MinMs = Responses > 0 ? std::min(MinMs, o.MinMs) : o.MinMs;
        MaxMs = Responses > 0 ? std::max(MaxMs, o.MaxMs) : o.MaxMs;
    }
    Requests += o.Requests;
    Responses += o.Responses;
    CrcErrors += o.CrcErrors;
    Exceptions += o.Exceptions;
    Timeouts += o.Timeouts;
    SumMs += o.SumMs;
}

std::string TModbusMonitor::StatusLine(const TStats &stats)
{
    char times[96];
    std::snprintf(times, sizeof times, "%.1f / %.1f / %.1f", stats.MinMs, stats.AvgMs(), stats.MaxMs);
    return TranslateFmt("MB_STATUS", stats.Requests, stats.Responses, stats.CrcErrors, stats.Exceptions,
                        stats.Timeouts, std::string(times));
}
