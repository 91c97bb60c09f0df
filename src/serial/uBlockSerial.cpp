#include "uBlockSerial.h"

#include "uRoutingBinding.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

namespace {

// Whole-string decimal integer (optional sign); def when it does not parse.
int32_t ParseDecimal(const std::string &s, int32_t def)
{
    if (s.empty())
        return def;
    size_t i = 0;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        i = 1;
    }
    // A lone sign has no digits and counts as unparsable.
    if (i >= s.size())
        return def;
    int64_t value = 0;
    for (; i < s.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i])))
            return def;
        value = value * 10 + (s[i] - '0');
        // The limit here is one above INT32_MAX so that "-2147483648" gets through; without the
        // minus sign the same digits are turned down by the range check after the loop. Leaving
        // early also keeps the 64-bit sum from overflowing on a long run of digits.
        if (value > INT32_MAX + int64_t{1})
            return def;
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX || value < INT32_MIN)
        return def;
    return static_cast<int32_t>(value);
}

std::string Upper(const std::string &s)
{
    std::string r = s;
    for (char &c : r)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

} // namespace

// what() carries the combined sentence, while ErrorCode and ErrorMessage keep the two parts
// separate for callers that branch on the code.
ESerialError::ESerialError(int32_t code, const std::string &text)
    : std::runtime_error("Communication error " + std::to_string(code) + ": " + text),
      ErrorCode(code), ErrorMessage(text)
{
}

TBlockSerial::TBlockSerial() : TBlockSerial(CreatePortBinding()) {}

// Takes ownership of the binding. It must not be null: the methods, and the destructor through
// ClosePort, dereference it without a check.
TBlockSerial::TBlockSerial(std::unique_ptr<TSerialBinding> binding)
    : FBinding(std::move(binding))
{
}

TBlockSerial::~TBlockSerial()
{
    // A destructor must not throw, whatever RaiseExcept says.
    RaiseExcept = false;
    ClosePort();
}

// The class's own codes are matched first; any other number is taken as an operating system error
// and worded by the binding layer.
std::string TBlockSerial::GetErrorDesc(int32_t code)
{
    switch (code) {
    case 0: return "OK";
    case ErrAlreadyOwned: return "Port owned by other process";
    case ErrAlreadyInUse: return "Instance already in use";
    case ErrWrongParameter: return "Wrong parameter at call";
    case ErrPortNotOpen: return "Instance not yet connected";
    case ErrNoDeviceAnswer: return "No device answer detected";
    case ErrMaxBuffer: return "Maximal buffer length exceeded";
    case ErrTimeout: return "Timeout during operation";
    case ErrNotRead: return "Reading of data failed";
    case ErrFrame: return "Receive framing error";
    case ErrOverrun: return "Receive Overrun Error";
    case ErrRxOver: return "Receive Queue overflow";
    case ErrRxParity: return "Receive Parity Error";
    case ErrTxFull: return "Tranceive Queue is full";
    default: return TSerialBinding::SystemErrorText(code);
    }
}

// Folds several flags into one code. Later tests overwrite earlier ones, so the order of the lines
// is the priority: framing and parity together give ErrRxParity, and leTxFull beats everything
// else. Returns 0 when none of the flags is set.
int32_t TBlockSerial::DecodeLineErrorFlags(uint32_t flags)
{
    int32_t code = 0;
    if (flags & leFraming) code = ErrFrame;
    if (flags & leOverrun) code = ErrOverrun;
    if (flags & leRxOverflow) code = ErrRxOver;
    if (flags & leParity) code = ErrRxParity;
    if (flags & leTxFull) code = ErrTxFull;
    return code;
}

void TBlockSerial::SetError(int32_t code)
{
    StoreError(code, nullptr);
}

void TBlockSerial::SetError(int32_t code, const std::string &text)
{
    StoreError(code, &text);
}

// Each thread has its own slot, so a reader and a writer on the same port do not overwrite each
// other's result. The slot is found by linear search and added on the thread's first use; a null
// text means the standard description of the code.
void TBlockSerial::StoreError(int32_t code, const std::string *text)
{
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> guard(FErrorLock);
    auto it = std::find_if(FErrors.begin(), FErrors.end(),
                           [&](const TErrorSlot &s) { return s.Thread == self; });
    if (it == FErrors.end()) {
        // A new slot already reads as code 0 with "OK", so a plain SetError(0) has nothing more to
        // write.
        FErrors.push_back(TErrorSlot{self, 0, "OK", false});
        it = FErrors.end() - 1;
    }
    if (text) {
        it->Code = code;
        it->Text = *text;
        // Marks the text as not derived from the code, so that a later SetError with the same code
        // rebuilds the standard description instead of keeping this one.
        it->OwnText = true;
        return;
    }
    // The text only depends on the code: skip rebuilding it on the hot path.
    if (it->Code != code || it->OwnText) {
        it->Code = code;
        it->Text = GetErrorDesc(code);
        it->OwnText = false;
    }
}

// Records a result code from the binding, 0 included, which clears the error. Codes that mean the
// device has vanished are also noted for the port as a whole, so other threads can learn of the
// loss.
void TBlockSerial::SetSystemError(int32_t code)
{
    if (code != 0 && FBinding->IsDeviceGone(code))
        NoteDeviceLost(code);
    SetError(code);
    // A binding may know more than the system's message (a network port
    // names its host and port).
    if (code != 0) {
        // Has to follow SetError, which would otherwise put the general description over the
        // binding's own text.
        std::string text = FBinding->ErrorText(code);
        if (!text.empty())
            SetErrorText(code, std::move(text));
    }
}

void TBlockSerial::SetErrorText(int32_t code, std::string text)
{
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> guard(FErrorLock);
    for (TErrorSlot &s : FErrors) {
        if (s.Thread == self) {
            s.Code = code;
            s.Text = std::move(text);
            return;
        }
    }
    FErrors.push_back(TErrorSlot{self, code, std::move(text)});
}

void TBlockSerial::NoteDeviceLost(int32_t code)
{
    // The first reason found is the one to tell.
    int32_t none = 0;
    // The exchange succeeds only while the code is still 0, so a second thread failing later
    // cannot replace the first reason. The code is written before the flag, so a thread that sees
    // the flag through an acquire load also sees a code.
    FLossCode.compare_exchange_strong(none, code, std::memory_order_acq_rel);
    FDeviceLost.store(true, std::memory_order_release);
}

std::string TBlockSerial::DeviceLostText(int32_t code)
{
    if (code == 0)
        return "Device lost";
    return "Device lost (" + GetErrorDesc(code) + ")";
}

// Tells a port that was lost from one that is merely not open. It only records the error and
// leaves raising to the caller.
void TBlockSerial::RecordNotOpen()
{
    if (DeviceLost()) {
        const int32_t code = DeviceLossCode();
        SetError(code != 0 ? code : ErrPortNotOpen, DeviceLostText(code));
    } else {
        SetError(ErrPortNotOpen);
    }
}

// The four counters are loaded one by one, so while a reader is running the result need not be a
// snapshot of a single moment.
TLineErrorCounts TBlockSerial::LineErrors() const
{
    TLineErrorCounts c;
    c.Framing = FFramingErrors.load(std::memory_order_relaxed);
    c.Overrun = FOverrunErrors.load(std::memory_order_relaxed);
    c.RxOverflow = FRxOverflowErrors.load(std::memory_order_relaxed);
    c.Parity = FParityErrors.load(std::memory_order_relaxed);
    return c;
}

bool TBlockSerial::SettingsHeld(const TLineSettings &asked, const TLineSettings &held,
                                uint32_t kept)
{
    return SubstitutedFields(asked, held, kept) == 0;
}

uint32_t TBlockSerial::SubstitutedFields(const TLineSettings &asked, const TLineSettings &held, uint32_t kept)
{
    uint32_t changed = 0;
    if (kept & sfBaudRate) {
        const int64_t a = asked.BaudRate;
        const int64_t h = held.BaudRate;
        if ((h > a ? h - a : a - h) * 50 > a)
            changed |= sfBaudRate;
    }
    if ((kept & sfDataBits) && held.DataBits != asked.DataBits)
        changed |= sfDataBits;
    if (kept & sfParity) {
        const char a = static_cast<char>(std::toupper(static_cast<unsigned char>(asked.Parity)));
        const char h = static_cast<char>(std::toupper(static_cast<unsigned char>(held.Parity)));
        // Another letter asks to keep what the device has: nothing to compare.
        const bool known = a == 'N' || a == 'O' || a == 'E' || a == 'M' || a == 'S';
        if (known && h != a)
            changed |= sfParity;
    }
    if ((kept & sfStopBits) && (held.StopBits == 0) != (asked.StopBits == 0))
        changed |= sfStopBits;
    if ((kept & sfFlow) && (held.HardFlow != asked.HardFlow || held.SoftFlow != asked.SoftFlow))
        changed |= sfFlow;
    return changed;
}

// Answers for the calling thread only; a thread that has recorded nothing yet gets 0.
int32_t TBlockSerial::LastErrorCode() const
{
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> guard(FErrorLock);
    for (const TErrorSlot &s : FErrors)
        if (s.Thread == self)
            return s.Code;
    return 0;
}

std::string TBlockSerial::LastErrorText() const
{
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> guard(FErrorLock);
    for (const TErrorSlot &s : FErrors)
        if (s.Thread == self)
            return s.Text;
    return "OK";
}

void TBlockSerial::DecodeLineErrors(uint32_t flags)
{
    const int32_t code = DecodeLineErrorFlags(flags);
    if (code != 0)
        SetError(code);
}

// Throws from the calling thread's slot. Callers bring the port's state and buffers in order
// first, because nothing after this call runs when it throws.
void TBlockSerial::RaiseIfError()
{
    if (!RaiseExcept)
        return;
    const int32_t code = LastErrorCode();
    if (code != 0)
        throw ESerialError(code, LastErrorText());
}

// Asks the binding directly and does not look at the active state, since OpenDevice needs the
// answer before it marks the port active.
bool TBlockSerial::TestLines()
{
    if (!TestDSR && !TestCTS)
        return true;
    bool dsr = false, cts = false;
    // A device without control lines cannot answer: the test fails.
    if (!FBinding->ReadModemLines(dsr, cts))
        return false;
    return !((TestDSR && !dsr) || (TestCTS && !cts));
}

void TBlockSerial::SetRTS(bool on)
{
    if (IsActive())
        FBinding->SetRts(on);
}

void TBlockSerial::SetDTR(bool on)
{
    if (IsActive())
        FBinding->SetDtr(on);
}

bool TBlockSerial::ModemStatus(uint32_t &bits)
{
    // Cleared first because a closed port skips the binding call and would leave the caller's
    // variable untouched.
    bits = 0;
    return IsActive() && FBinding->ReadModemStatus(bits);
}

bool TBlockSerial::SetBreak(bool on)
{
    return IsActive() && FBinding->SetBreak(on);
}

// Gate for the I/O methods. On refusal the reason is already recorded, or thrown, so callers just
// return their empty result without touching the error.
bool TBlockSerial::PreCheck()
{
    if (!IsActive()) {
        SetError(ErrPortNotOpen);
        RaiseIfError();
        return false;
    }
    if (!TestLines()) {
        SetError(ErrNoDeviceAnswer);
        RaiseIfError();
        return false;
    }
    return true;
}

void TBlockSerial::ClearLineBuffer()
{
    FLine.clear();
    FLinePos = 0;
}

// Copies only the part not yet consumed; the bytes before FLinePos were already delivered.
std::vector<uint8_t> TBlockSerial::LineBuffer() const
{
    return std::vector<uint8_t>(FLine.begin() + static_cast<std::ptrdiff_t>(FLinePos), FLine.end());
}

void TBlockSerial::OpenDevice(const std::string &name)
{
    OpenDevice(name, TControlLines{});
}

void TBlockSerial::OpenDevice(const std::string &name, const TControlLines &lines)
{
    if (IsActive()) {
        SetError(ErrAlreadyInUse);
        RaiseIfError();
        return;
    }
    ClearLineBuffer();
    // Line errors are counted per opening.
    FFramingErrors.store(0, std::memory_order_relaxed);
    FOverrunErrors.store(0, std::memory_order_relaxed);
    FRxOverflowErrors.store(0, std::memory_order_relaxed);
    FParityErrors.store(0, std::memory_order_relaxed);
    FComNumber = -1;
    const std::string upper = Upper(name);
    if (upper.rfind("COM", 0) == 0)
        FComNumber = ParseDecimal(name.substr(3), 0) - 1;
    else if (upper.rfind("/DEV/TTYS", 0) == 0)
        FComNumber = ParseDecimal(name.substr(9), -2);
    FDevice = FBinding->DeviceName(name, FComNumber);

    SetSystemError(FBinding->Open(FDevice, lines));
    RaiseIfError();
    if (LastErrorCode() != 0)
        return;
    FDeviceLost.store(false, std::memory_order_release);
    FLossCode.store(0, std::memory_order_release);
    SetError(0);
    if (TestLines()) {
        // The open has set the control lines already.
        FActive.store(true, std::memory_order_release);
        PurgeAll();
    } else {
        SetError(ErrNoDeviceAnswer);
        FBinding->Close();
        FComNumber = -1;
    }
    RaiseIfError();
}

void TBlockSerial::Configure(int32_t baud, int32_t bits, char parity, int32_t stop, bool softflow,
                             bool hardflow)
{
    TLineSettings s;
    s.BaudRate = baud;
    s.DataBits = bits;
    s.Parity = parity;
    s.StopBits = stop;
    s.SoftFlow = softflow;
    s.HardFlow = hardflow;
    SetError(0);
    FSubstituted = 0;
    int32_t code = FBinding->Configure(s);
    if (code == 0) {
        TLineSettings held;
        uint32_t kept = 0;
        code = FBinding->ReadSettings(held, kept);
        if (code == 0) {
            FHeld = held;
            FSubstituted = SubstitutedFields(s, held, kept);
            if (FSubstituted != 0)
                code = TSerialBinding::SettingsRejectedCode();
        }
    }
    if (code != 0)
        SetSystemError(code);
    RaiseIfError();
}

// May be called on a port that is already closed; the binding part is then skipped and only the
// state is reset. Threads using the port must have stopped first, since the buffers are cleared
// without a lock.
void TBlockSerial::ClosePort()
{
    if (FBinding->IsOpen()) {
        const bool raise = RaiseExcept;
        RaiseExcept = false; // a failing purge must not keep the device open
        PurgeAll();
        RaiseExcept = raise;
        // Both lines are dropped while the device is still open, as the binding needs an open
        // device to reach them.
        FBinding->SetRts(false);
        FBinding->SetDtr(false);
        FBinding->Close();
    }
    FActive.store(false, std::memory_order_release);
    FComNumber = -1;
    ClearLineBuffer();
    {
        // No I/O runs while the port is closed: forget the error state of
        // threads that have come and gone (one receive thread per opening).
        const std::thread::id self = std::this_thread::get_id();
        std::lock_guard<std::mutex> guard(FErrorLock);
        FErrors.erase(std::remove_if(FErrors.begin(), FErrors.end(),
                                     [&](const TErrorSlot &s) { return s.Thread != self; }),
                      FErrors.end());
    }
    SetError(0);
}

// Discards both driver queues and the leftover bytes in FLine. The leftovers go even when the
// driver's purge fails, and before an exception can leave the method.
void TBlockSerial::PurgeAll()
{
    SetError(0);
    const int32_t code = FBinding->Purge(pfAll);
    if (code != 0)
        SetSystemError(code);
    ClearLineBuffer();
    RaiseIfError();
}

// Returns the number of bytes the binding accepted, which may be less than count when an error is
// recorded. An empty or null buffer writes nothing and is not an error in itself.
int32_t TBlockSerial::SendBytes(const void *buffer, int32_t count)
{
    if (!PreCheck())
        return 0;
    SetError(0);
    int32_t written = 0;
    int32_t code = 0;
    if (count > 0 && buffer != nullptr) {
        code = FBinding->Write(static_cast<const uint8_t *>(buffer), count, DeadlockTimeout,
                               written);
        if (code != 0)
            SetSystemError(code);
    }
    // Only what concerns output counts against a write: receive-side line
    // errors belong to the reader, however often the line produces them.
    DecodeLineErrors(FBinding->TakeWriteErrors() & leTxFull);
    // Whatever error the write met, once the device is known to be gone
    // that is what the user has to hear.
    if (code != 0 && DeviceLost())
        SetError(code, DeviceLostText(DeviceLossCode()));
    RaiseIfError();
    return written;
}

// Makes one read call, so fewer bytes than asked, or none, is a normal result without an error.
int32_t TBlockSerial::ReadBytes(void *buffer, int32_t count)
{
    if (!PreCheck())
        return 0;
    SetError(0);
    int32_t read = 0;
    if (count > 0 && buffer != nullptr) {
        const int32_t code =
            FBinding->Read(static_cast<uint8_t *>(buffer), count, DeadlockTimeout, read);
        if (code != 0)
            SetSystemError(code);
    }
    // Collected after every read, even a failed one. A line error sets the error code but does not
    // discard the bytes: they are in the buffer and counted in the result.
    const TLineErrorCounts errors = FBinding->TakeReceiveErrors();
    if (errors.Any()) {
        FFramingErrors.fetch_add(errors.Framing, std::memory_order_relaxed);
        FOverrunErrors.fetch_add(errors.Overrun, std::memory_order_relaxed);
        FRxOverflowErrors.fetch_add(errors.RxOverflow, std::memory_order_relaxed);
        FParityErrors.fetch_add(errors.Parity, std::memory_order_relaxed);
        DecodeLineErrors(errors.Flags());
    }
    RaiseIfError();
    return read;
}

// Counts only what the driver holds, not the leftovers in FLine. Success resets the thread's error
// to 0, so a caller that still needs an earlier code must save it first.
int32_t TBlockSerial::QueuedBytes()
{
    if (!PreCheck())
        return 0;
    int32_t count = 0;
    const int32_t code = FBinding->QueuedBytes(count);
    if (code != 0) {
        SetSystemError(code);
        count = 0;
    } else {
        SetError(0);
    }
    RaiseIfError();
    return count;
}

// The two sources are not added up: with 3 bytes left over and 10 in the driver the answer is 3,
// and the 10 show once the leftovers are consumed.
int32_t TBlockSerial::AvailableBytes()
{
    const int32_t held = LineBufferSize();
    return held > 0 ? held : QueuedBytes();
}

// Bytes already queued satisfy EV_RXCHAR without waiting. Any other mask may wait for input but
// still yields false.
bool TBlockSerial::WaitForEvent(uint32_t mask, int32_t timeout)
{
    if (!PreCheck())
        return false;
    SetError(0);
    if (mask == EV_RXCHAR && QueuedBytes() > 0)
        return true;
    bool ready = false;
    const int32_t code = FBinding->WaitReadable(timeout, ready);
    if (code != 0)
        SetSystemError(code);
    RaiseIfError();
    // Input arrival is the only event this port reports.
    return ready && mask == EV_RXCHAR;
}

// Looks at the queue before and after the wait, so bytes that arrive just as the wait ends or
// fails are still reported.
bool TBlockSerial::WaitForData(int32_t timeout)
{
    if (QueuedBytes() > 0)
        return true;
    if (!IsActive())
        return false;
    if (WaitForEvent(EV_RXCHAR, timeout))
        return true;
    // Saved here because the QueuedBytes call that follows resets the error on success.
    const int32_t waitCode = LastErrorCode();
    if (QueuedBytes() > 0)
        return true;
    // Nothing came: keep why the wait failed, if it did, for the caller.
    if (waitCode != 0 && LastErrorCode() == 0)
        SetError(waitCode);
    return false;
}

// Returns a view into FLine or FPacket, not a copy, so it must be used before the next call that
// changes those buffers. Leftover bytes come first and are not consumed here: the caller advances
// FLinePos or clears the buffer.
TBlockSerial::TPacketView TBlockSerial::NextPacket(int32_t timeout)
{
    TPacketView view;
    if (!PreCheck())
        return view;
    SetError(0);
    if (LineBufferSize() > 0) {
        view.Data = FLine.data() + FLinePos;
        view.Length = LineBufferSize();
        view.FromLineBuffer = true;
        return view;
    }
    // No yield before asking the driver: on a busy machine giving up the
    // processor costs a whole time slice per packet and throttles reception.
    int32_t x = QueuedBytes();
    if (x <= 0) {
        if (WaitForData(timeout)) {
            x = QueuedBytes();
            // The wait reported input but the queue is empty, so there is nothing to deliver and
            // it counts as a timeout.
            if (x == 0)
                SetError(ErrTimeout);
        } else {
            SetError(ErrTimeout);
        }
    }
    if (x > 0) {
        // Grow only: the buffer is reused by every later packet.
        if (FPacket.size() < static_cast<size_t>(x))
            FPacket.resize(static_cast<size_t>(x));
        view.Data = FPacket.data();
        // The length is what the read delivered, which can be less than the queue count x.
        view.Length = ReadBytes(FPacket.data(), x);
    }
    RaiseIfError();
    return view;
}

// Delivers what is there, waiting at most once. Unlike ReceiveBytes, it does not try to fill the
// buffer, and a wait that runs out gives 0 without recording a timeout.
int32_t TBlockSerial::ReadAvailable(void *buffer, int32_t count, int32_t timeout)
{
    if (!PreCheck())
        return 0;
    SetError(0);
    if (count <= 0 || buffer == nullptr)
        return 0;
    if (LineBufferSize() > 0) {
        // Leftovers are returned alone, even if they do not fill the buffer, so this path never
        // waits.
        const int32_t l = std::min(LineBufferSize(), count);
        std::memcpy(buffer, FLine.data() + FLinePos, static_cast<size_t>(l));
        FLinePos += static_cast<size_t>(l);
        if (FLinePos >= FLine.size())
            ClearLineBuffer();
        return l;
    }
    // A read finds what has arrived without asking the driver for its count
    // first (each call into the system is a good part of a small chunk's
    // cost). In a flood it comes before the wait; in a trickle the queue is
    // known to be empty, so the wait comes first.
    int32_t got = 0;
    // FReadFilled is set when the previous read filled at least half the buffer: with 4096 asked,
    // 2048 bytes or more mean that more is probably queued and the wait can be skipped.
    if (FReadFilled)
        got = ReadBytes(buffer, count);
    // A failed read must not be followed by a wait, as ReadBytes below would clear its error.
    if (got == 0 && LastErrorCode() == 0) {
        bool ready = false;
        const int32_t code = FBinding->WaitReadable(timeout, ready);
        // Bytes already queued are handed out even when the wait failed.
        if (ready || code != 0)
            got = ReadBytes(buffer, count);
        // ReadBytes has reset the error by now, so the failure of the wait is recorded again, but
        // only when no bytes were saved.
        if (code != 0 && got == 0)
            SetSystemError(code);
    }
    // A pseudo-terminal hands out one byte short of a page at most.
    FReadFilled = got >= count / 2;
    RaiseIfError();
    return got;
}

std::vector<uint8_t> TBlockSerial::ReadPacket(int32_t timeout)
{
    const TPacketView view = NextPacket(timeout);
    std::vector<uint8_t> result(view.Data, view.Data + view.Length);
    // Cleared only after the copy, because the view points into that very buffer. A view into
    // FPacket needs no clean-up.
    if (view.FromLineBuffer)
        ClearLineBuffer();
    return result;
}

// Collects packets until count bytes are there, an error occurs or the time is used up. Bytes
// gathered before a timeout or error stay in the buffer and are counted in the result.
int32_t TBlockSerial::ReceiveBytes(void *buffer, int32_t count, int32_t timeout)
{
    if (!PreCheck())
        return 0;
    SetError(0);
    if (count <= 0 || buffer == nullptr)
        return 0;
    auto *out = static_cast<uint8_t *>(buffer);
    int32_t total = 0;
    for (;;) {
        const auto started = std::chrono::steady_clock::now();
        const TPacketView view = NextPacket(timeout);
        // Limits the copy to the room left: with 10 bytes wanted and a packet of 16, 10 are copied
        // and the other 6 go to FLine.
        const int32_t l = std::min(view.Length, count - total);
        if (l > 0)
            std::memcpy(out + total, view.Data, static_cast<size_t>(l));
        total += l;
        // What the caller did not take waits for the next call.
        if (view.FromLineBuffer) {
            FLinePos += static_cast<size_t>(l);
            if (FLinePos >= FLine.size())
                ClearLineBuffer();
        } else if (view.Length > l) {
            // The view lies in FPacket in this branch, so assigning to FLine does not overwrite
            // its own source.
            FLine.assign(view.Data + l, view.Data + view.Length);
            FLinePos = 0;
        }
        // Tested after the copy, so bytes that came along with a line error are still delivered.
        if (LastErrorCode() != 0 || total >= count)
            break;
        // Without InterPacketTimeout the time covers the whole call: from 1000 ms, a first packet
        // after 300 ms leaves 700 for the rest. With it, each packet gets the full time again.
        if (!InterPacketTimeout) {
            timeout -= static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - started)
                                                .count());
            if (timeout < 1) {
                SetError(ErrTimeout);
                break;
            }
        }
    }
    RaiseIfError();
    return total;
}
