#include "uConnectionSupervisor.h"

void TConnectionSupervisor::Opened(int32_t attempt, const std::string &port)
{
    if (attempt == 0)
        FKeptPort = port;
    FConnectionLost = false;
    FReconnectAttempts = 0;
}

void TConnectionSupervisor::Forget()
{
    FKeptPort.clear();
    FConnectionLost = false;
    FReconnectAttempts = 0;
}

TConnectionSupervisor::TAction TConnectionSupervisor::Tick(bool opening, bool portOpen, bool autoReconnect)
{
    if (!Kept() || opening || FSuspended)
        return TAction::None;
    if (portOpen) {
        FConnectionLost = false;
        FReconnectAttempts = 0;
        return TAction::None;
    }
    if (!FConnectionLost) {
        FConnectionLost = true;
        FReconnectAttempts = 0;
        FTicksSinceAttempt = 0;
        return TAction::Lost;
    }
    if (!autoReconnect)
        return TAction::None;
    // A board being flashed is away for tens of seconds: after the quick
    // attempts the session keeps trying, less often, until it is back or
    // the user closes.
    ++FTicksSinceAttempt;
    if (FReconnectAttempts >= QuickReconnectAttempts && FTicksSinceAttempt < SlowReconnectTicks)
        return TAction::None;
    FTicksSinceAttempt = 0;
    ++FReconnectAttempts;
    return TAction::Reconnect;
}
