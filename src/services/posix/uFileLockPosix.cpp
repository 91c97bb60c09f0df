#include "uFileLock.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

bool TFileLock::Acquire(const std::filesystem::path &folder, int timeoutMs)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // flock: the lock belongs to this open folder, so two threads of one
    // process exclude each other as two processes do.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            FHandle = fd;
            return true;
        }
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= end) {
            ::close(fd);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void TFileLock::Release()
{
    if (FHandle < 0)
        return;
    const int fd = static_cast<int>(FHandle);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    FHandle = -1;
}
