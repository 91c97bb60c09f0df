#pragma once
// Keeps a record store's owner going when the store fails a write (a full
// disk): the first failure stops storing, its text is kept to be told once,
// and what was stored stays readable. Clearing the store re-arms the guard,
// so storing starts again once the space is free.
//
// Not thread-safe on its own: the owner calls it under the lock that guards
// its store's appends.
#include <exception>
#include <string>
#include <utility>

class TStoreGuard {
public:
    // Runs write unless storing has stopped. A write that throws stops
    // storing; its text is kept. True when write ran and returned.
    template <class F>
    bool Run(F &&write)
    {
        if (Stopped())
            return false;
        try {
            std::forward<F>(write)();
            return true;
        } catch (const std::exception &e) {
            Stop(e.what());
        } catch (...) {
            Stop("unknown error");
        }
        return false;
    }

    bool Stopped() const { return FStopped; }
    // The text of the failure that stopped storing; empty while it works.
    const std::string &Error() const { return FError; }
    // True once per failure, with its text: the owner tells the user then.
    bool TakeFailureToTell(std::string &error);
    // The store was emptied: storing starts again and a later failure is
    // told again. True when storing had stopped.
    bool Rearm();

private:
    void Stop(const char *what);

    bool FStopped = false;
    bool FToTell = false;
    std::string FError;
};
