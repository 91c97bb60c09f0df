#pragma once
// LoopbackServer: a TCP listener on 127.0.0.1 for tests of network ports,
// header-only, POSIX and Windows (Winsock; the cross-built tests run under
// Wine). No Qt.
//
//   LoopbackServer server;              // listens on a free port (backlog 4)
//   server.Port()
//   LoopbackConn c = server.Accept(3000);   // one connection, or !c.Valid()
//   c.SendAll(bytes); c.Receive(n, timeoutMs); c.ReceiveFor(ms); c.Close();
//   server.FillBacklog()                // listen(0) without accepting, queue
//                                       // full: further connects are not answered
//   LoopbackServer::FreePort()          // a port nobody listens on (refused)
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using TTestSocket = SOCKET;
constexpr TTestSocket kNoTestSocket = INVALID_SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
using TTestSocket = int;
constexpr TTestSocket kNoTestSocket = -1;
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace loopback {

inline void Startup()
{
#ifdef _WIN32
    static bool started = [] {
        WSADATA d;
        return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    (void)started;
#endif
}

inline void CloseSocket(TTestSocket s)
{
    if (s == kNoTestSocket)
        return;
#ifdef _WIN32
    closesocket(s);
#else
    ::close(s);
#endif
}

// True when s is readable (or writable) within timeoutMs.
inline bool WaitSocket(TTestSocket s, bool forWrite, int timeoutMs)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv;
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    const int r = select(static_cast<int>(s) + 1, forWrite ? nullptr : &set, forWrite ? &set : nullptr,
                         nullptr, &tv);
    return r > 0;
}

inline sockaddr_in LoopbackAddress(uint16_t port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

} // namespace loopback

class LoopbackConn {
public:
    LoopbackConn() = default;
    explicit LoopbackConn(TTestSocket s) : FSocket(s) {}
    ~LoopbackConn() { Close(); }
    LoopbackConn(LoopbackConn &&o) noexcept : FSocket(std::exchange(o.FSocket, kNoTestSocket)) {}
    LoopbackConn &operator=(LoopbackConn &&o) noexcept
    {
        if (this != &o) {
            Close();
            FSocket = std::exchange(o.FSocket, kNoTestSocket);
        }
        return *this;
    }

    bool Valid() const { return FSocket != kNoTestSocket; }
    void Close()
    {
        loopback::CloseSocket(FSocket);
        FSocket = kNoTestSocket;
    }

    bool SendAll(const void *data, size_t size)
    {
        const char *p = static_cast<const char *>(data);
        while (size > 0) {
#ifdef _WIN32
            const int n = send(FSocket, p, static_cast<int>(size), 0);
#else
            const ssize_t n = ::send(FSocket, p, size, MSG_NOSIGNAL);
            // A signal before anything went out (a sanitizer's own, say)
            // is no failure of the connection.
            if (n < 0 && errno == EINTR)
                continue;
#endif
            if (n <= 0)
                return false;
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    bool SendAll(const std::vector<uint8_t> &d) { return SendAll(d.data(), d.size()); }
    bool SendAll(const std::string &d) { return SendAll(d.data(), d.size()); }

    // Reads until want bytes came, the far end closed or timeoutMs passed.
    std::vector<uint8_t> Receive(size_t want, int timeoutMs)
    {
        std::vector<uint8_t> out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char buf[8192];
        while (out.size() < want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !loopback::WaitSocket(FSocket, false, static_cast<int>(left)))
                break;
            const int n = static_cast<int>(recv(FSocket, buf, static_cast<int>(std::min(sizeof buf, want - out.size())), 0));
            if (n <= 0) {
                FClosed = true;
                break;
            }
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    // Everything that arrives within ms.
    std::vector<uint8_t> ReceiveFor(int ms) { return Receive(SIZE_MAX, ms); }
    bool PeerClosed() const { return FClosed; }
    TTestSocket Handle() const { return FSocket; }

private:
    TTestSocket FSocket = kNoTestSocket;
    bool FClosed = false;
};

class LoopbackServer {
public:
    explicit LoopbackServer(int backlog = 4)
    {
        loopback::Startup();
        FListener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (FListener == kNoTestSocket)
            throw std::runtime_error("socket failed");
        const sockaddr_in a = loopback::LoopbackAddress(0);
        if (bind(FListener, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 ||
            listen(FListener, backlog) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        sockaddr_in bound {};
        socklen_t len = sizeof bound;
        getsockname(FListener, reinterpret_cast<sockaddr *>(&bound), &len);
        FPort = ntohs(bound.sin_port);
    }
    ~LoopbackServer()
    {
        for (TTestSocket s : FFillers)
            loopback::CloseSocket(s);
        loopback::CloseSocket(FListener);
    }
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    uint16_t Port() const { return FPort; }
    std::string Address(const char *scheme) const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(FPort);
    }

    LoopbackConn Accept(int timeoutMs)
    {
        if (!loopback::WaitSocket(FListener, false, timeoutMs))
            return LoopbackConn();
        TTestSocket s = accept(FListener, nullptr, nullptr);
        return LoopbackConn(s);
    }

    // Makes the listener answer no further connection: its queue is filled
    // with connections nobody accepts. False when the system kept answering.
    bool FillBacklog()
    {
        for (int i = 0; i < 64; ++i) {
            TTestSocket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#ifdef _WIN32
            u_long nb = 1;
            ioctlsocket(s, FIONBIO, &nb);
#else
            int flags = 1;
            ioctl(s, FIONBIO, &flags);
#endif
            const sockaddr_in a = loopback::LoopbackAddress(FPort);
            connect(s, reinterpret_cast<const sockaddr *>(&a), sizeof a);
            FFillers.push_back(s);
            if (!loopback::WaitSocket(s, true, 300))
                return true; // this one was not answered: the queue is full
        }
        return false;
    }

    // A loopback port with no listener (connects are refused).
    static uint16_t FreePort()
    {
        LoopbackServer probe(1);
        return probe.Port(); // closed again when probe goes
    }

private:
    TTestSocket FListener = kNoTestSocket;
    uint16_t FPort = 0;
    std::vector<TTestSocket> FFillers;
};
