// Serial binding for Linux: termios2 (any integer baud rate through BOTHER,
// mark and space parity through CMSPAR), ioctl for control lines, queue
// counts and line-error counters, poll for waiting. The descriptor is opened
// non-blocking, so reads return at once with whatever is queued.
//
// <termios.h> is deliberately not included: its struct termios clashes with
// the kernel's, which termios2 needs.
#include "uSerialBinding.h"
#include "uWakeFd.h"

#include <asm/termbits.h>
#include <linux/major.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace {

// Works with both the GNU and the XSI form of strerror_r.
[[maybe_unused]] const char *ErrorResult(int, const char *buf) { return buf; }
[[maybe_unused]] const char *ErrorResult(const char *text, const char *) { return text; }

int PollRemaining(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

void MakeRaw(struct termios2 &t)
{
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                        ICRNL | IXON | IXOFF | IXANY | IUCLC | IMAXBEL);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

// A pseudo-terminal is told apart by its device number: the kernel gives
// pty slaves majors of their own.
bool IsPseudoTerminal(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned m = major(st.st_rdev);
    return (m >= UNIX98_PTY_SLAVE_MAJOR && m < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT) ||
           m == PTY_SLAVE_MAJOR;
}

// Asks the driver to hand received bytes on as soon as it can instead of
// collecting them for a while: the FTDI driver takes it as a latency timer
// of 1 ms instead of 16, UART drivers as a hint. True when this call
// switched it on, so that Close puts the device back as it was. Drivers
// without the setting (ptys, many USB adapters) refuse the request: that
// changes nothing.
bool RequestLowLatency(int fd)
{
    struct serial_struct ss {};
    if (::ioctl(fd, TIOCGSERIAL, &ss) != 0 || (ss.flags & ASYNC_LOW_LATENCY) != 0)
        return false;
    ss.flags |= ASYNC_LOW_LATENCY;
    return ::ioctl(fd, TIOCSSERIAL, &ss) == 0;
}

void ReleaseLowLatency(int fd)
{
    struct serial_struct ss {};
    if (::ioctl(fd, TIOCGSERIAL, &ss) != 0)
        return;
    ss.flags &= ~ASYNC_LOW_LATENCY;
    ::ioctl(fd, TIOCSSERIAL, &ss);
}

uint64_t CounterDelta(int now, int before)
{
    // The kernel's counters are plain ints that may wrap.
    return static_cast<uint32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(before));
}

class TPosixSerialBinding final : public TSerialBinding {
public:
    TPosixSerialBinding() = default;
    ~TPosixSerialBinding() override { Close(); }

    std::string DeviceName(const std::string &name, int32_t comNumber) const override
    {
        // The Windows device-namespace prefix means nothing here: drop it
        // and map what is left.
        if (name.size() > 4 && name.compare(0, 4, "\\\\.\\") == 0) {
            const std::string rest = name.substr(4);
            int32_t n = -1;
            if (rest.size() > 3 && (rest[0] == 'C' || rest[0] == 'c') &&
                (rest[1] == 'O' || rest[1] == 'o') && (rest[2] == 'M' || rest[2] == 'm'))
                n = std::atoi(rest.c_str() + 3) - 1;
            return DeviceName(rest, n);
        }
        // Paths pass unchanged; COMn is the n-th legacy UART.
        if (!name.empty() && name[0] == '/')
            return name;
        if (comNumber >= 0)
            return "/dev/ttyS" + std::to_string(comNumber);
        return name;
    }

    int32_t Open(const std::string &device, const TControlLines &lines) override
    {
        Close();
        const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return errno;
        // TIOCEXCL keeps other users out but does not bind a privileged
        // process; the advisory lock makes a second open by any cooperating
        // program (and by this one) fail as well.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = (errno == EWOULDBLOCK) ? EBUSY : errno;
            ::close(fd);
            return err;
        }
        struct termios2 t {};
        if (::ioctl(fd, TCGETS2, &t) != 0) {
            const int err = errno; // not a terminal
            ::close(fd);
            return err;
        }
        FFd = fd;
        // The kernel raises both lines when a tty is first opened: a line the
        // user wants off goes down again at once, before any setting.
        SetRts(lines.Rts);
        SetDtr(lines.Dtr);
        FExclusive = ::ioctl(fd, TIOCEXCL) == 0;
        FPseudoTerminal = IsPseudoTerminal(fd);
        FLowLatencySet = !FPseudoTerminal && RequestLowLatency(fd);
        MakeRaw(t);
        ::ioctl(fd, TCSETS2, &t);
        {
            std::lock_guard<std::mutex> g(FCountersLock);
            FHasCounters = ::ioctl(fd, TIOCGICOUNT, &FCounters) == 0;
        }
        return 0;
    }

    bool IsOpen() const override { return FFd >= 0; }

    void Close() override
    {
        if (FFd < 0)
            return;
        // The exclusive flag lives on the tty, not on this descriptor: clear
        // it so the device can be opened again while others hold it.
        if (FExclusive)
            ::ioctl(FFd, TIOCNXCL);
        if (FLowLatencySet)
            ReleaseLowLatency(FFd);
        FLowLatencySet = false;
        ::close(FFd);
        FFd = -1;
        FExclusive = false;
        FPseudoTerminal = false;
        std::lock_guard<std::mutex> g(FCountersLock);
        FHasCounters = false;
    }

    int32_t Configure(const TLineSettings &s) override
    {
        if (FFd < 0)
            return EBADF;
        if (s.BaudRate <= 0 || s.DataBits < 5 || s.DataBits > 8 || s.StopBits < 0 ||
            s.StopBits > 2)
            return EINVAL;
        struct termios2 t {};
        ::ioctl(FFd, TCGETS2, &t); // a failed read shows up in the write below
        MakeRaw(t);
        t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
        t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
        t.c_ispeed = static_cast<speed_t>(s.BaudRate);
        t.c_ospeed = static_cast<speed_t>(s.BaudRate);

        static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | sizes[s.DataBits - 5];

        const tcflag_t parityBits = PARENB | PARODD | CMSPAR;
        bool parityKnown = true;
        tcflag_t parity = 0;
        switch (s.Parity) {
        case 'N': case 'n': parity = 0; break;
        case 'O': case 'o': parity = PARENB | PARODD; break;
        case 'E': case 'e': parity = PARENB; break;
        case 'M': case 'm': parity = PARENB | CMSPAR | PARODD; break;
        case 'S': case 's': parity = PARENB | CMSPAR; break;
        default: parityKnown = false; break;
        }
        if (parityKnown)
            t.c_cflag = (t.c_cflag & ~parityBits) | parity;
        // Check incoming parity whenever parity is on.
        if (t.c_cflag & PARENB)
            t.c_iflag |= INPCK;
        else
            t.c_iflag &= ~static_cast<tcflag_t>(INPCK);

        // One and a half stop bits is what the UART makes of two with five data bits.
        if (s.StopBits == 0)
            t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
        else
            t.c_cflag |= CSTOPB;

        if (s.SoftFlow) {
            t.c_iflag |= IXON | IXOFF;
            t.c_cc[VSTART] = 17;
            t.c_cc[VSTOP] = 19;
        }
        if (s.HardFlow)
            t.c_cflag |= CRTSCTS;
        else
            t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);

        if (::ioctl(FFd, TCSETS2, &t) != 0)
            return errno;
        return 0;
    }

    int32_t ReadSettings(TLineSettings &s, uint32_t &kept) override
    {
        s = TLineSettings {};
        kept = 0;
        if (FFd < 0)
            return EBADF;
        struct termios2 t {};
        if (::ioctl(FFd, TCGETS2, &t) != 0)
            return errno;
        // A driver that cannot do a rate writes back the one it uses.
        s.BaudRate = static_cast<int32_t>(t.c_ospeed);
        switch (t.c_cflag & CSIZE) {
        case CS5: s.DataBits = 5; break;
        case CS6: s.DataBits = 6; break;
        case CS7: s.DataBits = 7; break;
        default: s.DataBits = 8; break;
        }
        if (!(t.c_cflag & PARENB))
            s.Parity = 'N';
        else if (t.c_cflag & CMSPAR)
            s.Parity = (t.c_cflag & PARODD) ? 'M' : 'S';
        else
            s.Parity = (t.c_cflag & PARODD) ? 'O' : 'E';
        s.StopBits = (t.c_cflag & CSTOPB) ? 2 : 0;
        // A driver without hardware flow control clears the flag.
        s.HardFlow = (t.c_cflag & CRTSCTS) != 0;
        s.SoftFlow = (t.c_iflag & IXON) && (t.c_iflag & IXOFF);
        // A pty forces eight data bits and no parity whatever it is told,
        // with no line to apply them to; speed, stop bits and flow it keeps.
        kept = FPseudoTerminal ? (sfBaudRate | sfStopBits | sfFlow)
                               : (sfBaudRate | sfDataBits | sfParity | sfStopBits | sfFlow);
        return 0;
    }

    int32_t Purge(uint32_t flags) override
    {
        if (FFd < 0)
            return EBADF;
        const bool rx = flags & (pfRxAbort | pfRxClear);
        const bool tx = flags & (pfTxAbort | pfTxClear);
        if (!rx && !tx)
            return 0;
        const int how = (rx && tx) ? TCIOFLUSH : (rx ? TCIFLUSH : TCOFLUSH);
        return ::ioctl(FFd, TCFLSH, how) == 0 ? 0 : errno;
    }

    void SetRts(bool on) override { SetModemBit(TIOCM_RTS, on); }
    void SetDtr(bool on) override { SetModemBit(TIOCM_DTR, on); }

    bool ReadModemLines(bool &dsr, bool &cts) override
    {
        int bits = 0;
        if (FFd < 0 || ::ioctl(FFd, TIOCMGET, &bits) != 0)
            return false;
        dsr = bits & TIOCM_DSR;
        cts = bits & TIOCM_CTS;
        return true;
    }

    bool ReadModemStatus(uint32_t &status) override
    {
        status = 0;
        int bits = 0;
        // A pseudo-terminal has no modem lines (the kernel refuses TIOCMGET).
        if (FFd < 0 || FPseudoTerminal || ::ioctl(FFd, TIOCMGET, &bits) != 0)
            return false;
        status = ((bits & TIOCM_CTS) ? msCts : 0u) | ((bits & TIOCM_DSR) ? msDsr : 0u) |
                 ((bits & TIOCM_CAR) ? msDcd : 0u) | ((bits & TIOCM_RNG) ? msRi : 0u);
        return true;
    }

    bool SetBreak(bool on) override
    {
        if (FFd < 0 || FPseudoTerminal)
            return false;
        return ::ioctl(FFd, on ? TIOCSBRK : TIOCCBRK) == 0;
    }

    int32_t Write(const uint8_t *data, int32_t count, int32_t timeoutMs,
                  int32_t &written) override
    {
        written = 0;
        if (FFd < 0)
            return EBADF;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        const int32_t code = WriteUntil(data, count, deadline, written);
        if (code != 0 && written > 0) {
            // What the driver still holds is discarded (by the flush below,
            // or by the close that follows a cancel): it never went out.
            int queued = 0;
            if (::ioctl(FFd, TIOCOUTQ, &queued) == 0 && queued > 0)
                written -= std::min(written, static_cast<int32_t>(queued));
        }
        if (code == SERIAL_ERR_TIMEOUT)
            ::ioctl(FFd, TCFLSH, TCOFLUSH);
        return code;
    }

    void CancelWrite(bool on) override
    {
        FCancelWrite.store(on, std::memory_order_release);
        if (on)
            FWake.Signal();
        else
            FWake.Take();
    }

    int32_t Read(uint8_t *data, int32_t count, int32_t /*timeoutMs*/, int32_t &read) override
    {
        read = 0;
        if (FFd < 0)
            return EBADF;
        if (count <= 0)
            return 0;
        for (;;) {
            const ssize_t n = ::read(FFd, data, static_cast<size_t>(count));
            if (n > 0) {
                read = static_cast<int32_t>(n);
                return 0;
            }
            if (n == 0)
                return EIO; // end of file on a terminal: it was hung up
            if (errno == EINTR)
                continue;
            return errno == EAGAIN ? 0 : errno;
        }
    }

    int32_t QueuedBytes(int32_t &count) override
    {
        count = 0;
        if (FFd < 0)
            return EBADF;
        int n = 0;
        if (::ioctl(FFd, FIONREAD, &n) != 0)
            return errno;
        count = n;
        return 0;
    }

    int32_t WaitReadable(int32_t timeoutMs, bool &ready) override
    {
        ready = false;
        if (FFd < 0)
            return EBADF;
        // No time-out only with the wake descriptor that can end the wait.
        const bool forever = timeoutMs < 0 && FReadWake.Valid();
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
        for (;;) {
            struct pollfd ps[2] = {{FFd, POLLIN, 0}, {FReadWake.Fd(), POLLIN, 0}};
            const int r = ::poll(ps, FReadWake.Valid() ? 2 : 1, forever ? -1 : PollRemaining(deadline));
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            if (r == 0)
                return 0;
            const struct pollfd &p = ps[0];
            if (p.revents == 0) {
                // Only the wake: taken, so the next wait waits again.
                FReadWake.Take();
                return 0;
            }
            if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
                // Hung up: hand out what is still queued, then report the loss.
                int queued = 0;
                if (::ioctl(FFd, FIONREAD, &queued) == 0 && queued > 0) {
                    ready = true;
                    return 0;
                }
                return EIO;
            }
            ready = (p.revents & POLLIN) != 0;
            return 0;
        }
    }

    bool WaitsWithoutTimeout() const override { return FReadWake.Valid(); }

    void InterruptRead() override { FReadWake.Signal(); }

    TLineErrorCounts TakeReceiveErrors() override
    {
        TLineErrorCounts counts;
        std::lock_guard<std::mutex> g(FCountersLock);
        if (FFd < 0 || !FHasCounters)
            return counts;
        struct serial_icounter_struct now {};
        if (::ioctl(FFd, TIOCGICOUNT, &now) != 0)
            return counts;
        counts.Framing = CounterDelta(now.frame, FCounters.frame);
        counts.Overrun = CounterDelta(now.overrun, FCounters.overrun);
        counts.RxOverflow = CounterDelta(now.buf_overrun, FCounters.buf_overrun);
        counts.Parity = CounterDelta(now.parity, FCounters.parity);
        FCounters = now;
        return counts;
    }

    // Linux keeps no output-side line errors: a full output queue shows as
    // a write that waits (and, past its time, fails with the timeout).
    uint32_t TakeWriteErrors() override { return 0; }

    bool IsDeviceGone(int32_t code) const override
    {
        return code == EIO || code == ENXIO || code == ENODEV || code == EPIPE;
    }

private:
    int32_t WriteUntil(const uint8_t *data, int32_t count, std::chrono::steady_clock::time_point deadline,
                       int32_t &written)
    {
        while (written < count) {
            if (FCancelWrite.load(std::memory_order_acquire))
                return ECANCELED;
            const ssize_t n = ::write(FFd, data + written, static_cast<size_t>(count - written));
            if (n > 0) {
                written += static_cast<int32_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN)
                return errno;
            // The driver's output queue is full: wait for room, or for a cancel.
            struct pollfd p[2] = {{FFd, POLLOUT, 0}, {FWake.Fd(), POLLIN, 0}};
            const int r = ::poll(p, FWake.Valid() ? 2 : 1, PollRemaining(deadline));
            if (r < 0 && errno != EINTR)
                return errno;
            if (r == 0)
                return SERIAL_ERR_TIMEOUT;
            if (r > 0 && (p[1].revents & POLLIN))
                return ECANCELED;
            if (r > 0 && !(p[0].revents & POLLOUT) && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)))
                return EIO;
        }
        return 0;
    }

    void SetModemBit(int bit, bool on)
    {
        if (FFd >= 0)
            ::ioctl(FFd, on ? TIOCMBIS : TIOCMBIC, &bit); // no modem lines on a pty: ignored
    }

    int FFd = -1;
    // Set by CancelWrite; wakes a write waiting for room.
    TWakeFd FWake;
    // Set by InterruptRead; ends a read's wait, which may have no time-out.
    TWakeFd FReadWake;
    std::atomic<bool> FCancelWrite{false};
    bool FExclusive = false;
    bool FPseudoTerminal = false;
    bool FLowLatencySet = false;
    bool FHasCounters = false;
    std::mutex FCountersLock; // Close (UI thread) against the reader
    struct serial_icounter_struct FCounters {};
};

} // namespace

std::string TSerialBinding::SystemErrorText(int32_t code)
{
    char buf[256] = {0};
    std::string text = ErrorResult(strerror_r(code, buf, sizeof buf), buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

int32_t TSerialBinding::SettingsRejectedCode()
{
    return EINVAL;
}

int32_t TSerialBinding::WriteCancelledCode()
{
    return ECANCELED;
}

std::unique_ptr<TSerialBinding> CreateSerialBinding()
{
    return std::make_unique<TPosixSerialBinding>();
}
