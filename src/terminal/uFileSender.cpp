/*
 * Sends one file at a time on a worker thread and returns the written bytes in order. Start opens
 * the file and launches Run, which reads chunks, writes them in slices and queues them with Push;
 * End publishes the outcome, and the owner collects pieces and outcome with Take. FLock guards the
 * queue, the state and the flags. FChanged serves two waiters: the thread, held by a full backlog
 * or a delay, and Cancel, waiting for the end.
 */
#include "uFileSender.h"

#include "uThreadName.h"

#include <algorithm>
#include <chrono>

TFileSender::~TFileSender()
{
    // Cancel(0) only sets the flag; Join does the waiting. Destroying a std::thread that is still
    // joinable would terminate the program.
    Cancel(0);
    Join();
}

bool TFileSender::Start(const std::filesystem::path &path, int32_t chunkBytes, int32_t delayMs, int32_t sliceBytes,
                        TWrite write, std::function<void()> wake, std::string &why)
{
    // The old thread uses FChunker and the callbacks without a lock, so it must be gone before
    // they are replaced.
    Cancel(0);
    Join();
    if (!FChunker.Open(path, chunkBytes, why))
        return false;
    FSize = FChunker.Size();
    FWrite = std::move(write);
    FWake = std::move(wake);
    {
        std::lock_guard<std::mutex> guard(FLock);
        FPieces.clear();
        FBacklogBytes = 0;
        FState = TState::Running;
        FError.clear();
        FCancel = false;
        FEnded = false;
    }
    // A slice of 0 would never advance Run's inner loop, hence the minimum of 1.
    FThread = std::thread(&TFileSender::Run, this, std::max<int32_t>(0, delayMs), std::max<int32_t>(1, sliceBytes));
    return true;
}

void TFileSender::Run(int32_t delayMs, int32_t sliceBytes)
{
    TThreadName::SetCurrent("tarvi-sender");
    std::vector<uint8_t> chunk;
    std::string why;
    while (true) {
        bool cancel;
        {
            std::unique_lock<std::mutex> lock(FLock);
            // A window that does not take its pieces (a modal box) holds the
            // send rather than let the backlog grow.
            FChanged.wait(lock, [&] {
                // Checked before a chunk is read, so the backlog can pass the byte limit by up to
                // one chunk. The piece count bounds many tiny chunks.
                return FCancel || (FBacklogBytes < MaxBacklogBytes && FPieces.size() < MaxBacklogPieces);
            });
            cancel = FCancel;
        }
        if (cancel)
            return End(TState::Stopped, {});
        if (FChunker.AtEnd())
            return End(TState::Finished, {});
        if (!FChunker.Next(chunk, why))
            return End(TState::Failed, why);

        int32_t done = 0;
        const auto length = static_cast<int32_t>(chunk.size());
        bool ok = true;
        bool cancelled = false;
        while (done < length) {
            // A chunk of 1000 bytes with slices of 400 goes out as 400, 400 and 200.
            const int32_t n = std::min(sliceBytes, length - done);
            if (!FWrite(chunk.data() + done, n, why)) {
                ok = false;
                break;
            }
            done += n;
            if (done < length) {
                std::lock_guard<std::mutex> guard(FLock);
                if (FCancel) {
                    cancelled = true;
                    break;
                }
            }
        }
        // Slices written before a failure or cancel are still handed back, so the record matches
        // them.
        if (done > 0) {
            chunk.resize(static_cast<size_t>(done));
            Push(std::move(chunk));
            chunk = {};
        }
        if (!ok)
            return End(TState::Failed, why);
        if (cancelled)
            return End(TState::Stopped, {});
        if (delayMs > 0 && !FChunker.AtEnd()) {
            // A cancel cuts the delay short; the loop's head ends the send.
            std::unique_lock<std::mutex> lock(FLock);
            // Take notifies FChanged too; the predicate keeps that from cutting the delay short.
            FChanged.wait_for(lock, std::chrono::milliseconds(delayMs), [&] { return FCancel; });
        }
    }
}

void TFileSender::Push(std::vector<uint8_t> &&piece)
{
    {
        std::lock_guard<std::mutex> guard(FLock);
        FBacklogBytes += piece.size();
        FPieces.push_back(std::move(piece));
    }
    // Called without FLock, so the callback may lead to a Take.
    if (FWake)
        FWake();
}

void TFileSender::End(TState state, const std::string &error)
{
    FChunker.Close();
    {
        std::lock_guard<std::mutex> guard(FLock);
        FState = state;
        FError = error;
        FEnded = true;
    }
    FChanged.notify_all();
    if (FWake)
        FWake();
}

TFileSender::TState TFileSender::Take(std::vector<std::vector<uint8_t>> &pieces, std::string &error)
{
    pieces.clear();
    TState state;
    {
        std::lock_guard<std::mutex> guard(FLock);
        while (!FPieces.empty()) {
            pieces.push_back(std::move(FPieces.front()));
            FPieces.pop_front();
        }
        FBacklogBytes = 0;
        state = FState;
        error = FError;
        // Pieces are queued before End sets the state, so the final state arrives together with
        // the last of them.
        if (state != TState::Running && state != TState::Idle)
            FState = TState::Idle; // the end is told once
    }
    FChanged.notify_all();
    if (state != TState::Running && state != TState::Idle)
        Join();
    return state;
}

bool TFileSender::Cancel(int32_t waitMs)
{
    std::unique_lock<std::mutex> lock(FLock);
    // Without a running send no flag is set, and the wait returns at once if the thread has ended.
    if (FState == TState::Running)
        FCancel = true;
    FChanged.notify_all();
    return FChanged.wait_for(lock, std::chrono::milliseconds(std::max<int32_t>(0, waitMs)), [&] { return FEnded; });
}

void TFileSender::Join()
{
    if (FThread.joinable())
        FThread.join();
}

bool TFileSender::Active() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return FState != TState::Idle && !FCancel;
}

bool TFileSender::Busy() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return !FEnded;
}
