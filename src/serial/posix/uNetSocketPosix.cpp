// Sockets on POSIX: getaddrinfo, non-blocking connect finished by poll, and
// sends without SIGPIPE.
#include "uNetSocket.h"
#include "uSerialBinding.h"
#include "uWakeFd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

int Remaining(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// poll that survives signals; 0 on time-out, > 0 when ready, -1 on error,
// -2 once abort is set (looked at every AbortPollMs).
int PollFor(int fd, short events, int timeoutMs, short &revents, const std::atomic<bool> *abort = nullptr)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (abort && abort->load(std::memory_order_acquire))
            return -2;
        const int left = Remaining(deadline);
        const int slice = abort ? std::min(left, static_cast<int>(TNetSocket::AbortPollMs)) : left;
        struct pollfd p {fd, events, 0};
        const int r = ::poll(&p, 1, slice);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0 && slice < left)
            continue;
        revents = p.revents;
        return r;
    }
}

} // namespace

TNetSocket::TNetSocket() : FWake(new TWakeFd) {}

TNetSocket::~TNetSocket()
{
    Close();
    delete FWake;
}

int32_t TNetSocket::ResolveNow(const std::string &host, uint16_t port,
                               std::vector<TNetAddress> &addresses, std::string &reason)
{
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    struct addrinfo *list = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc == EAI_NONAME || rc == EAI_ADDRFAMILY) {
        // AI_ADDRCONFIG hides loopback addresses on a host without any
        // other configured address: ask once more without it.
        hints.ai_flags = AI_NUMERICSERV;
        rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    }
    if (rc != 0) {
        reason = rc == EAI_SYSTEM ? TSerialBinding::SystemErrorText(errno) : ::gai_strerror(rc);
        return NET_ERR_RESOLVE;
    }
    for (struct addrinfo *a = list; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6)
            continue;
        TNetAddress address;
        const auto *raw = reinterpret_cast<const uint8_t *>(a->ai_addr);
        address.Raw.assign(raw, raw + a->ai_addrlen);
        char text[INET6_ADDRSTRLEN] = {0};
        const void *in = a->ai_family == AF_INET
                             ? static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr)
                             : static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(a->ai_addr)->sin6_addr);
        ::inet_ntop(a->ai_family, in, text, sizeof text);
        address.Text = text;
        addresses.push_back(std::move(address));
    }
    ::freeaddrinfo(list);
    return 0;
}

int32_t TNetSocket::Connect(const TNetAddress &address, int32_t timeoutMs, const std::atomic<bool> *abort)
{
    Close();
    if (address.Raw.size() < sizeof(sa_family_t))
        return EINVAL;
    const auto *sa = reinterpret_cast<const sockaddr *>(address.Raw.data());
    const int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return errno;
    int rc = ::connect(fd, sa, static_cast<socklen_t>(address.Raw.size()));
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    if (rc != 0) {
        short revents = 0;
        const int r = PollFor(fd, POLLOUT, timeoutMs < 0 ? 0 : timeoutMs, revents, abort);
        if (r <= 0) {
            const int err = r == 0 ? ETIMEDOUT : r == -2 ? NET_ERR_CANCELED : errno;
            ::close(fd);
            return err;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        if (err != 0) {
            ::close(fd);
            return err;
        }
    }
    // Terminal traffic is small and interactive: no send delay. Keep-alive
    // probes notice a device server that vanished without closing.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    const int idle = 10, interval = 5, count = 3;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    FHandle = static_cast<uintptr_t>(fd);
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
    ::close(static_cast<int>(FHandle));
    FHandle = kInvalid;
}

int32_t TNetSocket::Send(const uint8_t *data, int32_t count, int32_t &sent)
{
    sent = 0;
    if (FHandle == kInvalid)
        return EBADF;
    if (count <= 0)
        return 0;
    for (;;) {
        const ssize_t n = ::send(static_cast<int>(FHandle), data, static_cast<size_t>(count), MSG_NOSIGNAL);
        if (n >= 0) {
            sent = static_cast<int32_t>(n);
            return 0;
        }
        if (errno == EINTR)
            continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : errno;
    }
}

int32_t TNetSocket::Receive(uint8_t *data, int32_t count, int32_t &got)
{
    got = 0;
    if (FHandle == kInvalid)
        return EBADF;
    if (count <= 0)
        return 0;
    for (;;) {
        const ssize_t n = ::recv(static_cast<int>(FHandle), data, static_cast<size_t>(count), 0);
        if (n > 0) {
            got = static_cast<int32_t>(n);
            return 0;
        }
        if (n == 0)
            return NET_ERR_CLOSED;
        if (errno == EINTR)
            continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : errno;
    }
}

int32_t TNetSocket::Wait(bool forWrite, int32_t timeoutMs, bool &ready)
{
    ready = false;
    if (FHandle == kInvalid)
        return EBADF;
    const short events = forWrite ? POLLOUT : POLLIN;
    if (timeoutMs >= 0 || !WaitsWithoutTimeout()) {
        short revents = 0;
        const int r = PollFor(static_cast<int>(FHandle), events, timeoutMs < 0 ? 0 : timeoutMs, revents);
        if (r < 0)
            return errno;
        ready = r > 0 && revents != 0;
        return 0;
    }
    // No time-out: the socket or the wake ends it.
    for (;;) {
        struct pollfd p[2] = {{static_cast<int>(FHandle), events, 0}, {FWake->Fd(), POLLIN, 0}};
        const int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return errno;
        if (p[0].revents != 0) {
            ready = true;
            return 0;
        }
        // Only the wake: taken, so the next wait waits again.
        FWake->Take();
        return 0;
    }
}

bool TNetSocket::WaitsWithoutTimeout() const
{
    return FWake && FWake->Valid();
}

void TNetSocket::Interrupt()
{
    if (FWake)
        FWake->Signal();
}

bool TNetSocket::IsConnectionLost(int32_t code)
{
    switch (code) {
    case NET_ERR_CLOSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ECONNREFUSED:
    case EPIPE:
    case ENOTCONN:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
    case ENETRESET:
    case EIO:
        return true;
    default:
        return false;
    }
}

int32_t TNetSocket::TimedOutCode()
{
    return ETIMEDOUT;
}
