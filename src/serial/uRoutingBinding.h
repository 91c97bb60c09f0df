#pragma once
// The binding a port object uses by default: network addresses
// (tcp://HOST:PORT, rfc2217://HOST:PORT) go to the network binding, every
// other name to the local serial binding. The choice is made by each Open;
// until then, and after a failed Open, the calls go to the binding last
// chosen.
#include "uSerialBinding.h"

#include <memory>
#include <string>

class TRoutingBinding final : public TSerialBinding {
public:
    TRoutingBinding(std::unique_ptr<TSerialBinding> local, std::unique_ptr<TSerialBinding> network);
    ~TRoutingBinding() override;

    std::string DeviceName(const std::string &name, int32_t comNumber) const override;
    int32_t Open(const std::string &device, const TControlLines &lines) override;
    bool IsOpen() const override { return FCurrent->IsOpen(); }
    void Close() override { FCurrent->Close(); }
    int32_t Configure(const TLineSettings &settings) override { return FCurrent->Configure(settings); }
    int32_t ReadSettings(TLineSettings &settings, uint32_t &kept) override
    {
        return FCurrent->ReadSettings(settings, kept);
    }
    int32_t Purge(uint32_t flags) override { return FCurrent->Purge(flags); }
    void SetRts(bool on) override { FCurrent->SetRts(on); }
    void SetDtr(bool on) override { FCurrent->SetDtr(on); }
    bool ReadModemLines(bool &dsr, bool &cts) override { return FCurrent->ReadModemLines(dsr, cts); }
    bool ReadModemStatus(uint32_t &bits) override { return FCurrent->ReadModemStatus(bits); }
    bool SetBreak(bool on) override { return FCurrent->SetBreak(on); }
    int32_t Write(const uint8_t *data, int32_t count, int32_t timeoutMs, int32_t &written) override
    {
        return FCurrent->Write(data, count, timeoutMs, written);
    }
    // Either binding may hold the write: the next Open may switch.
    void CancelWrite(bool on) override
    {
        FLocal->CancelWrite(on);
        FNetwork->CancelWrite(on);
    }
    int32_t Read(uint8_t *data, int32_t count, int32_t timeoutMs, int32_t &read) override
    {
        return FCurrent->Read(data, count, timeoutMs, read);
    }
    int32_t QueuedBytes(int32_t &count) override { return FCurrent->QueuedBytes(count); }
    int32_t WaitReadable(int32_t timeoutMs, bool &ready) override { return FCurrent->WaitReadable(timeoutMs, ready); }
    TLineErrorCounts TakeReceiveErrors() override { return FCurrent->TakeReceiveErrors(); }
    uint32_t TakeWriteErrors() override { return FCurrent->TakeWriteErrors(); }
    bool IsDeviceGone(int32_t code) const override { return FCurrent->IsDeviceGone(code); }
    bool SenderWaitsForReader() const override { return FCurrent->SenderWaitsForReader(); }
    void InterruptRead() override { FCurrent->InterruptRead(); }
    bool WaitsWithoutTimeout() const override { return FCurrent->WaitsWithoutTimeout(); }
    std::string ErrorText(int32_t code) const override { return FCurrent->ErrorText(code); }
    // Either binding may be the one an Open is about to choose.
    void AbortOpen(bool on) override
    {
        FLocal->AbortOpen(on);
        FNetwork->AbortOpen(on);
    }

    bool NetworkChosen() const { return FCurrent == FNetwork.get(); }

private:
    std::unique_ptr<TSerialBinding> FLocal;
    std::unique_ptr<TSerialBinding> FNetwork;
    TSerialBinding *FCurrent;
};

// A local serial binding of this platform behind a router that also serves
// network addresses.
std::unique_ptr<TSerialBinding> CreatePortBinding();
