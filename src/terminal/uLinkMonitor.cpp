#include "uLinkMonitor.h"

#include <algorithm>
#include <ctime>
#include <system_error>

#include "uFileStore.h"
#include "uLogManager.h"
#include "uMessageQueue.h"

namespace {

std::string Utf8(const std::filesystem::path &p)
{
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

} // namespace

TLinkMonitor::TLinkMonitor(const std::vector<std::filesystem::path> &storeDirs, std::unique_ptr<TSerialEngine> engineA,
                           std::unique_ptr<TSerialEngine> engineB)
{
    FSessions[0] = std::make_unique<TTerminalSession>(storeDirs, std::move(engineA));
    FSessions[1] = std::make_unique<TTerminalSession>(storeDirs, std::move(engineB));
    // Beside A's store: that folder has just proven it takes one. A dead
    // monitor's joined record is found by the same scan as a session's.
    const std::filesystem::path dir = std::filesystem::u8path(FSessions[0]->StoreFileName()).parent_path();
    FStore = TFileStore::CreateUnique(
        TFileStore::TimeStampedName(Utf8(dir), "tarvi_session_link_", std::time(nullptr)));
    FStoreFileName = FStore->FileName();
    FLog = std::make_unique<TLogManager>();
    FRender.LinkLabels = true;
    for (int side = 0; side < 2; ++side)
        Wire(side);
}

TLinkMonitor::~TLinkMonitor()
{
    CancelOpen();
    for (auto &s : FSessions)
        s->Shutdown();
    FLog->Stop();
    FSessions[0].reset();
    FSessions[1].reset();
    FStore.reset();
    std::error_code ec;
    std::filesystem::remove(std::filesystem::u8path(FStoreFileName), ec);
}

void TLinkMonitor::Wire(int side)
{
    TSessionEvents &e = FSessions[side]->Events();
    e.OnOpened = [this, side] {
        if (FOpening)
            OpenAnswered(side, true, {});
    };
    e.OnOpenFailed = [this, side](const TSerialConfig &, const std::string &error, int32_t) {
        if (FOpening)
            OpenAnswered(side, false, error);
    };
    e.OnLost = [this, side](bool reconnecting) {
        if (FEvents.OnLost)
            FEvents.OnLost(side, reconnecting);
    };
    e.OnReconnected = [this, side](int32_t) {
        if (FEvents.OnReconnected)
            FEvents.OnReconnected(side);
    };
    e.OnReceiveEnded = [this, side](const std::string &failure) {
        if (FEvents.OnReceiveEnded)
            FEvents.OnReceiveEnded(side, failure);
    };
    e.OnRecordGrew = [this] {
        if (FEvents.OnRecordGrew)
            FEvents.OnRecordGrew();
    };
}

void TLinkMonitor::SetPoster(TTerminalSession::TPoster poster)
{
    FSessions[0]->SetPoster(poster);
    FSessions[1]->SetPoster(std::move(poster));
}

bool TLinkMonitor::Open(const TSerialConfig &a, const TSerialConfig &b, std::string &error, int *failedSide)
{
    CancelOpen();
    FConfigs = {a, b};
    for (int side = 0; side < 2; ++side) {
        if (!FSessions[side]->Open(FConfigs[side], error)) {
            if (failedSide)
                *failedSide = side;
            if (side == 1)
                FSessions[0]->Close();
            return false;
        }
    }
    // The gap rules count characters of the line now open.
    SetFrameFormat(FRule, FRender);
    return true;
}

bool TLinkMonitor::BeginOpen(const TSerialConfig &a, const TSerialConfig &b)
{
    if (FOpening || FSessions[0]->Opening() || FSessions[1]->Opening())
        return false;
    FConfigs = {a, b};
    FOpening = true;
    FOpenAnswer = {0, 0};
    FOpenError = {};
    // Without a poster each opens at once and answers inside its call.
    for (int side = 0; side < 2 && FOpening; ++side)
        if (!FSessions[side]->BeginOpen(FConfigs[side]))
            OpenAnswered(side, false, {});
    return true;
}

void TLinkMonitor::OpenAnswered(int side, bool ok, const std::string &error)
{
    FOpenAnswer[side] = ok ? 1 : -1;
    FOpenError[side] = error;
    if (FOpenAnswer[0] == 0 || FOpenAnswer[1] == 0)
        return;
    FOpening = false;
    if (FOpenAnswer[0] == 1 && FOpenAnswer[1] == 1) {
        SetFrameFormat(FRule, FRender);
        if (FEvents.OnOpened)
            FEvents.OnOpened();
        return;
    }
    // One port alone monitors half a link: neither stays open.
    const int failed = FOpenAnswer[0] == -1 ? 0 : 1;
    for (auto &s : FSessions)
        if (s->Kept() || s->IsOpen())
            s->Close();
    if (FEvents.OnOpenFailed)
        FEvents.OnOpenFailed(failed, FOpenError[failed]);
}

void TLinkMonitor::CancelOpen()
{
    FOpening = false;
    for (auto &s : FSessions)
        s->CancelOpen();
}

void TLinkMonitor::Close()
{
    CancelOpen();
    for (auto &s : FSessions)
        s->Close();
    Join(true);
}

void TLinkMonitor::MonitorTick(bool autoReconnect)
{
    for (int side = 0; side < 2; ++side)
        FSessions[side]->MonitorTick(autoReconnect, FConfigs[side]);
}

void TLinkMonitor::HandleReceiveEnds()
{
    for (auto &s : FSessions)
        if (s->PendingReceiveEnd())
            s->HandleReceiveEnd();
}

int64_t TLinkMonitor::Join(bool all)
{
    TStoreRecord rec;
    for (int side = 0; side < 2; ++side) {
        TTerminalSession &s = *FSessions[side];
        s.DrainReceived();
        TFileStore &from = s.Store();
        const int32_t count = from.Count();
        for (; FNext[side] < count; ++FNext[side])
            if (from.GetRecord(FNext[side], rec) && !rec.Data.empty())
                FMerger.Add(side, TCaptureStamp{rec.TickUs, rec.WallUs}, rec.Data.data(), rec.Data.size());
    }
    int64_t bytes = 0;
    const TStampMerger::TSink sink = [this, &bytes](int side, const TCaptureStamp &stamp, const uint8_t *data,
                                                    size_t count, bool) {
        const TDataDirection dir = side == SideA ? ddTX : ddRX;
        bytes += int64_t(count);
        FJoinedBytes[side] += int64_t(count);
        if (FStoreError.empty()) {
            try {
                FStore->Append(stamp, dir, data, int32_t(count));
            } catch (const std::exception &e) {
                // A full disk: the sessions' own stores and the log go on.
                FStoreError = e.what();
            }
        }
        if (FLog->Active())
            for (size_t at = 0; at < count; at += QUEUE_MESSAGE_DATA_SIZE) {
                const size_t n = std::min<size_t>(QUEUE_MESSAGE_DATA_SIZE, count - at);
                FLog->Queue().Push(data + at, int32_t(n), dir, stamp);
            }
    };
    if (all)
        FMerger.Flush(sink);
    else
        FMerger.Take(TCaptureClock::Now().TickUs, sink);
    return bytes;
}

bool TLinkMonitor::NoteViewIdle(int32_t storeCount)
{
    // Both sessions are asked, so each wakes the view when it next stores.
    const bool a = FSessions[0]->NoteViewIdle(FNext[0]);
    const bool b = FSessions[1]->NoteViewIdle(FNext[1]);
    // Held chunks are joined only by a later tick.
    return a && b && !FMerger.Holding() && storeCount >= FStore->Count();
}

void TLinkMonitor::ClearRecord()
{
    for (auto &s : FSessions)
        s->ClearRecord();
    FNext = {0, 0};
    FJoinedBytes = {0, 0};
    FMerger.Reset();
    FStore->Clear();
    FStoreError.clear();
}

TLineErrorCounts TLinkMonitor::LineErrors() const
{
    const TLineErrorCounts a = FSessions[0]->LineErrors();
    const TLineErrorCounts b = FSessions[1]->LineErrors();
    TLineErrorCounts sum = a;
    sum.Framing += b.Framing;
    sum.Parity += b.Parity;
    sum.Overrun += b.Overrun;
    sum.RxOverflow += b.RxOverflow;
    return sum;
}

TTerminalSession::TDropCounts TLinkMonitor::Dropped() const
{
    const TTerminalSession::TDropCounts a = FSessions[0]->Dropped();
    const TTerminalSession::TDropCounts b = FSessions[1]->Dropped();
    TTerminalSession::TDropCounts d;
    d.Record = a.Record + b.Record;
    d.Log = a.Log + b.Log + FLog->Queue().Dropped();
    d.Consumers = a.Consumers + b.Consumers;
    return d;
}

void TLinkMonitor::SetEncoding(const std::string &encoding)
{
    for (auto &s : FSessions)
        s->SetEncoding(encoding);
    FRender.Encoding = encoding;
}

void TLinkMonitor::SetFrameFormat(const TFramingRule &rule, const TFrameRenderOptions &render)
{
    FRule = rule;
    FRender = render;
    FRender.LinkLabels = true;
    FLog->SetFrameFormat(FRule, FrameCharTimeUs(), FRender);
}

double TLinkMonitor::FrameCharTimeUs() const
{
    return FSessions[0]->FrameCharTimeUs();
}

bool TLinkMonitor::StartLog(const std::filesystem::path &folder)
{
    FLog->SetFrameLog(true);
    FLog->SetFrameFormat(FRule, FrameCharTimeUs(), FRender);
    const std::string name = TLogManager::FilePortName(FConfigs[0].PortName) + "+" +
                             TLogManager::FilePortName(FConfigs[1].PortName);
    return FLog->Start(folder, name);
}

void TLinkMonitor::StopLog()
{
    FLog->Stop();
}
