#pragma once
// Runs a Lua 5.4 script against a terminal session, on a thread of its own.
//
// The script talks to the line through one table, `tarvi`, whose functions
// are also globals: send, sendhex, read, expect, crc16, hex, unhex, sleep,
// now, dtr, rts, brk, print, exit, framing and the modbus table (see the
// README). What it sends goes the session's one road of sent bytes
// (recorded, logged and counted like any send); what it reads are the
// received frames, cut from the bytes of the session's dispatcher by a
// framer with the engine's rule.
//
// Stop ends even an endless loop at once: a count hook looks at the stop
// flag every few thousand instructions, and every call that waits (read,
// expect, sleep, a call handed to the session's thread) wakes for it. The
// caller never waits for the script: Start and Stop return at once, and the
// end is told through the finished callback.
//
// The script cannot reach the shell or load native code: only the base,
// string, table, math, utf8 and coroutine libraries are there, `load` takes
// text only, and `os` has only time, clock, date and difftime. There is no
// `io` and no `require`.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "uFramer.h"
#include "uMessageQueue.h"

class TTerminalSession;
struct TSendResult;
struct lua_State;

// How a run ended.
enum class TScriptEnd {
    Finished, // the script returned
    Exited,   // it called exit(code)
    Error,    // a Lua error (syntax or run time)
    Stopped,  // Stop ended it
};

struct TScriptResult {
    TScriptEnd End = TScriptEnd::Finished;
    int32_t ExitCode = 0;  // exit(code); 1 for an error, 0 otherwise
    std::string Error;     // "chunk:line: message" for an error
    int32_t Line = 0;      // the script's line of the error, 0 when unknown
};

class TScriptEngine {
public:
    // Hands a call to the thread that owns the session (the UI thread); the
    // script waits for it (Stop wakes that wait too). Empty: the script's
    // thread makes the calls itself, for a caller that leaves the session to
    // the script while it runs (the headless run, tests).
    using TPoster = std::function<void(std::function<void()>)>;
    // Text the script prints, one call per print (a line, without its end).
    // Called on the script's thread.
    using TOutput = std::function<void(const std::string &text)>;
    // The run has ended; called on the script's thread as its last act.
    using TFinished = std::function<void(const TScriptResult &result)>;

    static constexpr int32_t QueueSlots = 1024;
    // The count hook's period: a runaway loop is stopped within microseconds.
    static constexpr int32_t HookInstructions = 1000;
    // Time-outs of read and expect, and of a Modbus exchange, when not given.
    static constexpr int32_t DefaultReadTimeoutMs = 1000;
    static constexpr int32_t DefaultModbusTimeoutMs = 1000;
    // How often a waiting read looks at the receive queue, in microseconds.
    static constexpr uint64_t PollUs = 2000;
    // How often a sleeping script's thread takes what arrived into frames.
    static constexpr uint64_t SleepTakeUs = 20000;
    // Received frames held for the script's next reads; the oldest go first.
    static constexpr size_t MaxHeldFrames = 4096;
    // What a script may allocate; beyond it allocations fail ("not enough memory").
    static constexpr size_t MemoryLimit = 256u * 1024u * 1024u;

    // Subscribes the engine's receive queue to the session (AddConsumer): the
    // session must outlive the engine. The queue is shut while no script
    // runs, so nothing piles up in it meanwhile.
    explicit TScriptEngine(TTerminalSession &session, TPoster poster = {});
    // Stops a running script and waits for its thread (within milliseconds).
    ~TScriptEngine();

    TScriptEngine(const TScriptEngine &) = delete;
    TScriptEngine &operator=(const TScriptEngine &) = delete;

    void SetOutput(TOutput output) { FOutput = std::move(output); }
    void SetOnFinished(TFinished finished) { FOnFinished = std::move(finished); }
    // The rule that cuts received bytes into frames for the next run (the
    // script can change it with framing()); charTimeUs: one character's time
    // on the line, for a gap counted in characters. Default: a gap of 3.5
    // characters, the end of a Modbus RTU frame.
    void SetFramingRule(const TFramingRule &rule, double charTimeUs);
    static TFramingRule DefaultFramingRule();

    // The largest script file ReadFile takes.
    static constexpr int64_t MaxScriptBytes = 4 * 1024 * 1024;
    // Reads a script file (a regular file only, at most MaxScriptBytes).
    // False with the user's text.
    static bool ReadFile(const std::filesystem::path &path, std::string &source, std::string &error);

    // Starts source on the script's thread; chunkName names it in error
    // texts ("poll.lua:12: ..."). False while a script runs. A syntax error
    // ends the run at once as an Error.
    bool Start(const std::string &source, const std::string &chunkName);
    // Asks the running script to end; returns at once.
    void Stop();
    // A run is under way (started and not yet ended).
    bool Running() const { return FRunning.load(std::memory_order_acquire); }
    // Waits up to timeoutMs for the run to end; true when it has. For the
    // headless run and tests, never for the window.
    bool WaitFinished(int32_t timeoutMs);
    // Joins a run that has ended (the thread is gone at once); Start does it.
    void Join();
    // The last run's outcome (valid once it has ended).
    TScriptResult Result() const;
    // Received bytes the running script's framer has taken so far.
    int64_t ReceivedBytes() const { return FReceivedBytes.load(std::memory_order_acquire); }

private:
    friend struct TScriptApi;

    void Run(std::string source, std::string chunkName);
    void Finish(const TScriptResult &result);
    // Sends bytes the session's one way, where the session lives, and waits
    // for them to go out; false when stopped first.
    bool SendOnSession(const std::vector<uint8_t> &bytes, TSendResult &result);
    // Runs fn where the session lives; false when stopped first.
    bool OnSessionThread(const std::function<void()> &fn);
    // The next received frame before deadlineUs (steady microseconds);
    // false at the deadline or when stopped (see Stopping).
    bool NextFrame(uint64_t deadlineUs, std::vector<uint8_t> &frame);
    // Waits until the steady time deadlineUs; false when stopped first.
    bool SleepUntil(uint64_t deadlineUs);
    // The script is to end: Stop, exit() or the owner going away.
    bool Stopping() const { return FStop.load(std::memory_order_acquire); }
    void TakeQueued(uint64_t nowUs);

    TTerminalSession &FSession;
    TPoster FPoster;
    TOutput FOutput;
    TFinished FOnFinished;

    TMessageQueue FQueue{QueueSlots};
    std::unique_ptr<TQueueMessage> FMessage;
    TFramingRule FRule;
    double FCharUs = 0;
    TFramer FFramer;
    std::deque<std::vector<uint8_t>> FFrames;

    std::thread FThread;
    std::atomic<bool> FRunning{false};
    std::atomic<bool> FStop{false};
    // Set by exit(): the code, and that the end is an exit rather than a stop.
    std::atomic<bool> FExitAsked{false};
    int32_t FExitCode = 0;
    std::atomic<int64_t> FReceivedBytes{0};

    // Guards FResult and the waits of sleep and of session calls; Stop and
    // the end of a run notify it.
    mutable std::mutex FLock;
    std::condition_variable FWake;
    TScriptResult FResult;
    bool FEnded = true;
    size_t FAllocated = 0; // script thread only (the allocator)
    lua_State *FLua = nullptr;
};
