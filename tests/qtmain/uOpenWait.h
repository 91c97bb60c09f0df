#pragma once
// Opening a port runs on a worker thread and its outcome reaches the window
// through the event loop. Tests that press Open wait here for it to arrive.
#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <functional>
#include <thread>

#include "uSessionTab.h"
#include "uTerminalSession.h"

// Spins the event loop until done() holds, at most timeoutMs; done()'s last word.
inline bool SpinUntil(const std::function<bool()> &done, int timeoutMs = 15000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Waits until no opening is under way (its outcome has been handled).
inline bool WaitOpening(TSessionTab &form, int timeoutMs = 15000)
{
    return SpinUntil([&] { return !form.Session().Opening(); }, timeoutMs);
}

// Presses btnConnect (Open, Close or Cancel) and waits for an opening it
// began to end.
inline bool ClickConnect(TSessionTab &form, int timeoutMs = 15000)
{
    form.btnConnectClick();
    return WaitOpening(form, timeoutMs);
}
