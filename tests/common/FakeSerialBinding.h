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
//
// The state is shared with the test and guarded by its own lock, so a test
// may change it while a receive thread uses the binding.
#include "uSerialBinding.h"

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
        // Called (unlocked) before each open reaches the device: a test can
        // hold an open there like a driver that does not answer.
        std::function<void()> BeforeOpen;
        // Modem lines: when ModemLines is false the device has none (like a
        // pseudo-terminal) and ignores control lines and break.
        bool ModemLines = false;
        uint32_t ModemStatus = 0;   // TModemStatusBits the device reports
        bool Dtr = false;
        bool Rts = false;
        bool BreakOn = false;
        // Control calls that reached the device, in order ("dtr=1", "break=0").
        std::vector<std::string> ControlCalls;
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

    int32_t Open(const std::string &) override
    {
        if (FState->BeforeOpen)
            FState->BeforeOpen();
        std::lock_guard<std::mutex> g(FState->Lock);
        if (FState->OpenResult != 0)
            return FState->OpenResult;
        FState->IsOpen = true;
        ++FState->Opens;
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
        if (FState->IsOpen)
            ++FState->Closes;
        FState->IsOpen = false;
    }

    int32_t Configure(const TLineSettings &s) override
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        FState->Asked = s;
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
        return FState->PurgeResult;
    }

    void SetRts(bool on) override { Control("rts", on, &TState::Rts); }
    void SetDtr(bool on) override { Control("dtr", on, &TState::Dtr); }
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
        std::lock_guard<std::mutex> g(FState->Lock);
        written = 0;
        if (FState->WriteResult != 0)
            return FState->WriteResult;
        FState->Written.insert(FState->Written.end(), data, data + count);
        written = count;
        return 0;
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
    bool Control(const char *what, bool on, bool TState::*line)
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        if (!FState->ModemLines)
            return false;
        (*FState).*line = on;
        FState->ControlCalls.push_back(std::string(what) + (on ? "=1" : "=0"));
        return true;
    }

    std::shared_ptr<TState> FState;
};
