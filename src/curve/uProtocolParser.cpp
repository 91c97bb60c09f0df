#include "uProtocolParser.h"

#include "uThreadName.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#if !defined(_WIN32)
#include <locale.h>
#endif

namespace {

// localeconv hands out a buffer that the next call may overwrite; every
// reader in this unit copies the separators out under this lock.
std::mutex GLocaleLock;

constexpr int32_t kDirectionReceived = 0;
constexpr uint32_t kThreadWaitMs = 100;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One complete decimal literal: optional sign, digits with an optional
// fractional part (at least one digit on either side of the point), optional
// exponent with at least one digit. Nothing before or after it.
bool IsDecimalLiteral(const char *p, const char *end) {
    if (p < end && (*p == '+' || *p == '-'))
        ++p;
    int digits = 0;
    while (p < end && IsDigit(*p)) {
        ++p;
        ++digits;
    }
    if (p < end && *p == '.') {
        ++p;
        while (p < end && IsDigit(*p)) {
            ++p;
            ++digits;
        }
    }
    if (digits == 0)
        return false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-'))
            ++p;
        int expDigits = 0;
        while (p < end && IsDigit(*p)) {
            ++p;
            ++expDigits;
        }
        if (expDigits == 0)
            return false;
    }
    return p == end;
}

// Converts a literal already checked by IsDecimalLiteral, with '.' as its
// point, independently of the process locale. A value too large for a double
// fails; one too small becomes zero or a subnormal, as the usual conversion does.
bool ConvertLiteral(const char *p, const char *end, double &value) {
    const char *start = (*p == '+') ? p + 1 : p;
    double v = 0;
    auto res = std::from_chars(start, end, v, std::chars_format::general);
    if (res.ec == std::errc() && res.ptr == end) {
        value = v;
        return true;
    }
    if (res.ec != std::errc::result_out_of_range)
        return false;
    // Rare: decide overflow against underflow with the C library, which
    // reports both through errno, in the locale-free "C" locale.
    std::string text(p, end);
#if defined(_WIN32)
    static _locale_t cLocale = _create_locale(LC_NUMERIC, "C");
    errno = 0;
    double w = _strtod_l(text.c_str(), nullptr, cLocale);
#else
    static locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    errno = 0;
    double w = strtod_l(text.c_str(), nullptr, cLocale);
#endif
    if (std::isinf(w))
        return false;
    value = w;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// TNumberFormat

TNumberFormat TNumberFormat::FromLocale() {
    TNumberFormat f;
    std::lock_guard<std::mutex> lock(GLocaleLock);
    const std::lconv *lc = std::localeconv();
    if (lc && lc->decimal_point && *lc->decimal_point)
        f.DecimalSep = lc->decimal_point;
    return f;
}

TNumberFormat TNumberFormat::ForFields(std::string_view fieldSep) const {
    if (fieldSep.empty())
        fieldSep = ",";
    TNumberFormat f;
    // Fields are cut first, so a regional point that is not the separator
    // itself can only be a point inside a field.
    if (DecimalSep != fieldSep && !DecimalSep.empty())
        f.DecimalSep = DecimalSep;
    return f;
}

bool TNumberFormat::ToDouble(std::string_view text, double &value) const {
    if (text.empty())
        return false;
    const std::string_view other = DecimalSep == "." ? std::string_view() : std::string_view(DecimalSep);
    const size_t at = other.empty() ? std::string_view::npos : text.find(other);
    if (at == std::string_view::npos) {
        const char *b = text.data();
        const char *e = b + text.size();
        return IsDecimalLiteral(b, e) && ConvertLiteral(b, e, value);
    }
    // The regional point becomes "."; a "." already there (or a second
    // regional point) leaves a text that is no literal.
    std::string s;
    s.reserve(text.size());
    s.append(text.substr(0, at));
    s.push_back('.');
    s.append(text.substr(at + other.size()));
    const char *b = s.data();
    const char *e = b + s.size();
    return IsDecimalLiteral(b, e) && ConvertLiteral(b, e, value);
}

// ---------------------------------------------------------------------------
// TFrameQueue

TFrameQueue::TFrameQueue() : FSlots(new TParsedFrame[Capacity]) {}

bool TFrameQueue::Push(const TParsedFrame &frame) {
    std::lock_guard<std::mutex> lock(FLock);
    bool dropped = false;
    if (FCount >= Capacity) {
        // The frame that now comes first carries the loss forward.
        const int32_t lost = FSlots[FHead].Skipped + 1;
        FHead = (FHead + 1) % Capacity;
        --FCount;
        dropped = true;
        if (FCount > 0)
            FSlots[FHead].Skipped += lost;
    }
    FSlots[FTail].Values.assign(frame.Values.begin(), frame.Values.end());
    FSlots[FTail].Skipped = frame.Skipped;
    FSlots[FTail].Stamp = frame.Stamp;
    FTail = (FTail + 1) % Capacity;
    ++FCount;
    return dropped;
}

bool TFrameQueue::Pop(TParsedFrame &frame) {
    std::lock_guard<std::mutex> lock(FLock);
    if (FCount < 1)
        return false;
    frame.Values.assign(FSlots[FHead].Values.begin(), FSlots[FHead].Values.end());
    frame.Skipped = FSlots[FHead].Skipped;
    frame.Stamp = FSlots[FHead].Stamp;
    FHead = (FHead + 1) % Capacity;
    --FCount;
    return true;
}

void TFrameQueue::Clear() {
    std::lock_guard<std::mutex> lock(FLock);
    FHead = 0;
    FTail = 0;
    FCount = 0;
}

int32_t TFrameQueue::Count() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FCount;
}

// ---------------------------------------------------------------------------
// TProtocolParser

TProtocolParser::TProtocolParser()
    : FInputQueue(std::make_unique<TMessageQueue>(InputCapacity)),
      FFrameQueue(std::make_unique<TFrameQueue>()),
      FPending(new uint8_t[PendingCapacity]),
      FMessage(std::make_unique<TQueueMessage>()) {
    FFieldBuf.reserve(64);
}

TProtocolParser::~TProtocolParser() = default;

void TProtocolParser::SetConfig(const TProtocolConfig &config) {
    std::lock_guard<std::mutex> lock(FConfigLock);
    FConfig = config;
}

TProtocolConfig TProtocolParser::Config() const {
    std::lock_guard<std::mutex> lock(FConfigLock);
    return FConfig;
}

void TProtocolParser::SetNumberFormat(const std::optional<TNumberFormat> &format) {
    std::lock_guard<std::mutex> lock(FConfigLock);
    FFormatOverride = format;
}

std::optional<TNumberFormat> TProtocolParser::NumberFormat() const {
    std::lock_guard<std::mutex> lock(FConfigLock);
    return FFormatOverride;
}

TProtocolParser::TChunkContext TProtocolParser::SnapshotContext(const TProtocolConfig *config) const {
    TChunkContext ctx;
    std::optional<TNumberFormat> format;
    {
        std::lock_guard<std::mutex> lock(FConfigLock);
        ctx.Config = config ? *config : FConfig;
        format = FFormatOverride;
    }
    if (!format)
        format = TNumberFormat::FromLocale();
    ctx.Format = format->ForFields(ctx.Config.ValueSep);
    // Inside quotes the separator ends nothing: the regional point is read there.
    ctx.QuotedFormat = format->DecimalSep.empty() ? TNumberFormat{} : *format;
    return ctx;
}

int32_t TProtocolParser::PendingLength() const {
    std::lock_guard<std::mutex> lock(FProcessLock);
    return FPendingLength + static_cast<int32_t>(FBinary.PendingLength());
}

void TProtocolParser::ResetCounters() {
    std::lock_guard<std::mutex> lock(FProcessLock);
    FValidFrames.store(0, std::memory_order_relaxed);
    FInvalidFrames.store(0, std::memory_order_relaxed);
    FDroppedFrames.store(0, std::memory_order_relaxed);
    FBadChecksums.store(0, std::memory_order_relaxed);
    FResyncs.store(0, std::memory_order_relaxed);
    FBinary.Reset();
    FBinaryLosses = 0;
    FSkipped = 0;
    FPendingLength = 0;
}

void TProtocolParser::Feed(const void *data, int32_t length) {
    FInputQueue->Push(data, length, kDirectionReceived);
}

// The window's side of taking from InputQueue. The parser thread holds
// FTakeLock while it waits for data; the window announces itself and, if it
// must wait, pushes an empty chunk so the thread's wait ends at once (an
// empty chunk parses to nothing). The thread then leaves the take lock to
// the window until the window is done.
class TProtocolParser::TWindowTake {
public:
    explicit TWindowTake(TProtocolParser &p) : FParser(p), FLock(p.FTakeLock, std::defer_lock) {
        FParser.FWindowTaking.fetch_add(1, std::memory_order_acq_rel);
        if (!FLock.try_lock()) {
            FParser.FInputQueue->Push(nullptr, 0, kDirectionReceived);
            FLock.lock();
        }
    }
    ~TWindowTake() {
        // Changed under the take lock so the thread's check cannot miss it.
        FParser.FWindowTaking.fetch_sub(1, std::memory_order_acq_rel);
        FLock.unlock();
        FParser.FTakeCv.notify_all();
    }

private:
    TProtocolParser &FParser;
    std::unique_lock<std::mutex> FLock;
};

void TProtocolParser::ProcessPending() {
    TWindowTake take(*this);
    TChunkContext ctx = SnapshotContext();
    std::lock_guard<std::mutex> lock(FProcessLock);
    while (FInputQueue->TryPop(*FMessage) == qrOk) {
        FChunkStamp = FMessage->Stamp;
        ProcessChunkLocked(FMessage->Data, FMessage->Length, ctx);
    }
}

void TProtocolParser::FlushPending() {
    std::lock_guard<std::mutex> lock(FProcessLock);
    if (FPendingLength > 0) {
        FInvalidFrames.fetch_add(1, std::memory_order_relaxed);
        ++FSkipped;
        FPendingLength = 0;
    }
    if (FBinary.PendingLength() > 0) {
        FInvalidFrames.fetch_add(1, std::memory_order_relaxed);
        ++FSkipped;
        FBinary.ClearPending();
    }
}

void TProtocolParser::ClearAll() {
    TWindowTake take(*this);
    std::lock_guard<std::mutex> lock(FProcessLock);
    // Drained rather than Clear()ed: Clear would reopen a queue that was shut
    // down. Bounded, in case a producer keeps pushing meanwhile.
    for (int32_t i = 0; i < FInputQueue->Capacity(); ++i)
        if (FInputQueue->TryPop(*FMessage) != qrOk)
            break;
    FFrameQueue->Clear();
    FBinary.ClearPending();
    FSkipped = 0;
    FPendingLength = 0;
}

void TProtocolParser::ProcessChunk(const uint8_t *data, int32_t length) {
    ProcessChunk(data, length, TCaptureClock::Now());
}

void TProtocolParser::ProcessChunk(const uint8_t *data, int32_t length, const TCaptureStamp &stamp) {
    TChunkContext ctx = SnapshotContext();
    std::lock_guard<std::mutex> lock(FProcessLock);
    FChunkStamp = stamp;
    ProcessChunkLocked(data, length, ctx);
}

void TProtocolParser::ProcessFrame(const uint8_t *text, int32_t length,
                                   const TProtocolConfig &config) {
    const TChunkContext ctx = SnapshotContext(&config);
    std::lock_guard<std::mutex> lock(FProcessLock);
    FChunkStamp = TCaptureClock::Now();
    ProcessFrameLocked(text, length, ctx);
}

// Byte by byte in effect: every byte is stored, and the end marker is checked
// after each byte that equals its last byte. Runs without such a byte are
// copied in one go, which gives the same result.
void TProtocolParser::ProcessChunkLocked(const uint8_t *data, int32_t length,
                                         const TChunkContext &ctx) {
    if (ctx.Config.Binary)
        return ProcessBinaryLocked(data, length, ctx.Config.BinaryFormat);
    const std::string &endMarker = ctx.Config.FrameEnd;
    if (endMarker.empty() || !data || length <= 0)
        return;
    const auto *marker = reinterpret_cast<const uint8_t *>(endMarker.data());
    const int32_t markerLen = static_cast<int32_t>(endMarker.size());
    const uint8_t last = marker[markerLen - 1];
    uint8_t *pending = FPending.get();

    int32_t i = 0;
    while (i < length) {
        const int32_t room = PendingCapacity - FPendingLength;
        if (room == 0) {
            // 8192 bytes without an end marker: they and this byte are lost.
            FPendingLength = 0;
            ++i;
            continue;
        }
        const int32_t span = std::min(room, length - i);
        const void *hit = std::memchr(data + i, last, static_cast<size_t>(span));
        const int32_t take = hit ? static_cast<int32_t>(static_cast<const uint8_t *>(hit) -
                                                        (data + i)) + 1
                                 : span;
        std::memcpy(pending + FPendingLength, data + i, static_cast<size_t>(take));
        FPendingLength += take;
        i += take;
        if (hit && FPendingLength >= markerLen &&
            std::memcmp(pending + FPendingLength - markerLen, marker,
                        static_cast<size_t>(markerLen)) == 0) {
            ProcessFrameLocked(pending, FPendingLength - markerLen, ctx);
            FPendingLength = 0;
        }
    }
}

void TProtocolParser::ProcessFrameLocked(const uint8_t *text, int32_t length,
                                         const TChunkContext &ctx) {
    const TProtocolConfig &cfg = ctx.Config;
    const uint8_t *p = text;
    const uint8_t *end = text + (length > 0 ? length : 0);

    auto invalid = [this] {
        FInvalidFrames.fetch_add(1, std::memory_order_relaxed);
        ++FSkipped;
    };

    if (!cfg.FrameStart.empty()) {
        const size_t n = cfg.FrameStart.size();
        if (static_cast<size_t>(end - p) < n || std::memcmp(p, cfg.FrameStart.data(), n) != 0)
            return invalid();
        p += n;
    }
    if (p == end)
        return invalid();

    TChannelData &values = FScratch.Values;
    values.clear();
    double value = 0;

    if (cfg.ValueSep.size() == 1) {
        const uint8_t sep = static_cast<uint8_t>(cfg.ValueSep[0]);
        for (;;) {
            const uint8_t *fieldEnd;
            bool ok;
            if (p < end && *p == '"') {
                // Quoted: up to the matching quote, "" standing for one quote;
                // whatever follows the closing quote up to the separator is kept.
                FFieldBuf.clear();
                const uint8_t *q = p + 1;
                p = end;
                while (q < end) {
                    const void *qq = std::memchr(q, '"', static_cast<size_t>(end - q));
                    if (!qq) {
                        FFieldBuf.append(reinterpret_cast<const char *>(q),
                                         static_cast<size_t>(end - q));
                        break;
                    }
                    const auto *quote = static_cast<const uint8_t *>(qq);
                    FFieldBuf.append(reinterpret_cast<const char *>(q),
                                     static_cast<size_t>(quote - q));
                    if (quote + 1 < end && quote[1] == '"') {
                        FFieldBuf.push_back('"');
                        q = quote + 2;
                        continue;
                    }
                    p = quote + 1;
                    break;
                }
                const void *s = std::memchr(p, sep, static_cast<size_t>(end - p));
                fieldEnd = s ? static_cast<const uint8_t *>(s) : end;
                FFieldBuf.append(reinterpret_cast<const char *>(p),
                                 static_cast<size_t>(fieldEnd - p));
                const auto *b = reinterpret_cast<const uint8_t *>(FFieldBuf.data());
                ok = ParseField(b, b + FFieldBuf.size(), ctx.QuotedFormat, value);
            } else {
                // p never passes end; the test keeps the optimiser from assuming it might.
                const void *s = p < end ? std::memchr(p, sep, static_cast<size_t>(end - p)) : nullptr;
                fieldEnd = s ? static_cast<const uint8_t *>(s) : end;
                ok = ParseField(p, fieldEnd, ctx.Format, value);
            }
            if (!ok)
                return invalid();
            values.push_back(value);
            if (fieldEnd == end)
                break;
            p = fieldEnd + 1; // a separator at the very end leaves one empty field
        }
    } else {
        const std::string_view sep = cfg.ValueSep.empty() ? std::string_view(",")
                                                          : std::string_view(cfg.ValueSep);
        const std::string_view body(reinterpret_cast<const char *>(p),
                                    static_cast<size_t>(end - p));
        size_t from = 0;
        for (;;) {
            const size_t at = body.find(sep, from);
            const size_t stop = (at == std::string_view::npos) ? body.size() : at;
            const auto *b = reinterpret_cast<const uint8_t *>(body.data());
            if (!ParseField(b + from, b + stop, ctx.Format, value))
                return invalid();
            values.push_back(value);
            if (at == std::string_view::npos)
                break;
            from = at + sep.size();
        }
    }

    if (values.empty())
        return invalid();
    FScratch.Skipped = FSkipped;
    FScratch.Stamp = FChunkStamp;
    FSkipped = 0;
    if (FFrameQueue->Push(FScratch))
        FDroppedFrames.fetch_add(1, std::memory_order_relaxed);
    FValidFrames.fetch_add(1, std::memory_order_relaxed);
}

void TProtocolParser::ProcessBinaryLocked(const uint8_t *data, int32_t length,
                                          const TBinaryFormat &format) {
    if (!(FBinary.Format() == format))
        FBinary.SetFormat(format);
    if (!data || length <= 0)
        return;
    auto takeLosses = [this] {
        const int64_t losses = FBinary.BadChecksums() + FBinary.Resyncs();
        FSkipped += static_cast<int32_t>(losses - FBinaryLosses);
        FBinaryLosses = losses;
    };
    FBinary.Feed(data, static_cast<size_t>(length), [&](const double *values, int count) {
        takeLosses();
        // A float field may hold NaN or infinity, which no chart can place.
        for (int i = 0; i < count; ++i) {
            if (!std::isfinite(values[i])) {
                FInvalidFrames.fetch_add(1, std::memory_order_relaxed);
                ++FSkipped;
                return;
            }
        }
        FScratch.Values.assign(values, values + count);
        FScratch.Skipped = FSkipped;
        FScratch.Stamp = FChunkStamp;
        FSkipped = 0;
        if (FFrameQueue->Push(FScratch))
            FDroppedFrames.fetch_add(1, std::memory_order_relaxed);
        FValidFrames.fetch_add(1, std::memory_order_relaxed);
    });
    takeLosses();
    FBadChecksums.store(FBinary.BadChecksums(), std::memory_order_relaxed);
    FResyncs.store(FBinary.Resyncs(), std::memory_order_relaxed);
}

bool TProtocolParser::ParseField(const uint8_t *begin, const uint8_t *end,
                                 const TNumberFormat &format, double &value) {
    while (begin < end && *begin <= 32)
        ++begin;
    while (end > begin && end[-1] <= 32)
        --end;
    if (begin == end)
        return false;

    const std::string_view field(reinterpret_cast<const char *>(begin),
                                 static_cast<size_t>(end - begin));
    return format.ToDouble(field, value);
}

// One round of the parser thread: wait for a chunk while holding the take
// lock, then move to the processing lock before letting go of the take lock,
// so no other taker can overtake this chunk.
TQueueResult TProtocolParser::ThreadStep(TQueueMessage &message,
                                          const std::atomic<bool> &terminated) {
    std::unique_lock<std::mutex> take(FTakeLock);
    FTakeCv.wait_for(take, std::chrono::milliseconds(kThreadWaitMs), [&] {
        return FWindowTaking.load(std::memory_order_acquire) == 0 ||
               terminated.load(std::memory_order_acquire);
    });
    if (FWindowTaking.load(std::memory_order_acquire) != 0 ||
        terminated.load(std::memory_order_acquire))
        return qrTimeout;
    const TQueueResult r = FInputQueue->WaitPop(message, kThreadWaitMs);
    if (r != qrOk)
        return r;
    TChunkContext ctx = SnapshotContext();
    std::lock_guard<std::mutex> lock(FProcessLock);
    take.unlock();
    FChunkStamp = message.Stamp;
    ProcessChunkLocked(message.Data, message.Length, ctx);
    return r;
}

// ---------------------------------------------------------------------------
// TParserThread

TParserThread::TParserThread(TProtocolParser &parser) : FParser(parser) {}

TParserThread::~TParserThread() {
    Terminate();
    WaitFor();
}

void TParserThread::Start() {
    if (FThread.joinable())
        return;
    FRunning.store(true, std::memory_order_release);
    FThread = std::thread([this] {
        TThreadName::SetCurrent("tarvi-parser");
        Execute();
    });
}

void TParserThread::WaitFor() {
    if (FThread.joinable())
        FThread.join();
}

void TParserThread::Execute() {
    auto message = std::make_unique<TQueueMessage>();
    while (!Terminated()) {
        if (FParser.ThreadStep(*message, FTerminated) == qrClosed)
            break;
    }
    FRunning.store(false, std::memory_order_release);
}
