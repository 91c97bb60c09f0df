/*
 * Puts a time limit and an abort flag on host name lookup, which the system's resolver offers
 * neither of. A detached thread does the lookup and posts its result into a shared state, on which
 * the caller waits under a lock. A result that comes too late is dropped together with that state.
 */
#include "uNetSocket.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

int32_t TNetSocket::Resolve(const std::string &host, uint16_t port, int32_t timeoutMs,
                            std::vector<TNetAddress> &addresses, std::string &reason,
                            const std::atomic<bool> *abort)
{
    addresses.clear();
    reason.clear();
    // The system resolver has no timeout of its own: it runs on a helper
    // thread that is left to finish by itself when it takes too long.
    struct TState {
        std::mutex Lock;
        std::condition_variable Done;
        bool Finished = false;
        int32_t Code = 0;
        std::vector<TNetAddress> Addresses;
        std::string Reason;
    };
    // Shared ownership lets a late helper still store its result after the caller has returned;
    // whichever of the two lets go last frees the state.
    auto state = std::make_shared<TState>();
    try {
        // host and port are captured by copy, because the caller's references may be gone before
        // the lookup ends.
        std::thread([state, host, port] {
            std::vector<TNetAddress> found;
            std::string why;
            const int32_t code = ResolveNow(host, port, found, why);
            std::lock_guard<std::mutex> guard(state->Lock);
            state->Code = code;
            state->Addresses = std::move(found);
            state->Reason = std::move(why);
            state->Finished = true;
            state->Done.notify_all();
        }).detach();
    } catch (const std::exception &e) {
        reason = e.what();
        return NET_ERR_RESOLVE;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::unique_lock<std::mutex> guard(state->Lock);
    for (;;) {
        if (abort && abort->load(std::memory_order_acquire)) {
            reason = "cancelled";
            return NET_ERR_CANCELED;
        }
        // Without abort one wait runs to the deadline. With it, a limit of 50 ms is waited out in
        // slices of 20, 20 and 10 ms, with the flag checked before each.
        auto until = deadline;
        if (abort)
            until = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(AbortPollMs));
        if (state->Done.wait_until(guard, until, [&] { return state->Finished; }))
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            reason = "no answer from the name service within " + std::to_string(timeoutMs) + " ms";
            return NET_ERR_RESOLVE;
        }
    }
    if (state->Code != 0) {
        reason = state->Reason;
        return NET_ERR_RESOLVE;
    }
    addresses = std::move(state->Addresses);
    if (addresses.empty()) {
        reason = "no address found";
        return NET_ERR_RESOLVE;
    }
    return 0;
}
