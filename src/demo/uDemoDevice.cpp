#include "uDemoDevice.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <filesystem>

#include "uAppPaths.h"
#include "uToolkit.h"

namespace {

constexpr size_t kMaxLine = 256;
// While nobody reads the near end, output piles up to this much and stream
// frames are then dropped whole, so that no line is ever cut.
constexpr size_t kMaxPending = 64 * 1024;
constexpr double kPi = 3.14159265358979323846;

// Always writes two decimals, so 12.5 becomes "12.50". The 32-byte buffer is ample for the curve
// values, which stay within -100 to 100.
void AppendNumber(std::string &s, double v)
{
    char buf[32];
    // to_chars ignores the C locale: a device sends '.' whatever the host uses.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    s.append(buf, r.ptr);
}

// Also lowers ASCII letters and turns tabs into blanks, so commands can be compared as plain
// strings: "  Rate \t 10 " comes out as "rate 10".
std::string Trimmed(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        --e;
    std::string t = s.substr(b, e - b);
    for (char &c : t)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    // collapse runs of blanks so "rate   10" reads as "rate 10"
    std::string out;
    for (char c : t) {
        if ((c == ' ' || c == '\t') && !out.empty() && out.back() == ' ')
            continue;
        out += c == '\t' ? ' ' : c;
    }
    return out;
}

const char kHelp[] =
    "Tarvi demo device commands:\r\n"
    "  stream on | stream off   start or stop the curve frames (sine,cosine,sawtooth)\r\n"
    "  rate N                   frames per second, 1-10000\r\n"
    "  echo on | echo off       send every received byte back\r\n"
    "  binary on | binary off   frames as AA 55, three little-endian f32, CRC-16/MODBUS\r\n"
    "  help                     this text\r\n"
    "Modbus RTU slave 1: 16 holding registers (0-15), functions 03 and 06\r\n";

} // namespace

TDemoDevice::TDemoDevice()
{
    // Each register starts with its own number, so a read of register 5 gives 5. Start does not
    // reset them, so written values survive a stop and restart.
    for (int i = 0; i < RegisterCount; ++i)
        FRegisters[static_cast<size_t>(i)] = static_cast<uint16_t>(i);
}

TDemoDevice::~TDemoDevice()
{
    Stop();
}

bool TDemoDevice::Start()
{
    if (Running())
        return true;
    DemoPty::TPair pair;
    std::string error;
    std::error_code ec;
    std::filesystem::path linkDir = TAppPaths::TempDir();
    if (!std::filesystem::is_directory(linkDir, ec))
        linkDir.clear();
    if (!DemoPty::Open(pair, linkDir.string(), error)) {
        std::lock_guard<std::mutex> g(FLock);
        FError = error;
        return false;
    }
    {
        std::lock_guard<std::mutex> g(FLock);
        FPair = pair;
        FError.clear();
    }
    FStop = false;
    FStreaming = true;
    FEcho = false;
    FBinary = false;
    FRate = DefaultRate;
    FMode = TBurstMode::Idle;
    FFrame.clear();
    FLine.clear();
    FLineDirty = false;
    FOut.clear();
    FThread = std::thread(&TDemoDevice::Run, this);
    return true;
}

void TDemoDevice::Stop()
{
    // Run uses the descriptors in FPair without taking the lock, so the thread must be gone before
    // they are closed. The wait is short because Run looks at FStop at least about every 10 ms.
    if (FThread.joinable()) {
        FStop = true;
        FThread.join();
    }
    std::lock_guard<std::mutex> g(FLock);
    DemoPty::Close(FPair);
}

std::string TDemoDevice::PortPath() const
{
    std::lock_guard<std::mutex> g(FLock);
    return FPair.LinkPath.empty() ? FPair.NearPath : FPair.LinkPath;
}

std::string TDemoDevice::DevicePath() const
{
    std::lock_guard<std::mutex> g(FLock);
    return FPair.NearPath;
}

std::string TDemoDevice::LastError() const
{
    std::lock_guard<std::mutex> g(FLock);
    return FError;
}

void TDemoDevice::Run()
{
    FStreamStart = TClock::now();
    FFramesSent = 0;
    uint8_t buf[4096];
    while (!FStop.load()) {
        const auto now = TClock::now();
        // Wake for the next frame, the end of a burst, or at least every 10 ms
        // so that Stop is noticed promptly.
        auto wake = now + std::chrono::milliseconds(10);
        if (FStreaming) {
            // Due times are counted from the stream start, so rounding does not add up. With 4
            // frames sent at rate 50, the next is due 5 * 1000000 / 50 = 100000 microseconds after
            // the start.
            const auto next = FStreamStart + std::chrono::microseconds(
                                                 static_cast<int64_t>((FFramesSent + 1) * 1000000.0 / FRate));
            wake = std::min(wake, next);
        }
        if (FMode == TBurstMode::Binary || (FMode == TBurstMode::Text && FLineDirty))
            wake = std::min(wake, FLastByte + std::chrono::milliseconds(GapMs));
        // A deadline already past would give a negative number, which poll takes as waiting
        // forever, hence the floor of 0.
        const int timeout = static_cast<int>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()));
        bool readable = false, writable = false;
        // Room to write is asked for only while output is waiting; otherwise an idle pair would be
        // writable at once and the loop would spin.
        if (!DemoPty::Wait(FPair, timeout, !FOut.empty(), readable, writable))
            break;
        if (readable) {
            for (;;) {
                const size_t n = DemoPty::Read(FPair, buf, sizeof buf);
                if (n == 0)
                    break;
                OnBytes(buf, n, TClock::now());
            }
        }
        const auto after = TClock::now();
        // Checked after reading, so bytes that have just come in renew FLastByte first and keep
        // their burst open.
        if (FMode != TBurstMode::Idle && after - FLastByte >= std::chrono::milliseconds(GapMs))
            EndBurst();
        EmitFrames(after);
        Flush();
    }
}

void TDemoDevice::OnBytes(const uint8_t *data, size_t len, TClock::time_point now)
{
    // The silence is measured before FLastByte is renewed, so bytes arriving late start a new
    // burst even if Run has not yet closed the old one.
    if (FMode != TBurstMode::Idle && now - FLastByte >= std::chrono::milliseconds(GapMs))
        EndBurst();
    FLastByte = now;
    for (size_t i = 0; i < len; ++i) {
        const uint8_t c = data[i];
        // Byte by byte, so that "echo off" stops the echo right where it stands.
        if (FEcho)
            Send(&c, 1, false);
        // The first byte of a burst, or the first after a line end, decides how the following
        // bytes are taken.
        if (FMode == TBurstMode::Idle)
            FMode = c == SlaveAddress ? TBurstMode::Binary : TBurstMode::Text;
        if (FMode == TBurstMode::Binary) {
            FFrame.push_back(c);
            TryModbus(false);
            continue;
        }
        TextByte(c);
        // After a line end a new frame may begin within the same burst.
        if (c == '\r' || c == '\n')
            FMode = TBurstMode::Idle;
    }
}

// Called after each binary byte with atGap false, when it returns if more bytes are needed, and
// from EndBurst with atGap true, when an incomplete frame is thrown away. The loop ends once
// FFrame is empty or its rest has gone to the text side.
void TDemoDevice::TryModbus(bool atGap)
{
    for (;;) {
        if (FFrame.empty()) {
            FMode = TBurstMode::Idle;
            return;
        }
        if (FFrame.size() >= 2 && (FFrame[1] == 0x03 || FFrame[1] == 0x06)) {
            // Read and write-single requests are always eight bytes.
            if (FFrame.size() < 8) {
                if (!atGap)
                    return;
                FFrame.clear(); // cut short by silence: not a frame
                continue;
            }
            // A CRC taken over a whole frame, its own CRC bytes included, comes out as 0 when the
            // frame is intact.
            if (TToolkit::ModbusCRC16(FFrame.data(), 8) == 0)
                HandleModbus(FFrame.data(), 8);
            // a wrong CRC is ignored, as a real slave does
            FFrame.erase(FFrame.begin(), FFrame.begin() + 8);
            if (!FFrame.empty() && FFrame[0] != SlaveAddress) {
                // the rest of the burst is not ours: treat it as text
                std::vector<uint8_t> rest;
                rest.swap(FFrame);
                FMode = TBurstMode::Text;
                for (uint8_t c : rest)
                    TextByte(c);
                return;
            }
            continue;
        }
        if (!atGap)
            return; // unknown length: the silence ends it
        // Four bytes are the least a frame can have: address, function and two CRC bytes.
        // HandleModbus then answers with an exception, as it serves no other functions.
        if (FFrame.size() >= 4 && TToolkit::ModbusCRC16(FFrame.data(), FFrame.size()) == 0)
            HandleModbus(FFrame.data(), FFrame.size());
        FFrame.clear();
    }
}

// A clean unfinished text line is kept across the silence, so a command typed key by key with long
// pauses still arrives whole at its line end.
void TDemoDevice::EndBurst()
{
    if (FMode == TBurstMode::Binary)
        TryModbus(true);
    FFrame.clear();
    // A silence also ends a text line that holds binary junk.
    if (FLineDirty) {
        FLine.clear();
        FLineDirty = false;
    }
    FMode = TBurstMode::Idle;
}

void TDemoDevice::TextByte(uint8_t c)
{
    if (c == '\r' || c == '\n') {
        // With CR LF the CR runs the line and the LF finds it empty, so the command runs once.
        if (!FLineDirty && !FLine.empty())
            ExecuteLine(FLine);
        FLine.clear();
        FLineDirty = false;
        return;
    }
    // Once dirty, the line takes no more characters until it ends. The 257th character makes it
    // dirty, so an overlong command is dropped and never run in part.
    if ((c < 0x20 && c != '\t') || c == 0x7F || FLine.size() >= kMaxLine)
        FLineDirty = true;
    else if (!FLineDirty)
        FLine += static_cast<char>(c);
}

void TDemoDevice::ExecuteLine(const std::string &raw)
{
    const std::string line = Trimmed(raw);
    if (line.empty())
        return;
    if (line == "stream on" || line == "stream off") {
        const bool on = line == "stream on";
        if (on && !FStreaming) {
            FStreamStart = TClock::now();
            FFramesSent = 0;
        }
        FStreaming = on;
        Reply(std::string("OK ") + line);
    } else if (line == "binary on" || line == "binary off") {
        // The reply is text either way; the frames after it follow the choice.
        FBinary = line == "binary on";
        Reply(std::string("OK ") + line);
    } else if (line == "echo on" || line == "echo off") {
        FEcho = line == "echo on";
        Reply(std::string("OK ") + line);
    } else if (line == "help") {
        Reply(std::string(kHelp, sizeof kHelp - 3)); // Reply adds the last CR LF
    } else if (line.rfind("rate", 0) == 0 && (line.size() == 4 || line[4] == ' ')) {
        const std::string arg = line.size() > 5 ? line.substr(5) : std::string();
        int rate = 0;
        const auto r = std::from_chars(arg.data(), arg.data() + arg.size(), rate);
        if (arg.empty() || r.ec != std::errc() || r.ptr != arg.data() + arg.size() || rate < 1 || rate > 10000) {
            Reply("ERR rate must be a whole number from 1 to 10000");
            return;
        }
        FRate = rate;
        FStreamStart = TClock::now();
        FFramesSent = 0;
        Reply("OK rate " + std::to_string(rate));
    } else {
        Reply("ERR unknown command '" + raw + "', type help");
    }
}

void TDemoDevice::HandleModbus(const uint8_t *frame, size_t len)
{
    if (frame[0] != SlaveAddress)
        return;
    const uint8_t fn = frame[1];
    std::vector<uint8_t> out;
    // An exception reply carries the function with its top bit set, so 0x03 comes back as 0x83,
    // followed by the code.
    auto exception = [&](uint8_t code) { out = {SlaveAddress, static_cast<uint8_t>(fn | 0x80), code}; };
    if (fn == 0x03 && len == 8) {
        // Register numbers and values travel high byte first. Start 14 with count 3 ends at 17,
        // past the 16 registers, and gets exception 0x02.
        const unsigned start = (frame[2] << 8) | frame[3];
        const unsigned count = (frame[4] << 8) | frame[5];
        if (count < 1 || count > 125) {
            exception(0x03);
        } else if (start + count > static_cast<unsigned>(RegisterCount)) {
            exception(0x02);
        } else {
            out = {SlaveAddress, 0x03, static_cast<uint8_t>(count * 2)};
            for (unsigned i = 0; i < count; ++i) {
                out.push_back(static_cast<uint8_t>(FRegisters[start + i] >> 8));
                out.push_back(static_cast<uint8_t>(FRegisters[start + i] & 0xFF));
            }
        }
    } else if (fn == 0x06 && len == 8) {
        const unsigned reg = (frame[2] << 8) | frame[3];
        if (reg >= static_cast<unsigned>(RegisterCount)) {
            exception(0x02);
        } else {
            FRegisters[reg] = static_cast<uint16_t>((frame[4] << 8) | frame[5]);
            out.assign(frame, frame + 6); // the reply repeats the request
        }
    } else {
        exception(0x01); // function not supported
    }
    // Unlike the other fields, the CRC goes out low byte first.
    const uint16_t crc = TToolkit::ModbusCRC16(out);
    out.push_back(static_cast<uint8_t>(crc & 0xFF));
    out.push_back(static_cast<uint8_t>(crc >> 8));
    Send(out.data(), out.size(), false);
}

void TDemoDevice::Reply(const std::string &text)
{
    const std::string line = text + "\r\n";
    Send(reinterpret_cast<const uint8_t *>(line.data()), line.size(), false);
}

void TDemoDevice::Send(const uint8_t *data, size_t len, bool droppable)
{
    if (droppable && FOut.size() + len > kMaxPending)
        return;
    FOut.insert(FOut.end(), data, data + len);
    // Replies are kept, but not without bound while nobody reads.
    if (FOut.size() > 4 * kMaxPending)
        FOut.erase(FOut.begin(), FOut.end() - static_cast<std::ptrdiff_t>(kMaxPending));
}

void TDemoDevice::EmitFrames(TClock::time_point now)
{
    if (!FStreaming)
        return;
    const double elapsed = std::chrono::duration<double>(now - FStreamStart).count();
    const auto due = static_cast<uint64_t>(elapsed * FRate);
    if (due <= FFramesSent)
        return;
    // After a stall, catch up by at most a tenth of a second of frames.
    uint64_t n = due - FFramesSent;
    const uint64_t cap = std::max<uint64_t>(1, static_cast<uint64_t>(FRate) / 10);
    if (n > cap) {
        FFramesSent = due - cap;
        n = cap;
    }
    for (uint64_t i = 0; i < n; ++i) {
        // curve time advances 20 ms per frame, so the shapes look the same at any rate
        FPhase += 0.02;
        if (FPhase >= 4.0)
            FPhase -= 4.0;
        const double values[3] = {100.0 * std::sin(2 * kPi * FPhase / 2.0), 50.0 * std::cos(2 * kPi * FPhase / 2.0),
                                  25.0 * FPhase};
        if (FBinary) {
            SendBinaryFrame(values);
            continue;
        }
        std::string frame;
        AppendNumber(frame, values[0]);
        frame += ',';
        AppendNumber(frame, values[1]);
        frame += ',';
        AppendNumber(frame, values[2]);
        frame += "\r\n";
        Send(reinterpret_cast<const uint8_t *>(frame.data()), frame.size(), true);
    }
    FFramesSent += n;
}

void TDemoDevice::SendBinaryFrame(const double (&values)[3])
{
    uint8_t frame[BinaryFrameSize] = {0xAA, 0x55};
    for (int i = 0; i < 3; ++i) {
        const uint32_t bits = std::bit_cast<uint32_t>(static_cast<float>(values[i]));
        for (int b = 0; b < 4; ++b) // little-endian whatever the host's order
            frame[2 + 4 * i + b] = static_cast<uint8_t>(bits >> (8 * b));
    }
    // Over the bytes after the sync word, low byte first.
    const uint16_t crc = TToolkit::ModbusCRC16(frame + 2, 12);
    frame[14] = static_cast<uint8_t>(crc & 0xFF);
    frame[15] = static_cast<uint8_t>(crc >> 8);
    Send(frame, sizeof frame, true);
}

void TDemoDevice::Flush()
{
    size_t done = 0;
    while (done < FOut.size()) {
        const size_t n = DemoPty::Write(FPair, FOut.data() + done, FOut.size() - done);
        if (n == 0)
            break;
        done += n;
    }
    // What the pair did not take stays at the front, and Run then waits for room to write.
    FOut.erase(FOut.begin(), FOut.begin() + static_cast<std::ptrdiff_t>(done));
}
