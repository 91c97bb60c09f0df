#include "uCommThread.h"

#include "uMessageQueue.h"
#include "uSerialEngine.h"

#include <chrono>
#include <exception>
#include <typeinfo>
#include <vector>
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
    if (FThread.joinable() || FFinished.load())
        return;
    FThread = std::thread([this] { Run(); });
}

void TCommThread::Terminate()
{
    {
        std::lock_guard<std::mutex> guard(FLock);
        FTerminated.store(true, std::memory_order_release);
    }
    FWake.notify_all();
}

void TCommThread::WaitFor()
{
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id())
        FThread.join();
}

void TCommThread::Run()
{
    try {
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
    while (!Terminated()) {
        const int32_t n = FEngine->Read(buffer, ReadTimeoutMs);
        if (n > 0) {
            FDispatcher->Broadcast(buffer.data(), n, 0 /* ddRX */);
            continue;
        }
        // A closed engine (device lost, say) answers at once: wait out one
        // read period instead of spinning, but wake for termination.
        if (!FEngine->IsOpen()) {
            std::unique_lock<std::mutex> guard(FLock);
            FWake.wait_for(guard, std::chrono::milliseconds(ReadTimeoutMs),
                           [this] { return Terminated(); });
        }
    }
}
