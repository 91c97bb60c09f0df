#include "uTerminalSession.h"

#include <algorithm>
#include <system_error>

#include "uCommandManager.h"
#include "uI18nManager.h"
#include "uLogManager.h"
#include "uSendGrammar.h"
#include "uToolkit.h"

TTerminalSession::TTerminalSession(const std::filesystem::path &tempDir, std::unique_ptr<TSerialEngine> engine)
    : TTerminalSession(std::vector<std::filesystem::path>{tempDir}, std::move(engine))
{
}

TTerminalSession::TTerminalSession(const std::vector<std::filesystem::path> &storeDirs,
                                   std::unique_ptr<TSerialEngine> engine)
    : FOpener(std::move(engine)), FLogManager(std::make_unique<TLogManager>()),
      FCapture(storeDirs, *FLogManager, FEvents, FPoster, [this] { HandleReceiveEnd(); }),
      FSender(
          [this](const uint8_t *data, int32_t length, int32_t &sent, std::string &why) {
              if (Engine().Write(data, length, sent) >= 1)
                  return true;
              why = TranslateFmt("MSG_SEND_FAIL", Engine().LastErrorText());
              return false;
          },
          [this](const uint8_t *data, int32_t length) { RecordSent(data, length); },
          [this] { PostSendProgress(); })
{
}

TTerminalSession::~TTerminalSession()
{
    Shutdown();
    FLogManager->Stop();
    // The capture closes the store and deletes its file as it goes.
}

void TTerminalSession::Shutdown()
{
    if (FShutDown)
        return;
    FShutDown = true;
    CancelOpen();
    // A write held by the device is called off, not waited for; what went
    // out of it still reaches the log.
    StopSending(false);
    FLogManager->Queue().Shutdown();
    StopReceiving();
    Engine().Close();
    // The receive thread is gone: what it queued is stored before the
    // capture thread ends.
    FCapture.StopCapture();
}

void TTerminalSession::Fire(const std::function<void()> &event)
{
    if (event)
        event();
}

// ---------------------------------------------------------------------------
// Frames

void TTerminalSession::SetFrameFormat(const TFramingRule &rule, const TFrameRenderOptions &render)
{
    FFrameRule = rule;
    FFrameRender = render;
    FLogManager->SetFrameFormat(rule, FrameCharTimeUs(), render);
}

double TTerminalSession::FrameCharTimeUs() const
{
    const TSerialConfig &c = FOpener.Engine().Config();
    return TFramer::CharTimeUs(c.BaudRate, c.DataBits, c.Parity, c.StopBits);
}

// ---------------------------------------------------------------------------
// Connection

bool TTerminalSession::Open(const TSerialConfig &config, std::string &error)
{
    CancelOpen();
    if (!Engine().Open(WithControlLines(config), error)) {
        error = SettingsFailureText(error, Engine().Substitution());
        return false;
    }
    FBreakActive = false;
    StartReceiving();
    FSupervisor.Opened(0, config.PortName);
    Fire(FEvents.OnOpened);
    return true;
}

bool TTerminalSession::BeginOpen(const TSerialConfig &config)
{
    return StartOpen(config, 0);
}

TSerialConfig TTerminalSession::WithControlLines(const TSerialConfig &config) const
{
    TSerialConfig c = config;
    c.Dtr = FDtr;
    c.Rts = FRts;
    return c;
}

bool TTerminalSession::StartOpen(const TSerialConfig &asked, int32_t attempt)
{
    if (Opening() || FShutDown)
        return false;
    FOpener.Begin(WithControlLines(asked), attempt, FPoster,
                  [this](const TSerialConfig &config, int32_t attempt, bool ok, const std::string &error,
                         int32_t code) { FinishOpen(config, attempt, ok, error, code); });
    return true;
}

void TTerminalSession::FinishOpen(const TSerialConfig &config, int32_t attempt, bool ok, const std::string &error,
                                  int32_t code)
{
    if (!ok) {
        // A failed reconnection attempt shows nothing: the next tick tries again.
        if (attempt == 0 && FEvents.OnOpenFailed)
            FEvents.OnOpenFailed(config, error, code);
        return;
    }
    FBreakActive = false;
    // The lines were switched while the port was opening.
    if (config.Dtr != FDtr)
        Engine().SetDtr(FDtr);
    if (config.Rts != FRts)
        Engine().SetRts(FRts);
    StartReceiving();
    FSupervisor.Opened(attempt, config.PortName);
    Fire(FEvents.OnOpened);
    if (attempt > 0 && FEvents.OnReconnected)
        FEvents.OnReconnected(attempt);
}

void TTerminalSession::CancelOpen()
{
    FOpener.Cancel();
}

bool TTerminalSession::ApplyLineSettings(const TSerialConfig &config, std::string &error)
{
    error.clear();
    if (!IsOpen()) {
        error = Translate("MSG_PORT_NOT_OPEN");
        return false;
    }
    // The receive thread is out of the way while the port changes (a
    // network port's negotiation answers on the same connection); what it
    // handed on meanwhile stays queued for every consumer.
    const bool receiving = FCapture.HasCommThread();
    StopReceiving();
    const bool ok = Engine().Reconfigure(config, error);
    if (!ok)
        error = SettingsFailureText(error, Engine().Substitution());
    if (receiving && Engine().IsOpen())
        StartReceiving(false);
    return ok;
}

void TTerminalSession::Close()
{
    CancelOpen();
    // The writer ends before the port closes under it, at once even when
    // the device holds its line.
    StopSending(true);
    StopReceiving();
    EndBreak();
    Engine().Close();
    FBreakActive = false;
    FSupervisor.Forget();
    BatchStop();
    Fire(FEvents.OnClosed);
}

void TTerminalSession::Suspend()
{
    FSupervisor.Suspend();
    CancelOpen();
    // The writer ends before the port closes under it.
    StopSending(true);
    StopReceiving();
    EndBreak();
    Engine().Close();
    FBreakActive = false;
    BatchStop();
}

void TTerminalSession::Resume()
{
    FSupervisor.Resume();
}

void TTerminalSession::MonitorTick(bool autoReconnect, const TSerialConfig &config)
{
    const bool opening = Opening();
    // While an opening is under way its worker has the engine: not asked then.
    const bool portOpen = !opening && Engine().IsOpen();
    switch (FSupervisor.Tick(opening, portOpen, autoReconnect)) {
    case TConnectionSupervisor::TAction::None:
        return;
    case TConnectionSupervisor::TAction::Lost:
        StopReceiving();
        Engine().Close();
        BatchStop();
        if (!autoReconnect)
            FSupervisor.LetGo();
        if (FEvents.OnLost)
            FEvents.OnLost(autoReconnect);
        return;
    case TConnectionSupervisor::TAction::Reconnect:
        if (FEvents.OnReconnecting)
            FEvents.OnReconnecting(FSupervisor.ReconnectAttempts());
        StartOpen(config, FSupervisor.ReconnectAttempts());
        return;
    }
}

void TTerminalSession::StartReceiving()
{
    StartReceiving(true);
}

void TTerminalSession::StartReceiving(bool clearConsumers)
{
    if (FCapture.HasCommThread())
        return;
    // The line may have changed: the frame log's gaps follow it.
    FLogManager->SetFrameFormat(FFrameRule, FrameCharTimeUs(), FFrameRender);
    FCapture.StartReceiving(Engine(), clearConsumers);
}

void TTerminalSession::StopReceiving()
{
    FCapture.StopReceiving();
}

void TTerminalSession::HandleReceiveEnd()
{
    std::string failure;
    if (!FCapture.TakeReceiveEnd(failure))
        return;
    Engine().Close();
    BatchStop();
    if (FEvents.OnReceiveEnded)
        FEvents.OnReceiveEnded(failure);
}

// ---------------------------------------------------------------------------
// Received data

int64_t TTerminalSession::DrainReceived()
{
    // The capture tells of a store failure here as well.
    const int64_t fresh = FCapture.DrainReceived();
    // Sends told here too, should a notice be slow to come; and the last
    // slice of a cancelled file send that outlasted the cancel.
    TakeSendProgress();
    CollectFileSend(false);
    return fresh;
}

// ---------------------------------------------------------------------------
// Sending

bool TTerminalSession::BuildCommandBytes(const TSerialCommand &cmd, std::vector<uint8_t> &bytes,
                                         std::string &error) const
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

bool TTerminalSession::MaySend(TSender who, std::string &error) const
{
    error.clear();
    if (!IsOpen())
        error = Translate("MSG_PORT_NOT_OPEN");
    else if (FileSending())
        error = Translate("MSG_FILE_SEND_RUNNING");
    else if ((who == TSender::AutoSend && FBatchRunning) || (who == TSender::Batch && FAutoSending))
        error = Translate("MSG_BATCH_AUTOSEND_CONFLICT");
    else if (who == TSender::File && (FBatchRunning || FAutoSending))
        error = Translate("MSG_SEND_FILE_BUSY");
    return error.empty();
}

TSendResult TTerminalSession::SendCommand(const TSerialCommand &cmd, TSender who, TSendDone done)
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

int32_t TTerminalSession::SliceBytes() const
{
    // About a tenth of a second of the line per write, so a cancel waits
    // no longer than that for the writer.
    return std::max<int32_t>(64, FOpener.Engine().Config().BaudRate / 100);
}

TSendResult TTerminalSession::SendBytes(const std::vector<uint8_t> &bytes, TSender who, TSendDone done)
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

void TTerminalSession::RecordSent(const uint8_t *data, int32_t length)
{
    // One stamp for the log line and the record: they show the same time.
    const TCaptureStamp stamp = TCaptureClock::Now();
    FLogManager->LogTX(data, length, stamp);
    FCapture.StoreSent(stamp, data, length);
    FTxRecorded.fetch_add(length, std::memory_order_acq_rel);
}

void TTerminalSession::PostSendProgress()
{
    if (!FPoster || FSendPosted.exchange(true, std::memory_order_acq_rel))
        return;
    std::weak_ptr<int> alive = FAlive;
    FPoster([this, alive] {
        if (alive.lock())
            TakeSendProgress();
    });
}

void TTerminalSession::TakeSendProgress()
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

void TTerminalSession::TellSent()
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

bool TTerminalSession::TakeCommandEnd(TSendResult &r)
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

void TTerminalSession::StopSending(bool tell)
{
    if (FSender.Busy()) {
        if (FSender.Kind() == TSendWorker::TKind::File)
            FFileSendCancelled = true;
        FSender.Cancel(0);
        Engine().CancelWrite();
        FSender.Join();
    }
    if (!tell)
        return;
    TakeSendProgress();
    CollectFileSend(false);
}

// ---------------------------------------------------------------------------
// Batch run

void TTerminalSession::BatchBegin()
{
    FBatchRunning = true;
    FBatchPos = 0;
    FBatchRounds = 0;
    FBatchIndexes.clear();
    FBatchFinal = false;
    FBatchTimeouts = 0;
    FBatchLastIndex = -1;
}

void TTerminalSession::BatchStop()
{
    FBatchRunning = false;
    FBatchPos = -1;
    FBatchIndexes.clear();
    FBatchFinal = false;
}

TBatchStepResult TTerminalSession::BatchStep(const TCommandManager *library, bool loop, std::string &error,
                                             TSendDone done)
{
    error.clear();
    if (!FBatchRunning)
        return TBatchStepResult::Finished;
    if (!IsOpen()) {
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

// ---- control lines ----

bool TTerminalSession::ControlLinesSupported()
{
    uint32_t bits = 0;
    return Engine().ModemStatus(bits);
}

void TTerminalSession::SetDtr(bool on)
{
    FDtr = on;
    Engine().SetDtr(on);
}

void TTerminalSession::SetRts(bool on)
{
    FRts = on;
    Engine().SetRts(on);
}

bool TTerminalSession::PollModemStatus(uint32_t &bits)
{
    return Engine().ModemStatus(bits);
}

void TTerminalSession::SetBreakMs(int32_t ms)
{
    FBreakMs = ms < MinBreakMs ? MinBreakMs : ms > MaxBreakMs ? MaxBreakMs : ms;
}

bool TTerminalSession::StartBreak()
{
    if (FBreakActive || !Engine().SetBreak(true))
        return false;
    FBreakActive = true;
    return true;
}

void TTerminalSession::EndBreak()
{
    if (!FBreakActive)
        return;
    FBreakActive = false;
    Engine().SetBreak(false);
}

// ---- sending a file ----

bool TTerminalSession::FileSendBegin(const std::filesystem::path &path, int32_t chunkBytes, std::string &error,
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

TFileSendStep TTerminalSession::FileSendStep(std::string &error)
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

void TTerminalSession::FileSendCancel()
{
    if (!FileSending())
        return;
    FSender.Cancel(200);
    FFileSendCancelled = true;
    CollectFileSend(false);
}

void TTerminalSession::CollectFileSend(bool join)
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
