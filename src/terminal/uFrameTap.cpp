#include "uFrameTap.h"

#include <algorithm>
#include <vector>

#include "uCaptureClock.h"
#include "uMessageQueue.h"
#include "uTerminalSession.h"
#include "uThreadName.h"

namespace {
// The longest sleep: the receive thread wakes its consumers only once a
// burst has ended (up to 20 ms later, see TCommThread::WakeDelayMs), so the
// tap looks at its queue itself every millisecond, for an answer within a
// millisecond of the read; the framer's idle rules are checked as often.
constexpr uint32_t kIdlePollMs = 1;
constexpr uint32_t kQuietWaitMs = 1;
} // namespace

TFrameTap::TFrameTap(TTerminalSession &session)
    : FSession(session), FQueue(std::make_unique<TMessageQueue>(QueueSlots))
{
    FQueue->Shutdown();
    session.AddConsumer(FQueue.get());
}

TFrameTap::~TFrameTap()
{
    Stop();
    // A tap dropped while the port receives must not stay among the
    // session's consumers: the receive thread would hand chunks to a
    // queue that is gone.
    FSession.RemoveConsumer(FQueue.get());
}

void TFrameTap::Start(const TFramingRule &rule, double charTimeUs, TOnFrame onFrame, TOnWake onWake)
{
    Stop();
    FOnFrame = std::move(onFrame);
    FOnWake = std::move(onWake);
    // Chunks of an earlier run are not this run's frames.
    FQueue->Clear();
    // A tap made while the port was already open joins its reception now
    // (the session subscribes its consumers when reception starts).
    if (FSession.HasCommThread())
        FSession.Dispatcher().Subscribe(FQueue.get());
    FThread = std::thread([this, rule, charTimeUs] { Loop(rule, charTimeUs); });
}

void TFrameTap::Stop()
{
    FQueue->Shutdown();
    if (FThread.joinable())
        FThread.join();
}

void TFrameTap::Loop(TFramingRule rule, double charTimeUs)
{
    TThreadName::SetCurrent("frame tap");
    TFramer framer(rule, charTimeUs);
    std::vector<TFrame> frames;
    auto msg = std::make_unique<TQueueMessage>();
    uint64_t wakeAt = 0;
    for (;;) {
        uint64_t now = TCaptureClock::Now().TickUs;
        uint32_t waitMs = kQuietWaitMs;
        if (framer.Pending())
            waitMs = kIdlePollMs;
        if (wakeAt != 0)
            waitMs = std::min<uint32_t>(waitMs, wakeAt <= now ? 0u : static_cast<uint32_t>((wakeAt - now + 999) / 1000));
        const TQueueResult r = waitMs == 0 ? FQueue->TryPop(*msg) : FQueue->WaitPop(*msg, waitMs);
        if (r == qrClosed)
            break;
        if (r == qrOk && msg->Direction == ddRX)
            framer.Feed(ddRX, msg->Stamp.TickUs, msg->Stamp.WallUs, msg->Data, static_cast<size_t>(msg->Length),
                        frames);
        now = TCaptureClock::Now().TickUs;
        // Whatever else waits is taken first, so a burst is cut in one go.
        if (r == qrOk)
            while (FQueue->TryPop(*msg) == qrOk)
                if (msg->Direction == ddRX)
                    framer.Feed(ddRX, msg->Stamp.TickUs, msg->Stamp.WallUs, msg->Data,
                                static_cast<size_t>(msg->Length), frames);
        framer.Idle(now, frames);
        for (const TFrame &f : frames)
            if (FOnFrame)
                FOnFrame(f, now);
        frames.clear();
        wakeAt = FOnWake ? FOnWake(TCaptureClock::Now().TickUs) : 0;
    }
}
