#include "uCommThread.h"

#include "uCaptureClock.h"
#include "uMessageQueue.h"
#include "uSerialEngine.h"
#include "uThreadName.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <typeinfo>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif
#if defined(__GNUG__)
#include <cstdlib>
#include <cxxabi.h>
#endif

namespace {

std::string TypeName(const std::type_info &type)
{
#if defined(__GNUG__)
    int status = 0;
    char *name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status == 0 && name) {
        std::string result = name;
        std::free(name);
        return result;
    }
#endif
    return type.name();
}

} // namespace

struct TCommThread::TPlatformThread {
#ifdef _WIN32
    HANDLE Handle = nullptr;
    DWORD Id = 0;

    // Not joined (the thread destroyed its own object): let it end on its own.
    ~TPlatformThread()
    {
        if (Handle)
            CloseHandle(Handle);
    }

    static DWORD WINAPI Main(LPVOID owner)
    {
        static_cast<TCommThread *>(owner)->Run();
        return 0;
    }
    bool Start(TCommThread *owner)
    {
        // A reservation of that size, committed as it is used.
        Handle = CreateThread(nullptr, StackSize, Main, owner, STACK_SIZE_PARAM_IS_A_RESERVATION, &Id);
        return Handle != nullptr;
    }
    bool IsCurrent() const { return Id == GetCurrentThreadId(); }
    void Join()
    {
        WaitForSingleObject(Handle, INFINITE);
        CloseHandle(Handle);
        Handle = nullptr;
    }
    bool Joinable() const { return Handle != nullptr; }
#else
    pthread_t Thread {};
    bool Running = false;

    // Not joined (the thread destroyed its own object): let it end on its own.
    ~TPlatformThread()
    {
        if (Running)
            pthread_detach(Thread);
    }

    static void *Main(void *owner)
    {
        static_cast<TCommThread *>(owner)->Run();
        return nullptr;
    }
    bool Start(TCommThread *owner)
    {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0)
            return false;
        pthread_attr_setstacksize(&attr, StackSize);
        Running = pthread_create(&Thread, &attr, Main, owner) == 0;
        pthread_attr_destroy(&attr);
        return Running;
    }
    bool IsCurrent() const { return pthread_equal(Thread, pthread_self()) != 0; }
    void Join()
    {
        pthread_join(Thread, nullptr);
        Running = false;
    }
    bool Joinable() const { return Running; }
#endif
};

TCommThread::TCommThread(TSerialEngine *engine, TMessageDispatcher *dispatcher)
    : FEngine(engine), FDispatcher(dispatcher)
{
}

TCommThread::~TCommThread()
{
    SetOnTerminate(nullptr);
    Terminate();
    WaitFor();
}

void TCommThread::SetOnTerminate(TTerminateNotice notice)
{
    std::lock_guard<std::mutex> guard(FLock);
    FOnTerminate = std::move(notice);
}

void TCommThread::Start()
{
    if (FThread || FFinished.load())
        return;
    auto thread = std::make_unique<TPlatformThread>();
    if (!thread->Start(this))
        throw std::runtime_error("cannot create the receive thread");
    FThread = std::move(thread);
}

void TCommThread::Terminate()
{
    {
        std::lock_guard<std::mutex> guard(FLock);
        FTerminated.store(true, std::memory_order_release);
    }
    FWake.notify_all();
    if (FPacing)
        FPacing->WakeProducer();
    // Only while the thread runs: the engine may be reopened meanwhile.
    if (FThread && !FFinished.load(std::memory_order_acquire))
        FEngine->InterruptRead();
}

void TCommThread::WaitFor()
{
    if (FThread && FThread->Joinable() && !FThread->IsCurrent())
        FThread->Join();
}

void TCommThread::Run()
{
    try {
        TThreadName::SetCurrent("tarvi-rx");
        Execute();
    } catch (const std::exception &e) {
        FFailureText = TypeName(typeid(e)) + ": " + e.what();
    } catch (...) {
        FFailureText = "unknown exception: no message";
    }
    FFinished.store(true, std::memory_order_release);
    TTerminateNotice notice;
    {
        std::lock_guard<std::mutex> guard(FLock);
        notice = FOnTerminate;
    }
    if (notice)
        notice(this);
}

void TCommThread::Execute()
{
    std::vector<uint8_t> buffer(BufferSize);
    // Chunks handed on since the consumers were last woken, the first of
    // them at firstDeferred.
    using namespace std::chrono;
    int32_t deferred = 0;
    auto firstDeferred = steady_clock::time_point();
    // One opening, one kind of port.
    const bool paced = FPacing != nullptr && FEngine->SenderWaitsForReader();
    while (!Terminated()) {
        // Each read gives one chunk: with a slot free it cannot be refused.
        // A shut queue refuses everything: nothing to wait for.
        if (paced && FPacing->Count() >= FPacing->Capacity() && !FPacing->IsClosed()) {
            if (deferred > 0) {
                // The taker must hear of what waits before it can make room.
                FDispatcher->Flush();
                deferred = 0;
            }
            FWaitingForRoom.store(true, std::memory_order_release);
            FPacing->WaitForRoom(FTerminated);
            FWaitingForRoom.store(false, std::memory_order_release);
            continue;
        }
        const auto started = steady_clock::now();
        // With chunks deferred, a pause of WakeDelayMs counts as the data
        // having stopped (a steady stream comes back well within it).
        // A silent line costs no wake-up where the wait can go without a
        // time-out: a stop (InterruptRead) or a hang-up ends it.
        const int32_t idleWait = FEngine->ReadWaitsWithoutTimeout() ? -1 : ReadTimeoutMs;
        FReadsBegun.fetch_add(1, std::memory_order_relaxed);
        const int32_t n = FEngine->Read(buffer, deferred > 0 ? WakeDelayMs : idleWait);
        if (n > 0) {
            // Stamped as the read returns, not when a queue takes it: the
            // gaps between chunks are the line's, not the consumers'.
            const TCaptureStamp stamp = TCaptureClock::Now();
            const auto got = steady_clock::now();
            if (deferred == 0)
                firstDeferred = got;
            const bool more = deferred < MaxDeferredWakes && got - firstDeferred < milliseconds(WakeDelayMs);
            FDispatcher->Broadcast(buffer.data(), n, 0 /* ddRX */, stamp, more);
            deferred = more ? deferred + 1 : 0;
            continue;
        }
        if (deferred > 0) {
            // The data has stopped: the deferred chunks wake their takers.
            FDispatcher->Flush();
            deferred = 0;
            continue;
        }
        // Nothing came. A read that gave up before its time (a wait that
        // fails at once, a closed engine) must not turn into a busy loop:
        // wait out the rest of the period, but wake for termination.
        const auto until = started + milliseconds(ReadTimeoutMs);
        if (steady_clock::now() < until) {
            std::unique_lock<std::mutex> guard(FLock);
            FWake.wait_until(guard, until, [this] { return Terminated(); });
        }
    }
    if (deferred > 0)
        FDispatcher->Flush();
}