#include "uStoreFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

namespace {

[[noreturn]] void ThrowErrno(const char *what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

namespace StoreFile {

THandle CreateExclusive(const std::string &path)
{
    // O_EXCL with O_CREAT refuses any existing name, a dangling link included;
    // O_NOFOLLOW keeps that true on systems that would resolve the link first.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        ThrowErrno(path.c_str());
    return fd;
}

void Close(THandle h) noexcept
{
    if (h >= 0)
        ::close(h);
}

int64_t EndOfFile(THandle h)
{
    const off_t end = ::lseek(h, 0, SEEK_END);
    if (end < 0)
        ThrowErrno("store seek");
    return static_cast<int64_t>(end);
}

void Truncate(THandle h)
{
    if (::ftruncate(h, 0) != 0)
        ThrowErrno("store truncate");
}

void WriteAt(THandle h, int64_t offset, const void *head, size_t headLen, const void *body, size_t bodyLen)
{
    iovec iov[2] = {{const_cast<void *>(head), headLen}, {const_cast<void *>(body), bodyLen}};
    int n = bodyLen > 0 ? 2 : 1;
    iovec *v = iov;
    off_t at = static_cast<off_t>(offset);
    while (n > 0) {
        const ssize_t w = ::pwritev(h, v, n, at);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            ThrowErrno("store write");
        }
        if (w == 0)
            throw std::system_error(std::make_error_code(std::errc::io_error), "store write");
        at += w;
        // Partial write: step past what went out and write the rest.
        size_t done = static_cast<size_t>(w);
        while (n > 0 && done >= v->iov_len) {
            done -= v->iov_len;
            ++v;
            --n;
        }
        if (n > 0) {
            v->iov_base = static_cast<char *>(v->iov_base) + done;
            v->iov_len -= done;
        }
    }
}

void ReadExact(THandle h, int64_t offset, void *buf, size_t len)
{
    char *p = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t r = ::pread(h, p, len, static_cast<off_t>(offset));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            ThrowErrno("store read");
        }
        if (r == 0)
            throw std::system_error(std::make_error_code(std::errc::io_error), "store read: file shorter than its index");
        p += r;
        len -= static_cast<size_t>(r);
        offset += r;
    }
}

void Remove(const std::string &path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        ThrowErrno(path.c_str());
}

bool TryLock(THandle h)
{
    // flock, not fcntl: its lock belongs to the open file, so a second open
    // of the same store in this very process is refused as well, and it is
    // not lost when some other descriptor of the file is closed.
    for (;;) {
        if (::flock(h, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EWOULDBLOCK)
            return false;
        if (errno != EINTR)
            ThrowErrno("store lock");
    }
}

bool SameFile(THandle h, const std::string &path)
{
    struct stat a{}, b{};
    if (::fstat(h, &a) != 0)
        ThrowErrno("store stat");
    if (::lstat(path.c_str(), &b) != 0)
        return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

THandle OpenOwned(const std::string &path)
{
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A link, or a name gone meanwhile: not a store of ours.
        if (errno == ELOOP || errno == ENOENT || errno == EACCES || errno == EPERM)
            return InvalidHandle;
        ThrowErrno(path.c_str());
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return InvalidHandle;
    }
    return fd;
}

void RemoveOpen(THandle h, const std::string &path)
{
    if (SameFile(h, path))
        Remove(path);
}

} // namespace StoreFile
