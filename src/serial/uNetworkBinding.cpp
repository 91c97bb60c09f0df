#include "uNetworkBinding.h"

#include <algorithm>
#include <thread>
#include <cctype>
#include <chrono>
#include <cstring>

namespace {

using TClock = std::chrono::steady_clock;

// COM-PORT-OPTION commands (client to server; the server answers with +100).
constexpr uint8_t cpSetBaudRate = 1, cpSetDataSize = 2, cpSetParity = 3, cpSetStopSize = 4,
                  cpSetControl = 5, cpSetLineStateMask = 10, cpPurgeData = 12;
constexpr uint8_t cpNotifyLineState = 6, cpNotifyModemState = 7;
constexpr uint8_t kServerOffset = 100;

// Rounds down to whole milliseconds, so 0.9 ms left already counts as 0 and the deadline as
// reached. The upper clamp keeps a far deadline from overflowing int32_t.
int32_t MsLeft(TClock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
    return left > 0 ? static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX)) : 0;
}

// prefix must be given in lower case, as only s is folded. The cast is needed because tolower is
// undefined for negative values other than EOF.
bool StartsWithNoCase(const std::string &s, const char *prefix)
{
    const size_t n = std::strlen(prefix);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i])
            return false;
    return true;
}

} // namespace

TNetworkBinding::TNetworkBinding() : FRx(new uint8_t[kReceiveBuffer])
{
    // The callback captures this, so the object must stay at one address while the codec uses it.
    // It runs during decoding, on the thread that called Pull.
    FCodec.SetOnSubnegotiation([this](const uint8_t *p, size_t n) { OnSubnegotiation(p, n); });
}

TNetworkBinding::~TNetworkBinding()
{
    Close();
}

bool TNetworkBinding::IsNetworkAddress(const std::string &name)
{
    return StartsWithNoCase(name, "tcp://") || StartsWithNoCase(name, "rfc2217://");
}

bool TNetworkBinding::ParseAddress(const std::string &name, TEndpoint &endpoint)
{
    std::string rest;
    if (StartsWithNoCase(name, "tcp://")) {
        endpoint.Mode = nmRaw;
        rest = name.substr(6);
    } else if (StartsWithNoCase(name, "rfc2217://")) {
        endpoint.Mode = nmRfc2217;
        rest = name.substr(10);
    } else {
        return false;
    }
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    std::string host, port;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return false;
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        // Searching from the end makes a bare "::1:4001" split into "::1" and "4001", so the
        // colons left in the host give it away.
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos)
            return false;
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (host.find(':') != std::string::npos)
            return false; // an IPv6 address needs its brackets
    }
    if (host.empty() || port.empty() || port.size() > 5)
        return false;
    for (char c : host)
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '[' || c == ']')
            return false;
    // At most five characters get here, so value stays at or below 99999 and cannot overflow
    // before the range check.
    long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    endpoint.Host = host;
    endpoint.Port = static_cast<uint16_t>(value);
    return true;
}

std::string TNetworkBinding::DeviceName(const std::string &name, int32_t) const
{
    return name;
}

// Forgets what belongs to one connection, including a stored receive error and unsent commands.
// FDetail and FEndpoint are left alone, because ErrorText still needs them after the socket has
// closed.
void TNetworkBinding::ResetState()
{
    FCodec.Reset();
    FRxHead = FRxTail = 0;
    FRxError = 0;
    {
        std::lock_guard<std::mutex> guard(FControlLock);
        FControl.clear();
    }
    FAnswered = 0;
    FLineErrors.store(0);
    // -1 means that no modem state has been reported yet; 0 is a real report with all lines off.
    FModemState.store(-1);
    FBinaryOut.store(false);
}

int32_t TNetworkBinding::Open(const std::string &device, const TControlLines &lines)
{
    Close();
    FDevice = device;
    FDetail.clear();
    FEndpoint = TEndpoint{};
    if (!ParseAddress(device, FEndpoint))
        return NET_ERR_ADDRESS;

    const auto deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
    std::vector<TNetAddress> addresses;
    int32_t code = TNetSocket::Resolve(FEndpoint.Host, FEndpoint.Port, TimeoutMs, addresses, FDetail, &FAbort);
    if (code != 0)
        return code;
    for (const TNetAddress &address : addresses) {
        const int32_t left = MsLeft(deadline);
        if (left <= 0) {
            code = TNetSocket::TimedOutCode();
            break;
        }
        code = FSocket.Connect(address, left, &FAbort);
        if (code == 0 || code == NET_ERR_CANCELED)
            break;
    }
    if (code != 0)
        return code;

    ResetState();
    if (FEndpoint.Mode == nmRaw)
        return 0;

    QueueControl(FCodec.OpeningRequests());
    {
        std::lock_guard<std::mutex> guard(FSendLock);
        code = FlushControlLocked();
    }
    if (code == 0)
        code = PullUntil([this] { return FCodec.ComPortAccepted() || FCodec.ComPortRefused(); }, TimeoutMs);
    if (code == 0 && !FCodec.ComPortAccepted()) {
        FDetail = "the server refused the RFC 2217 serial port control (COM-PORT-OPTION); "
                  "use tcp:// for a plain connection";
        code = NET_ERR_PROTOCOL;
    } else if (code == NET_ERR_PROTOCOL) {
        FDetail = "no answer to the RFC 2217 serial port control (COM-PORT-OPTION) within " +
                  std::to_string(TimeoutMs) + " ms";
    }
    if (code != 0) {
        // Keep the text of the failure: the socket state tells ErrorText
        // that the connection did not come up.
        FSocket.Close();
        return code;
    }
    SetRts(lines.Rts);
    SetDtr(lines.Dtr);
    return 0;
}

bool TNetworkBinding::IsOpen() const
{
    return FSocket.IsOpen();
}

// Does nothing when the socket is not open, so Open and the destructor can call it
// unconditionally. The flush does not wait for room: commands the system will not take now are
// discarded by ResetState.
void TNetworkBinding::Close()
{
    if (!FSocket.IsOpen())
        return;
    {
        // Last commands (control lines down, purge) as far as they go out now.
        std::lock_guard<std::mutex> guard(FSendLock);
        FlushControlLocked();
    }
    FSocket.Close();
    ResetState();
}

// Does one receive and appends the data to FRx, whose unread part runs from FRxHead to FRxTail. An
// error is kept in FRxError and returned again by later calls until ResetState, so callers can
// hand out buffered data first and still report the error afterwards.
int32_t TNetworkBinding::Pull()
{
    if (FRxError != 0)
        return FRxError;
    if (FRxHead == FRxTail) {
        FRxHead = FRxTail = 0;
    } else if (FRxTail == kReceiveBuffer && FRxHead > 0) {
        // Moves the unread bytes to the front only once the tail has reached the end. With 100
        // bytes unread, the room grows from 0 to kReceiveBuffer - 100. The ranges may overlap,
        // hence memmove.
        std::memmove(FRx.get(), FRx.get() + FRxHead, FRxTail - FRxHead);
        FRxTail -= FRxHead;
        FRxHead = 0;
    }
    const size_t room = kReceiveBuffer - FRxTail;
    // The buffer is full of unread data: further bytes stay with the system until a Read makes
    // room.
    if (room == 0)
        return 0;
    int32_t got = 0;
    uint8_t *at = FRx.get() + FRxTail;
    const int32_t code = FSocket.Receive(at, static_cast<int32_t>(room), got);
    if (code != 0) {
        FRxError = code;
        return code;
    }
    if (got <= 0)
        return 0;
    if (FEndpoint.Mode == nmRaw) {
        FRxTail += static_cast<size_t>(got);
        return 0;
    }
    FReplies.clear();
    // Decoding in place works because removing Telnet sequences never lengthens the data. The tail
    // advances by the data bytes alone, which can be 0 when only negotiation arrived.
    FRxTail += FCodec.Decode(at, static_cast<size_t>(got), at, FReplies);
    // Published for Write, which chooses its escaping by this value and may run on another thread.
    FBinaryOut.store(FCodec.BinaryOut(), std::memory_order_release);
    if (!FReplies.empty()) {
        QueueControl(FReplies);
        TryFlushControl();
    }
    return 0;
}

// Keeps receiving until done holds. done is tested before the deadline, so a condition already met
// succeeds even with no time left. NET_ERR_PROTOCOL stands for the expired deadline, and Open and
// Configure attach their own text to it.
template <class F>
int32_t TNetworkBinding::PullUntil(F done, int32_t timeoutMs)
{
    const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (done())
            return 0;
        const int32_t left = MsLeft(deadline);
        if (left <= 0)
            return NET_ERR_PROTOCOL;
        // Data that come before the port is ready are purged anyway; do not
        // let them block the answers behind them.
        if (FRxTail == kReceiveBuffer)
            FRxHead = FRxTail = 0;
        if (FAbort.load(std::memory_order_acquire))
            return NET_ERR_CANCELED;
        bool ready = false;
        // Wait does not take the abort flag, so it is called in slices of at most AbortPollMs and
        // the flag is checked between them.
        int32_t code = FSocket.Wait(false, std::min(left, TNetSocket::AbortPollMs), ready);
        if (code == 0 && ready)
            code = Pull();
        if (code != 0)
            return code;
    }
}

// The payload holds the option, the command plus 100, and the value. An answer with command byte
// 101 and value 00 00 25 80 belongs to command 1 and gives 0x2580 = 9600 baud. Payloads that are
// too short, of another option or without the server's offset are ignored.
void TNetworkBinding::OnSubnegotiation(const uint8_t *payload, size_t length)
{
    if (length < 2 || payload[0] != TTelnetCodec::OptComPort || payload[1] <= kServerOffset)
        return;
    const uint8_t command = static_cast<uint8_t>(payload[1] - kServerOffset);
    // The number comes from the network and is used below as an array index and a shift count, so
    // it must be limited first.
    if (command > 12)
        return;
    int64_t value = -1;
    if (command == cpSetBaudRate && length >= 6)
        value = (int64_t{payload[2]} << 24) | (int64_t{payload[3]} << 16) | (int64_t{payload[4]} << 8) |
                int64_t{payload[5]};
    else if (length >= 3)
        value = payload[2];
    // An answer without a value is stored as -1 but still counts as received, so Configure can
    // report a mismatch instead of waiting for its timeout.
    FAnswer[command] = value;
    FAnswered |= 1u << command;
    if (command == cpNotifyLineState && value >= 0) {
        // A report of 0x0A sets leOverrun and leFraming. fetch_or adds them to flags that
        // TakeReceiveErrors has not collected yet.
        uint32_t flags = 0;
        if (value & 0x02) flags |= leOverrun;
        if (value & 0x04) flags |= leParity;
        if (value & 0x08) flags |= leFraming;
        if (flags)
            FLineErrors.fetch_or(flags);
    } else if (command == cpNotifyModemState && value >= 0) {
        FModemState.store(static_cast<int32_t>(value));
    }
}

// Takes the bytes whole or drops them whole, without telling the caller, because half a command
// would spoil the stream. The limit keeps the queue from growing without end when the far end
// stops reading.
void TNetworkBinding::QueueControl(const std::vector<uint8_t> &bytes)
{
    std::lock_guard<std::mutex> guard(FControlLock);
    if (FControl.size() + bytes.size() <= kMaxPendingControl)
        FControl.insert(FControl.end(), bytes.begin(), bytes.end());
}

// The caller must hold FSendLock; taking the two locks in the reverse order elsewhere could
// deadlock. A full send buffer ends the loop with code 0 and the rest still queued, so 0 does not
// mean that everything went out.
int32_t TNetworkBinding::FlushControlLocked()
{
    std::lock_guard<std::mutex> guard(FControlLock);
    size_t done = 0;
    int32_t code = 0;
    while (done < FControl.size()) {
        int32_t sent = 0;
        code = FSocket.Send(FControl.data() + done, static_cast<int32_t>(FControl.size() - done), sent);
        if (code != 0 || sent <= 0)
            break;
        done += static_cast<size_t>(sent);
    }
    FControl.erase(FControl.begin(), FControl.begin() + static_cast<std::ptrdiff_t>(done));
    return code;
}

// Must not block on FSendLock: Write keeps it while waiting for room, and room may come only after
// this side has read more.
void TNetworkBinding::TryFlushControl()
{
    // A write in progress sends the answers after its data.
    std::unique_lock<std::mutex> guard(FSendLock, std::try_to_lock);
    if (guard.owns_lock())
        FlushControlLocked();
}

void TNetworkBinding::FlushControlSoon()
{
    // Never waits for a data write: one under way sends the bytes after its
    // data. Anyone else holds the connection only for a moment.
    for (;;) {
        std::unique_lock<std::mutex> guard(FSendLock, std::try_to_lock);
        if (guard.owns_lock()) {
            FlushControlLocked();
            return;
        }
        if (FWriting.load(std::memory_order_acquire))
            return;
        std::this_thread::yield();
    }
}

// Only queues the command; the caller has to flush it under FSendLock.
void TNetworkBinding::SendComPort(uint8_t command, const std::vector<uint8_t> &value)
{
    std::vector<uint8_t> payload;
    payload.reserve(value.size() + 1);
    payload.push_back(command);
    payload.insert(payload.end(), value.begin(), value.end());
    std::vector<uint8_t> bytes;
    TTelnetCodec::AppendSubnegotiation(TTelnetCodec::OptComPort, payload, bytes);
    QueueControl(bytes);
}

// Sends the settings together and then compares the server's answers with the request, because an
// RFC 2217 server answers with the value it really uses. The first difference is described in
// FDetail. Settings already taken by the server are not undone on failure.
int32_t TNetworkBinding::Configure(const TLineSettings &s)
{
    if (!FSocket.IsOpen())
        return NET_ERR_CLOSED;
    // A raw connection carries no settings: the device server's own apply.
    if (FEndpoint.Mode == nmRaw)
        return 0;
    if (s.BaudRate <= 0 || s.DataBits < 5 || s.DataBits > 8 || s.StopBits < 0 || s.StopBits > 2) {
        FDetail = "invalid line settings (" + std::to_string(s.BaudRate) + " baud, " +
                  std::to_string(s.DataBits) + " data bits)";
        return NET_ERR_SETTINGS;
    }
    uint8_t parity = 0; // 0 asks for the current value: another letter keeps it
    switch (s.Parity) {
    case 'N': case 'n': parity = 1; break;
    case 'O': case 'o': parity = 2; break;
    case 'E': case 'e': parity = 3; break;
    case 'M': case 'm': parity = 4; break;
    case 'S': case 's': parity = 5; break;
    default: break;
    }
    // StopBits 0, 1 and 2 stand for 1, 1.5 and 2 stop bits, which the protocol numbers 1, 3 and 2.
    // A StopBits of 1 is therefore sent as 3.
    const uint8_t stop = s.StopBits == 0 ? 1 : s.StopBits == 2 ? 2 : 3;
    const uint32_t baud = static_cast<uint32_t>(s.BaudRate);

    // Cleared before sending, so that answers received for an earlier call do not satisfy the wait
    // below.
    FAnswered = 0;
    // The rate goes out with its highest byte first: 115200 is 0x0001C200 and is sent as 00 01 C2
    // 00.
    SendComPort(cpSetBaudRate, {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                                static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)});
    SendComPort(cpSetDataSize, {static_cast<uint8_t>(s.DataBits)});
    SendComPort(cpSetParity, {parity});
    SendComPort(cpSetStopSize, {stop});
    // HardFlow wins when both flags are set.
    SendComPort(cpSetControl, {static_cast<uint8_t>(s.HardFlow ? 3 : s.SoftFlow ? 2 : 1)});
    // Report overrun, parity and framing errors of the remote port.
    SendComPort(cpSetLineStateMask, {0x0E});
    int32_t code;
    {
        std::lock_guard<std::mutex> guard(FSendLock);
        code = FlushControlLocked();
    }
    // Commands 1 to 4 give the mask 0x1E. Flow control and the line state mask are left out, so a
    // server that does not answer those two can still be configured.
    const uint32_t needed = (1u << cpSetBaudRate) | (1u << cpSetDataSize) | (1u << cpSetParity) |
                            (1u << cpSetStopSize);
    if (code == 0)
        code = PullUntil([&] { return (FAnswered & needed) == needed; }, TimeoutMs);
    if (code == NET_ERR_PROTOCOL) {
        FDetail = "the device server did not confirm the line settings within " +
                  std::to_string(TimeoutMs) + " ms";
        return NET_ERR_SETTINGS;
    }
    if (code != 0)
        return code;

    static const char *const parityNames[] = {"?", "none", "odd", "even", "mark", "space"};
    // The range check keeps a value sent by the server from indexing outside the table.
    auto parityName = [&](int64_t v) { return v >= 1 && v <= 5 ? parityNames[v] : "unknown"; };
    auto stopName = [](int64_t v) { return v == 1 ? "1" : v == 2 ? "2" : v == 3 ? "1.5" : "unknown"; };
    if (FAnswer[cpSetBaudRate] != baud)
        FDetail = "the device server set " + std::to_string(FAnswer[cpSetBaudRate]) + " baud instead of " +
                  std::to_string(baud);
    else if (FAnswer[cpSetDataSize] != s.DataBits)
        FDetail = "the device server set " + std::to_string(FAnswer[cpSetDataSize]) +
                  " data bits instead of " + std::to_string(s.DataBits);
    else if (parity != 0 && FAnswer[cpSetParity] != parity)
        FDetail = std::string("the device server set parity ") + parityName(FAnswer[cpSetParity]) +
                  " instead of " + parityName(parity);
    else if (FAnswer[cpSetStopSize] != stop)
        FDetail = std::string("the device server set ") + stopName(FAnswer[cpSetStopSize]) +
                  " stop bits instead of " + stopName(stop);
    else
        return 0;
    return NET_ERR_SETTINGS;
}

// Over RFC 2217 the server is also asked to purge its own buffers: 1 for receive, 2 for transmit,
// 3 for both. On a raw connection a transmit purge changes nothing. Receive and send errors are
// not returned here; a receive error stays in FRxError for the next read.
int32_t TNetworkBinding::Purge(uint32_t flags)
{
    if (!FSocket.IsOpen())
        return NET_ERR_CLOSED;
    const bool rx = flags & (pfRxAbort | pfRxClear);
    const bool tx = flags & (pfTxAbort | pfTxClear);
    if (rx) {
        // What has arrived already is discarded; a steady stream cannot
        // keep the purge going.
        FRxHead = FRxTail = 0;
        // Ends early when a round brings no data or an error is stored. Pull still decodes what is
        // thrown away, so negotiation mixed into it is not lost.
        for (int i = 0; i < 16 && FRxError == 0; ++i) {
            Pull();
            if (FRxTail == 0)
                break;
            FRxHead = FRxTail = 0;
        }
    }
    if (FEndpoint.Mode == nmRfc2217 && (rx || tx)) {
        SendComPort(cpPurgeData, {static_cast<uint8_t>(rx && tx ? 3 : rx ? 1 : 2)});
        std::lock_guard<std::mutex> guard(FSendLock);
        FlushControlLocked();
    }
    return 0;
}

void TNetworkBinding::SetRts(bool on)
{
    if (!FSocket.IsOpen() || FEndpoint.Mode != nmRfc2217)
        return;
    SendComPort(cpSetControl, {static_cast<uint8_t>(on ? 11 : 12)});
    FlushControlSoon();
}

void TNetworkBinding::SetDtr(bool on)
{
    if (!FSocket.IsOpen() || FEndpoint.Mode != nmRfc2217)
        return;
    SendComPort(cpSetControl, {static_cast<uint8_t>(on ? 8 : 9)});
    FlushControlSoon();
}

// Uses the last state the server reported and sends no query. Without a report, as on a raw
// connection, it returns false and leaves dsr and cts untouched.
bool TNetworkBinding::ReadModemLines(bool &dsr, bool &cts)
{
    const int32_t state = FModemState.load();
    if (state < 0)
        return false;
    dsr = (state & 0x20) != 0;
    cts = (state & 0x10) != 0;
    return true;
}

// Unlike ReadModemLines, this returns true with bits at 0 before the first report. A state of 0xB0
// gives msCts, msDsr and msDcd.
bool TNetworkBinding::ReadModemStatus(uint32_t &bits)
{
    bits = 0;
    if (!FSocket.IsOpen() || FEndpoint.Mode != nmRfc2217)
        return false;
    const int32_t state = FModemState.load();
    if (state > 0)
        bits = ((state & 0x10) ? msCts : 0u) | ((state & 0x20) ? msDsr : 0u) | ((state & 0x80) ? msDcd : 0u) |
               ((state & 0x40) ? msRi : 0u);
    return true;
}

bool TNetworkBinding::SetBreak(bool on)
{
    if (!FSocket.IsOpen() || FEndpoint.Mode != nmRfc2217)
        return false;
    SendComPort(cpSetControl, {static_cast<uint8_t>(on ? 5 : 6)});
    FlushControlSoon();
    return true;
}

int32_t TNetworkBinding::Write(const uint8_t *data, int32_t count, int32_t timeoutMs, int32_t &written)
{
    FWriting.store(true, std::memory_order_release);
    const int32_t code = WriteData(data, count, timeoutMs, written);
    FWriting.store(false, std::memory_order_release);
    // Control bytes queued while the data went out.
    TryFlushControl();
    return code;
}

int32_t TNetworkBinding::WriteData(const uint8_t *data, int32_t count, int32_t timeoutMs, int32_t &written)
{
    written = 0;
    if (!FSocket.IsOpen())
        return NET_ERR_CLOSED;
    if (count <= 0)
        return 0;
    if (FCancelWrite.load(std::memory_order_acquire))
        return WriteCancelledCode();
    std::lock_guard<std::mutex> guard(FSendLock);
    int32_t code = FlushControlLocked(); // answers owed go before new data
    if (code != 0)
        return code;
    const bool telnet = FEndpoint.Mode == nmRfc2217;
    const bool binaryOut = FBinaryOut.load(std::memory_order_acquire);
    const uint8_t *out = data;
    size_t length = static_cast<size_t>(count);
    if (telnet) {
        FTx.clear();
        TTelnetCodec::Escape(data, length, binaryOut, FTx);
        out = FTx.data();
        length = FTx.size();
    }
    const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    size_t sent = 0;
    while (sent < length) {
        int32_t n = 0;
        code = FSocket.Send(out + sent, static_cast<int32_t>(std::min<size_t>(length - sent, INT32_MAX)), n);
        if (code != 0)
            break;
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        // The connection does not take more now: wait for room, in short
        // steps so that a cancel from another thread is seen.
        if (FCancelWrite.load(std::memory_order_acquire)) {
            code = WriteCancelledCode();
            break;
        }
        bool ready = false;
        const int32_t left = MsLeft(deadline);
        if (left > 0)
            code = FSocket.Wait(true, std::min(left, TNetSocket::AbortPollMs), ready);
        if (code == 0 && !ready && left <= TNetSocket::AbortPollMs)
            code = SERIAL_ERR_TIMEOUT;
        if (code != 0)
            break;
    }
    if (!telnet) {
        written = static_cast<int32_t>(sent);
    } else {
        size_t pos = 0;
        for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
            const size_t width = TTelnetCodec::EscapedWidth(data, static_cast<size_t>(count), i, binaryOut);
            if (pos + width > sent) {
                if (pos < sent) {
                    // Cut inside an escape: its rest must go out before
                    // anything else, or the stream would lose step.
                    std::lock_guard<std::mutex> control(FControlLock);
                    FControl.insert(FControl.begin(), out + sent, out + pos + width);
                }
                break;
            }
            pos += width;
            ++written;
        }
    }
    if (code == 0)
        FlushControlLocked();
    return code;
}

// Receives only when the buffer is empty, so count can be lower than what has arrived.
int32_t TNetworkBinding::QueuedBytes(int32_t &count)
{
    count = 0;
    if (!FSocket.IsOpen())
        return NET_ERR_CLOSED;
    if (BufferedBytes() == 0) {
        const int32_t code = Pull();
        if (code != 0 && BufferedBytes() == 0)
            return code;
    }
    count = BufferedBytes();
    return 0;
}

// Does not wait, and its timeout is ignored: read = 0 with code 0 means that nothing was there,
// and waiting is the job of WaitReadable. Buffered bytes are handed out before anything more is
// received, so a short read does not mean the input is exhausted.
int32_t TNetworkBinding::Read(uint8_t *data, int32_t count, int32_t, int32_t &read)
{
    read = 0;
    if (!FSocket.IsOpen())
        return NET_ERR_CLOSED;
    if (count <= 0)
        return 0;
    if (BufferedBytes() == 0) {
        const int32_t code = Pull();
        if (code != 0 && BufferedBytes() == 0)
            return code;
    }
    const size_t n = std::min<size_t>(static_cast<size_t>(count), FRxTail - FRxHead);
    std::memcpy(data, FRx.get() + FRxHead, n);
    FRxHead += n;
    read = static_cast<int32_t>(n);
    return 0;
}

int32_t TNetworkBinding::WaitReadable(int32_t timeoutMs, bool &ready)
{
    ready = false;
    if (!FSocket.IsOpen())
        return NET_ERR_CLOSED;
    if (BufferedBytes() > 0) {
        ready = true;
        return 0;
    }
    if (FRxError != 0)
        return FRxError;
    // Negotiation alone is no input: keep waiting until data or the deadline
    // (none with a negative time-out where the socket can wait so: then
    // until data, a closed connection or InterruptRead).
    const bool forever = timeoutMs < 0 && FSocket.WaitsWithoutTimeout();
    const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        bool readable = false;
        int32_t code = FSocket.Wait(false, forever ? -1 : MsLeft(deadline), readable);
        if (code != 0)
            return code;
        if (!readable)
            return 0;
        code = Pull();
        if (BufferedBytes() > 0) {
            ready = true;
            return 0;
        }
        if (code != 0)
            return code;
        if (!forever && MsLeft(deadline) <= 0)
            return 0;
    }
}

// exchange reads and clears in one step, so a flag set by Pull at the same moment is kept for the
// next call. The counts are 0 or 1: three framing errors between two calls still give 1.
TLineErrorCounts TNetworkBinding::TakeReceiveErrors()
{
    const uint32_t flags = FLineErrors.exchange(0);
    TLineErrorCounts c;
    c.Framing = (flags & leFraming) ? 1 : 0;
    c.Overrun = (flags & leOverrun) ? 1 : 0;
    c.RxOverflow = (flags & leRxOverflow) ? 1 : 0;
    c.Parity = (flags & leParity) ? 1 : 0;
    return c;
}

bool TNetworkBinding::IsDeviceGone(int32_t code) const
{
    return TNetSocket::IsConnectionLost(code);
}

// Builds the text from FDevice, FEndpoint and FDetail, so it has to be asked for before the next
// Open overwrites them. A timeout gives an empty text, like success.
std::string TNetworkBinding::ErrorText(int32_t code) const
{
    if (code == 0 || code == SERIAL_ERR_TIMEOUT)
        return {};
    const std::string where = FEndpoint.Host + " port " + std::to_string(FEndpoint.Port);
    switch (code) {
    case NET_ERR_ADDRESS:
        return "\"" + FDevice + "\" is not a network address (tcp://HOST:PORT or rfc2217://HOST:PORT)";
    case NET_ERR_RESOLVE:
        return "cannot resolve host " + FEndpoint.Host + ": " + FDetail;
    case NET_ERR_PROTOCOL:
    case NET_ERR_SETTINGS:
        return where + ": " + FDetail;
    case NET_ERR_CLOSED:
        return "connection to " + where + " closed by the remote end";
    case NET_ERR_CANCELED:
        return "connecting to " + where + " was cancelled";
    default:
        // The socket's state decides between a running connection that failed and one that never
        // came up, so the text for a lost connection must be fetched before Close.
        if (FSocket.IsOpen())
            return "connection to " + where + " failed: " + SystemErrorText(code);
        return "cannot connect to " + where + ": " + SystemErrorText(code);
    }
}
