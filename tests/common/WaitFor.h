#pragma once
// Waits for a condition, looking every few milliseconds, with a bound that
// only a fault reaches; true once it holds.
#include <chrono>
#include <functional>
#include <thread>

inline bool WaitFor(const std::function<bool()> &done, int timeoutMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
