#pragma once
// Session logs: every chunk received or sent during a logging session becomes
// one line in a hexadecimal dump file (.bin.log) and one line in a readable
// text file (.txt.log), stamped with the time the chunk was queued.
//
// Received chunks reach the writer's queue through the receive fan-out, sent
// chunks through LogTX; a TLogThread is the only one that touches the files.
//
// Beside the two, a session may also write a frame log (.frames.log: one
// entry per frame as the receive view shows it, UTF-8, CR LF) and a raw
// capture (.raw: the received bytes exactly, nothing added).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "uFramePipeline.h"
#include "uMessageQueue.h"

// What a logging session writes besides the two files, and how frames are
// cut and shown in the frame log.
struct TLogExtras {
    bool FrameLog = false;
    bool RawLog = false;
    TFramingRule Rule;
    double CharTimeUs = 0;
    TFrameRenderOptions Render;
};

// Writes the records of one logging session to its two files.
class TLogThread {
public:
    static constexpr int64_t DefaultMaxFileSize = 10485760;

    // Created stopped; Start runs Execute on its own thread.
    TLogThread(TMessageQueue &queue, std::string binPath, std::string txtPath,
               int64_t maxFileSize = DefaultMaxFileSize);
    // The same with a frame log and a raw capture, each when its path is
    // not empty (they are taken with the pair, or the opening fails).
    TLogThread(TMessageQueue &queue, std::string binPath, std::string txtPath, std::string framesPath,
               std::string rawPath, const TLogExtras &extras, int64_t maxFileSize = DefaultMaxFileSize);
    // Requests the end, waits for it and closes both files.
    virtual ~TLogThread();
    TLogThread(const TLogThread &) = delete;
    TLogThread &operator=(const TLogThread &) = delete;

    void Start();
    // Ends the loop after writing what is waiting in the queue at that moment.
    void Terminate() { FTerminated.store(true, std::memory_order_release); }
    bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
    void WaitFor();
    bool Running() const { return FRunning.load(std::memory_order_acquire); }

    // Waits until the thread has tried to open both files; false on timeout.
    bool WaitReady(std::chrono::milliseconds limit);
    void WaitReady();
    // Both files were opened, and under which names: set before Ready and
    // never changed afterwards (rotation changes BinPath, not these).
    bool FilesOpen() const { return FFilesOpen.load(std::memory_order_acquire); }
    const std::string &OpenedBinPath() const { return FOpenedBinPath; }
    const std::string &OpenedTxtPath() const { return FOpenedTxtPath; }
    // Run on the thread before it opens its files, with the names it is
    // about to try (tests hold the opening back or take a name meanwhile).
    using TBeforeOpen = std::function<void(const std::string &binPath, const std::string &txtPath)>;
    void SetBeforeOpen(TBeforeOpen hook) { FBeforeOpen = std::move(hook); }
    bool Ready() const { return FReady.load(std::memory_order_acquire); }
    bool OpenFailed() const { return FOpenFailed.load(std::memory_order_acquire); }
    // A line could not be written (a full disk) or a rotated file could not
    // be created: writing has ended, every line before it is whole. Which
    // file and why, as text.
    bool WriteFailed() const { return FWriteFailed.load(std::memory_order_acquire); }
    std::string FailurePath() const
    {
        std::lock_guard<std::mutex> lock(FFailureLock);
        return FFailurePath;
    }
    std::string FailureError() const
    {
        std::lock_guard<std::mutex> lock(FFailureLock);
        return FFailureError;
    }

    // The thread body and its steps. Run on the calling thread when called
    // directly (benchmarks do so without Start).
    void Execute();
    void OpenFiles();
    // False when a rotated file could not be created (the session's writing ends).
    bool WriteRecord(const TQueueMessage &record);
    bool RotateBinFile();
    bool RotateTxtFile();
    // The frame log's frames that went quiet by the steady time nowUs.
    bool IdleFrames(uint64_t nowUs);
    // The frame still under way, at the end of the session.
    bool FlushFrames();

    // Only meaningful while the thread is not running or from the thread itself.
    const std::string &BinPath() const { return FBinPath; }
    const std::string &TxtPath() const { return FTxtPath; }
    int64_t BinWritten() const { return FBinWritten; }
    int64_t TxtWritten() const { return FTxtWritten; }
    const std::string &FramesPath() const { return FFramesPath; }
    const std::string &RawPath() const { return FRawPath; }

private:
    struct TLogFile; // an open file of the platform
    bool Rotate(std::unique_ptr<TLogFile> &file, std::string &path, const std::string &stem,
                const char *ending, int64_t &written);
    bool WriteLine(TLogFile &file, const std::string &path, int64_t &written);
    void Fail(const std::string &path, int error);
    bool WriteFrames(TDataDirection direction, const TCaptureStamp &stamp, const uint8_t *data, int32_t n);
    // Writes the frame entries collected in FFrameText.
    bool WriteFrameText();
    void FormatPrefix(const TQueueMessage &record);

    TMessageQueue &FQueue;
    std::string FBinPath;
    std::string FTxtPath;
    // The first files' names without their endings: rotated files are named
    // from these, so names do not grow with every rotation.
    std::string FBinStem;
    std::string FTxtStem;
    int64_t FMaxFileSize;
    std::unique_ptr<TLogFile> FBinFile;
    std::unique_ptr<TLogFile> FTxtFile;
    std::string FFramesPath;
    std::string FRawPath;
    std::string FFramesStem;
    std::unique_ptr<TLogFile> FFramesFile;
    std::unique_ptr<TLogFile> FRawFile;
    int64_t FFramesWritten = 0;
    int64_t FRawWritten = 0;
    TFramePipeline FFrames;
    std::string FFrameText;
    TFramePipeline::TSink FFrameSink;
    int64_t FBinWritten = 0;
    int64_t FTxtWritten = 0;
    std::atomic<bool> FOpenFailed{false};
    std::atomic<bool> FWriteFailed{false};
    mutable std::mutex FFailureLock;
    std::string FFailurePath;
    std::string FFailureError;
    std::atomic<bool> FReady{false};
    std::atomic<bool> FFilesOpen{false};
    std::string FOpenedBinPath;
    std::string FOpenedTxtPath;
    TBeforeOpen FBeforeOpen;
    std::mutex FReadyLock;
    std::condition_variable FReadyCv;

    std::thread FThread;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FRunning{false};

    // Reused from line to line.
    std::string FPrefix;
    std::string FLine;
    int64_t FPrefixSecond = -1;
    char FClock[16] = {};
};

class TLogManager {
public:
    static constexpr int32_t QueueCapacity = 1024;

    TLogManager();
    // Stops a running session.
    virtual ~TLogManager();
    TLogManager(const TLogManager &) = delete;
    TLogManager &operator=(const TLogManager &) = delete;

    // Starts a session writing <folder>/<portName>_<YYYYMMDD_HHmmss>.bin.log
    // and .txt.log, and .frames.log and .raw as the extras say (portName is
    // UTF-8). Returns once the thread has tried the files: true only when
    // all are open; false if a session is active or a file cannot be
    // created (then no thread is left running). File names given out by
    // this unit are UTF-8 strings: turn them into paths with
    // std::filesystem::u8path.
    bool Start(const std::filesystem::path &folder, const std::string &portName);
    // A port name as it goes into log file names: "\\", "/" and ":" become
    // "_" (a device path, a network address); empty gives "COM".
    static std::string FilePortName(const std::string &port);
    // Ends the session after writing what was queued before the call.
    void Stop();
    // Queues a sent chunk while a session is active, in pieces of at most
    // 4096 bytes (one line each), stamped with the clocks now.
    void LogTX(const void *data, int32_t count);
    // The same for a chunk sent at stamp (the stamp its record keeps).
    void LogTX(const void *data, int32_t count, const TCaptureStamp &stamp);
    // The session's writing ended on a write error (see TLogThread); Stop
    // still has to be called.
    bool WriteFailed() const;
    std::string FailurePath() const { return FThread ? FThread->FailurePath() : std::string(); }
    std::string FailureError() const { return FThread ? FThread->FailureError() : std::string(); }

    // Taken at the next Start: which extra files, and how frames are cut
    // and shown (the receive view's choices).
    void SetExtras(const TLogExtras &extras) { FExtras = extras; }
    const TLogExtras &Extras() const { return FExtras; }
    void SetFrameLog(bool on) { FExtras.FrameLog = on; }
    void SetRawLog(bool on) { FExtras.RawLog = on; }
    void SetFrameFormat(const TFramingRule &rule, double charTimeUs, const TFrameRenderOptions &render)
    {
        FExtras.Rule = rule;
        FExtras.CharTimeUs = charTimeUs;
        FExtras.Render = render;
    }

    bool Active() const { return FActive; }
    const std::string &BinFileName() const { return FBinFileName; }
    const std::string &TxtFileName() const { return FTxtFileName; }
    // Empty when the session writes none.
    const std::string &FramesFileName() const { return FFramesFileName; }
    const std::string &RawFileName() const { return FRawFileName; }
    TMessageQueue &Queue() { return *FQueue; }

    // Size at which a file is continued in a new one (tests use small limits).
    void SetMaxFileSize(int64_t bytes) { FMaxFileSize = bytes; }
    int64_t MaxFileSize() const { return FMaxFileSize; }
    // Handed to each session's thread (see TLogThread::SetBeforeOpen).
    void SetBeforeOpen(TLogThread::TBeforeOpen hook) { FBeforeOpen = std::move(hook); }

private:
    std::unique_ptr<TMessageQueue> FQueue;
    // Read by the sender thread (LogTX) while the UI thread starts and stops.
    std::atomic<bool> FActive{false};
    std::string FBinFileName;
    std::string FTxtFileName;
    std::string FFramesFileName;
    std::string FRawFileName;
    TLogExtras FExtras;
    std::unique_ptr<TLogThread> FThread;
    int64_t FMaxFileSize = TLogThread::DefaultMaxFileSize;
    TLogThread::TBeforeOpen FBeforeOpen;
};

// Local date and time as "YYYYMMDD_HHmmss", the stamp in log file names.
std::string LogFileStamp();
