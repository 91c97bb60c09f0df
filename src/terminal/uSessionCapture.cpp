#include "uSessionCapture.h"

#include <algorithm>
#include <ctime>
#include <system_error>

#include "uCommThread.h"
#include "uFileStore.h"
#include "uI18nManager.h"
#include "uLogManager.h"
#include "uMessageQueue.h"
#include "uThreadName.h"

TSessionCapture::TSessionCapture(const std::vector<std::filesystem::path> &storeDirs, TLogManager &log,
                                 TSessionEvents &events, const TPoster &poster, std::function<void()> receiveEnded)
    : FLog(log), FEvents(events), FPoster(poster), FReceiveEndedHandler(std::move(receiveEnded)),
      FGeneration(std::make_shared<std::atomic<unsigned>>(0))
{
    CreateStore(storeDirs);

    FDispatcher = std::make_unique<TMessageDispatcher>();
    FRecvQueue = std::make_unique<TMessageQueue>(RecvQueueSlots);
    // The window's tick takes what waits here every 50 ms; the capture
    // thread is the backstop for when the tick cannot run (a modal box, a
    // long tick). It looks on its own every CaptureWaitMs and is woken early
    // only when a sixteenth of the queue waits (a flood), not for every chunk;
    // while the view is idle it sleeps until the first chunk (NoteViewIdle).
    FRecvQueue->SetWakeThreshold(RecvQueueSlots / 16);
    FDispatcher->Subscribe(FRecvQueue.get());
    FMessage = std::make_unique<TQueueMessage>();
    FCaptureMessage = std::make_unique<TQueueMessage>();
    FSendMessage = std::make_unique<TQueueMessage>();
    FCapture = std::thread([this] {
        TThreadName::SetCurrent("tarvi-capture");
        CaptureLoop();
    });
}

TSessionCapture::~TSessionCapture()
{
    FDispatcher->Unsubscribe(FRecvQueue.get());
    FDispatcher.reset();
    FRecvQueue.reset();
    FStore.reset();
    std::error_code ec;
    // The store names its file in UTF-8, whatever the system's code page.
    if (!FStoreFileName.empty())
        std::filesystem::remove(std::filesystem::u8path(FStoreFileName), ec);
}

void TSessionCapture::CreateStore(const std::vector<std::filesystem::path> &storeDirs)
{
    namespace fs = std::filesystem;
    auto utf8 = [](const fs::path &p) {
        const std::u8string u = p.u8string();
        return std::string(u.begin(), u.end());
    };
    std::string tried;
    for (const fs::path &dir : storeDirs) {
        std::string name;
        try {
            std::error_code ec;
            fs::create_directories(dir, ec);
            // A name taken by an earlier run in the same second gets a
            // suffix; the store never opens an existing file.
            std::unique_ptr<TFileStore> store =
                TFileStore::CreateUnique(TFileStore::TimeStampedName(utf8(dir), "tarvi_session_", std::time(nullptr)));
            name = store->FileName();
            // A full disk (or a file size limit) still lets an empty file be
            // made: a trial write shows whether records will fit.
            const std::vector<uint8_t> probe(StoreProbeBytes, 0);
            store->Append(0, ddRX, probe.data(), StoreProbeBytes);
            store->Clear();
            FStore = std::move(store);
            FStoreFileName = name;
            return;
        } catch (const std::exception &e) {
            std::error_code ec;
            if (!name.empty())
                fs::remove(fs::u8path(name), ec);
            tried += "\n" + utf8(dir) + ": " + e.what();
        }
    }
    if (tried.empty())
        tried = "\n-";
    throw EStoreUnavailable(TranslateFmt("MSG_STORE_NO_FOLDER", tried.substr(1)));
}

void TSessionCapture::StopCapture()
{
    {
        std::lock_guard<std::mutex> guard(FCaptureLock);
        CaptureWaiting(*FCaptureMessage, INT32_MAX);
    }
    FRecvQueue->Shutdown();
    if (FCapture.joinable())
        FCapture.join();
}

void TSessionCapture::AddConsumer(TMessageQueue *queue)
{
    if (queue)
        FConsumers.push_back(queue);
}

void TSessionCapture::RemoveConsumer(TMessageQueue *queue)
{
    FConsumers.erase(std::remove(FConsumers.begin(), FConsumers.end(), queue), FConsumers.end());
    FDispatcher->Unsubscribe(queue);
}

void TSessionCapture::Fire(const std::function<void()> &event)
{
    if (event)
        event();
}

// ---------------------------------------------------------------------------
// The receive thread

void TSessionCapture::StartReceiving(TSerialEngine &engine, bool clearConsumers)
{
    if (FCommThread)
        return;
    // The window's queue is not cleared: the capture thread empties it, and
    // what it still holds from the previous opening belongs to the record.
    for (TMessageQueue *q : FConsumers) {
        // A shut queue has nobody taking from it and stays shut.
        if (clearConsumers && !q->IsClosed())
            q->Clear();
        FDispatcher->Subscribe(q);
    }
    FDispatcher->Subscribe(&FLog.Queue());

    FCommThread = FFactory ? FFactory(&engine, FDispatcher.get())
                           : std::make_unique<TCommThread>(&engine, FDispatcher.get());
    // The record keeps every byte of a network port: while its queue is
    // full the connection is not read and slows its sender down. The other
    // consumers keep their own drops.
    FCommThread->SetPacingQueue(FRecvQueue.get());
    FReceiveEnded.store(false, std::memory_order_release);
    // The notice comes on the receive thread; it is handled on the UI thread,
    // unless the thread it names has been released meanwhile.
    const unsigned generation = FGeneration->load();
    std::weak_ptr<std::atomic<unsigned>> gen = FGeneration;
    FCommThread->SetOnTerminate([this, gen, generation](TCommThread *) {
        auto g = gen.lock();
        if (!g || g->load() != generation)
            return;
        FReceiveEnded.store(true, std::memory_order_release);
        if (!FPoster)
            return;
        FPoster([this, gen, generation] {
            auto g2 = gen.lock();
            if (g2 && g2->load() == generation)
                FReceiveEndedHandler();
        });
    });
    FCommThread->Start();
}

void TSessionCapture::StopReceiving()
{
    if (!FCommThread)
        return;
    // A stop on request is not an error: no notice.
    FCommThread->SetOnTerminate({});
    FGeneration->fetch_add(1);
    FCommThread->Terminate();
    FCommThread->WaitFor();
    ReleaseCommThread();
}

void TSessionCapture::ReleaseCommThread()
{
    if (!FCommThread)
        return;
    FCommThread->SetOnTerminate({});
    FGeneration->fetch_add(1);
    FCommThread.reset();
    FReceiveEnded.store(false, std::memory_order_release);
    for (TMessageQueue *q : FConsumers)
        FDispatcher->Unsubscribe(q);
    FDispatcher->Unsubscribe(&FLog.Queue());
    Fire(FEvents.OnReceiveStopped);
}

bool TSessionCapture::TakeReceiveEnd(std::string &failure)
{
    if (!FCommThread)
        return false;
    failure = FCommThread->FailureText();
    FCommThread->WaitFor();
    ReleaseCommThread();
    return true;
}

int64_t TSessionCapture::ReceiveReads() const
{
    return FCommThread ? FCommThread->ReadsBegun() : 0;
}

// ---------------------------------------------------------------------------
// Received data

int32_t TSessionCapture::CaptureWaiting(TQueueMessage &msg, int32_t maxChunks)
{
    int32_t taken = 0;
    int64_t bytes = 0;
    while (taken < maxChunks && FRecvQueue->TryPop(msg) == qrOk) {
        ++taken;
        if (msg.Length < 1)
            continue;
        // A chunk that cannot be stored is still counted: storing stops and
        // the user is told once, on the UI thread. The chunks taken together
        // are written together.
        StoreChunk(msg.Stamp, static_cast<TDataDirection>(msg.Direction), msg.Data, msg.Length, true);
        bytes += msg.Length;
    }
    if (taken > 0)
        FlushStore();
    // Counted once written: whoever sees the count can read those records.
    FRxBytes.fetch_add(bytes, std::memory_order_acq_rel);
    return taken;
}

void TSessionCapture::CaptureLoop()
{
    // Short holds of the lock, so the UI thread's own drain and the send path
    // never wait long behind a burst.
    constexpr int32_t kChunksPerHold = 64;
    bool idle = false;
    for (;;) {
        // While the view is idle nothing else takes the chunks: sleep until
        // one comes, with no time-out to wake for on a silent line.
        FCaptureSleeps.store(idle, std::memory_order_release);
        const TQueueResult r = FRecvQueue->WaitReady(idle ? TMessageQueue::NoTimeout : CaptureWaitMs);
        FCaptureSleeps.store(false, std::memory_order_release);
        FCaptureWakes.fetch_add(1, std::memory_order_relaxed);
        if (r == qrClosed)
            return;
        bool grew = false;
        {
            std::lock_guard<std::mutex> guard(FCaptureLock);
            if (r == qrOk && CaptureWaiting(*FCaptureMessage, kChunksPerHold) > 0)
                grew = EndViewIdle();
            idle = FViewIdle;
        }
        if (grew)
            PostRecordGrew();
    }
}

bool TSessionCapture::EndViewIdle()
{
    if (!FViewIdle)
        return false;
    FViewIdle = false;
    FRecvQueue->SetWakeThreshold(RecvQueueSlots / 16);
    return true;
}

void TSessionCapture::PostRecordGrew()
{
    if (!FPoster)
        return;
    std::weak_ptr<int> alive = FAlive;
    FPoster([this, alive] {
        if (alive.lock() && FEvents.OnRecordGrew)
            FEvents.OnRecordGrew();
    });
}

bool TSessionCapture::NoteViewIdle(int32_t storeCount)
{
    std::lock_guard<std::mutex> guard(FCaptureLock);
    // Anything queued, or stored since the view last looked, keeps it going.
    if (FRecvQueue->Count() > 0 || FRxBytes.load(std::memory_order_acquire) != FRxReported ||
        (FStore && FStore->Count() != storeCount))
        return false;
    if (!FViewIdle) {
        FViewIdle = true;
        // The capture thread is woken by the first chunk, and is the one to
        // end the spell.
        FRecvQueue->SetWakeThreshold(1);
    }
    return true;
}

bool TSessionCapture::ViewIdle() const
{
    std::lock_guard<std::mutex> guard(FCaptureLock);
    return FViewIdle;
}

int64_t TSessionCapture::DrainReceived()
{
    int64_t total;
    bool grew = false;
    {
        std::lock_guard<std::mutex> guard(FCaptureLock);
        if (CaptureWaiting(*FMessage, INT32_MAX) > 0)
            grew = EndViewIdle();
        total = FRxBytes.load(std::memory_order_acquire);
    }
    if (grew)
        PostRecordGrew();
    const int64_t fresh = total - FRxReported;
    FRxReported = total;
    ReportStoreFailure();
    return fresh;
}

void TSessionCapture::StoreSent(const TCaptureStamp &stamp, const uint8_t *data, int32_t length)
{
    bool grew = false;
    {
        // Received chunks queued before these bytes went out are stored
        // before them.
        std::lock_guard<std::mutex> guard(FCaptureLock);
        CaptureWaiting(*FSendMessage, INT32_MAX);
        StoreChunk(stamp, ddTX, data, length);
        FTxBytes.fetch_add(length, std::memory_order_acq_rel);
        grew = EndViewIdle();
    }
    if (grew)
        PostRecordGrew();
}

TSessionCapture::TDropCounts TSessionCapture::Dropped() const
{
    TDropCounts d;
    d.Record = FRecvQueue->Dropped();
    d.Log = FLog.Queue().Dropped();
    for (TMessageQueue *q : FConsumers)
        d.Consumers += q->Dropped();
    return d;
}

template <class F>
void TSessionCapture::GuardStore(F &&write)
{
    // A full disk: what is stored stays readable; storing ends until a clear.
    FStoreGuard.Run(std::forward<F>(write));
}

void TSessionCapture::StoreChunk(const TCaptureStamp &stamp, TDataDirection direction, const uint8_t *data,
                                 int32_t length, bool later)
{
    GuardStore([&] {
        if (later)
            FStore->AppendLater(stamp, direction, data, length);
        else
            FStore->Append(stamp, direction, data, length);
    });
}

void TSessionCapture::FlushStore()
{
    GuardStore([&] { FStore->Flush(); });
}

void TSessionCapture::ReportStoreFailure()
{
    std::string error;
    {
        std::lock_guard<std::mutex> guard(FCaptureLock);
        if (!FStoreGuard.TakeFailureToTell(error))
            return;
    }
    if (FEvents.OnStoreFailed)
        FEvents.OnStoreFailed(error);
}

void TSessionCapture::ClearRecord()
{
    bool resumed;
    {
        std::lock_guard<std::mutex> guard(FCaptureLock);
        FStore->Clear();
        // The space the record took is free again: storing starts over.
        resumed = FStoreGuard.Rearm();
        FRxBytes.store(0, std::memory_order_release);
        FRxReported = 0;
        FTxBytes.store(0, std::memory_order_release);
    }
    if (resumed)
        Fire(FEvents.OnStoreResumed);
}
