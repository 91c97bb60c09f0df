#pragma once
// Modbus RTU frames read as a user reads them: slave, function by name,
// the function's fields and the CRC checked. A frame is decoded on its own
// (stateless); TModbusMonitor pairs requests with their responses.
//
// A frame's bytes say little of whether it is a request or a response: a
// read's request and its response share address and function. The caller
// says which it expects (what Tarvi sent is a request, what it received a
// response); when the bytes cannot be that form but fit the other, the
// other is taken, so a monitor of someone else's link still decodes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class TModbusRole : uint8_t { Request, Response };

struct TModbusField {
    std::string Key;      // string-table key of its label, e.g. "MB_FIELD_ADDRESS"
    std::vector<uint16_t> Values;
    bool Bits = false;    // values are coil or input states (0/1), not registers
};

struct TModbusFrame {
    // At least address, function and CRC: four bytes.
    bool Valid = false;
    uint8_t Slave = 0;
    uint8_t Function = 0;   // without the exception bit
    bool Exception = false;
    uint8_t ExceptionCode = 0;
    TModbusRole Role = TModbusRole::Request;
    // The fields fit the function's form for Role exactly.
    bool Shaped = false;
    std::vector<TModbusField> Fields;
    bool CrcOk = false;
    uint16_t CrcFound = 0;     // as read: low byte first on the line
    uint16_t CrcExpected = 0;
};

class TModbusDecoder {
public:
    TModbusDecoder() = delete;

    static TModbusFrame Decode(const uint8_t *data, size_t count, TModbusRole expected);
    static TModbusFrame Decode(const std::vector<uint8_t> &bytes, TModbusRole expected)
    {
        return Decode(bytes.data(), bytes.size(), expected);
    }
    // The function's string-table key ("MB_FN_03"), or empty for one Tarvi
    // does not know by name.
    static std::string FunctionKey(uint8_t function);
    static std::string ExceptionKey(uint8_t code);
    // One line in the current language: "Slave 1 · 03 Read Holding
    // Registers · request · address 0 (0x0000) · quantity 10 (0x000A) ·
    // CRC OK". A bad CRC reads "CRC BAD, expected C5 CD" (the bytes as they
    // should stand on the line). responseMs >= 0 is added to a response.
    static std::string Describe(const TModbusFrame &frame, double responseMs = -1);
};

// Pairs each request with the response that follows it, and counts the
// exchange. Times are microseconds of one clock (the capture stamps).
class TModbusMonitor {
public:
    struct TStats {
        int64_t Requests = 0;
        int64_t Responses = 0;
        int64_t CrcErrors = 0;
        int64_t Exceptions = 0;
        int64_t Timeouts = 0;
        double MinMs = 0;
        double MaxMs = 0;
        double SumMs = 0;
        double AvgMs() const { return Responses > 0 ? SumMs / static_cast<double>(Responses) : 0; }
        // The counts of another stretch of the same session added to these.
        void Add(const TStats &o);
    };

    explicit TModbusMonitor(int32_t timeoutMs = 1000) : FTimeoutUs(static_cast<int64_t>(timeoutMs) * 1000) {}
    void SetTimeoutMs(int32_t ms) { FTimeoutUs = static_cast<int64_t>(ms) * 1000; }
    int32_t TimeoutMs() const { return static_cast<int32_t>(FTimeoutUs / 1000); }

    // Takes one decoded frame at stampUs; returns the response time in ms
    // when frame answers the request that waits, else -1.
    double Take(const TModbusFrame &frame, int64_t stampUs);
    // A request that waited longer than the time-out by nowUs counts as a
    // time-out. Take does this too, for the frame's own stamp.
    void Expire(int64_t nowUs);
    const TStats &Stats() const { return FStats; }
    bool Waiting() const { return FPending; }
    void Reset();
    // "Requests 12 · responses 11 · CRC errors 0 · exceptions 1 ·
    // time-outs 1 · response 3.1 / 4.2 / 9.8 ms (min / avg / max)".
    std::string StatusLine() const { return StatusLine(FStats); }
    static std::string StatusLine(const TStats &stats);

private:
    int64_t FTimeoutUs;
    bool FPending = false;
    uint8_t FPendingSlave = 0;
    uint8_t FPendingFunction = 0;
    int64_t FPendingUs = 0;
    TStats FStats;
};
