#pragma once
// The narrow seam between the port object (TBlockSerial) and one operating
// system's serial interface. The port object keeps all of the logic (error
// vocabulary, line buffer, packet reads); a binding only moves bytes and
// settings to and from one open device. One binding instance serves one port
// object and holds at most one open device.
//
// Results: 0 on success, otherwise the system's own error code (errno on
// POSIX, GetLastError on Windows), or SERIAL_ERR_TIMEOUT for a write the
// device did not complete in time.
//
// Threads: one thread writes while another reads, waits and asks for queue
// counts, and a third may set the control lines and read the modem status
// meanwhile (they never wait for a write); Open, Configure, Close and Purge
// run only while no read or write does.
// Line errors are reported apart for the two sides, so that what the line
// does to received characters never becomes the result of a write.
#include <cstdint>
#include <memory>
#include <string>

constexpr int32_t SERIAL_ERR_TIMEOUT = 9997;

// Line-error flags collected from the driver since the previous collection.
enum TLineErrorFlags : uint32_t {
    leFraming = 1,
    leOverrun = 2,
    leRxOverflow = 4,
    leParity = 8,
    leTxFull = 16,
};

// Receive-side line errors counted per kind (TakeReceiveErrors), and the
// totals kept from them.
struct TLineErrorCounts {
    uint64_t Framing = 0;
    uint64_t Overrun = 0;
    uint64_t RxOverflow = 0;
    uint64_t Parity = 0;

    bool Any() const { return Framing || Overrun || RxOverflow || Parity; }
    uint32_t Flags() const
    {
        return (Framing ? leFraming : 0u) | (Overrun ? leOverrun : 0u) |
               (RxOverflow ? leRxOverflow : 0u) | (Parity ? leParity : 0u);
    }
    bool operator==(const TLineErrorCounts &) const = default;
};

enum TPurgeFlags : uint32_t {
    pfTxAbort = 1,
    pfRxAbort = 2,
    pfTxClear = 4,
    pfRxClear = 8,
    pfAll = 15,
};

// Fields of TLineSettings, for TSerialBinding::ReadSettings.
enum TSettingFields : uint32_t {
    sfBaudRate = 1,
    sfDataBits = 2,
    sfParity = 4,
    sfStopBits = 8,
    sfFlow = 16, // SoftFlow and HardFlow
};

// Modem status inputs, for TSerialBinding::ReadModemStatus.
enum TModemStatusBits : uint32_t {
    msCts = 1,
    msDsr = 2,
    msDcd = 4,
    msRi = 8,
};

// DTR and RTS as an open leaves them.
struct TControlLines {
    bool Dtr = true;
    bool Rts = true;
};

struct TLineSettings {
    int32_t BaudRate = 9600;
    int32_t DataBits = 8;
    char Parity = 'N';      // N O E M S, either case; another letter keeps the device's parity
    int32_t StopBits = 0;   // 0 one, 1 one and a half, 2 two
    bool SoftFlow = false;
    bool HardFlow = false;
};

class TSerialBinding {
public:
    virtual ~TSerialBinding() = default;

    // Device to open for a user-visible port name. comNumber is the
    // zero-based number parsed from a "COMn" name, -1 if there is none.
    virtual std::string DeviceName(const std::string &name, int32_t comNumber) const = 0;

    // Opens the device for reading and writing, exclusively, in raw binary
    // mode with reads that never block. lines are applied as the first act
    // on the open device, before any setting, and Configure keeps them: a
    // board wired for reset by DTR or RTS must not see a line the user
    // switched off come up for a moment at every open.
    virtual int32_t Open(const std::string &device, const TControlLines &lines) = 0;
    virtual bool IsOpen() const = 0;
    // Closes the device; never fails.
    virtual void Close() = 0;

    virtual int32_t Configure(const TLineSettings &settings) = 0;
    // What the device holds after Configure, for the caller to compare with
    // what it asked: some drivers substitute a setting they cannot do (a
    // rate, a data size, mark parity) instead of refusing it. kept is the
    // set of TSettingFields the device reports faithfully; the other fields
    // of settings are not meaningful. The default reports nothing.
    virtual int32_t ReadSettings(TLineSettings &settings, uint32_t &kept)
    {
        settings = TLineSettings {};
        kept = 0;
        return 0;
    }
    virtual int32_t Purge(uint32_t flags) = 0;

    // Control lines. Devices without them (pseudo-terminals) ignore these;
    // ReadModemLines then returns false. Configure keeps what they set.
    virtual void SetRts(bool on) = 0;
    virtual void SetDtr(bool on) = 0;
    virtual bool ReadModemLines(bool &dsr, bool &cts) = 0;
    // The modem status inputs as TModemStatusBits. False when the open
    // device has no modem lines (a pseudo-terminal, a raw TCP connection):
    // its control lines and break then do nothing either. Default: none.
    virtual bool ReadModemStatus(uint32_t &bits)
    {
        bits = 0;
        return false;
    }
    // Starts (on) or ends a break condition on the transmit line. False
    // when the device cannot. Default: cannot.
    virtual bool SetBreak(bool /*on*/) { return false; }

    // Writes all count bytes, waiting up to timeoutMs for the device to take
    // them. written receives what was transferred, also on failure (bytes
    // still queued in the driver when a failed write gives up do not count:
    // they are discarded).
    virtual int32_t Write(const uint8_t *data, int32_t count, int32_t timeoutMs,
                          int32_t &written) = 0;
    // Any thread, while Write may be running on another: on makes a write
    // under way (and every write until off) give up within milliseconds
    // with WriteCancelledCode(), reporting what it wrote; off again before
    // the next Open. Close and shutdown need it: a device holding its line
    // would keep a write for the whole timeout.
    virtual void CancelWrite(bool /*on*/) {}
    // One read of what is queued, at most count bytes. Reads return at once;
    // timeoutMs only bounds a driver that still keeps the read pending.
    virtual int32_t Read(uint8_t *data, int32_t count, int32_t timeoutMs, int32_t &read) = 0;
    // Bytes waiting in the driver's input queue.
    virtual int32_t QueuedBytes(int32_t &count) = 0;
    // Waits up to timeoutMs until input is available; ready tells whether it is.
    // A negative timeoutMs waits with no time-out where WaitsWithoutTimeout().
    virtual int32_t WaitReadable(int32_t timeoutMs, bool &ready) = 0;
    // True when WaitReadable can wait with no time-out (a negative one):
    // until input, a hang-up or InterruptRead. A silent line then costs the
    // reading thread no wake-up at all. Default: it cannot, every wait is bounded.
    virtual bool WaitsWithoutTimeout() const { return false; }
    // Receive-side line errors (framing, overrun, input overflow, parity)
    // since the previous call, counted per kind; a driver that only flags a
    // kind reports 1 for it. All zero where the driver keeps none. Called by
    // the reading thread.
    virtual TLineErrorCounts TakeReceiveErrors() = 0;
    // Output-side line errors (leTxFull) since the previous call, 0 where
    // the driver keeps none. Called by the writing thread. Must not consume
    // receive-side errors (a driver that clears both at once keeps those
    // for TakeReceiveErrors).
    virtual uint32_t TakeWriteErrors() = 0;

    // True when code means the device has gone away (unplugged, hung up).
    virtual bool IsDeviceGone(int32_t code) const = 0;

    // True when the open device's sender waits while nobody reads (a TCP
    // connection's flow control): the reader may then stop reading for a
    // while without losing a byte. A serial line goes on sending. Default:
    // it does not wait.
    virtual bool SenderWaitsForReader() const { return false; }

    // Any thread, while the reading thread may wait for input or for a read
    // to complete: that wait ends soon (the read or wait then reports
    // nothing). The next wait after a call may end at once. A binding whose
    // waits are short anyway ignores it.
    virtual void InterruptRead() {}

    // Called from another thread while Open or Configure may be running:
    // on, they give up soon with a failure; off, before the next Open. A
    // binding whose open cannot wait long ignores it.
    virtual void AbortOpen(bool /*on*/) {}

    // Text for a code this binding returned, when it can say more than the
    // system's message (which host, which stage); empty for the usual text.
    virtual std::string ErrorText(int32_t /*code*/) const { return {}; }

    // The system's message for a system error code, without a trailing line break.
    static std::string SystemErrorText(int32_t code);
    // The system's code for settings a device cannot take (EINVAL,
    // ERROR_INVALID_PARAMETER): what Configure reports for them.
    static int32_t SettingsRejectedCode();
    // The system's code for an operation called off (ECANCELED,
    // ERROR_OPERATION_ABORTED): what a cancelled Write returns.
    static int32_t WriteCancelledCode();
};

std::unique_ptr<TSerialBinding> CreateSerialBinding();
