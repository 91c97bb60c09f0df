#pragma once
// The supervision of a kept connection: which port the user opened and has
// not closed, whether it was lost, and when to try it again.
//
// Plain state with one decision a tick (Tick); it touches no port and fires
// no event. The session does what a decision calls for (stopping reception,
// reopening through its opener, telling the window), so the order of what
// the window hears stays in one place.
#include <cstdint>
#include <string>

class TConnectionSupervisor {
public:
    // A lost port is tried once a tick QuickReconnectAttempts times, then
    // every SlowReconnectTicks ticks until the device returns or the user
    // closes: a board being re-flashed is away for tens of seconds.
    static constexpr int32_t QuickReconnectAttempts = 5;
    static constexpr int32_t SlowReconnectTicks = 2;

    // What a tick of the monitor calls for.
    enum class TAction {
        None,      // nothing to do
        Lost,      // the kept port was found closed: take it down and tell
        Reconnect, // try to reopen it now, as attempt ReconnectAttempts()
    };

    // A connection is kept: opened by the user and not closed since.
    bool Kept() const { return !FKeptPort.empty(); }
    int32_t ReconnectAttempts() const { return FReconnectAttempts; }

    // An opening got through: attempt 0 (the user's) keeps port from now
    // on; a reconnection goes on with the port it kept.
    void Opened(int32_t attempt, const std::string &port);
    // The user closed: nothing is kept.
    void Forget();
    // A loss the user chose not to reconnect after: the port is no longer kept.
    void LetGo() { FKeptPort.clear(); }
    // Until Resume nothing is supervised; the connection stays kept.
    void Suspend() { FSuspended = true; }
    void Resume() { FSuspended = false; }

    // One tick: opening, an opening is under way; portOpen, the engine
    // holds the port. Nothing while nothing is kept, while opening or
    // while suspended.
    TAction Tick(bool opening, bool portOpen, bool autoReconnect);

private:
    std::string FKeptPort;
    bool FSuspended = false; // Suspend until Resume: no supervision
    bool FConnectionLost = false;
    int32_t FReconnectAttempts = 0;
    // Ticks since the last attempt, for the slow attempts.
    int32_t FTicksSinceAttempt = 0;
};
