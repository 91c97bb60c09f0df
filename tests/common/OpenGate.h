#pragma once
// Opens of a scripted device wait here while armed, until the test releases
// them: an open held in the driver (a Bluetooth port whose far end is off).
#include <chrono>
#include <condition_variable>
#include <mutex>

struct TOpenGate {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Armed = true;
    bool Entered = false;
    bool Released = false;
    bool GaveWay = false;
    bool HeldThroughout()
    {
        std::lock_guard<std::mutex> g(Lock);
        return !GaveWay && !Released;
    }
    // Called by the open (the binding's BeforeOpen).
    void Wait()
    {
        std::unique_lock<std::mutex> g(Lock);
        if (!Armed)
            return;
        Entered = true;
        Changed.notify_all();
        // A caller that waits for the open would wait for ever: the gate
        // gives way at last, and says so, so such a test fails instead of
        // hanging.
        if (!Changed.wait_for(g, std::chrono::seconds(30), [this] { return Released; }))
            GaveWay = true;
    }
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> g(Lock);
        return Changed.wait_for(g, std::chrono::seconds(10), [this] { return Entered; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> g(Lock);
        Released = true;
        Changed.notify_all();
    }
};
