#pragma once
// What a terminal session tells the window. Each part of the session fires
// the events of its own job; every one of them runs on the UI thread (see
// TTerminalSession::SetPoster).
#include <cstdint>
#include <functional>
#include <string>

#include "uSerialEngine.h"

struct TSessionEvents {
    // The port was opened by Open, BeginOpen or a reconnection.
    std::function<void()> OnOpened;
    // An opening begun by BeginOpen failed: config as asked, the port
    // layer's text and code (see TSerialEngine::OpenErrorCode).
    std::function<void(const TSerialConfig &config, const std::string &error, int32_t code)> OnOpenFailed;
    // Close ended the session's connection on request.
    std::function<void()> OnClosed;
    // The receive thread ended on its own (device gone, read error); the
    // port is closed. failure: the thread's error text, empty when none.
    std::function<void(const std::string &failure)> OnReceiveEnded;
    // The monitor found the kept port closed; reconnecting: automatic
    // reconnection will try.
    std::function<void(bool reconnecting)> OnLost;
    // A reconnection attempt (1-based) is about to open the port.
    std::function<void(int32_t attempt)> OnReconnecting;
    std::function<void(int32_t attempt)> OnReconnected;
    // Bytes went out and were recorded (store, counter, log) since the last
    // notice: the sender thread records them as they go out; this tells the
    // UI thread (through the poster).
    std::function<void(int64_t written)> OnSent;
    // A receive thread was released: a character split across its last
    // chunk will not be completed.
    std::function<void()> OnReceiveStopped;
    // The store could not take a chunk (a full disk): from now on chunks are
    // counted but not stored. Told once, with the store's error text.
    std::function<void(const std::string &error)> OnStoreFailed;
    // The record was cleared after storing had stopped: chunks are stored again.
    std::function<void()> OnStoreResumed;
    // Something was stored after the view went idle (NoteViewIdle): its
    // tick is due again. Through the poster, once per idle spell.
    std::function<void()> OnRecordGrew;
};
