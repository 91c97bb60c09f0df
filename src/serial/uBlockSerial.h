#pragma once
// Blocking port object for one serial device: open by name, line settings,
// writes, reads of whatever has arrived with a timeout, and the code and text
// of the last error. The operating system is reached through TSerialBinding.
//
// Error state is kept per calling thread: the engine writes on one thread and
// reads on another, and each must see the outcome of its own operation.
// LastErrorCode/LastErrorText therefore describe the most recent operation
// made by the calling thread.
#include "uSerialBinding.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Error codes of the port layer; any other non-zero code is a system error.
constexpr int32_t ErrAlreadyOwned = 9991;
constexpr int32_t ErrAlreadyInUse = 9992;
constexpr int32_t ErrWrongParameter = 9993;
constexpr int32_t ErrPortNotOpen = 9994;
constexpr int32_t ErrNoDeviceAnswer = 9995;
constexpr int32_t ErrMaxBuffer = 9996;
constexpr int32_t ErrTimeout = 9997;
constexpr int32_t ErrNotRead = 9998;
constexpr int32_t ErrFrame = 9999;
constexpr int32_t ErrOverrun = 10000;
constexpr int32_t ErrRxOver = 10001;
constexpr int32_t ErrRxParity = 10002;
constexpr int32_t ErrTxFull = 10003;

// Comm event: a character was received (the system's own value on Windows).
#ifndef EV_RXCHAR
constexpr uint32_t EV_RXCHAR = 1;
#endif

// Raised by every recorded error while RaiseExcept is on (the engine keeps it off).
class ESerialError : public std::runtime_error {
public:
    ESerialError(int32_t code, const std::string &text);
    int32_t ErrorCode;
    std::string ErrorMessage;
};

class TBlockSerial {
public:
    TBlockSerial();
    explicit TBlockSerial(std::unique_ptr<TSerialBinding> binding);
    virtual ~TBlockSerial();

    TBlockSerial(const TBlockSerial &) = delete;
    TBlockSerial &operator=(const TBlockSerial &) = delete;

    // Text for an error code: the port layer's own texts, "OK" for 0, the
    // system's message otherwise.
    static std::string GetErrorDesc(int32_t code);
    // Code for a set of TLineErrorFlags; later entries of framing, overrun,
    // input overflow, parity, output full win. 0 when no flag is set.
    static int32_t DecodeLineErrorFlags(uint32_t flags);

    // Opens with DTR and RTS raised.
    void OpenDevice(const std::string &name);
    // Opens with DTR and RTS as given, from the first moment: the binding
    // sets them before anything else reaches the device.
    void OpenDevice(const std::string &name, const TControlLines &lines);
    // Applies the line settings, then reads back what the device holds: a
    // device that substituted a setting it cannot do fails like one that
    // refused it (the system's invalid-settings code).
    void Configure(int32_t baud, int32_t bits, char parity, int32_t stop, bool softflow,
                   bool hardflow);
    // Whether held (for the fields in kept) is what asked for. Rates may
    // differ by the 2 % the kernel allows when it matches a rate; one and a
    // half and two stop bits count as one setting (a UART makes one of the
    // other depending on the data size).
    static bool SettingsHeld(const TLineSettings &asked, const TLineSettings &held, uint32_t kept);
    // The TSettingFields that SettingsHeld finds changed (0 when held).
    static uint32_t SubstitutedFields(const TLineSettings &asked, const TLineSettings &held, uint32_t kept);
    // After a Configure that failed because the device substituted a
    // setting: which fields (TSettingFields) and what the device holds;
    // 0 after any other outcome.
    uint32_t Substituted() const { return FSubstituted; }
    const TLineSettings &HeldSettings() const { return FHeld; }
    void ClosePort();
    void PurgeAll();
    // A write's result is its own: only output-side line errors (a full
    // output queue, 10003) count against it. Once the device is known to be
    // gone, a failed write's text names the loss.
    int32_t SendBytes(const void *buffer, int32_t count);
    // Collects the receive-side line errors with the read: they add to
    // LineErrors() and become the reading thread's code (9999-10002).
    int32_t ReadBytes(void *buffer, int32_t count);
    // Control lines and break of the open device; a device without modem
    // lines ignores them. ModemStatus: TModemStatusBits, false when the port
    // is not open or the device has no modem lines. SetBreak: false when the
    // device cannot. Not recorded as errors.
    void SetRTS(bool on);
    void SetDTR(bool on);
    bool ModemStatus(uint32_t &bits);
    bool SetBreak(bool on);
    int32_t QueuedBytes();
    int32_t AvailableBytes();
    bool WaitForEvent(uint32_t mask, int32_t timeout);
    // False when nothing arrived; a wait that failed leaves its code.
    bool WaitForData(int32_t timeout);
    std::vector<uint8_t> ReadPacket(int32_t timeout);
    int32_t ReceiveBytes(void *buffer, int32_t count, int32_t timeout);
    // What has arrived, at most count bytes, read straight into buffer;
    // waits up to timeout when nothing has. Bytes held back from an earlier
    // read come first. 0 when nothing came (a failed wait leaves its code).
    // The receive thread's read: one wait and one read per chunk.
    int32_t ReadAvailable(void *buffer, int32_t count, int32_t timeout);

    int32_t LastErrorCode() const;
    std::string LastErrorText() const;

    bool IsActive() const { return FActive.load(std::memory_order_acquire); }
    // The device actually opened, after name rewriting.
    std::string Device() const { return FDevice; }
    int32_t ComNumber() const { return FComNumber; }
    // Bytes delivered by the device but not yet handed out.
    std::vector<uint8_t> LineBuffer() const;
    // Set when an operation found the device hung up or removed; cleared by
    // the next OpenDevice. Any thread.
    bool DeviceLost() const { return FDeviceLost.load(std::memory_order_acquire); }
    // The system code that revealed the loss (0 if none or not known).
    int32_t DeviceLossCode() const { return FLossCode.load(std::memory_order_acquire); }
    // Counts the device as lost for the given reason (a system code, or 0),
    // for a caller that recognises a loss the binding's list does not name.
    void NoteDeviceLost(int32_t code);
    // Records, for the calling thread, why an I/O request was refused before
    // it reached the port object: the loss of the device if it was lost,
    // otherwise 9994. Used by an owner that keeps its own open state.
    void RecordNotOpen();
    // Text naming the loss of the device, with the system's text for the
    // code that revealed it.
    static std::string DeviceLostText(int32_t code);

    // Receive-side line errors collected by the reads since the last
    // OpenDevice, per kind. Any thread.
    TLineErrorCounts LineErrors() const;

    bool RaiseExcept = false;
    bool TestDSR = false;
    bool TestCTS = false;
    bool InterPacketTimeout = true;
    int32_t DeadlockTimeout = 30000;
    int32_t ReceiveBufferSize = 4096;

private:
    struct TErrorSlot {
        std::thread::id Thread;
        int32_t Code = 0;
        std::string Text = "OK";
        bool OwnText = false; // Text is not GetErrorDesc(Code)
    };
    struct TPacketView {
        const uint8_t *Data = nullptr;
        int32_t Length = 0;
        bool FromLineBuffer = false;
    };

    void SetError(int32_t code);
    // Records code with a text of the caller's own.
    void SetError(int32_t code, const std::string &text);
    void StoreError(int32_t code, const std::string *text);
    // A system call failed with code; notes a lost device.
    void SetSystemError(int32_t code);
    // Records code with a text of the binding's instead of GetErrorDesc's.
    void SetErrorText(int32_t code, std::string text);
    void DecodeLineErrors(uint32_t flags);
    void RaiseIfError();
    bool TestLines();
    bool PreCheck();
    TPacketView NextPacket(int32_t timeout);
    int32_t LineBufferSize() const { return static_cast<int32_t>(FLine.size() - FLinePos); }
    void ClearLineBuffer();

    std::unique_ptr<TSerialBinding> FBinding;
    std::string FDevice;
    int32_t FComNumber = -1;
    std::atomic<bool> FActive{false};
    std::atomic<bool> FDeviceLost{false};
    std::atomic<int32_t> FLossCode{0};

    // Totals of TakeReceiveErrors; written by the reading thread, read by any.
    std::atomic<uint64_t> FFramingErrors{0};
    std::atomic<uint64_t> FOverrunErrors{0};
    std::atomic<uint64_t> FRxOverflowErrors{0};
    std::atomic<uint64_t> FParityErrors{0};

    mutable std::mutex FErrorLock;
    std::vector<TErrorSlot> FErrors;

    // Line buffer as storage plus read position, so handing out a part of
    // it neither moves nor allocates.
    std::vector<uint8_t> FLine;
    size_t FLinePos = 0;
    // Reused read buffer for one packet.
    std::vector<uint8_t> FPacket;
    // The last ReadAvailable filled most of its buffer: more is probably waiting.
    bool FReadFilled = false;
    // What the last Configure found the device holding.
    uint32_t FSubstituted = 0;
    TLineSettings FHeld;
};
