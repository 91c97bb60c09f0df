#include "uRegularFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

bool TRegularFile::Open(const std::filesystem::path &path)
{
    Close();
    FNotRegular = false;
    FError = 0;
    FSize = 0;
    // Looked at first, so a device is never opened at all (opening some has
    // effects of its own).
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        FError = errno;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        FNotRegular = true;
        FError = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    // Without blocking: the name may have been replaced by a FIFO meanwhile,
    // whose open would wait for a writer; what was opened is checked again.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        FError = errno;
        return false;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        FError = errno != 0 ? errno : EINVAL;
        FNotRegular = true;
        ::close(fd);
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FHandle = fd;
    FSize = static_cast<int64_t>(st.st_size);
    return true;
}

int64_t TRegularFile::Read(void *buf, std::size_t size)
{
    if (FHandle == Invalid) {
        FError = EBADF;
        return -1;
    }
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(FHandle), buf, size);
        if (n >= 0)
            return static_cast<int64_t>(n);
        if (errno == EINTR)
            continue;
        FError = errno;
        return -1;
    }
}

void TRegularFile::Close()
{
    if (FHandle != Invalid) {
        ::close(static_cast<int>(FHandle));
        FHandle = Invalid;
    }
}

std::string TRegularFile::ErrorText() const
{
    return std::system_category().message(FError);
}
