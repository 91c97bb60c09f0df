#pragma once
// Cuts the stream of received bytes into frames of numbers for the curve
// window: a frame is the text up to an end marker, optionally led by a start
// marker, holding decimal numbers between value separators ("12.5,-3,4e2" CR LF).
//
// Three threads meet here: the receive thread pushes chunks into InputQueue,
// the parser thread takes and parses them, and the window's thread changes the
// markers, resets counters, pops finished frames and, during an import, feeds
// and processes chunks itself. One processing lock keeps chunk processing,
// ResetCounters, FlushPending and ClearAll apart and in order.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "uBinaryFrameParser.h"
#include "uMessageQueue.h"

using TChannelData = std::vector<double>;

// The frame markers, as bytes (UTF-8 text with escapes already resolved).
struct TProtocolConfig {
    std::string FrameStart;         // every frame must begin with it; empty: no restriction
    std::string FrameEnd = "\r\n";  // ends a frame; an empty one discards all input
    std::string ValueSep = ",";     // between two values
    // Binary frames (BinaryFormat) instead of text; the markers then rest.
    bool Binary = false;
    TBinaryFormat BinaryFormat;
};

struct TParsedFrame {
    TChannelData Values; // in order of appearance; never empty in a queued frame
    // Frames lost right before this one: rejected as invalid, or pushed out
    // of the full frame queue. The curve does not join across them.
    int32_t Skipped = 0;
    // When the chunk that ended the frame was taken (the time axis).
    TCaptureStamp Stamp{};
};

// The decimal separator of the regional number format, and the reading of
// numbers with it. "." is always a decimal point besides it: devices print
// numbers that way whatever the PC's region. Grouping is never accepted.
struct TNumberFormat {
    std::string DecimalSep = ".";

    // The decimal separator of the C library locale in force (localeconv).
    static TNumberFormat FromLocale();
    // The format for fields cut at fieldSep (empty: ","): the regional
    // separator is dropped when it is fieldSep, which would make "1,5" mean
    // two things; beside any other separator it is read as the point.
    TNumberFormat ForFields(std::string_view fieldSep) const;
    // The whole text as one decimal literal: optional sign, digits with an
    // optional fraction (one point, "." or DecimalSep), optional exponent
    // with "e" or "E". No blanks are trimmed. A value too large for a double
    // fails; one too small becomes zero or a subnormal.
    bool ToDouble(std::string_view text, double &value) const;
};

// Ring of the newest finished frames. Push never blocks and never fails:
// a full ring forgets its oldest frame.
class TFrameQueue {
public:
    // The window takes the frames every 50 ms; a device streaming 10 000
    // frames a second brings 500 a tick, so the ring holds 16 ticks of that
    // and a late or slow tick loses nothing. (Slots keep their values'
    // storage: 8192 frames of 16 doubles are about 1.5 MB.)
    static constexpr int32_t Capacity = 8192;

    TFrameQueue();
    virtual ~TFrameQueue() = default;
    TFrameQueue(const TFrameQueue &) = delete;
    TFrameQueue &operator=(const TFrameQueue &) = delete;

    // Result: true when the oldest frame was discarded to make room.
    bool Push(const TParsedFrame &frame);
    // False when empty; otherwise the oldest frame is copied out and removed.
    bool Pop(TParsedFrame &frame);
    void Clear();
    int32_t Count() const;

private:
    // Slots keep their vectors between uses, so a steady stream of frames
    // reuses their storage instead of allocating.
    std::unique_ptr<TParsedFrame[]> FSlots;
    int32_t FHead = 0;
    int32_t FTail = 0;
    int32_t FCount = 0;
    mutable std::mutex FLock;
};

class TProtocolParser {
public:
    static constexpr int32_t InputCapacity = 1024;
    static constexpr int32_t PendingCapacity = 8192;

    TProtocolParser();
    // The owner shuts InputQueue down and stops the parser thread first.
    virtual ~TProtocolParser();
    TProtocolParser(const TProtocolParser &) = delete;
    TProtocolParser &operator=(const TProtocolParser &) = delete;

    // New markers apply from the next chunk; pending bytes and counters stay.
    void SetConfig(const TProtocolConfig &config);
    TProtocolConfig Config() const;

    // Regional format used instead of the C locale's (tests, or a caller with
    // its own number format); std::nullopt returns to the locale.
    void SetNumberFormat(const std::optional<TNumberFormat> &format);
    // The format set with SetNumberFormat; std::nullopt: the locale's.
    std::optional<TNumberFormat> NumberFormat() const;

    // Counters to 0 and the partly received frame discarded.
    void ResetCounters();
    // One received chunk into InputQueue (at most 4096 bytes are kept; a full
    // queue refuses it and counts it in its own Dropped).
    void Feed(const void *data, int32_t length);
    // Takes and processes every chunk waiting in InputQueue, without waiting.
    void ProcessPending();
    // An input that ended without an end marker: its bytes count as one
    // invalid frame.
    void FlushPending();
    // Empties InputQueue, FrameQueue and the pending bytes; counters stay.
    void ClearAll();

    // The parsing steps, for one chunk and for one frame text (without its end
    // marker). Both take the processing lock.
    void ProcessChunk(const uint8_t *data, int32_t length);
    // The same for bytes taken at stamp (the frames it ends carry it).
    void ProcessChunk(const uint8_t *data, int32_t length, const TCaptureStamp &stamp);
    void ProcessFrame(const uint8_t *text, int32_t length, const TProtocolConfig &config);

    TMessageQueue &InputQueue() { return *FInputQueue; }
    TFrameQueue &FrameQueue() { return *FFrameQueue; }

    int64_t ValidFrames() const { return FValidFrames.load(std::memory_order_relaxed); }
    int64_t InvalidFrames() const { return FInvalidFrames.load(std::memory_order_relaxed); }
    // Frames pushed out of the full FrameQueue before anyone took them.
    int64_t DroppedFrames() const { return FDroppedFrames.load(std::memory_order_relaxed); }
    // Binary frames only: frames whose checksum failed, and the times the
    // parser lost step and searched for the next frame.
    int64_t BadChecksums() const { return FBadChecksums.load(std::memory_order_relaxed); }
    int64_t Resyncs() const { return FResyncs.load(std::memory_order_relaxed); }
    int32_t PendingLength() const;

private:
    friend class TParserThread;

    struct TChunkContext {
        TProtocolConfig Config;
        TNumberFormat Format;       // unquoted fields
        TNumberFormat QuotedFormat; // quoted fields: the separator cannot occur in them
    };
    // Config (or FConfig when absent) with the number format its separator allows.
    TChunkContext SnapshotContext(const TProtocolConfig *config = nullptr) const;

    // Callers hold FProcessLock.
    void ProcessChunkLocked(const uint8_t *data, int32_t length, const TChunkContext &ctx);
    void ProcessFrameLocked(const uint8_t *text, int32_t length, const TChunkContext &ctx);
    void ProcessBinaryLocked(const uint8_t *data, int32_t length, const TBinaryFormat &format);
    bool ParseField(const uint8_t *begin, const uint8_t *end, const TNumberFormat &format,
                    double &value);
    // One wait-and-process round of the parser thread.
    TQueueResult ThreadStep(TQueueMessage &message, const std::atomic<bool> &terminated);

    class TWindowTake;

    std::unique_ptr<TMessageQueue> FInputQueue;
    TProtocolConfig FConfig;
    std::optional<TNumberFormat> FFormatOverride;
    std::unique_ptr<TFrameQueue> FFrameQueue;
    mutable std::mutex FConfigLock;
    // Serialises everything that touches the pending bytes or the counters.
    // The counters are atomics so the window may read them without a lock.
    mutable std::mutex FProcessLock;
    // Held while taking a chunk out of InputQueue, until the processing lock
    // is held, so chunks are processed in the order they were taken whether
    // the parser thread or the window's import takes them.
    std::mutex FTakeLock;
    std::condition_variable FTakeCv;
    std::atomic<int32_t> FWindowTaking{0};
    std::atomic<int64_t> FValidFrames{0};
    std::atomic<int64_t> FInvalidFrames{0};
    std::atomic<int64_t> FDroppedFrames{0};
    std::atomic<int64_t> FBadChecksums{0};
    std::atomic<int64_t> FResyncs{0};
    int32_t FSkipped = 0; // invalid frames since the last valid one
    TBinaryFrameParser FBinary;
    int64_t FBinaryLosses = 0; // bad checksums and resyncs already in FSkipped
    TCaptureStamp FChunkStamp; // of the chunk being processed
    std::unique_ptr<uint8_t[]> FPending;
    int32_t FPendingLength = 0;
    // Scratch reused from frame to frame (field text, values).
    std::string FFieldBuf;
    TParsedFrame FScratch;
    std::unique_ptr<TQueueMessage> FMessage; // import path's message buffer
};

// Takes chunks from the parser's InputQueue (100 ms waits) and parses them,
// until asked to end or until the queue is shut down.
class TParserThread {
public:
    explicit TParserThread(TProtocolParser &parser);
    // Requests the end and waits for it.
    virtual ~TParserThread();
    TParserThread(const TParserThread &) = delete;
    TParserThread &operator=(const TParserThread &) = delete;

    void Start();
    void Terminate() { FTerminated.store(true, std::memory_order_release); }
    bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
    // Waits for the loop to end (after Terminate or a shut-down queue).
    void WaitFor();
    bool Running() const { return FRunning.load(std::memory_order_acquire); }

private:
    void Execute();

    TProtocolParser &FParser;
    std::thread FThread;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FRunning{false};
};
