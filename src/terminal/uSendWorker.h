#pragma once
// The one thread every sent byte goes out on, so a slow line, a device
// holding flow control or a long delay between chunks never holds up the
// window. It runs one job at a time: one command's bytes, or a file read a
// chunk at a time. A job's bytes are written in slices (a cancel takes
// effect after the slice under way; the owner cancels the write itself
// through the engine at a close), and each chunk that went out, whole or in
// part, is handed to the record callback on this thread as soon as it has
// gone out, so that its record keeps its true place among received ones.
// The owner's thread takes each job's end once (Take).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "uFileChunker.h"

class TSendWorker {
public:
    // Writes length bytes; false with the reason when not all went out;
    // sent receives what did, also then.
    using TWrite = std::function<bool(const uint8_t *data, int32_t length, int32_t &sent, std::string &why)>;
    // Bytes that went out, one call per chunk (the part that went out of a
    // chunk that failed or was cancelled). Called on the sender thread.
    using TRecord = std::function<void(const uint8_t *data, int32_t length)>;

    enum class TKind {
        None,
        Bytes, // one command's bytes
        File,  // a file in chunks
    };
    enum class TState {
        Idle,     // nothing started, or the end was already taken
        Running,  // the job is reading or writing
        Finished, // every byte went out
        Failed,   // reading or writing failed (the error says why)
        Stopped,  // cancelled; the job has ended
    };

    // write and record are called on the sender thread; wake there after
    // each recorded chunk and at every job's end (may be empty).
    TSendWorker(TWrite write, TRecord record, std::function<void()> wake);
    ~TSendWorker();
    TSendWorker(const TSendWorker &) = delete;
    TSendWorker &operator=(const TSendWorker &) = delete;

    // Starts sending bytes. False while a job has not ended.
    bool StartBytes(std::vector<uint8_t> bytes, int32_t sliceBytes);
    // Opens path and starts sending it. False with the system's reason for
    // a file that cannot be opened, or while a job has not ended.
    bool StartFile(const std::filesystem::path &path, int32_t chunkBytes, int32_t delayMs, int32_t sliceBytes,
                   std::string &why);
    // The end of the last job, once: Finished, Failed or Stopped, then Idle
    // again; Running while it runs. sent: its bytes that went out.
    TState Take(int64_t &sent, std::string &error);
    // Asks the job to stop after the slice under way; waits for it at most
    // waitMs. True when the job has ended.
    bool Cancel(int32_t waitMs);
    // Waits for the job under way to end (Cancel first to make it short),
    // and for its end's wake to return: afterwards the job calls nothing.
    void Join();
    // A job is under way or its end not yet taken, and not cancelled.
    bool Active() const;
    // The job has not ended yet (it may be finishing a cancelled slice).
    bool Busy() const;
    // What the current (or last) job sends.
    TKind Kind() const;
    // The file's size for a file job.
    int64_t Size() const { return FSize; }
    // Bytes of the current (or last) job that went out and were recorded.
    int64_t Sent() const { return FSent.load(std::memory_order_acquire); }

private:
    bool Begin(TKind kind, int32_t delayMs, int32_t sliceBytes);
    void Loop();
    void Run();
    // The job's next chunk; false at its end or (with why) on a read error.
    bool NextChunk(std::vector<uint8_t> &chunk, bool &failed, std::string &why);
    void End(TState state, const std::string &error);

    TWrite FWrite;
    TRecord FRecord;
    std::function<void()> FWake;
    std::thread FThread;

    // The job; set by Begin while no job runs, the thread's alone until it ends.
    TFileChunker FChunker;
    std::vector<uint8_t> FBytes;
    bool FBytesTaken = false;
    int32_t FDelayMs = 0;
    int32_t FSliceBytes = 1;
    int64_t FSize = 0;
    std::atomic<int64_t> FSent{0};

    mutable std::mutex FLock;
    std::condition_variable FChanged;
    TKind FKind = TKind::None;
    TState FState = TState::Idle;
    std::string FError;
    bool FPending = false; // a job waits for the thread
    bool FCancel = false;
    bool FEnded = true;
    // The end's wake has returned: nothing of the job calls out any more.
    bool FEndTold = true;
    bool FQuit = false;
};
