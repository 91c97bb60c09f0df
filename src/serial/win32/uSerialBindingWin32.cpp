// Serial binding for Windows: comm devices opened for overlapped I/O, the
// device control block for line settings, comm timeouts that make reads
// return at once with what is queued, comm events for waiting, and
// ClearCommError for queue counts and line errors.
#include "uSerialBinding.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr DWORD kReceiveQueue = 4096;
constexpr DWORD kReceiveErrors = CE_FRAME | CE_OVERRUN | CE_RXOVER | CE_RXPARITY;
// How long a transfer that was cancelled may take to end, during a transfer
// and during Close.
constexpr DWORD kCancelWaitMs = 2000;
// How long a comm-event wait may take to end once its mask is cleared,
// before it is cancelled.
constexpr DWORD kMaskEndMs = 100;

std::string Utf8(const wchar_t *text, int length)
{
    if (length <= 0)
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
    return out;
}

// One overlapped read or write with the memory the driver works on. Both
// belong to the binding, not to the caller, so a transfer that a driver
// does not end when asked cannot write into (or read from) memory that has
// been freed or reused meanwhile.
struct TTransfer {
    OVERLAPPED Ov {};
    HANDLE Event = nullptr;
    std::vector<uint8_t> Buffer;
    DWORD Mask = 0;           // what a comm-event wait reports
    bool Outstanding = false; // started and not known to be finished
};

class TWin32SerialBinding final : public TSerialBinding {
public:
    // The cancel event lives as long as the binding, so a cancel from
    // another thread never meets one being closed.
    TWin32SerialBinding() : FCancelEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~TWin32SerialBinding() override
    {
        Close();
        if (FCancelEvent)
            CloseHandle(FCancelEvent);
    }

    std::string DeviceName(const std::string &name, int32_t comNumber) const override
    {
        // COMn goes through the device namespace, which every COM port
        // (COM10 and above included) can be opened by.
        if (comNumber != -1)
            return "\\\\.\\COM" + std::to_string(comNumber + 1);
        return name;
    }

    int32_t Open(const std::string &device, const TControlLines &lines) override
    {
        Close();
        HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return static_cast<int32_t>(GetLastError());
        // Only comm devices: a plain file or another kind of device is refused.
        DCB probe {};
        probe.DCBlength = sizeof probe;
        if (!GetCommState(h, &probe)) {
            const DWORD err = GetLastError();
            CloseHandle(h);
            return static_cast<int32_t>(err != 0 ? err : ERROR_INVALID_FUNCTION);
        }
        // The first port state already holds the lines as wanted (a driver
        // keeps those of the last user until told otherwise); Configure
        // keeps them.
        FDtrOn = lines.Dtr;
        FRtsOn = lines.Rts;
        probe.fDtrControl = FDtrOn ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
        probe.fRtsControl = FRtsOn ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
        if (!SetCommState(h, &probe)) {
            // A driver that will not take back its own state still takes
            // the lines one by one; Configure sets the rest.
            EscapeCommFunction(h, FRtsOn ? SETRTS : CLRRTS);
            EscapeCommFunction(h, FDtrOn ? SETDTR : CLRDTR);
        }
        FHandle = h;
        // One event per kind of operation: reads and writes run on two
        // threads at once, and each must wait for its own completion.
        FRead = std::make_unique<TTransfer>();
        FWrite = std::make_unique<TTransfer>();
        FWait = std::make_unique<TTransfer>();
        FRead->Event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        FWrite->Event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        FWait->Event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Auto-reset: one interruption ends one wait of the reader.
        FInterrupt = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        SetCommMask(h, 0);
        SetupComm(h, kReceiveQueue, 0);
        // MAXDWORD with zero totals: a read returns at once with what is queued.
        COMMTIMEOUTS t {};
        t.ReadIntervalTimeout = MAXDWORD;
        SetCommTimeouts(h, &t);
        std::lock_guard<std::mutex> g(FErrorsLock);
        FPendingErrors = 0;
        return 0;
    }

    bool IsOpen() const override { return FHandle != INVALID_HANDLE_VALUE; }

    void Close() override
    {
        if (FHandle != INVALID_HANDLE_VALUE) {
            CancelIoEx(FHandle, nullptr);
            for (TTransfer *t : {FRead.get(), FWrite.get(), FWait.get()})
                WaitFinished(t, kCancelWaitMs);
            CloseHandle(FHandle);
            // Closing the handle cancels what is left: give it that chance too.
            for (TTransfer *t : {FRead.get(), FWrite.get(), FWait.get()})
                WaitFinished(t, kCancelWaitMs);
        }
        FHandle = INVALID_HANDLE_VALUE;
        if (FInterrupt)
            CloseHandle(FInterrupt);
        FInterrupt = nullptr;
        for (std::unique_ptr<TTransfer> *t : {&FRead, &FWrite, &FWait}) {
            if (!*t)
                continue;
            if ((*t)->Outstanding) {
                // The driver may still write into this memory and signal the
                // event: never free them.
                (void)t->release();
                continue;
            }
            if ((*t)->Event)
                CloseHandle((*t)->Event);
            t->reset();
        }
    }

    int32_t Configure(const TLineSettings &s) override
    {
        if (!IsOpen())
            return ERROR_INVALID_HANDLE;
        if (s.BaudRate <= 0 || s.DataBits < 5 || s.DataBits > 8 || s.StopBits < 0 || s.StopBits > 2)
            return ERROR_INVALID_PARAMETER;
        DCB dcb {};
        GetCommState(FHandle, &dcb); // a failed read shows up in the write below
        dcb.DCBlength = sizeof(DCB);
        dcb.BaudRate = static_cast<DWORD>(s.BaudRate);
        dcb.ByteSize = static_cast<BYTE>(s.DataBits);
        switch (s.Parity) {
        case 'N': case 'n': dcb.Parity = NOPARITY; break;
        case 'O': case 'o': dcb.Parity = ODDPARITY; break;
        case 'E': case 'e': dcb.Parity = EVENPARITY; break;
        case 'M': case 'm': dcb.Parity = MARKPARITY; break;
        case 'S': case 's': dcb.Parity = SPACEPARITY; break;
        default: break; // keep what the device has
        }
        dcb.StopBits = static_cast<BYTE>(s.StopBits);
        dcb.XonChar = 17;
        dcb.XoffChar = 19;
        dcb.XonLim = kReceiveQueue / 4;
        dcb.XoffLim = kReceiveQueue / 4;
        // Start from binary mode and set every flag explicitly.
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDtrControl = FDtrOn ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fTXContinueOnXoff = FALSE;
        dcb.fOutX = s.SoftFlow;
        dcb.fInX = s.SoftFlow;
        dcb.fErrorChar = FALSE;
        dcb.fNull = FALSE;
        dcb.fAbortOnError = FALSE;
        if (s.HardFlow) {
            dcb.fOutxCtsFlow = TRUE;
            dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        } else {
            dcb.fRtsControl = FRtsOn ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
        }
        if (dcb.Parity != NOPARITY)
            dcb.fParity = TRUE;
        if (!SetCommState(FHandle, &dcb))
            return static_cast<int32_t>(GetLastError());
        return 0;
    }

    int32_t Purge(uint32_t flags) override
    {
        if (!IsOpen())
            return ERROR_INVALID_HANDLE;
        // The purge flags have the system's values.
        if (!PurgeComm(FHandle, flags & pfAll))
            return static_cast<int32_t>(GetLastError());
        return 0;
    }

    void SetRts(bool on) override
    {
        if (!IsOpen())
            return;
        FRtsOn = on;
        EscapeCommFunction(FHandle, on ? SETRTS : CLRRTS);
    }
    void SetDtr(bool on) override
    {
        if (!IsOpen())
            return;
        FDtrOn = on;
        EscapeCommFunction(FHandle, on ? SETDTR : CLRDTR);
    }

    bool ReadModemLines(bool &dsr, bool &cts) override
    {
        DWORD status = 0;
        if (!IsOpen() || !GetCommModemStatus(FHandle, &status))
            return false;
        dsr = status & MS_DSR_ON;
        cts = status & MS_CTS_ON;
        return true;
    }

    bool ReadModemStatus(uint32_t &bits) override
    {
        bits = 0;
        DWORD status = 0;
        if (!IsOpen() || !GetCommModemStatus(FHandle, &status))
            return false;
        bits = ((status & MS_CTS_ON) ? msCts : 0u) | ((status & MS_DSR_ON) ? msDsr : 0u) |
               ((status & MS_RLSD_ON) ? msDcd : 0u) | ((status & MS_RING_ON) ? msRi : 0u);
        return true;
    }

    bool SetBreak(bool on) override
    {
        if (!IsOpen())
            return false;
        return on ? SetCommBreak(FHandle) != 0 : ClearCommBreak(FHandle) != 0;
    }

    int32_t Write(const uint8_t *data, int32_t count, int32_t timeoutMs,
                  int32_t &written) override
    {
        written = 0;
        if (FCancelWrite.load(std::memory_order_acquire))
            return ERROR_OPERATION_ABORTED;
        return Transfer(true, const_cast<uint8_t *>(data), count, timeoutMs, written);
    }

    void CancelWrite(bool on) override
    {
        FCancelWrite.store(on, std::memory_order_release);
        if (FCancelEvent)
            on ? SetEvent(FCancelEvent) : ResetEvent(FCancelEvent);
    }

    int32_t Read(uint8_t *data, int32_t count, int32_t timeoutMs, int32_t &read) override
    {
        read = 0;
        if (count <= 0)
            return 0;
        return Transfer(false, data, count, timeoutMs, read);
    }

    int32_t QueuedBytes(int32_t &count) override
    {
        count = 0;
        if (!IsOpen())
            return ERROR_INVALID_HANDLE;
        COMSTAT stat {};
        if (const DWORD err = CollectErrors(&stat); err != 0)
            return static_cast<int32_t>(err);
        count = static_cast<int32_t>(stat.cbInQue);
        return 0;
    }

    // Every wait is bounded: by the time-out, then by clearing the event
    // mask, then by cancelling the wait. A driver that ends none of them
    // keeps the wait's memory, and no new wait starts until it has ended.
    int32_t WaitReadable(int32_t timeoutMs, bool &ready) override
    {
        ready = false;
        if (!IsOpen())
            return ERROR_INVALID_HANDLE;
        TTransfer &w = *FWait;
        if (w.Outstanding) {
            if (!HasOverlappedIoCompleted(&w.Ov))
                return ERROR_BUSY;
            w.Outstanding = false;
        }
        const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs < 0 ? 0 : timeoutMs);
        int32_t code = 0;
        for (;;) {
            ResetEvent(w.Event);
            SetCommMask(FHandle, EV_RXCHAR);
            // Bytes that came before the mask was set raise no event.
            int32_t queued = 0;
            code = QueuedBytes(queued);
            if (code != 0 || queued > 0) {
                ready = queued > 0;
                break;
            }
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline)
                break;
            w.Ov = OVERLAPPED {};
            w.Ov.hEvent = w.Event;
            w.Mask = 0;
            bool interrupted = false;
            if (!WaitCommEvent(FHandle, &w.Mask, &w.Ov)) {
                const DWORD err = GetLastError();
                if (err != ERROR_IO_PENDING) {
                    code = static_cast<int32_t>(err);
                    break;
                }
                w.Outstanding = true;
                const DWORD r = WaitOrInterrupt(w.Event, static_cast<DWORD>(deadline - now));
                interrupted = r == WAIT_OBJECT_0 + 1;
                if (r != WAIT_OBJECT_0) {
                    SetCommMask(FHandle, 0); // completes the pending wait
                    if (WaitForSingleObject(w.Event, kMaskEndMs) != WAIT_OBJECT_0) {
                        CancelIoEx(FHandle, &w.Ov);
                        if (!WaitFinished(&w, kCancelWaitMs)) {
                            code = SERIAL_ERR_TIMEOUT;
                            break;
                        }
                    }
                }
                DWORD ignored = 0;
                GetOverlappedResult(FHandle, &w.Ov, &ignored, FALSE);
                w.Outstanding = false;
            }
            if (w.Mask & EV_RXCHAR) {
                ready = true;
                break;
            }
            if (interrupted)
                break;
            // The wait ended without a character (some drivers, and Wine,
            // end it early): wait again for the rest of the time, pausing
            // briefly so that an early end cannot turn into a busy loop.
            if (GetTickCount64() + 5 < deadline)
                Sleep(5);
        }
        SetCommMask(FHandle, 0);
        return code;
    }

    void InterruptRead() override
    {
        if (FInterrupt)
            SetEvent(FInterrupt);
    }

    TLineErrorCounts TakeReceiveErrors() override
    {
        // The driver only flags a kind: one per collection.
        const DWORD errors = TakeErrors(kReceiveErrors);
        TLineErrorCounts counts;
        counts.Framing = (errors & CE_FRAME) ? 1 : 0;
        counts.Overrun = (errors & CE_OVERRUN) ? 1 : 0;
        counts.RxOverflow = (errors & CE_RXOVER) ? 1 : 0;
        counts.Parity = (errors & CE_RXPARITY) ? 1 : 0;
        return counts;
    }

    uint32_t TakeWriteErrors() override
    {
        return (TakeErrors(CE_TXFULL) & CE_TXFULL) ? leTxFull : 0u;
    }

    bool IsDeviceGone(int32_t code) const override
    {
        switch (code) {
        case ERROR_ACCESS_DENIED:         // typical for I/O on an unplugged USB adapter
        case ERROR_BAD_COMMAND:
        case ERROR_GEN_FAILURE:
        case ERROR_DEVICE_REMOVED:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_OPERATION_ABORTED:
            return true;
        default:
            return false;
        }
    }

private:
    // ClearCommError clears the flags of both sides at once and runs on the
    // reading and on the writing thread: each side's flags wait here for the
    // side they belong to.
    // Result: 0, or the system's code (taken before the lock is let go,
    // which may touch the thread's last error).
    DWORD CollectErrors(COMSTAT *stat)
    {
        std::lock_guard<std::mutex> g(FErrorsLock);
        DWORD errors = 0;
        if (!ClearCommError(FHandle, &errors, stat))
            return GetLastError();
        FPendingErrors |= errors;
        return 0;
    }

    DWORD TakeErrors(DWORD kinds)
    {
        std::lock_guard<std::mutex> g(FErrorsLock);
        DWORD errors = 0;
        if (IsOpen() && ClearCommError(FHandle, &errors, nullptr))
            FPendingErrors |= errors;
        const DWORD taken = FPendingErrors & kinds;
        FPendingErrors &= ~kinds;
        return taken;
    }

    // Waits up to ms for a cancelled transfer to end; true when it is known
    // to have ended.
    static bool WaitFinished(TTransfer *t, DWORD ms)
    {
        if (!t || !t->Outstanding)
            return true;
        if (HasOverlappedIoCompleted(&t->Ov) || WaitForSingleObject(t->Event, ms) == WAIT_OBJECT_0) {
            t->Outstanding = false;
            return true;
        }
        return false;
    }

    // Waits for event up to ms, or for InterruptRead: WAIT_OBJECT_0 + 1.
    DWORD WaitOrInterrupt(HANDLE event, DWORD ms)
    {
        if (!FInterrupt)
            return WaitForSingleObject(event, ms);
        const HANDLE events[2] = {event, FInterrupt};
        return WaitForMultipleObjects(2, events, FALSE, ms);
    }

    // One overlapped write or read through the transfer's own buffer. A
    // transfer that a driver refuses to end keeps that buffer and blocks
    // further ones of its kind until it ends.
    int32_t Transfer(bool write, uint8_t *data, int32_t count, int32_t timeoutMs, int32_t &done)
    {
        done = 0;
        if (!IsOpen())
            return ERROR_INVALID_HANDLE;
        TTransfer &t = write ? *FWrite : *FRead;
        if (t.Outstanding) {
            if (!HasOverlappedIoCompleted(&t.Ov))
                return ERROR_BUSY;
            t.Outstanding = false;
        }
        if (t.Buffer.size() < static_cast<size_t>(count))
            t.Buffer.resize(static_cast<size_t>(count));
        if (write)
            std::memcpy(t.Buffer.data(), data, static_cast<size_t>(count));
        t.Ov = OVERLAPPED {};
        t.Ov.hEvent = t.Event;
        ResetEvent(t.Event);
        DWORD n = 0;
        const BOOL ok = write ? WriteFile(FHandle, t.Buffer.data(), static_cast<DWORD>(count), &n, &t.Ov)
                              : ReadFile(FHandle, t.Buffer.data(), static_cast<DWORD>(count), &n, &t.Ov);
        int32_t code = 0;
        if (!ok) {
            const DWORD err = GetLastError();
            if (err != ERROR_IO_PENDING)
                return static_cast<int32_t>(err);
            t.Outstanding = true;
            // A read also ends for a stop of the reader, a write for a
            // cancel from another thread.
            const HANDLE writeEvents[2] = {t.Event, FCancelEvent};
            const DWORD r = write ? WaitForMultipleObjects(FCancelEvent ? 2 : 1, writeEvents, FALSE,
                                                           static_cast<DWORD>(timeoutMs))
                                  : WaitOrInterrupt(t.Event, static_cast<DWORD>(timeoutMs));
            const bool interrupted = !write && r == WAIT_OBJECT_0 + 1;
            const bool cancelled = write && r == WAIT_OBJECT_0 + 1;
            if (r != WAIT_OBJECT_0) {
                PurgeComm(FHandle, write ? PURGE_TXABORT : PURGE_RXABORT);
                // Not every driver ends the transfer on a purge: cancel it
                // too, and give up waiting if even that does not end it.
                CancelIoEx(FHandle, &t.Ov);
                // An interrupted read is no failure: it reports what came.
                code = interrupted ? 0
                                   : cancelled ? static_cast<int32_t>(ERROR_OPERATION_ABORTED) : SERIAL_ERR_TIMEOUT;
                if (!WaitFinished(&t, kCancelWaitMs))
                    return code != 0 ? code : static_cast<int32_t>(ERROR_IO_INCOMPLETE);
            }
            if (!GetOverlappedResult(FHandle, &t.Ov, &n, FALSE) && code == 0 && !interrupted)
                code = static_cast<int32_t>(GetLastError());
            t.Outstanding = !HasOverlappedIoCompleted(&t.Ov);
            if (t.Outstanding)
                return code != 0 ? code : static_cast<int32_t>(ERROR_IO_INCOMPLETE);
        }
        n = n > static_cast<DWORD>(count) ? static_cast<DWORD>(count) : n;
        if (!write && n > 0)
            std::memcpy(data, t.Buffer.data(), n);
        done = static_cast<int32_t>(n);
        return code;
    }

    HANDLE FHandle = INVALID_HANDLE_VALUE;
    std::unique_ptr<TTransfer> FRead;
    std::unique_ptr<TTransfer> FWrite;
    std::unique_ptr<TTransfer> FWait; // the reader's comm-event wait
    HANDLE FInterrupt = nullptr;      // set by InterruptRead
    // What the control lines are set to, for Configure to keep.
    bool FDtrOn = true;
    bool FRtsOn = true;
    const HANDLE FCancelEvent;
    std::atomic<bool> FCancelWrite{false};
    std::mutex FErrorsLock;
    DWORD FPendingErrors = 0; // comm errors not yet taken by their side
};

} // namespace

std::string TSerialBinding::SystemErrorText(int32_t code)
{
    wchar_t *buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(code), 0,
                                   reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer)
        text = Utf8(buffer, static_cast<int>(n));
    if (buffer)
        LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (text.empty())
        text = "System error " + std::to_string(code);
    return text;
}

int32_t TSerialBinding::SettingsRejectedCode()
{
    return ERROR_INVALID_PARAMETER;
}

int32_t TSerialBinding::WriteCancelledCode()
{
    return ERROR_OPERATION_ABORTED;
}

std::unique_ptr<TSerialBinding> CreateSerialBinding()
{
    return std::make_unique<TWin32SerialBinding>();
}
