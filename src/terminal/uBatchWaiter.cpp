#include "uBatchWaiter.h"

#include <algorithm>

#include "uI18nManager.h"
#include "uResponder.h"
#include "uResponseRules.h"
#include "uTerminalSession.h"
#include "uToolkit.h"

TBatchWaiter::TBatchWaiter(TTerminalSession &session, TPoster poster)
    : FSession(session), FPoster(std::move(poster)), FTap(session)
{
}

TBatchWaiter::~TBatchWaiter()
{
    End();
}

bool TBatchWaiter::Begin(TBatchWaitMode mode, const std::string &pattern, const std::string &framing,
                         double charTimeUs, std::string &error)
{
    error.clear();
    End();
    TFramingRule rule;
    std::string why;
    if (!TFramingRule::Parse(framing, rule, why)) {
        error = TranslateFmt("MSG_RESPONSE_BAD_FRAMING", framing, why);
        return false;
    }
    if (mode == TBatchWaitMode::Match) {
        // The same checks as a response rule's pattern.
        TResponseRule probe;
        probe.matchKind = TMatchKind::Regex;
        probe.match = pattern;
        if (!TResponseRules::Validate(probe, error))
            return false;
        FPattern = TResponseRules::CompilePattern(pattern);
    }
    if (mode == TBatchWaitMode::Interval)
        return true;
    FMode = mode;
    FEncoding = FSession.Encoding();
    FArmed.store(0);
    FFrames.store(0);
    FTap.Start(rule, charTimeUs, [this](const TFrame &f, uint64_t) { OnFrame(f); });
    return true;
}

void TBatchWaiter::End()
{
    FTap.Stop();
    FArmed.store(0);
}

unsigned TBatchWaiter::Arm()
{
    if (++FNextToken == 0)
        ++FNextToken;
    FArmed.store(FNextToken, std::memory_order_release);
    return FNextToken;
}

void TBatchWaiter::Disarm()
{
    FArmed.store(0, std::memory_order_release);
}

void TBatchWaiter::OnFrame(const TFrame &frame)
{
    // Counted once the frame has been dealt with, so a reader of the count
    // knows what it led to.
    struct TCount {
        std::atomic<int64_t> &N;
        ~TCount() { N.fetch_add(1, std::memory_order_acq_rel); }
    } count{FFrames};
    unsigned token = FArmed.load(std::memory_order_acquire);
    if (token == 0)
        return;
    if (FMode == TBatchWaitMode::Match) {
        const size_t n = std::min(frame.Data.size(), TResponder::MaxRegexBytes);
        const std::string text =
            FEncoding == "GBK" ? TToolkit::BytesToString(frame.Data.data(), static_cast<int32_t>(n), FEncoding)
                               : std::string(frame.Data.begin(), frame.Data.begin() + static_cast<std::ptrdiff_t>(n));
        bool hit = false;
        try {
            hit = std::regex_search(text, FPattern);
        } catch (const std::exception &) {
            hit = false;
        }
        if (!hit)
            return;
    }
    // Only the first fitting frame answers the step.
    if (!FArmed.compare_exchange_strong(token, 0, std::memory_order_acq_rel))
        return;
    if (!FOnReply)
        return;
    if (!FPoster) {
        FOnReply(token);
        return;
    }
    std::weak_ptr<int> alive = FAlive;
    FPoster([this, alive, token] {
        if (alive.lock() && FOnReply)
            FOnReply(token);
    });
}
