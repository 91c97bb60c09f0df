#include "uSendPath.h"

#include <algorithm>
#include <system_error>

#include "uCaptureClock.h"
#include "uCommandManager.h"
#include "uI18nManager.h"
#include "uLogManager.h"
#include "uPortOpener.h"
#include "uSendGrammar.h"
#include "uSessionCapture.h"
#include "uToolkit.h"

TSendPath::TSendPath(TPortOpener &opener, TSessionCapture &capture, TLogManager &log, TSessionEvents &events,
                     const TPoster &poster)
    : FOpener(opener), FCapture(capture), FLog(log), FEvents(events), FPoster(poster),
      FSender(
          [this](const uint8_t *data, int32_t length, int32_t &sent, std::string &why) {
              if (FOpener.Engine().Write(data, length, sent) >= 1)
                  return true;
              why = TranslateFmt("MSG_SEND_FAIL", FOpener.Engine().LastErrorText());
              return false;
          },
          [this](const uint8_t *data, int32_t length) { RecordSent(data, length); },
          [this] { PostSendProgress(); })
{
}

void TSendPath::TakeProgress()
{
    TakeSendProgress();
    CollectFileSend(false);
}

// ---------------------------------------------------------------------------
// Sending

bool TSendPath::BuildCommandBytes(const TSerialCommand &cmd, std::vector<uint8_t> &bytes, std::string &error) const
{
    bytes.clear();
    error.clear();
    std::string text = cmd.content;
    // The new-line flag means nothing for hexadecimal content.
    if (!cmd.isHex && cmd.sendNewLine)
        text += FNewLine;
    if (text.empty())
        return true;
    if (cmd.isHex) {
        std::string badToken;
        if (!TSendGrammar::ParseHexText(text, bytes, badToken)) {
            error = TranslateFmt("MSG_INVALID_HEX", badToken);
            return false;
        }
        return true;
    }
    // A character the encoding cannot represent would go out as '?':
    // refuse the whole text instead, naming the character.
    const std::string bad = TToolkit::FirstUnencodable(text, FEncoding);
    if (!bad.empty()) {
        error = TranslateFmt("MSG_UNENCODABLE_CHAR", bad, FEncoding);
        return false;
    }
    bytes = TToolkit::StringToBytes(text, FEncoding);
    return true;
}

bool TSendPath::MaySend(TSender who, std::string &error) const
{
    error.clear();
    if (!FOpener.PortOpen())
        error = Translate("MSG_PORT_NOT_OPEN");
    else if (FileSending())
        error = Translate("MSG_FILE_SEND_RUNNING");
    else if ((who == TSender::AutoSend && FBatchRunning) || (who == TSender::Batch && FAutoSending))
        error = Translate("MSG_BATCH_AUTOSEND_CONFLICT");
    else if (who == TSender::File && (FBatchRunning || FAutoSending))
        error = Translate("MSG_SEND_FILE_BUSY");
    return error.empty();
}

TSendResult TSendPath::SendCommand(const TSerialCommand &cmd, TSender who, TSendDone done)
{
    TSendResult r;
    if (!MaySend(who, r.Error)) {
        r.Ok = false;
        return r;
    }
    std::vector<uint8_t> bytes;
    // A bad token is found before anything is written: all or nothing.
    if (!BuildCommandBytes(cmd, bytes, r.Error)) {
        r.Ok = false;
        return r;
    }
    return SendBytes(bytes, who, std::move(done));
}

int32_t TSendPath::SliceBytes() const
{
    // About a tenth of a second of the line per write, so a cancel waits
    // no longer than that for the writer.
    return std::max<int32_t>(64, FOpener.Engine().Config().BaudRate / 100);
}

TSendResult TSendPath::SendBytes(const std::vector<uint8_t> &bytes, TSender who, TSendDone done)
{
    TSendResult r;
    if (!MaySend(who, r.Error)) {
        r.Ok = false;
        return r;
    }
    if (bytes.empty())
        return r;
    // An end the poster has not brought yet is taken first.
    TakeSendProgress();
    CollectFileSend(false);
    if (FSender.Busy()) {
        r.Ok = false;
        r.Error = Translate("MSG_SEND_PENDING");
        return r;
    }
    if (FPoster)
        FSendDone = std::move(done);
    FSender.StartBytes(bytes, SliceBytes());
    if (FPoster) {
        r.Pending = true;
        return r;
    }
    // No event loop to tell: the outcome is waited for here.
    FSender.Join();
    TellSent();
    TakeCommandEnd(r);
    return r;
}

void TSendPath::RecordSent(const uint8_t *data, int32_t length)
{
    // One stamp for the log line and the record: they show the same time.
    const TCaptureStamp stamp = TCaptureClock::Now();
    FLog.LogTX(data, length, stamp);
    FCapture.StoreSent(stamp, data, length);
    FTxRecorded.fetch_add(length, std::memory_order_acq_rel);
}

void TSendPath::PostSendProgress()
{
    if (!FPoster || FSendPosted.exchange(true, std::memory_order_acq_rel))
        return;
    std::weak_ptr<int> alive = FAlive;
    FPoster([this, alive] {
        if (alive.lock())
            TakeSendProgress();
    });
}

void TSendPath::TakeSendProgress()
{
    TellSent();
    if (FSender.Kind() == TSendWorker::TKind::File)
        return;
    TSendResult r;
    if (!TakeCommandEnd(r))
        return;
    TSendDone done = std::move(FSendDone);
    FSendDone = {};
    if (done)
        done(r);
}

void TSendPath::TellSent()
{
    // Cleared first: a wake from now on posts again.
    FSendPosted.store(false, std::memory_order_release);
    FCapture.ReportStoreFailure();
    const int64_t recorded = FTxRecorded.load(std::memory_order_acquire);
    if (recorded != FTxTold) {
        const int64_t fresh = recorded - FTxTold;
        FTxTold = recorded;
        if (FEvents.OnSent)
            FEvents.OnSent(fresh);
    }
    if (FSender.Kind() == TSendWorker::TKind::File)
        FFileSentBytes = FSender.Sent();
}

bool TSendPath::TakeCommandEnd(TSendResult &r)
{
    if (FSender.Kind() != TSendWorker::TKind::Bytes || FSender.Busy())
        return false;
    int64_t sent = 0;
    std::string error;
    const TSendWorker::TState state = FSender.Take(sent, error);
    if (state == TSendWorker::TState::Idle || state == TSendWorker::TState::Running)
        return false;
    r = TSendResult {};
    r.Written = static_cast<int32_t>(sent);
    // Called off by a close: nothing to tell.
    if (state == TSendWorker::TState::Failed) {
        r.Ok = false;
        r.Error = error;
    }
    return true;
}

void TSendPath::StopSending(bool tell)
{
    if (FSender.Busy()) {
        if (FSender.Kind() == TSendWorker::TKind::File)
            FFileSendCancelled = true;
        FSender.Cancel(0);
        FOpener.Engine().CancelWrite();
    }
    // Also a job that has just ended: its end is still being told on the
    // sender thread, which must not call out after the stop.
    FSender.Join();
    if (!tell)
        return;
    TakeSendProgress();
    CollectFileSend(false);
}

// ---------------------------------------------------------------------------
// Batch run

void TSendPath::BatchBegin()
{
    FBatchRunning = true;
    FBatchPos = 0;
    FBatchRounds = 0;
    FBatchIndexes.clear();
    FBatchFinal = false;
    FBatchTimeouts = 0;
    FBatchLastIndex = -1;
}

void TSendPath::BatchStop()
{
    FBatchRunning = false;
    FBatchPos = -1;
    FBatchIndexes.clear();
    FBatchFinal = false;
}

TBatchStepResult TSendPath::BatchStep(const TCommandManager *library, bool loop, std::string &error, TSendDone done)
{
    error.clear();
    if (!FBatchRunning)
        return TBatchStepResult::Finished;
    if (!FOpener.PortOpen()) {
        BatchStop();
        error = Translate("MSG_PORT_NOT_OPEN");
        return TBatchStepResult::Failed;
    }
    TakeSendProgress();
    if (FBatchFinal) {
        // The last command's reply came or timed out: the run is over.
        BatchStop();
        return TBatchStepResult::Finished;
    }
    if (SendPending())
        return TBatchStepResult::Busy;
    if (FBatchIndexes.empty()) {
        // The run's set and order are fixed at its first step.
        if (library)
            for (int i = 0; i < library->Count(); ++i)
                if (library->GetCommand(i).batchEnabled)
                    FBatchIndexes.push_back(i);
        if (FBatchIndexes.empty()) {
            BatchStop();
            return TBatchStepResult::NoCommands;
        }
        FBatchPos = 0;
    }
    if (FBatchPos < 0 || FBatchPos >= static_cast<int32_t>(FBatchIndexes.size()))
        FBatchPos = 0;

    const TSerialCommand cmd = library ? library->GetCommand(FBatchIndexes[FBatchPos]) : TSerialCommand{};
    FBatchLastIndex = FBatchIndexes[FBatchPos];
    // A failed write ends the run before its caller hears of it.
    auto stepDone = [this, done = std::move(done)](const TSendResult &r) {
        if (!r.Ok)
            BatchStop();
        if (done)
            done(r);
    };
    const TSendResult sent = SendCommand(cmd, TSender::Batch, std::move(stepDone));
    if (!sent.Ok) {
        BatchStop();
        error = sent.Error;
        return TBatchStepResult::Failed;
    }
    ++FBatchPos;
    if (FBatchPos >= static_cast<int32_t>(FBatchIndexes.size())) {
        ++FBatchRounds;
        if (!loop || (FBatchRoundLimit > 0 && FBatchRounds >= FBatchRoundLimit)) {
            if (FBatchHoldLast)
                FBatchFinal = true;
            else
                BatchStop();
            return TBatchStepResult::Finished;
        }
        FBatchPos = 0;
    }
    return TBatchStepResult::Sent;
}

// ---- sending a file ----

bool TSendPath::FileSendBegin(const std::filesystem::path &path, int32_t chunkBytes, std::string &error,
                              int32_t delayMs)
{
    if (!MaySend(TSender::File, error))
        return false;
    // A cancelled send still finishing its slice is waited for, so its
    // bytes are counted before the new file's.
    CollectFileSend(true);
    TakeSendProgress();
    if (FSender.Busy()) {
        error = Translate("MSG_SEND_PENDING");
        return false;
    }
    if (std::filesystem::is_regular_file(path)) {
        std::error_code ec;
        if (std::filesystem::file_size(path, ec) == 0 && !ec) {
            error = Translate("MSG_SEND_FILE_EMPTY");
            return false;
        }
    }
    std::string why;
    if (!FSender.StartFile(path, chunkBytes, delayMs, SliceBytes(), why)) {
        const auto name = path.u8string();
        error = TranslateFmt("MSG_SEND_FILE_OPEN_FAIL", std::string(name.begin(), name.end()), why);
        return false;
    }
    FFileSendSize = FSender.Size();
    FFileSentBytes = 0;
    FFileStepSent = 0;
    return true;
}

TFileSendStep TSendPath::FileSendStep(std::string &error)
{
    TakeSendProgress();
    if (FSender.Kind() != TSendWorker::TKind::File)
        return TFileSendStep::Idle;
    int64_t sent = 0;
    std::string why;
    const TSendWorker::TState state = FSender.Take(sent, why);
    FFileSentBytes = sent;
    const bool fresh = sent != FFileStepSent;
    FFileStepSent = sent;
    switch (state) {
    case TSendWorker::TState::Running:
        return fresh ? TFileSendStep::Sent : TFileSendStep::Busy;
    case TSendWorker::TState::Finished:
        return TFileSendStep::Finished;
    case TSendWorker::TState::Failed:
        error = TranslateFmt("MSG_SEND_FILE_FAIL", std::to_string(FFileSentBytes), why);
        return TFileSendStep::Failed;
    case TSendWorker::TState::Stopped:
    case TSendWorker::TState::Idle:
        break;
    }
    return TFileSendStep::Idle;
}

void TSendPath::FileSendCancel()
{
    if (!FileSending())
        return;
    FSender.Cancel(200);
    FFileSendCancelled = true;
    CollectFileSend(false);
}

void TSendPath::CollectFileSend(bool join)
{
    if (!FFileSendCancelled)
        return;
    if (join && FSender.Busy()) {
        FSender.Cancel(0);
        FSender.Join();
    }
    // An end not yet taken by the sender's own steps is left to them.
    if (FSender.Busy())
        return;
    std::string ignored;
    FileSendStep(ignored);
    FFileSendCancelled = false;
}
