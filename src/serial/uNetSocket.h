#pragma once
// One TCP connection as a network port needs it: name resolution and connect
// bounded by a timeout, non-blocking sends and receives, and waits with a
// timeout. The operating system's sockets are reached in posix/ and win32/.
//
// Results: 0 on success, otherwise the system's own error code (errno on
// POSIX, WSAGetLastError on Windows) or one of the NET_ERR_ codes below.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Codes of the network port's own conditions, clear of errno values and of
// the Windows system error range (the customer bit is set).
constexpr int32_t NET_ERR_CLOSED = 0x20000101;   // the far end closed the connection
constexpr int32_t NET_ERR_RESOLVE = 0x20000102;  // the host name did not resolve
constexpr int32_t NET_ERR_PROTOCOL = 0x20000103; // Telnet / RFC 2217 negotiation failed
constexpr int32_t NET_ERR_ADDRESS = 0x20000104;  // the port name is not a valid address
constexpr int32_t NET_ERR_SETTINGS = 0x20000105; // the device server did not take the settings
constexpr int32_t NET_ERR_CANCELED = 0x20000106; // the opening was called off from another thread

class TWakeFd;

struct TNetAddress {
    std::vector<uint8_t> Raw; // the platform's socket address
    std::string Text;         // numeric host, for messages
};

class TNetSocket {
public:
    // How often a wait that can be called off looks at its abort flag.
    static constexpr int32_t AbortPollMs = 20;

    TNetSocket();
    ~TNetSocket();
    TNetSocket(const TNetSocket &) = delete;
    TNetSocket &operator=(const TNetSocket &) = delete;

    // Resolves host (a name or a numeric address) for port. Gives up after
    // timeoutMs even while the system resolver is still busy. On failure
    // returns NET_ERR_RESOLVE with the reason in reason. abort, when given,
    // is watched during the wait: once set, NET_ERR_CANCELED within AbortPollMs.
    static int32_t Resolve(const std::string &host, uint16_t port, int32_t timeoutMs,
                           std::vector<TNetAddress> &addresses, std::string &reason,
                           const std::atomic<bool> *abort = nullptr);

    // Connects to address within timeoutMs; the socket is then non-blocking,
    // without send delay and with keep-alive probes. abort as for Resolve:
    // the half-made connection is closed and NET_ERR_CANCELED returned.
    int32_t Connect(const TNetAddress &address, int32_t timeoutMs, const std::atomic<bool> *abort = nullptr);
    bool IsOpen() const;
    void Close();

    // Sends what the system takes now; sent receives the count (0 when the
    // send buffer is full).
    int32_t Send(const uint8_t *data, int32_t count, int32_t &sent);
    // Receives what has arrived, at most count bytes; got is 0 when nothing
    // is waiting. NET_ERR_CLOSED once the far end has closed.
    int32_t Receive(uint8_t *data, int32_t count, int32_t &got);
    // Waits up to timeoutMs until the socket can be read (or written);
    // ready also reports a connection in error, which the next call shows.
    // A negative timeoutMs waits with no time-out where WaitsWithoutTimeout():
    // until the socket is ready or Interrupt is called.
    int32_t Wait(bool forWrite, int32_t timeoutMs, bool &ready);
    // True where Wait can go without a time-out: a silent connection then
    // costs the waiting thread no wake-up.
    bool WaitsWithoutTimeout() const;
    // Any thread: a Wait under way ends soon, not ready (the next Wait after
    // a call may end at once). Where waits are bounded anyway, nothing.
    void Interrupt();

    // True when code means the connection is gone.
    static bool IsConnectionLost(int32_t code);
    // The system's code for a timed-out connection.
    static int32_t TimedOutCode();

private:
    static int32_t ResolveNow(const std::string &host, uint16_t port,
                              std::vector<TNetAddress> &addresses, std::string &reason);

    static constexpr uintptr_t kInvalid = ~uintptr_t{0};
    uintptr_t FHandle = kInvalid;
    // The wake-up Interrupt gives a Wait, where the system has one (owned;
    // none on Windows). It lives as long as the object, so an Interrupt
    // from another thread never meets one being closed.
    TWakeFd *FWake = nullptr;
};
