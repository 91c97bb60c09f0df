// Sockets on Windows (Winsock 2): getaddrinfo, non-blocking connect finished
// by select, which reports a failed connect in its exception set.
#include "uNetSocket.h"
#include "uSerialBinding.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <mutex>

namespace {

// Needed before any other Winsock call, so both ResolveNow and Connect begin with it. Threads
// arriving together wait until the first one has finished the startup.
void StartWinsock()
{
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

// Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us. Negative input
// becomes zero, which makes select poll and return at once.
timeval ToTimeval(int32_t ms)
{
    if (ms < 0)
        ms = 0;
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

} // namespace

// Winsock waits here are select calls with a time-out: no wake-up object.
TNetSocket::TNetSocket() = default;

TNetSocket::~TNetSocket()
{
    Close();
}

bool TNetSocket::WaitsWithoutTimeout() const
{
    return false;
}

void TNetSocket::Interrupt() {}

// Blocks until the resolver answers. Results are appended in the resolver's order, without
// clearing what the list already holds; on failure the list is untouched and reason is filled.
int32_t TNetSocket::ResolveNow(const std::string &host, uint16_t port,
                               std::vector<TNetAddress> &addresses, std::string &reason)
{
    StartWinsock();
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        reason = TSerialBinding::SystemErrorText(rc);
        return NET_ERR_RESOLVE;
    }
    for (addrinfo *a = list; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6)
            continue;
        TNetAddress address;
        // The bytes of the socket address are copied, as freeaddrinfo releases the original;
        // Connect later reads them back as a sockaddr.
        const auto *raw = reinterpret_cast<const uint8_t *>(a->ai_addr);
        address.Raw.assign(raw, raw + a->ai_addrlen);
        char text[INET6_ADDRSTRLEN] = {0};
        DWORD len = sizeof text;
        if (WSAAddressToStringA(a->ai_addr, static_cast<DWORD>(a->ai_addrlen), nullptr, text, &len) == 0)
            address.Text = text;
        addresses.push_back(std::move(address));
    }
    freeaddrinfo(list);
    return 0;
}

// Returns 0 or an error code. An earlier connection is closed first, and FHandle is set only on
// success, so after a failure the object is closed.
int32_t TNetSocket::Connect(const TNetAddress &address, int32_t timeoutMs, const std::atomic<bool> *abort)
{
    StartWinsock();
    Close();
    if (address.Raw.size() < sizeof(sockaddr))
        return WSAEINVAL;
    const auto *sa = reinterpret_cast<const sockaddr *>(address.Raw.data());
    SOCKET s = socket(sa->sa_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return WSAGetLastError();
    // The socket stays non-blocking after the connect too; Send and Receive count on that.
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    if (connect(s, sa, static_cast<int>(address.Raw.size())) != 0) {
        const int err = WSAGetLastError();
        if (err != WSAEWOULDBLOCK) {
            closesocket(s);
            return err;
        }
        // In slices when the wait can be called off.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
        fd_set writable, failed;
        int r = 0;
        for (;;) {
            if (abort && abort->load(std::memory_order_acquire)) {
                closesocket(s);
                return NET_ERR_CANCELED;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now()).count();
            // An expired deadline gives 0, so even a zero timeout gets one poll of the socket.
            const int32_t leftMs = left > 0 ? static_cast<int32_t>(left) : 0;
            // With an abort flag, 1000 ms left are waited in steps of at most AbortPollMs; without
            // one, a single select takes the whole 1000.
            const int32_t slice = abort && leftMs > AbortPollMs ? AbortPollMs : leftMs;
            // select overwrites both sets with its result, so they are refilled on each round.
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            timeval tv = ToTimeval(slice);
            r = select(0, nullptr, &writable, &failed, &tv);
            // An empty result ends the loop only when the slice covered all the time left.
            if (r == 0 && slice < leftMs)
                continue;
            break;
        }
        if (r <= 0) {
            const int code = r == 0 ? WSAETIMEDOUT : WSAGetLastError();
            closesocket(s);
            return code;
        }
        if (FD_ISSET(s, &failed) || !FD_ISSET(s, &writable)) {
            int soErr = 0;
            int len = sizeof soErr;
            // The reason must be fetched before the socket is closed. If none is recorded, a
            // refusal is reported, so that a failed connect cannot return 0.
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&soErr), &len);
            closesocket(s);
            return soErr != 0 ? soErr : WSAECONNREFUSED;
        }
    }
    const BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&on), sizeof on);
    FHandle = static_cast<uintptr_t>(s);
    return 0;
}

bool TNetSocket::IsOpen() const
{
    return FHandle != kInvalid;
}

void TNetSocket::Close()
{
    if (FHandle == kInvalid)
        return;
    closesocket(static_cast<SOCKET>(FHandle));
    FHandle = kInvalid;
}

// May send less than count. A full send buffer is no error: the result is 0 with sent at 0, and
// the caller has to offer the rest again, for instance after Wait.
int32_t TNetSocket::Send(const uint8_t *data, int32_t count, int32_t &sent)
{
    sent = 0;
    if (FHandle == kInvalid)
        return WSAENOTSOCK;
    if (count <= 0)
        return 0;
    const int n = send(static_cast<SOCKET>(FHandle), reinterpret_cast<const char *>(data), count, 0);
    if (n == SOCKET_ERROR) {
        const int err = WSAGetLastError();
        return err == WSAEWOULDBLOCK ? 0 : err;
    }
    sent = n;
    return 0;
}

int32_t TNetSocket::Receive(uint8_t *data, int32_t count, int32_t &got)
{
    got = 0;
    if (FHandle == kInvalid)
        return WSAENOTSOCK;
    // A zero-length recv could return 0 and be mistaken for the far end closing.
    if (count <= 0)
        return 0;
    const int n = recv(static_cast<SOCKET>(FHandle), reinterpret_cast<char *>(data), count, 0);
    // Zero bytes mean an orderly close by the far end; having no data yet arrives as
    // WSAEWOULDBLOCK and gives 0 with got at 0.
    if (n == 0)
        return NET_ERR_CLOSED;
    if (n == SOCKET_ERROR) {
        const int err = WSAGetLastError();
        return err == WSAEWOULDBLOCK ? 0 : err;
    }
    got = n;
    return 0;
}

int32_t TNetSocket::Wait(bool forWrite, int32_t timeoutMs, bool &ready)
{
    ready = false;
    if (FHandle == kInvalid)
        return WSAENOTSOCK;
    const SOCKET s = static_cast<SOCKET>(FHandle);
    fd_set set, failed;
    FD_ZERO(&set);
    FD_ZERO(&failed);
    FD_SET(s, &set);
    FD_SET(s, &failed);
    timeval tv = ToTimeval(timeoutMs);
    const int r = select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &failed, &tv);
    if (r == SOCKET_ERROR)
        return WSAGetLastError();
    // The exception set counts as ready too, so ready means that a call is worth trying, not that
    // it will succeed. A timeout returns 0 with ready false.
    ready = r > 0;
    return 0;
}

// Includes the code Connect returns when its own time runs out, but neither a cancelled connect
// nor a failed name lookup.
bool TNetSocket::IsConnectionLost(int32_t code)
{
    switch (code) {
    case NET_ERR_CLOSED:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAECONNREFUSED:
    case WSAENOTCONN:
    case WSAESHUTDOWN:
    case WSAETIMEDOUT:
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
    case WSAENETUNREACH:
    case WSAENETDOWN:
    case WSAENETRESET:
        return true;
    default:
        return false;
    }
}

int32_t TNetSocket::TimedOutCode()
{
    return WSAETIMEDOUT;
}
