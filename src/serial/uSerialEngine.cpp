#include "uSerialEngine.h"

#include <algorithm>
#include <cctype>

#include "uRoutingBinding.h"

// Local devices and network addresses alike.
TSerialEngine::TSerialEngine() : TSerialEngine(CreatePortBinding()) {}

TSerialEngine::TSerialEngine(std::unique_ptr<TSerialBinding> binding)
    : FBinding(binding.get())
{
    FPort = std::make_unique<TBlockSerial>(std::move(binding));
    FPort->RaiseExcept = false;
}

TSerialEngine::~TSerialEngine()
{
    Close();
}

std::string TSerialEngine::DeviceNameFor(const std::string &portName)
{
    // What follows a three-letter "COM": characters 4 to 13.
    int64_t number = 0;
    if (portName.size() > 3) {
        const std::string digits = portName.substr(3, 10);
        bool valid = !digits.empty();
        size_t i = (digits[0] == '+' || digits[0] == '-') ? 1 : 0;
        if (i >= digits.size())
            valid = false;
        int64_t value = 0;
        for (; valid && i < digits.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(digits[i])))
                valid = false;
            else
                value = value * 10 + (digits[i] - '0');
        }
        if (valid && value <= INT32_MAX)
            number = digits[0] == '-' ? -value : value;
    }
    if (number >= 10)
        return "\\\\.\\" + portName;
    return portName;
}

bool TSerialEngine::Open(const TSerialConfig &config, std::string &errorText)
{
    errorText.clear();
    // A device lost while open is still held by the port object: release it too.
    if (IsOpen() || FPort->IsActive())
        Close();
    FConfig = config;
    // No write can be under way: it needs the port open.
    FWriteCancelled.store(false, std::memory_order_release);
    FBinding->CancelWrite(false);
    FReadErrorCode = 0;
    FReadErrorRepeats = 0;

    // Every failure from here on lets go of the device: the open may have
    // got as far as holding it (and a purge inside the open can fail).
    FOpenErrorCode = 0;
    FSubstitution = {};
    auto fail = [&] {
        errorText = FPort->LastErrorText();
        FOpenErrorCode = FPort->LastErrorCode();
        FPort->ClosePort();
        return false;
    };
    FPort->OpenDevice(DeviceNameFor(config.PortName), TControlLines{config.Dtr, config.Rts});
    if (FPort->LastErrorCode() != 0)
        return fail();
    ConfigureLine(config);
    if (FPort->LastErrorCode() != 0)
        return fail();
    FPort->PurgeAll();
    if (FPort->LastErrorCode() != 0)
        return fail();
    FConnected.exchange(1, std::memory_order_acq_rel);
    return true;
}

void TSerialEngine::ConfigureLine(const TSerialConfig &config)
{
    FPort->Configure(config.BaudRate, config.DataBits, config.Parity, config.StopBits, config.Flow == fcXonXoff,
                     config.Flow == fcRtsCts);
    FSubstitution = {};
    if (FPort->LastErrorCode() == 0)
        return;
    FSubstitution.Fields = FPort->Substituted();
    FSubstitution.Refused = FSubstitution.Fields == 0;
    FSubstitution.Asked.BaudRate = config.BaudRate;
    FSubstitution.Asked.DataBits = config.DataBits;
    FSubstitution.Asked.Parity = config.Parity;
    FSubstitution.Asked.StopBits = config.StopBits;
    FSubstitution.Asked.SoftFlow = config.Flow == fcXonXoff;
    FSubstitution.Asked.HardFlow = config.Flow == fcRtsCts;
    if (FSubstitution.Fields != 0)
        FSubstitution.Held = FPort->HeldSettings();
}

bool TSerialEngine::Reconfigure(const TSerialConfig &config, std::string &errorText)
{
    errorText.clear();
    // No write runs half at one rate and half at another.
    std::lock_guard<std::mutex> guard(FWriteLock);
    if (!IsOpen()) {
        FPort->RecordNotOpen();
        errorText = FPort->LastErrorText();
        return false;
    }
    TSerialConfig next = FConfig;
    next.BaudRate = config.BaudRate;
    next.DataBits = config.DataBits;
    next.StopBits = config.StopBits;
    next.Parity = config.Parity;
    next.Flow = config.Flow;
    ConfigureLine(next);
    if (FPort->LastErrorCode() == 0) {
        FConfig = next;
        return true;
    }
    errorText = FPort->LastErrorText();
    const TSettingSubstitution substitution = FSubstitution;
    // The line keeps working with what it had.
    ConfigureLine(FConfig);
    FSubstitution = substitution;
    return false;
}

void TSerialEngine::Close()
{
    // The exchange decides, so two racing calls close the device once.
    const int32_t was = FConnected.exchange(0, std::memory_order_acq_rel);
    if (was != 0 || FPort->IsActive()) {
        // A write held by the device gives up first, so the writer leaves
        // the port before it closes under it.
        CancelWrite();
        std::lock_guard<std::mutex> writer(FWriteLock);
        std::lock_guard<std::mutex> control(FControlLock);
        FPort->ClosePort();
    }
}

void TSerialEngine::CancelWrite()
{
    FWriteCancelled.store(true, std::memory_order_release);
    if (FBinding)
        FBinding->CancelWrite(true);
}

void TSerialEngine::AbortOpen(bool on)
{
    if (FBinding)
        FBinding->AbortOpen(on);
}

void TSerialEngine::NoteDeviceLoss()
{
    if (FPort->DeviceLost())
        FConnected.exchange(0, std::memory_order_acq_rel);
}

int32_t TSerialEngine::Write(const std::vector<uint8_t> &data)
{
    return Write(data.data(), static_cast<int32_t>(std::min<size_t>(data.size(), INT32_MAX)));
}

int32_t TSerialEngine::Write(const uint8_t *data, int32_t length)
{
    int32_t sent = 0;
    return Write(data, length, sent);
}

int32_t TSerialEngine::Write(const uint8_t *data, int32_t length, int32_t &sent)
{
    sent = 0;
    if (!IsOpen() || FWriteCancelled.load(std::memory_order_acquire)) {
        // The caller may have seen the port open a moment ago: say why.
        FPort->RecordNotOpen();
        return 0;
    }
    std::lock_guard<std::mutex> guard(FWriteLock);
    if (length <= 0 || data == nullptr)
        return 0;
    sent = std::clamp(FPort->SendBytes(data, length), 0, length);
    if (FPort->LastErrorCode() == 0)
        return length;
    NoteDeviceLoss();
    return 0;
}

int32_t TSerialEngine::Read(std::vector<uint8_t> &buffer, int32_t timeoutMs)
{
    return Read(buffer.data(), static_cast<int32_t>(std::min<size_t>(buffer.size(), INT32_MAX)),
                timeoutMs);
}

int32_t TSerialEngine::Read(uint8_t *buffer, int32_t size, int32_t timeoutMs)
{
    if (!IsOpen() || buffer == nullptr || size <= 0)
        return 0;
    // A failed wait keeps its error for NoteReadOutcome.
    const int32_t got = FPort->ReadAvailable(buffer, size, timeoutMs);
    if (got <= 0) {
        NoteReadOutcome();
    } else {
        FReadErrorCode = 0;
        FReadErrorRepeats = 0;
    }
    return got;
}

void TSerialEngine::NoteReadOutcome()
{
    const int32_t code = FPort->LastErrorCode();
    // The port layer's own codes (a timeout on an idle line, a line error)
    // say nothing about the device being there.
    const bool systemError = code != 0 && (code < ErrAlreadyOwned || code > ErrTxFull);
    if (!systemError) {
        FReadErrorCode = 0;
        FReadErrorRepeats = 0;
    } else if (code == FReadErrorCode) {
        ++FReadErrorRepeats;
    } else {
        FReadErrorCode = code;
        FReadErrorRepeats = 1;
    }
    // An error that never goes away is a device that is not coming back,
    // whatever its code says.
    if (FReadErrorRepeats >= ReadErrorRepeatsForLoss)
        FPort->NoteDeviceLost(code);
    NoteDeviceLoss();
}

std::string TSerialEngine::LastErrorText() const
{
    return FPort->LastErrorText();
}

bool TSerialEngine::ModemStatus(uint32_t &bits)
{
    bits = 0;
    std::lock_guard<std::mutex> guard(FControlLock);
    return IsOpen() && FPort->ModemStatus(bits);
}

void TSerialEngine::SetDtr(bool on)
{
    std::lock_guard<std::mutex> guard(FControlLock);
    if (IsOpen())
        FPort->SetDTR(on);
}

void TSerialEngine::SetRts(bool on)
{
    std::lock_guard<std::mutex> guard(FControlLock);
    if (IsOpen())
        FPort->SetRTS(on);
}

bool TSerialEngine::SetBreak(bool on)
{
    std::lock_guard<std::mutex> guard(FControlLock);
    return IsOpen() && FPort->SetBreak(on);
}
