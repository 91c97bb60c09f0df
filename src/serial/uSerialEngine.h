#pragma once
// The one object through which the program uses a serial port. The UI
// thread opens and closes and sets the control lines; the sender thread
// writes; the receive thread reads; any thread may ask whether the port is
// open. The control lines and the modem status never wait for a write:
// writes hold a lock of their own.
//
// A device that hangs up or disappears (adapter unplugged) is noticed by the
// read or write that meets it: the engine then counts itself closed, so a
// connection monitor sees the loss through IsOpen. A read error that the
// binding does not know as a loss but that repeats ReadErrorRepeatsForLoss
// times in a row counts as one too. The device itself is released by the
// next Close or Open on the UI thread; a write meanwhile fails with a text
// naming the loss.
#include "uBlockSerial.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Flow control of a port: none, hardware (RTS/CTS) or software (XON/XOFF).
enum TFlowControl : int32_t {
    fcNone = 0,
    fcRtsCts = 1,
    fcXonXoff = 2,
};

struct TSerialConfig {
    std::string PortName;     // as discovered, e.g. /dev/ttyUSB0 or COM3
    int32_t BaudRate = 115200;
    int32_t DataBits = 8;
    int32_t StopBits = 0;     // 0 one, 1 one and a half, 2 two
    char Parity = 'N';        // N O E M S
    std::string Encoding = "ASCII"; // carried with the settings, unused here
    // DTR and RTS from the first moment of the open on.
    bool Dtr = true;
    bool Rts = true;
    TFlowControl Flow = fcNone;
};

// A line setting the device did not take as asked (TSettingFields in
// Fields, 0: none), with what it asked and what the device holds; or
// (Refused) settings the device refused outright.
struct TSettingSubstitution {
    uint32_t Fields = 0;
    bool Refused = false;
    TLineSettings Asked;
    TLineSettings Held;
};

class TSerialEngine {
public:
    static constexpr int32_t ReadErrorRepeatsForLoss = 10;

    TSerialEngine();
    // On a binding of the caller's choice (another kind of port, a test double).
    explicit TSerialEngine(std::unique_ptr<TSerialBinding> binding);
    virtual ~TSerialEngine();

    TSerialEngine(const TSerialEngine &) = delete;
    TSerialEngine &operator=(const TSerialEngine &) = delete;

    // Opens and configures the port (closing it first if open). On failure
    // returns false with the port layer's error text, and the device is
    // released whatever step failed. UI thread.
    bool Open(const TSerialConfig &config, std::string &errorText);
    // Applies new line settings (baud, data, stop, parity, flow) to the open
    // port at once; the port name and encoding stay. On failure the port
    // goes back to the settings it had and false comes with the port
    // layer's text (see Substitution). Waits for a write under way. UI thread.
    bool Reconfigure(const TSerialConfig &config, std::string &errorText);
    // What the last Open or Reconfigure found substituted (none when it
    // failed for another reason or succeeded).
    TSettingSubstitution Substitution() const { return FSubstitution; }
    // Closes the port if open; otherwise nothing. UI thread.
    void Close();
    // Any thread, while Open runs on another: on makes a network port's
    // resolution, connect and negotiation give up within a few tens of
    // milliseconds (Open then fails); off again before the next Open.
    void AbortOpen(bool on);
    // The port layer's code for the last Open's failure (a system error
    // such as EACCES, or a port-layer code); 0 after a successful Open.
    int32_t OpenErrorCode() const { return FOpenErrorCode; }
    bool IsOpen() const { return FConnected.load(std::memory_order_acquire) != 0; }

    // Writes all of data. Its length on success; 0 on failure, when closed or
    // when data is empty. One thread at a time (the sender's).
    int32_t Write(const std::vector<uint8_t> &data);
    int32_t Write(const uint8_t *data, int32_t length);
    // The same; sent receives the bytes that went out, also when the rest
    // of the write failed.
    int32_t Write(const uint8_t *data, int32_t length, int32_t &sent);
    // Any thread: the write under way gives up within milliseconds (what
    // went out is reported) and writes fail until the next Open. Close does
    // this itself before it waits for the writer.
    void CancelWrite();

    // Reads what has arrived, at most the buffer's length, waiting up to
    // timeoutMs only when nothing is queued. 0 on timeout or any error.
    // Receive thread.
    int32_t Read(std::vector<uint8_t> &buffer, int32_t timeoutMs);
    int32_t Read(uint8_t *buffer, int32_t size, int32_t timeoutMs);

    // The open port's sender waits while it is not read (a network port):
    // reading may pause without losing data. Any thread.
    bool SenderWaitsForReader() const { return FBinding && FBinding->SenderWaitsForReader(); }
    // The open port's read may wait with no time-out (a negative one) and
    // still end for a hang-up or InterruptRead. Any thread.
    bool ReadWaitsWithoutTimeout() const { return FBinding && FBinding->WaitsWithoutTimeout(); }
    // Ends the receive thread's wait for input early (for a stop). Any thread.
    void InterruptRead()
    {
        if (FBinding)
            FBinding->InterruptRead();
    }

    // The port layer's last error text as seen by the calling thread, i.e.
    // the outcome of this thread's last write. After a write that failed
    // because the device is gone it names the loss ("Device lost (...)").
    std::string LastErrorText() const;

    // Receive-side line errors (framing, overrun, input overflow, parity)
    // since the port was last opened, per kind. Any thread.
    TLineErrorCounts LineErrors() const { return FPort->LineErrors(); }

    // Control lines and break of the open port (see TBlockSerial). False
    // when closed or when the device has no modem lines / cannot break.
    // UI thread; never held up by a write under way.
    bool ModemStatus(uint32_t &bits);
    void SetDtr(bool on);
    void SetRts(bool on);
    bool SetBreak(bool on);

    const TSerialConfig &Config() const { return FConfig; }
    // Device name handed to the port layer for a port name: names of COM10
    // and above go through the device namespace.
    static std::string DeviceNameFor(const std::string &portName);
    const TBlockSerial &Port() const { return *FPort; }
    // For the port settings the engine leaves alone (DeadlockTimeout, say).
    TBlockSerial &Port() { return *FPort; }

private:
    void NoteDeviceLoss();
    // After a read that returned nothing: counts repeats of one system error.
    void NoteReadOutcome();

    std::unique_ptr<TBlockSerial> FPort;
    // The port object's binding (owned by FPort), for AbortOpen.
    TSerialBinding *FBinding = nullptr;
    // Configure with config's line settings; records a substitution.
    void ConfigureLine(const TSerialConfig &config);

    TSerialConfig FConfig;
    TSettingSubstitution FSubstitution;
    std::atomic<int32_t> FConnected{0};
    // Writes alone; a write held by the device holds nothing else.
    std::mutex FWriteLock;
    // The control lines and modem status against Open and Close.
    std::mutex FControlLock;
    std::atomic<bool> FWriteCancelled{false};
    int32_t FOpenErrorCode = 0;
    // Receive thread only.
    int32_t FReadErrorCode = 0;
    int32_t FReadErrorRepeats = 0;
};
