#pragma once
// Answers received frames by the auto-response rules. Every received frame
// (cut by the rule set's framing) is tried against the enabled rules in
// list order; the first that matches counts a hit and, after its delay,
// has its reply sent. Matching and timing run on the responder's own
// thread (a TFrameTap), so neither the receive thread nor the window waits
// for a pattern; the replies themselves go out on the window's thread,
// through the session's send path like every other send (record, log,
// counters), in the order they fell due.
//
// Regular expressions see at most MaxRegexBytes of a frame's text, and a
// pattern with nested repetition is refused when the rules are checked, so
// a hostile line cannot make matching run away.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <regex>
#include <string>
#include <vector>

#include "uFrameTap.h"
#include "uResponseRules.h"

struct TSendResult;

class TCommandManager;
class TTerminalSession;

class TResponder {
public:
    static constexpr size_t MaxRegexBytes = 1024;

    using TPoster = std::function<void(std::function<void()>)>;

    // poster: how a reply reaches the thread that sends (the window's);
    // without one the responder's thread sends itself (a session nothing
    // else sends on).
    explicit TResponder(TTerminalSession &session, TPoster poster = {});
    ~TResponder();
    TResponder(const TResponder &) = delete;
    TResponder &operator=(const TResponder &) = delete;

    // Checks and compiles the rules (replies in the session's encoding and
    // line end; a command reply is looked up in library by name), zeroes the
    // counts and starts answering. False with the user's text naming the
    // first rule that cannot work; nothing starts then. charTimeUs: one
    // character's time on the line, for a framing by character times.
    bool Start(const TResponseRuleList &rules, const std::string &framing, const TCommandManager *library,
               double charTimeUs, std::string &error);
    // Stops answering; replies not yet sent are dropped. The counts stay.
    void Stop();
    bool Running() const { return FTap.Running(); }

    // Hits of the rule at its place in the list Start was given.
    int64_t Hits(int index) const;
    int32_t RuleCount() const { return static_cast<int32_t>(FHitCount); }
    int64_t Frames() const { return FFrames.load(std::memory_order_acquire); }
    int64_t Replies() const { return FReplies.load(std::memory_order_acquire); }
    // Replies the send path refused (the port closed, say).
    int64_t Failures() const { return FFailures.load(std::memory_order_acquire); }
    // The text of the last refused reply.
    std::string LastError() const;

    // Sends the replies that fell due (the poster runs it).
    void SendDue();

private:
    struct TCompiled {
        int32_t Index = 0;
        TMatchKind Kind = TMatchKind::Text;
        std::vector<uint8_t> Needle;
        std::regex Pattern;
        // A text reply of a regular expression may take its captures ($1).
        bool Template = false;
        std::string ReplyText;
        std::vector<uint8_t> Tail; // the line end after a filled-in text
        std::vector<uint8_t> Reply;
        bool Crc = false;
        int32_t DelayMs = 0;
    };
    struct TDue {
        uint64_t AtUs = 0;
        uint64_t Seq = 0;
        std::vector<uint8_t> Bytes;
        bool operator>(const TDue &o) const { return AtUs != o.AtUs ? AtUs > o.AtUs : Seq > o.Seq; }
    };

    void OnFrame(const TFrame &frame, uint64_t nowUs);
    uint64_t OnWake(uint64_t nowUs);
    // The reply of rule c to a frame whose text matched as m.
    std::vector<uint8_t> ReplyOf(const TCompiled &c, const std::smatch *m) const;
    void Hand(std::vector<uint8_t> bytes);
    void Post();
    // The end of a reply's write (sending thread).
    void ReplyDone(const TSendResult &r);
    void Count(const TSendResult &r);

    TTerminalSession &FSession;
    TPoster FPoster;
    TFrameTap FTap;

    // Set before the thread starts, read by it only.
    std::vector<TCompiled> FRules;
    std::string FEncoding;
    std::priority_queue<TDue, std::vector<TDue>, std::greater<TDue>> FDue;
    uint64_t FSeq = 0;

    std::unique_ptr<std::atomic<int64_t>[]> FHits;
    size_t FHitCount = 0;
    std::atomic<int64_t> FFrames{0};
    std::atomic<int64_t> FReplies{0};
    std::atomic<int64_t> FFailures{0};

    // Replies handed to the sending thread, in order. One goes out at a
    // time (the session's sender writes one job at a time); the next
    // follows when it is done.
    mutable std::mutex FOutLock;
    std::deque<std::vector<uint8_t>> FOut;
    bool FPosted = false;   // a SendDue is on its way to the sending thread
    bool FInFlight = false; // a reply is being written
    // The sender was busy with another's write: the responder's thread
    // asks again shortly.
    std::atomic<bool> FBacklog{false};
    std::string FLastError;
    // Bumped by Stop, so a hand-over posted before it sends nothing.
    std::shared_ptr<std::atomic<unsigned>> FGeneration = std::make_shared<std::atomic<unsigned>>(0);
};
