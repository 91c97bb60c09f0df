#pragma once
// What a batch run that waits for replies listens with: received frames on
// a thread of their own (a TFrameTap), checked against what the step
// expects, the first fitting one told to the window's thread. A step arms
// the waiter before its command goes out, so a quick reply is not missed;
// a frame that comes while no step waits (or after its reply) is ignored.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "uFrameTap.h"

class TTerminalSession;

enum class TBatchWaitMode : uint8_t {
    Interval,  // no waiting: the fixed interval between steps
    NextFrame, // the next received frame is the reply
    Match,     // the next received frame whose text matches the pattern
};

class TBatchWaiter {
public:
    using TPoster = std::function<void(std::function<void()>)>;
    // Told on the poster's thread with the token Arm gave.
    using TOnReply = std::function<void(unsigned token)>;

    // poster: how a reply reaches the window's thread; without one the
    // waiter's thread tells it.
    explicit TBatchWaiter(TTerminalSession &session, TPoster poster = {});
    ~TBatchWaiter();
    TBatchWaiter(const TBatchWaiter &) = delete;
    TBatchWaiter &operator=(const TBatchWaiter &) = delete;

    void SetOnReply(TOnReply onReply) { FOnReply = std::move(onReply); }

    // Starts listening for a run. pattern: a regular expression over the
    // frame's text for Match (checked as the response rules check theirs).
    // False with the user's text; nothing listens then.
    bool Begin(TBatchWaitMode mode, const std::string &pattern, const std::string &framing, double charTimeUs,
               std::string &error);
    void End();
    bool Listening() const { return FTap.Running(); }

    // A step is about to send: the next fitting frame is its reply. Returns
    // the token the reply is told with; an earlier arming is forgotten.
    unsigned Arm();
    // No step waits any more (its time ran out).
    void Disarm();
    // Frames looked at since Begin.
    int64_t Frames() const { return FFrames.load(std::memory_order_acquire); }

private:
    void OnFrame(const TFrame &frame);

    TTerminalSession &FSession;
    TPoster FPoster;
    TFrameTap FTap;
    TOnReply FOnReply;
    TBatchWaitMode FMode = TBatchWaitMode::NextFrame;
    std::regex FPattern;
    std::string FEncoding;
    // The token of the armed step, 0 while none waits.
    std::atomic<unsigned> FArmed{0};
    std::atomic<int64_t> FFrames{0};
    unsigned FNextToken = 0;
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
};
