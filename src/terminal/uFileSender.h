#pragma once
// Sends a file on a thread of its own, so a slow line, a device holding
// flow control or a long delay between chunks never holds up the window:
// it reads a chunk, writes it in slices (a cancel takes effect after the
// slice under way), waits the delay and hands every written piece back to
// the owner's thread, which records it (store, TX counter, log, view). Only
// a bounded backlog of unrecorded pieces is held; past it the thread waits.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "uFileChunker.h"

class TFileSender {
public:
    // Writes length bytes; false with the reason when not all went out.
    using TWrite = std::function<bool(const uint8_t *data, int32_t length, std::string &why)>;

    enum class TState {
        Idle,     // nothing started, or the end was already taken
        Running,  // the thread is reading or writing
        Finished, // every byte went out (pieces may still wait to be taken)
        Failed,   // reading or writing failed (Error says why)
        Stopped,  // cancelled; the thread has ended
    };

    // Pieces held back for recording before the thread waits.
    static constexpr size_t MaxBacklogBytes = 8u << 20;
    static constexpr size_t MaxBacklogPieces = 4096;

    TFileSender() = default;
    ~TFileSender();
    TFileSender(const TFileSender &) = delete;
    TFileSender &operator=(const TFileSender &) = delete;

    // Opens path and starts the thread. False with the system's reason for
    // a file that cannot be opened. A sender still running is stopped first.
    // sliceBytes: the most written in one call; wake: called on the thread
    // after each piece and at the end (may be empty).
    bool Start(const std::filesystem::path &path, int32_t chunkBytes, int32_t delayMs, int32_t sliceBytes,
               TWrite write, std::function<void()> wake, std::string &why);
    // Takes the pieces written since the last call, oldest first; one per
    // chunk (a cancelled or failed chunk gives the part that went out).
    // Returns the state; once Finished, Failed or Stopped has been returned
    // with nothing left to take, the sender is Idle again.
    TState Take(std::vector<std::vector<uint8_t>> &pieces, std::string &error);
    // Asks the thread to stop after the slice under way; waits for it at
    // most waitMs. True when the thread has ended.
    bool Cancel(int32_t waitMs);
    // Waits for the thread to end (Cancel first to make it short).
    void Join();
    // Whether a file is being sent: started, not cancelled, and its end
    // (if reached) not yet taken.
    bool Active() const;
    // The thread has not ended yet (it may be finishing a cancelled slice).
    bool Busy() const;
    int64_t Size() const { return FSize; }

private:
    void Run(int32_t delayMs, int32_t sliceBytes);
    void Push(std::vector<uint8_t> &&piece);
    void End(TState state, const std::string &error);

    TWrite FWrite;
    std::function<void()> FWake;
    // Opened by Start; the thread's alone until it ends.
    TFileChunker FChunker;
    std::thread FThread;
    int64_t FSize = 0;

    mutable std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<std::vector<uint8_t>> FPieces;
    size_t FBacklogBytes = 0;
    TState FState = TState::Idle;
    std::string FError;
    bool FCancel = false;
    bool FEnded = true;
};
