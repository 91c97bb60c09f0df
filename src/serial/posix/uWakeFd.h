#pragma once
// A wake-up another thread can give a poll() under way: an eventfd that a
// wait watches beside its descriptor. Signal makes it readable until Take.
// The descriptor lives as long as the object, so a signal from another
// thread never meets one being closed. Fd() is -1 where the system gives
// none; a wait then needs its own time-out.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

class TWakeFd {
public:
    TWakeFd() : FFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~TWakeFd()
    {
        if (FFd >= 0)
            ::close(FFd);
    }
    TWakeFd(const TWakeFd &) = delete;
    TWakeFd &operator=(const TWakeFd &) = delete;

    int Fd() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    // Any thread.
    void Signal() const
    {
        if (FFd < 0)
            return;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(FFd, &one, sizeof one);
    }
    // Clears what was signalled, so the next wait waits again.
    void Take() const
    {
        if (FFd < 0)
            return;
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(FFd, &count, sizeof count);
    }

private:
    const int FFd;
};
