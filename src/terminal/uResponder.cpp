#include "uResponder.h"

#include <algorithm>

#include "uCommandManager.h"
#include "uI18nManager.h"
#include "uSendGrammar.h"
#include "uTerminalSession.h"
#include "uToolkit.h"

namespace {

bool Holds(const std::vector<uint8_t> &hay, const std::vector<uint8_t> &needle)
{
    if (needle.empty() || needle.size() > hay.size())
        return false;
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// "Rule 3 (name): why", so the user finds the rule to mend.
std::string RuleError(int index, const TResponseRule &rule, const std::string &why)
{
    return TranslateFmt("MSG_RESPONSE_RULE_BAD", index + 1, rule.name, why);
}

} // namespace

TResponder::TResponder(TTerminalSession &session, TPoster poster)
    : FSession(session), FPoster(std::move(poster)), FTap(session)
{
}

TResponder::~TResponder()
{
    Stop();
}

bool TResponder::Start(const TResponseRuleList &rules, const std::string &framing, const TCommandManager *library,
                       double charTimeUs, std::string &error)
{
    error.clear();
    TFramingRule frameRule;
    std::string why;
    if (!TFramingRule::Parse(framing, frameRule, why)) {
        error = TranslateFmt("MSG_RESPONSE_BAD_FRAMING", framing, why);
        return false;
    }
    const std::string encoding = FSession.Encoding();
    std::vector<TCompiled> compiled;
    for (size_t i = 0; i < rules.size(); ++i) {
        const TResponseRule &r = rules[i];
        const int index = static_cast<int>(i);
        if (!r.enabled)
            continue;
        if (!TResponseRules::Validate(r, why)) {
            error = RuleError(index, r, why);
            return false;
        }
        TCompiled c;
        c.Index = index;
        c.Kind = r.matchKind;
        c.Crc = r.appendCrc;
        c.DelayMs = r.delayMs;
        std::string bad;
        switch (r.matchKind) {
        case TMatchKind::Text:
            c.Needle = TToolkit::StringToBytes(r.match, encoding);
            break;
        case TMatchKind::Hex:
            TSendGrammar::ParseHexText(r.match, c.Needle, bad);
            break;
        case TMatchKind::Regex:
            c.Pattern = TResponseRules::CompilePattern(r.match);
            break;
        }
        TSerialCommand cmd;
        switch (r.replyKind) {
        case TReplyKind::Text:
            cmd.content = r.reply;
            cmd.sendNewLine = r.newLine;
            c.Template = r.matchKind == TMatchKind::Regex && r.reply.find('$') != std::string::npos;
            c.ReplyText = r.reply;
            if (r.newLine)
                c.Tail.assign(FSession.NewLine().begin(), FSession.NewLine().end());
            break;
        case TReplyKind::Hex:
            cmd.content = r.reply;
            cmd.isHex = true;
            break;
        case TReplyKind::Command: {
            bool found = false;
            if (library)
                for (const TSerialCommand &lc : library->Commands())
                    if (lc.name == r.reply) {
                        cmd = lc;
                        found = true;
                        break;
                    }
            if (!found) {
                error = RuleError(index, r, TranslateFmt("MSG_RESPONSE_COMMAND_MISSING", r.reply));
                return false;
            }
            break;
        }
        }
        if (!cmd.content.empty() && !FSession.BuildCommandBytes(cmd, c.Reply, why)) {
            error = RuleError(index, r, why);
            return false;
        }
        compiled.push_back(std::move(c));
    }

    Stop();
    FRules = std::move(compiled);
    FEncoding = encoding;
    FDue = {};
    FSeq = 0;
    FHitCount = rules.size();
    FHits = std::make_unique<std::atomic<int64_t>[]>(std::max<size_t>(FHitCount, 1));
    for (size_t i = 0; i < FHitCount; ++i)
        FHits[i].store(0);
    FFrames.store(0);
    FReplies.store(0);
    FFailures.store(0);
    {
        std::lock_guard<std::mutex> g(FOutLock);
        FLastError.clear();
    }
    FTap.Start(
        frameRule, charTimeUs, [this](const TFrame &f, uint64_t now) { OnFrame(f, now); },
        [this](uint64_t now) { return OnWake(now); });
    return true;
}

void TResponder::Stop()
{
    FTap.Stop();
    FGeneration->fetch_add(1);
    std::lock_guard<std::mutex> g(FOutLock);
    FOut.clear();
    FPosted = false;
    FInFlight = false;
    FBacklog.store(false);
}

int64_t TResponder::Hits(int index) const
{
    if (index < 0 || static_cast<size_t>(index) >= FHitCount || !FHits)
        return 0;
    return FHits[static_cast<size_t>(index)].load(std::memory_order_acquire);
}

std::string TResponder::LastError() const
{
    std::lock_guard<std::mutex> g(FOutLock);
    return FLastError;
}

std::vector<uint8_t> TResponder::ReplyOf(const TCompiled &c, const std::smatch *m) const
{
    std::vector<uint8_t> out;
    if (c.Template && m) {
        out = TToolkit::StringToBytes(m->format(c.ReplyText), FEncoding);
        out.insert(out.end(), c.Tail.begin(), c.Tail.end());
    } else {
        out = c.Reply;
    }
    if (c.Crc && !out.empty()) {
        const uint16_t crc = TToolkit::ModbusCRC16(out.data(), out.size());
        out.push_back(static_cast<uint8_t>(crc & 0xFF));
        out.push_back(static_cast<uint8_t>(crc >> 8));
    }
    return out;
}

void TResponder::OnFrame(const TFrame &frame, uint64_t nowUs)
{
    FFrames.fetch_add(1, std::memory_order_acq_rel);
    // The text a pattern sees: the bytes themselves for ASCII and UTF-8,
    // GBK turned into UTF-8; never more than MaxRegexBytes of them.
    std::string text;
    bool haveText = false;
    for (const TCompiled &c : FRules) {
        bool hit = false;
        std::smatch m;
        if (c.Kind == TMatchKind::Regex) {
            if (!haveText) {
                const size_t n = std::min(frame.Data.size(), MaxRegexBytes);
                text = FEncoding == "GBK"
                           ? TToolkit::BytesToString(frame.Data.data(), static_cast<int32_t>(n), FEncoding)
                           : std::string(frame.Data.begin(), frame.Data.begin() + static_cast<std::ptrdiff_t>(n));
                haveText = true;
            }
            try {
                hit = std::regex_search(text, m, c.Pattern);
            } catch (const std::exception &) {
                hit = false; // too complex for this frame: no match rather than no responder
            }
        } else {
            hit = Holds(frame.Data, c.Needle);
        }
        if (!hit)
            continue;
        FHits[static_cast<size_t>(c.Index)].fetch_add(1, std::memory_order_acq_rel);
        std::vector<uint8_t> reply = ReplyOf(c, c.Kind == TMatchKind::Regex ? &m : nullptr);
        if (!reply.empty()) {
            if (c.DelayMs <= 0 && FDue.empty())
                Hand(std::move(reply));
            else
                FDue.push({nowUs + static_cast<uint64_t>(c.DelayMs) * 1000u, FSeq++, std::move(reply)});
        }
        break; // the first rule that matches answers
    }
}

uint64_t TResponder::OnWake(uint64_t nowUs)
{
    // Replies held back by another sender's write are asked for again soon.
    bool retry = false;
    if (FBacklog.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(FOutLock);
        if (!FPosted && !FInFlight)
            retry = FPosted = true;
    }
    if (retry)
        Post();
    const uint64_t backlogWake = FBacklog.load(std::memory_order_acquire) ? nowUs + 1000 : 0;
    while (!FDue.empty() && FDue.top().AtUs <= nowUs) {
        // top() is const: the bytes are copied out once.
        std::vector<uint8_t> bytes = FDue.top().Bytes;
        FDue.pop();
        Hand(std::move(bytes));
    }
    const uint64_t due = FDue.empty() ? 0 : FDue.top().AtUs;
    if (backlogWake != 0 && (due == 0 || backlogWake < due))
        return backlogWake;
    return due;
}

void TResponder::Count(const TSendResult &r)
{
    if (r.Ok) {
        FReplies.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    FFailures.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard<std::mutex> g(FOutLock);
    FLastError = r.Error;
}

void TResponder::Hand(std::vector<uint8_t> bytes)
{
    if (!FPoster) {
        Count(FSession.SendBytes(bytes, TSender::Responses));
        return;
    }
    bool post = false;
    {
        std::lock_guard<std::mutex> g(FOutLock);
        FOut.push_back(std::move(bytes));
        if (!FPosted && !FInFlight)
            post = FPosted = true;
    }
    if (post)
        Post();
}

void TResponder::Post()
{
    std::weak_ptr<std::atomic<unsigned>> alive = FGeneration;
    const unsigned gen = FGeneration->load();
    FPoster([this, alive, gen] {
        auto g = alive.lock();
        if (g && g->load() == gen)
            SendDue();
    });
}

void TResponder::SendDue()
{
    std::unique_lock<std::mutex> g(FOutLock);
    FPosted = false;
    FBacklog.store(false, std::memory_order_release);
    while (!FInFlight && !FOut.empty()) {
        const std::vector<uint8_t> bytes = FOut.front();
        g.unlock();
        std::weak_ptr<std::atomic<unsigned>> alive = FGeneration;
        const unsigned gen = FGeneration->load();
        const TSendResult r = FSession.SendBytes(bytes, TSender::Responses, [this, alive, gen](const TSendResult &done) {
            auto live = alive.lock();
            if (live && live->load() == gen)
                ReplyDone(done);
        });
        g.lock();
        if (r.Pending) {
            FOut.pop_front();
            FInFlight = true;
            return;
        }
        if (!r.Ok && FSession.SendPending()) {
            // Another sender's write is under way: this reply keeps its place.
            FBacklog.store(true, std::memory_order_release);
            return;
        }
        FOut.pop_front();
        g.unlock();
        Count(r);
        g.lock();
    }
}

void TResponder::ReplyDone(const TSendResult &r)
{
    {
        std::lock_guard<std::mutex> g(FOutLock);
        FInFlight = false;
    }
    Count(r);
    SendDue();
}
