#pragma once
// Writing a whole buffer to a descriptor, through short writes and signals.
#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace FdWrite {

inline bool WriteAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (w == 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace FdWrite
