#pragma once
// A port on a serial device server, reached over TCP, behind the same seam
// as a local serial device:
//   tcp://HOST:PORT      raw TCP, bytes pass unchanged; the line settings
//                        are those configured on the device server
//   rfc2217://HOST:PORT  Telnet with COM-PORT-OPTION: baud rate, data bits,
//                        parity, stop bits and the control lines are set on
//                        the remote port, data is IAC-escaped both ways
// HOST is a name, an IPv4 address or an IPv6 address in brackets.
//
// Error model as for a local device: a failed Open reports the host, the
// port and the system's reason; a connection closed or reset by the far end
// counts as the device gone; a write the connection does not take within
// its timeout fails with SERIAL_ERR_TIMEOUT. Name resolution, connect and
// the negotiation are each bounded by TimeoutMs.
//
// Threads: Open, Configure, Purge and Close come from one thread while no
// read runs; the control lines from that thread at any time (while a write
// holds the connection they go out after its data); reads (QueuedBytes, Read, WaitReadable)
// come from one reading thread; Write may run beside them. Telnet answers
// found while reading are sent from the reading thread unless a write is in
// progress, which then sends them after its data.
#include "uNetSocket.h"
#include "uSerialBinding.h"
#include "uTelnetCodec.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TNetworkBinding final : public TSerialBinding {
public:
    enum TNetMode { nmRaw, nmRfc2217 };
    struct TEndpoint {
        TNetMode Mode = nmRaw;
        std::string Host;
        uint16_t Port = 0;
    };

    // Bound of name resolution plus connect, of the Telnet negotiation and
    // of the wait for the server's answer to the line settings.
    static constexpr int32_t DefaultTimeoutMs = 3000;
    int32_t TimeoutMs = DefaultTimeoutMs;

    TNetworkBinding();
    ~TNetworkBinding() override;

    // True when name asks for a network port (tcp:// or rfc2217://, any case).
    static bool IsNetworkAddress(const std::string &name);
    // Splits a network address; false when it is not a valid one.
    static bool ParseAddress(const std::string &name, TEndpoint &endpoint);

    std::string DeviceName(const std::string &name, int32_t comNumber) const override;
    // RFC 2217: the control lines go to the remote port as soon as it has
    // accepted the serial port control, before the line settings.
    int32_t Open(const std::string &device, const TControlLines &lines) override;
    bool IsOpen() const override;
    void Close() override;
    int32_t Configure(const TLineSettings &settings) override;
    int32_t Purge(uint32_t flags) override;
    void SetRts(bool on) override;
    void SetDtr(bool on) override;
    bool ReadModemLines(bool &dsr, bool &cts) override;
    // RFC 2217: the lamps from the server's last modem-state report (all off
    // until one came); break through SET-CONTROL. Raw TCP has neither.
    bool ReadModemStatus(uint32_t &bits) override;
    bool SetBreak(bool on) override;
    int32_t Write(const uint8_t *data, int32_t count, int32_t timeoutMs, int32_t &written) override;
    int32_t Read(uint8_t *data, int32_t count, int32_t timeoutMs, int32_t &read) override;
    int32_t QueuedBytes(int32_t &count) override;
    int32_t WaitReadable(int32_t timeoutMs, bool &ready) override;
    // Where the socket's waits can go without a time-out, a silent
    // connection costs the reading thread no wake-up: InterruptRead ends
    // the wait (a stop), data or a closed connection end it too.
    bool WaitsWithoutTimeout() const override { return FSocket.WaitsWithoutTimeout(); }
    void InterruptRead() override { FSocket.Interrupt(); }
    // The server's line-state reports flag a kind, not a count: 1 per kind.
    TLineErrorCounts TakeReceiveErrors() override;
    // A network port has no output queue of its own to overflow.
    uint32_t TakeWriteErrors() override { return 0; }
    bool IsDeviceGone(int32_t code) const override;
    // TCP slows the far end down while its data are not read.
    bool SenderWaitsForReader() const override { return IsOpen(); }
    std::string ErrorText(int32_t code) const override;
    // Name resolution, connect and negotiation look at the flag every
    // TNetSocket::AbortPollMs and give up with NET_ERR_CANCELED.
    void AbortOpen(bool on) override { FAbort.store(on, std::memory_order_release); }
    void CancelWrite(bool on) override { FCancelWrite.store(on, std::memory_order_release); }

    const TEndpoint &Endpoint() const { return FEndpoint; }

private:
    static constexpr size_t kReceiveBuffer = 65536;
    // Telnet answers waiting to be sent; a far end that floods requests
    // without reading loses the surplus.
    static constexpr size_t kMaxPendingControl = 65536;

    int32_t BufferedBytes() const { return static_cast<int32_t>(FRxTail - FRxHead); }
    // One receive of what the connection holds now into the data buffer.
    int32_t Pull();
    // Waits for the connection to become readable and pulls, until
    // done() holds or the deadline passes; 0, an error, or NET_ERR_PROTOCOL
    // on time-out.
    template <class F>
    int32_t PullUntil(F done, int32_t timeoutMs);
    void OnSubnegotiation(const uint8_t *payload, size_t length);
    void QueueControl(const std::vector<uint8_t> &bytes);
    void SendComPort(uint8_t command, const std::vector<uint8_t> &value);
    // Sends waiting control bytes as far as the connection takes them now.
    // The caller holds FSendLock.
    int32_t FlushControlLocked();
    void TryFlushControl();
    // Sends queued control bytes now, or leaves them to the write under way.
    void FlushControlSoon();
    int32_t WriteData(const uint8_t *data, int32_t count, int32_t timeoutMs, int32_t &written);
    void ResetState();

    TEndpoint FEndpoint;
    std::string FDevice;
    // Detail of the last failed Open or Configure, for ErrorText.
    std::string FDetail;
    TNetSocket FSocket;
    TTelnetCodec FCodec;

    // Data received and decoded, not yet handed out (reading thread).
    std::unique_ptr<uint8_t[]> FRx;
    size_t FRxHead = 0;
    size_t FRxTail = 0;
    int32_t FRxError = 0; // sticky receive error, reported once the data are out
    std::vector<uint8_t> FReplies;

    std::mutex FSendLock; // one sender at a time; a write holds it throughout
    std::vector<uint8_t> FTx;
    std::mutex FControlLock;
    std::vector<uint8_t> FControl;

    // Answers of the server to our settings, by command (1..12).
    int64_t FAnswer[16] = {};
    uint32_t FAnswered = 0;
    std::atomic<uint32_t> FLineErrors{0};
    std::atomic<int32_t> FModemState{-1};
    std::atomic<bool> FBinaryOut{false}; // the codec's view, for the writing thread
    std::atomic<bool> FAbort{false};     // set from another thread to call off an Open
    std::atomic<bool> FCancelWrite{false}; // set from another thread to end a write
    std::atomic<bool> FWriting{false};     // a data write holds or waits for FSendLock
};
