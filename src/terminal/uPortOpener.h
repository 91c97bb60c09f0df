#pragma once
// The engine of one terminal session and the opening of its port, which may
// run on a worker thread (a network port may take seconds) and may be
// called off while it waits.
//
// It owns the engine: every other part of the session reaches the port
// through Engine(), which names the engine of the moment. A call-off that
// finds the worker still inside the driver leaves the old engine with that
// worker (it closes whatever it opens late) and goes on with a fresh one.
//
// It knows nothing of what an opening leads to: the session hands it the
// call that finishes an opening (starting reception, keeping the
// connection, the events) and runs no other part itself.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "uSerialEngine.h"

class TPortOpener {
public:
    using TEngineFactory = std::function<std::unique_ptr<TSerialEngine>()>;
    using TPoster = std::function<void(std::function<void()>)>;
    // An opening's end, on the UI thread: config as opened with, attempt as
    // begun, the port layer's text (SettingsFailureText) and code.
    using TFinish = std::function<void(const TSerialConfig &config, int32_t attempt, bool ok,
                                       const std::string &error, int32_t code)>;

    // engine: the engine to use; null: an engine on the system's serial ports.
    explicit TPortOpener(std::unique_ptr<TSerialEngine> engine);
    TPortOpener(const TPortOpener &) = delete;
    TPortOpener &operator=(const TPortOpener &) = delete;

    TSerialEngine &Engine() const { return *FEngine; }
    // The port is open and no opening is under way (one that has the port
    // counts as open only once it has finished).
    bool PortOpen() const { return !Opening() && FEngine && FEngine->IsOpen(); }
    // How an engine is made when a call-off leaves the current one with its
    // worker. Empty: an engine on the system's serial ports.
    void SetEngineFactory(TEngineFactory factory) { FEngineFactory = std::move(factory); }

    // An opening is under way.
    bool Opening() const { return FOpenWorker.joinable(); }
    // The attempt of the opening under way: 0 for the user's, else the
    // reconnection attempt.
    int32_t Attempt() const { return FOpenAttempt; }
    // Opens the engine's port with config (the caller has refused a second
    // opening). Without a poster at once, finish included; else on a worker
    // whose end finish hears through poster, unless called off first.
    void Begin(const TSerialConfig &config, int32_t attempt, const TPoster &poster, TFinish finish);
    // Calls off the opening under way and returns at once; see
    // TTerminalSession::CancelOpen.
    void Cancel();

    // The text for a failed Open or Reconfigure: each setting the device
    // substituted, with what was asked and what the device took, or the
    // port layer's own text when nothing was substituted.
    static std::string SettingsFailureText(const std::string &portError, const TSettingSubstitution &substitution);

private:
    // Shared with an opening's worker, which may outlive its call-off.
    std::shared_ptr<TSerialEngine> FEngine;
    TEngineFactory FEngineFactory;

    // The opening under way (BeginOpen, reconnection); a result posted for
    // an earlier generation (one called off) is dropped.
    std::thread FOpenWorker;
    int32_t FOpenAttempt = 0;
    std::shared_ptr<std::atomic<unsigned>> FOpenGeneration;
    // Between the worker and a call-off: whether the worker has finished,
    // and whether it was left to end on its own (then it reports nothing).
    struct TOpenJob {
        std::mutex Lock;
        bool Done = false;
        bool Abandoned = false;
    };
    std::shared_ptr<TOpenJob> FOpenJob;
};
