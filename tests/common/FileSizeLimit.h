#pragma once
// Lets writes beyond a size fail as on a full disk, for root as well: the
// process's file size limit is lowered (SIGXFSZ ignored, so a write that
// crosses it fails with EFBIG) for the helper's lifetime. POSIX only.
#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>

class TFileSizeLimit {
public:
    explicit TFileSizeLimit(rlim_t limit)
    {
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &FOldAction);
        ::getrlimit(RLIMIT_FSIZE, &FSaved);
        rlimit small = FSaved;
        small.rlim_cur = limit;
        FActive = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~TFileSizeLimit() { Release(); }
    TFileSizeLimit(const TFileSizeLimit &) = delete;
    TFileSizeLimit &operator=(const TFileSizeLimit &) = delete;

    // True when the limit is in force.
    bool Active() const { return FActive; }
    // Lifts the limit before the end of the scope.
    void Release()
    {
        if (FReleased)
            return;
        FReleased = true;
        ::setrlimit(RLIMIT_FSIZE, &FSaved);
        ::sigaction(SIGXFSZ, &FOldAction, nullptr);
    }

private:
    rlimit FSaved{};
    struct sigaction FOldAction{};
    bool FActive = false;
    bool FReleased = false;
};
#endif
