#include "uSendWorker.h"

#include "uThreadName.h"

#include <algorithm>
#include <chrono>

TSendWorker::TSendWorker(TWrite write, TRecord record, std::function<void()> wake)
    : FWrite(std::move(write)), FRecord(std::move(record)), FWake(std::move(wake))
{
}

TSendWorker::~TSendWorker()
{
    {
        std::lock_guard<std::mutex> guard(FLock);
        FQuit = true;
        FCancel = true;
    }
    FChanged.notify_all();
    if (FThread.joinable())
        FThread.join();
}

bool TSendWorker::StartBytes(std::vector<uint8_t> bytes, int32_t sliceBytes)
{
    if (Busy())
        return false;
    FBytes = std::move(bytes);
    FBytesTaken = false;
    FSize = static_cast<int64_t>(FBytes.size());
    return Begin(TKind::Bytes, 0, sliceBytes);
}

bool TSendWorker::StartFile(const std::filesystem::path &path, int32_t chunkBytes, int32_t delayMs,
                            int32_t sliceBytes, std::string &why)
{
    if (Busy()) {
        why.clear();
        return false;
    }
    if (!FChunker.Open(path, chunkBytes, why))
        return false;
    FSize = FChunker.Size();
    return Begin(TKind::File, delayMs, sliceBytes);
}

bool TSendWorker::Begin(TKind kind, int32_t delayMs, int32_t sliceBytes)
{
    FDelayMs = std::max<int32_t>(0, delayMs);
    FSliceBytes = std::max<int32_t>(1, sliceBytes);
    FSent.store(0, std::memory_order_release);
    {
        std::unique_lock<std::mutex> lock(FLock);
        // The last job's wake may still be returning on the thread.
        FChanged.wait(lock, [&] { return FEndTold; });
        FKind = kind;
        FState = TState::Running;
        FError.clear();
        FCancel = false;
        FEnded = false;
        FEndTold = false;
        FPending = true;
    }
    FChanged.notify_all();
    // One thread for every job, made at the first.
    if (!FThread.joinable())
        FThread = std::thread(&TSendWorker::Loop, this);
    return true;
}

void TSendWorker::Loop()
{
    TThreadName::SetCurrent("tarvi-sender");
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(FLock);
            FChanged.wait(lock, [&] { return FQuit || FPending; });
            if (FQuit && !FPending)
                return;
            FPending = false;
        }
        Run();
    }
}

bool TSendWorker::NextChunk(std::vector<uint8_t> &chunk, bool &failed, std::string &why)
{
    failed = false;
    if (FKind == TKind::Bytes) {
        if (FBytesTaken)
            return false;
        FBytesTaken = true;
        chunk = std::move(FBytes);
        FBytes = {};
        return !chunk.empty();
    }
    if (FChunker.AtEnd())
        return false;
    if (!FChunker.Next(chunk, why)) {
        failed = true;
        return false;
    }
    return true;
}

void TSendWorker::Run()
{
    std::vector<uint8_t> chunk;
    std::string why;
    bool first = true;
    while (true) {
        bool stop;
        {
            std::unique_lock<std::mutex> lock(FLock);
            // The delay comes between chunks; a cancel cuts it short.
            if (!FCancel && !first && FDelayMs > 0 && (FKind != TKind::File || !FChunker.AtEnd()))
                FChanged.wait_for(lock, std::chrono::milliseconds(FDelayMs), [&] { return FCancel; });
            stop = FCancel;
        }
        if (stop)
            return End(TState::Stopped, {});
        first = false;
        bool failed = false;
        if (!NextChunk(chunk, failed, why))
            return failed ? End(TState::Failed, why) : End(TState::Finished, {});

        int32_t done = 0;
        const auto length = static_cast<int32_t>(chunk.size());
        bool ok = true;
        bool cancelled = false;
        while (done < length) {
            const int32_t n = std::min(FSliceBytes, length - done);
            int32_t sent = 0;
            ok = FWrite(chunk.data() + done, n, sent, why);
            done += std::clamp(sent, 0, n);
            if (!ok)
                break;
            if (done < length) {
                std::lock_guard<std::mutex> guard(FLock);
                if (FCancel) {
                    cancelled = true;
                    break;
                }
            }
        }
        if (done > 0) {
            if (FRecord)
                FRecord(chunk.data(), done);
            FSent.fetch_add(done, std::memory_order_acq_rel);
            if (FWake)
                FWake();
        }
        if (!ok) {
            // A write cut short by a cancel (a close) is a stop, not a failure.
            bool stop;
            {
                std::lock_guard<std::mutex> guard(FLock);
                stop = FCancel;
            }
            return stop ? End(TState::Stopped, {}) : End(TState::Failed, why);
        }
        if (cancelled)
            return End(TState::Stopped, {});
    }
}

void TSendWorker::End(TState state, const std::string &error)
{
    if (FKind == TKind::File)
        FChunker.Close();
    FBytes = {};
    {
        std::lock_guard<std::mutex> guard(FLock);
        FState = state;
        FError = error;
        FEnded = true;
    }
    FChanged.notify_all();
    if (FWake)
        FWake();
    {
        std::lock_guard<std::mutex> guard(FLock);
        FEndTold = true;
    }
    FChanged.notify_all();
}

TSendWorker::TState TSendWorker::Take(int64_t &sent, std::string &error)
{
    std::lock_guard<std::mutex> guard(FLock);
    sent = FSent.load(std::memory_order_acquire);
    const TState state = FState;
    error = FError;
    if (state != TState::Running && state != TState::Idle)
        FState = TState::Idle; // the end is told once
    return state;
}

bool TSendWorker::Cancel(int32_t waitMs)
{
    std::unique_lock<std::mutex> lock(FLock);
    if (!FEnded)
        FCancel = true;
    FChanged.notify_all();
    return FChanged.wait_for(lock, std::chrono::milliseconds(std::max<int32_t>(0, waitMs)), [&] { return FEnded; });
}

void TSendWorker::Join()
{
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait(lock, [&] { return FEnded && FEndTold; });
}

bool TSendWorker::Active() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return FState != TState::Idle && !FCancel;
}

bool TSendWorker::Busy() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return !FEnded;
}

TSendWorker::TKind TSendWorker::Kind() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return FKind;
}
