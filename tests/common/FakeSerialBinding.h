#pragma once
// FakeSerialBinding: a scripted TSerialBinding for what a pseudo-terminal
// cannot show (line errors, a driver that substitutes settings, a purge or
// a wait that fails). Header-only, no platform calls.
//
//   auto state = std::make_shared<FakeSerialBinding::TState>();
//   TSerialEngine engine(std::make_unique<FakeSerialBinding>(state));
//   state->PendingRx.Framing = 3;      // the driver saw three framing errors
//   state->Input = {1, 2, 3};          // bytes the device has delivered
//   ... engine.Open / Write / Read ...
//   state->Written, state->Opens, state->IsOpen   // what reached the "device"
//   state->Trace                       // every call, in order ("open(rts=0,dtr=0)", "configure", ...)
//   state->HoldWrites = true;           // writes wait like a device holding its line
//
// The state is shared with the test and guarded by its own lock, so a test
// may change it while a receive thread uses the binding.
#include "uSerialBinding.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class FakeSerialBinding : public TSerialBinding {
public:
    struct TState {
        std::mutex Lock;
        // Scripted results (0 = success).
        int32_t OpenResult = 0;
        int32_t ConfigureResult = 0;
        int32_t PurgeResult = 0;
        int32_t WriteResult = 0;
        int32_t WaitResult = 0;
        // When set, the device holds these instead of what Configure asked,
        // for the fields in Kept.
        bool Substitute = false;
        TLineSettings Held;
        uint32_t Kept = sfBaudRate | sfDataBits | sfParity | sfStopBits;
        // Line errors the driver has seen and not yet reported.
        TLineErrorCounts PendingRx;
        uint32_t PendingTx = 0;
        std::set<int32_t> GoneCodes;
        // Bytes the device delivers, and what reached it.
        std::deque<uint8_t> Input;
        std::vector<uint8_t> Written;
        // Called (unlocked) before each write reaches the device: a test
        // can hold a write there like a device holding flow control.
        std::function<void(int32_t count)> BeforeWrite;
        // Called (unlocked) when an open reaches the device: a test can hold
        // an opening there like a slow driver.
        std::function<void()> BeforeOpen;
        // A failing write (WriteResult) still hands the device its first
        // WriteAccepts bytes (a cable pulled mid-write); -1: none.
        int32_t WriteAccepts = -1;
        // While set, a write waits (as for a device holding its line) until
        // it is cleared or the write is cancelled; Changed wakes it.
        bool HoldWrites = false;
        int HeldWrites = 0; // writes waiting now
        bool WriteCancelled = false;
        std::condition_variable Changed;
        // Modem lines: when ModemLines is false the device has none (like a
        // pseudo-terminal) and ignores control lines and break.
        bool ModemLines = false;
        uint32_t ModemStatus = 0;   // TModemStatusBits the device reports
        bool Dtr = false;
        bool Rts = false;
        bool BreakOn = false;
        // Control calls that reached the device, in order ("dtr=1", "break=0").
        std::vector<std::string> ControlCalls;
        // Every call that reached the device, in order: "open(rts=0,dtr=1)"
        // with the lines the open applied, "configure", "purge", "rts=1",
        // "dtr=0", "break=1", "close". Line calls are traced also on a device
        // without modem lines (they reach it; it ignores them).
        std::vector<std::string> Trace;
        // Times each line went from off to on, the open included (the lines
        // of a closed device are off).
        int DtrRaises = 0;
        int RtsRaises = 0;
        // Observations.
        bool IsOpen = false;
        int Opens = 0;
        int Closes = 0;
        int WaitCalls = 0;
        TLineSettings Asked;
    };

    explicit FakeSerialBinding(std::shared_ptr<TState> state) : FState(std::move(state)) {}
    ~FakeSerialBinding() override { Close(); }

    std::string DeviceName(const std::string &name, int32_t) const override { return name; }

    int32_t Open(const std::string &, const TControlLines &lines) override
    {
        if (FState->BeforeOpen)
            FState->BeforeOpen();
        std::lock_guard<std::mutex> g(FState->Lock);
        if (FState->OpenResult != 0)
            return FState->OpenResult;
        FState->IsOpen = true;
        ++FState->Opens;
        FState->Trace.push_back(std::string("open(rts=") + (lines.Rts ? "1" : "0") + ",dtr=" +
                                (lines.Dtr ? "1" : "0") + ")");
        if (FState->ModemLines) {
            Level(lines.Rts, &TState::Rts, &TState::RtsRaises);
            Level(lines.Dtr, &TState::Dtr, &TState::DtrRaises);
        }
        return 0;
    }
    bool IsOpen() const override
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        return FState->IsOpen;
    }
    void Close() override
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        if (FState->IsOpen) {
            ++FState->Closes;
            FState->Trace.push_back("close");
        }
        FState->IsOpen = false;
        FState->Dtr = false;
        FState->Rts = false;
    }

    int32_t Configure(const TLineSettings &s) override
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        FState->Asked = s;
        FState->Trace.push_back("configure");
        return FState->ConfigureResult;
    }
    int32_t ReadSettings(TLineSettings &s, uint32_t &kept) override
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        s = FState->Substitute ? FState->Held : FState->Asked;
        kept = FState->Kept;
        return 0;
    }
    int32_t Purge(uint32_t) override
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        FState->Trace.push_back("purge");
        return FState->PurgeResult;
    }

    void SetRts(bool on) override { Line("rts", on, &TState::Rts, &TState::RtsRaises); }
    void SetDtr(bool on) override { Line("dtr", on, &TState::Dtr, &TState::DtrRaises); }
    bool ReadModemLines(bool &dsr, bool &cts) override
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        dsr = FState->ModemStatus & msDsr;
        cts = FState->ModemStatus & msCts;
        return FState->ModemLines;
    }
    bool ReadModemStatus(uint32_t &bits) override
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        bits = FState->ModemLines ? FState->ModemStatus : 0;
        return FState->ModemLines;
    }
    bool SetBreak(bool on) override { return Control("break", on, &TState::BreakOn); }

    int32_t Write(const uint8_t *data, int32_t count, int32_t, int32_t &written) override
    {
        if (FState->BeforeWrite)
            FState->BeforeWrite(count);
        std::unique_lock<std::mutex> g(FState->Lock);
        written = 0;
        ++FState->HeldWrites;
        FState->Changed.notify_all();
        FState->Changed.wait(g, [&] { return !FState->HoldWrites || FState->WriteCancelled; });
        --FState->HeldWrites;
        if (FState->WriteCancelled)
            return WriteCancelledCode();
        if (FState->WriteResult != 0) {
            written = std::min(count, std::max(0, FState->WriteAccepts));
            FState->Written.insert(FState->Written.end(), data, data + written);
            return FState->WriteResult;
        }
        FState->Written.insert(FState->Written.end(), data, data + count);
        written = count;
        return 0;
    }
    void CancelWrite(bool on) override
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        FState->WriteCancelled = on;
        FState->Changed.notify_all();
    }
    int32_t Read(uint8_t *data, int32_t count, int32_t, int32_t &read) override
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        read = 0;
        while (read < count && !FState->Input.empty()) {
            data[read++] = FState->Input.front();
            FState->Input.pop_front();
        }
        return 0;
    }
    int32_t QueuedBytes(int32_t &count) override
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        count = static_cast<int32_t>(FState->Input.size());
        return 0;
    }
    int32_t WaitReadable(int32_t, bool &ready) override
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        ++FState->WaitCalls;
        ready = !FState->Input.empty();
        return FState->WaitResult;
    }

    TLineErrorCounts TakeReceiveErrors() override
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        const TLineErrorCounts c = FState->PendingRx;
        FState->PendingRx = {};
        return c;
    }
    uint32_t TakeWriteErrors() override
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        const uint32_t f = FState->PendingTx;
        FState->PendingTx = 0;
        return f;
    }

    bool IsDeviceGone(int32_t code) const override
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        return FState->GoneCodes.count(code) != 0;
    }

private:
    // Caller holds the lock.
    void Level(bool on, bool TState::*line, int TState::*raises)
    {
        if (on && !((*FState).*line))
            ++((*FState).*raises);
        (*FState).*line = on;
    }
    void Line(const char *what, bool on, bool TState::*line, int TState::*raises)
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        FState->Trace.push_back(std::string(what) + (on ? "=1" : "=0"));
        if (!FState->ModemLines)
            return;
        Level(on, line, raises);
        FState->ControlCalls.push_back(std::string(what) + (on ? "=1" : "=0"));
    }
    bool Control(const char *what, bool on, bool TState::*line)
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        FState->Trace.push_back(std::string(what) + (on ? "=1" : "=0"));
        if (!FState->ModemLines)
            return false;
        (*FState).*line = on;
        FState->ControlCalls.push_back(std::string(what) + (on ? "=1" : "=0"));
        return true;
    }

    std::shared_ptr<TState> FState;
};
