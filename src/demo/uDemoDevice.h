#pragma once
// A simulated serial device on a pseudo-terminal, so that the terminal can
// be tried without hardware. Its thread streams three curves as text frames
// ("12.50,-3.00,4.00" CR LF, 50 per second by default) or, after "binary
// on", as binary frames (AA 55, three little-endian f32, CRC-16/MODBUS over
// the floats, low byte first), answers the line commands "stream on|off",
// "rate N", "echo on|off", "binary on|off" and "help", and acts as
// Modbus RTU slave 1 with 16 holding registers (functions 03 and 06).
//
// Telling text from Modbus in one byte stream: input is cut into bursts at
// silences of GapMs. A burst that starts with the slave address 0x01 - or
// the bytes right after a line end within a text burst - are taken as a
// binary frame, as on an RTU line; every other burst is text. A read or
// write request is answered as soon as its eight bytes are in and the CRC
// holds; a fixed-length request with a wrong CRC is dropped at once; any
// other binary frame is judged when the silence ends it. Text lines end at
// CR or LF; lines holding control bytes (a frame for another slave, say)
// are dropped silently.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "uDemoDevicePty.h"

class TDemoDevice {
public:
    static constexpr const char *FriendlyName = "Tarvi demo device";
    static constexpr uint8_t SlaveAddress = 1;
    static constexpr int RegisterCount = 16;
    static constexpr int DefaultRate = 50;
    static constexpr int GapMs = 20;
    static constexpr int BinaryFrameSize = 16; // sync 2 + 3 x f32 + CRC 2

    TDemoDevice();
    ~TDemoDevice(); // stops the device
    TDemoDevice(const TDemoDevice &) = delete;
    TDemoDevice &operator=(const TDemoDevice &) = delete;

    // Opens the pseudo-terminal pair and starts the simulator; streaming is
    // on. False (with LastError) when the pair cannot be made.
    bool Start();
    // Stops the simulator thread and closes the pair; safe to call twice.
    void Stop();
    bool Running() const { return FThread.joinable(); }
    // Path to open: the stable link in the temp folder when it could be made,
    // else the pseudo-terminal device itself. Empty while stopped.
    std::string PortPath() const;
    // The pseudo-terminal device (e.g. /dev/pts/3). Empty while stopped.
    std::string DevicePath() const;
    std::string LastError() const;

private:
    using TClock = std::chrono::steady_clock;

    void Run();
    void OnBytes(const uint8_t *data, size_t len, TClock::time_point now);
    void TryModbus(bool atGap);
    void EndBurst();
    void TextByte(uint8_t c);
    void ExecuteLine(const std::string &line);
    void HandleModbus(const uint8_t *frame, size_t len);
    void Reply(const std::string &text);
    void Send(const uint8_t *data, size_t len, bool droppable);
    void EmitFrames(TClock::time_point now);
    void SendBinaryFrame(const double (&values)[3]);
    void Flush();

    mutable std::mutex FLock; // guards FPair paths and FError across threads
    DemoPty::TPair FPair;
    std::string FError;
    std::thread FThread;
    std::atomic<bool> FStop{false};

    // Simulator state: touched by the simulator thread only.
    bool FStreaming = true;
    bool FEcho = false;
    bool FBinary = false; // stream frames in binary
    int FRate = DefaultRate;
    std::array<uint16_t, RegisterCount> FRegisters{};
    enum class TBurstMode { Idle, Text, Binary } FMode = TBurstMode::Idle;
    std::vector<uint8_t> FFrame; // binary bytes of the current burst
    std::string FLine;           // text line being assembled
    bool FLineDirty = false;     // the line holds control bytes or overflowed
    TClock::time_point FLastByte;
    TClock::time_point FStreamStart;
    uint64_t FFramesSent = 0;
    double FPhase = 0.0; // seconds of curve time
    std::vector<uint8_t> FOut; // waiting to be written
};
