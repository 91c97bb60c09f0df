#pragma once
// PtyPair: a real pseudo-terminal pair to stand in for a serial device in
// tests. Header-only, no Qt, Linux/POSIX only.
//
//   PtyPair pty;                      // openpty(), both ends raw; throws std::runtime_error on failure
//   pty.SlavePath()                   // "/dev/pts/N": open this as the "serial port"
//   pty.Master()                      // the far end: what the "device" writes and reads
//   pty.WriteMaster(bytes)            // write all bytes into the master (true on success)
//   pty.WriteMaster("text")
//   pty.ReadMaster(n, timeoutMs)      // read until n bytes arrived or timeoutMs passed; returns what came
//   pty.DrainMaster(quietMs)          // read until nothing arrives for quietMs; returns it
//   pty.CloseMaster()                 // hang the line up: the slave side sees POLLHUP / EIO
//   pty.CloseSlave()                  // drop the helper's own slave descriptor
//
// The helper keeps its own slave descriptor open (until CloseSlave) so that
// the line stays up while the code under test opens and closes the slave
// path. Do not read from that descriptor: it shares the input queue with
// the code under test. It also holds the pty's number: after CloseMaster the
// slave path is gone, and while that descriptor stays open no other pair
// (of another test running at the same time) gets the number, so reopening
// the vanished path fails as for an unplugged device instead of opening, and
// locking, someone else's pty. Keep it open in a test that may reopen it.
//
//   ScopedSymlink link(pty.SlavePath(), dir / "ttyTEST0");  // removed again on destruction
//   link.Path()
//
// Raw mode (cfmakeraw) means bytes pass unchanged in both directions: no
// echo, no line discipline, no CR/LF translation.
//
// Windows (the cross-built tests run under Wine): the pair is two COM ports
// joined by a null-modem link, e.g. two socat ptys mapped to COM ports,
// listed in the environment as TARVI_TEST_COM_PAIRS="COM1:COM2;COM3:COM4".
// Each PtyPair takes the next pair in turn; SlavePath() is the first name
// ("COM1"), and the helper holds the second as the far end. Slave(),
// Master() and CloseSlave() do not exist there, and CloseMaster() does not
// hang the line up (the link keeps it up). PtyPair::HasHangUp tells;
// PtyPair::UnderWine() tells whether the Windows API is Wine's.
#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

class PtyPair {
public:
    static constexpr bool HasHangUp = false;

    // Wine does not emulate everything a Windows serial driver does (it
    // does not refuse a second open of a COM port, for one).
    static bool UnderWine()
    {
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }

    PtyPair()
    {
        const auto pairs = Pairs();
        if (pairs.empty())
            throw std::runtime_error("TARVI_TEST_COM_PAIRS lists no COM port pairs");
        static size_t next = 0;
        const auto &pair = pairs[next++ % pairs.size()];
        FSlavePath = pair.first;
        FPeer = OpenPort(pair.second);
        if (FPeer == INVALID_HANDLE_VALUE)
            throw std::runtime_error("cannot open " + pair.second);
        // Whatever an earlier test left on the line must not reach this one.
        HANDLE nearEnd = OpenPort(FSlavePath);
        if (nearEnd != INVALID_HANDLE_VALUE) {
            PurgeComm(nearEnd, PURGE_RXCLEAR | PURGE_TXCLEAR);
            Drain(nearEnd, 30);
            CloseHandle(nearEnd);
        }
        PurgeComm(FPeer, PURGE_RXCLEAR | PURGE_TXCLEAR);
        Drain(FPeer, 30);
    }
    ~PtyPair() { CloseMaster(); }
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    const std::string &SlavePath() const { return FSlavePath; }

    void CloseMaster()
    {
        if (FPeer != INVALID_HANDLE_VALUE)
            CloseHandle(FPeer);
        FPeer = INVALID_HANDLE_VALUE;
    }

    bool WriteMaster(const void *data, size_t size)
    {
        const auto *p = static_cast<const uint8_t *>(data);
        while (size > 0) {
            DWORD n = 0;
            const DWORD ask = static_cast<DWORD>(std::min<size_t>(size, 1 << 16));
            if (!WriteFile(FPeer, p, ask, &n, nullptr))
                return false;
            p += n;
            size -= n;
        }
        return true;
    }
    bool WriteMaster(const std::vector<uint8_t> &data) { return WriteMaster(data.data(), data.size()); }
    bool WriteMaster(const std::string &text) { return WriteMaster(text.data(), text.size()); }

    std::vector<uint8_t> ReadMaster(size_t want, int timeoutMs)
    {
        std::vector<uint8_t> out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        uint8_t buf[4096];
        while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
            DWORD n = 0;
            const DWORD ask = static_cast<DWORD>(std::min(sizeof buf, want - out.size()));
            if (!ReadFile(FPeer, buf, ask, &n, nullptr))
                break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

    std::vector<uint8_t> DrainMaster(int quietMs) { return Drain(FPeer, quietMs); }

private:
    static std::vector<std::pair<std::string, std::string>> Pairs()
    {
        std::vector<std::pair<std::string, std::string>> pairs;
        const char *env = std::getenv("TARVI_TEST_COM_PAIRS");
        std::string list = env ? env : "";
        size_t start = 0;
        while (start < list.size()) {
            size_t end = list.find(';', start);
            if (end == std::string::npos)
                end = list.size();
            const std::string item = list.substr(start, end - start);
            const size_t colon = item.find(':');
            if (colon != std::string::npos)
                pairs.emplace_back(item.substr(0, colon), item.substr(colon + 1));
            start = end + 1;
        }
        return pairs;
    }

    // Synchronous handle whose reads return what has come within 20 ms.
    static HANDLE OpenPort(const std::string &name)
    {
        HANDLE h = CreateFileA(("\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return h;
        COMMTIMEOUTS t {};
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = MAXDWORD;
        t.ReadTotalTimeoutConstant = 20;
        SetCommTimeouts(h, &t);
        return h;
    }

    static std::vector<uint8_t> Drain(HANDLE h, int quietMs)
    {
        std::vector<uint8_t> out;
        uint8_t buf[4096];
        auto lastData = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - lastData < std::chrono::milliseconds(quietMs)) {
            DWORD n = 0;
            if (!ReadFile(h, buf, sizeof buf, &n, nullptr))
                break;
            if (n > 0) {
                out.insert(out.end(), buf, buf + n);
                lastData = std::chrono::steady_clock::now();
            }
        }
        return out;
    }

    HANDLE FPeer = INVALID_HANDLE_VALUE;
    std::string FSlavePath;
};

#else // POSIX

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

class PtyPair {
public:
    static constexpr bool HasHangUp = true;
    static bool UnderWine() { return false; }

    PtyPair()
    {
        char name[256] = {0};
        if (::openpty(&FMaster, &FSlave, name, nullptr, nullptr) != 0)
            throw std::runtime_error(std::string("openpty failed: ") + std::strerror(errno));
        FSlavePath = name;
        struct termios t {};
        if (::tcgetattr(FSlave, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(FSlave, TCSANOW, &t);
        }
        ::fcntl(FMaster, F_SETFD, FD_CLOEXEC);
        ::fcntl(FSlave, F_SETFD, FD_CLOEXEC);
    }
    ~PtyPair()
    {
        CloseMaster();
        CloseSlave();
    }
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    int Master() const { return FMaster; }
    int Slave() const { return FSlave; }
    const std::string &SlavePath() const { return FSlavePath; }

    void CloseMaster()
    {
        if (FMaster >= 0)
            ::close(FMaster);
        FMaster = -1;
    }
    void CloseSlave()
    {
        if (FSlave >= 0)
            ::close(FSlave);
        FSlave = -1;
    }

    bool WriteMaster(const void *data, size_t size)
    {
        const auto *p = static_cast<const uint8_t *>(data);
        while (size > 0) {
            const ssize_t n = ::write(FMaster, p, size);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN) {
                    struct pollfd pfd {FMaster, POLLOUT, 0};
                    ::poll(&pfd, 1, 100);
                    continue;
                }
                return false;
            }
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    bool WriteMaster(const std::vector<uint8_t> &data) { return WriteMaster(data.data(), data.size()); }
    bool WriteMaster(const std::string &text) { return WriteMaster(text.data(), text.size()); }

    // Reads until want bytes arrived or timeoutMs passed.
    std::vector<uint8_t> ReadMaster(size_t want, int timeoutMs)
    {
        std::vector<uint8_t> out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        uint8_t buf[4096];
        while (out.size() < want) {
            const int left = Remaining(deadline);
            struct pollfd pfd {FMaster, POLLIN, 0};
            const int r = ::poll(&pfd, 1, left);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0 || !(pfd.revents & POLLIN))
                break;
            const size_t ask = std::min(sizeof buf, want - out.size());
            const ssize_t n = ::read(FMaster, buf, ask);
            if (n <= 0)
                break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

    // Reads until the line has been quiet for quietMs.
    std::vector<uint8_t> DrainMaster(int quietMs)
    {
        std::vector<uint8_t> out;
        uint8_t buf[4096];
        for (;;) {
            struct pollfd pfd {FMaster, POLLIN, 0};
            const int r = ::poll(&pfd, 1, quietMs);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0 || !(pfd.revents & POLLIN))
                return out;
            const ssize_t n = ::read(FMaster, buf, sizeof buf);
            if (n <= 0)
                return out;
            out.insert(out.end(), buf, buf + n);
        }
    }

private:
    static int Remaining(std::chrono::steady_clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    }

    int FMaster = -1;
    int FSlave = -1;
    std::string FSlavePath;
};

#endif // _WIN32

// A symbolic link that exists for the lifetime of the object, e.g. to give
// a pty a stable, recognisable device name.
class ScopedSymlink {
public:
    ScopedSymlink(const std::filesystem::path &target, const std::filesystem::path &link)
        : FPath(link)
    {
        std::error_code ec;
        std::filesystem::remove(link, ec);
        std::filesystem::create_symlink(target, link);
    }
    ~ScopedSymlink()
    {
        std::error_code ec;
        std::filesystem::remove(FPath, ec);
    }
    ScopedSymlink(const ScopedSymlink &) = delete;
    ScopedSymlink &operator=(const ScopedSymlink &) = delete;

    const std::filesystem::path &Path() const { return FPath; }

private:
    std::filesystem::path FPath;
};
