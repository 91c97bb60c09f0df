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
      FSenders(FOpener, FCapture, *FLogManager, FEvents, FPoster)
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
    FSenders.StopSending(false);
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
    FSenders.StopSending(true);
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
    FSenders.StopSending(true);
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
    FSenders.TakeProgress();
    return fresh;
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
