/*
 * Makes a raw pseudo-terminal pair with POSIX calls and moves bytes over the simulator's end
 * without blocking. Open fills a TPair that Wait, Read and Write then use through Far, and Close
 * releases it and resets it to the empty state. A symbolic link gives programs a steadier path
 * than the device name, and LinkIsStale decides whether its fixed name may be taken over.
 */
#include "uDemoDevicePty.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

std::string ErrnoText(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// The link is ours to replace only when it is a link whose pty has gone.
bool LinkIsStale(const std::string &link)
{
    struct stat st{};
    // A name that does not exist counts as stale too, so the first run can take it. On other
    // errors the name is left alone.
    if (::lstat(link.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISLNK(st.st_mode))
        return false;
    // Unlike lstat, stat follows the link, so a failure here means its target can no longer be
    // reached.
    return ::stat(link.c_str(), &st) != 0;
}

std::string MakeLink(const std::string &dir, const std::string &target)
{
    if (dir.empty())
        return {};
    const std::string stable = dir + "/tarvi-demo";
    if (LinkIsStale(stable)) {
        ::unlink(stable.c_str());
        if (::symlink(target.c_str(), stable.c_str()) == 0)
            return stable;
    }
    // Another running instance owns the stable name.
    const std::string own = dir + "/tarvi-demo-" + std::to_string(::getpid());
    ::unlink(own.c_str());
    if (::symlink(target.c_str(), own.c_str()) == 0)
        return own;
    return {};
}

} // namespace

namespace DemoPty {

bool Open(TPair &pair, const std::string &linkDir, std::string &error)
{
    pair = TPair{};
    const int far = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (far < 0) {
        error = ErrnoText("posix_openpt");
        return false;
    }
    char name[PATH_MAX];
    // The near end can be opened only after it has been granted and unlocked, so these calls come
    // before the open below.
    if (::grantpt(far) != 0 || ::unlockpt(far) != 0 || ::ptsname_r(far, name, sizeof name) != 0) {
        // Build the text before closing, since close may change errno.
        error = ErrnoText("pseudo-terminal set-up");
        ::close(far);
        return false;
    }
    const int near = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (near < 0) {
        error = ErrnoText(name);
        ::close(far);
        return false;
    }
    // Raw from the start: with the default line discipline the near end
    // would echo the device's own output back into the simulator.
    termios tio{};
    if (::tcgetattr(near, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B115200);
        ::cfsetospeed(&tio, B115200);
        ::tcsetattr(near, TCSANOW, &tio);
    }
    // Callers read until nothing is left, which would hang on a blocking descriptor.
    const int flags = ::fcntl(far, F_GETFL);
    ::fcntl(far, F_SETFL, flags | O_NONBLOCK);
    pair.Far = far;
    pair.NearKeep = near;
    pair.NearPath = name;
    // A link that cannot be made is no error: LinkPath then stays empty and NearPath still works.
    pair.LinkPath = MakeLink(linkDir, name);
    return true;
}

void Close(TPair &pair)
{
    if (!pair.LinkPath.empty()) {
        char buf[PATH_MAX];
        // readlink adds no terminating zero, so the target is compared by its returned length. If
        // the link now names another pty, it belongs to someone else and stays.
        const ssize_t n = ::readlink(pair.LinkPath.c_str(), buf, sizeof buf - 1);
        if (n > 0 && std::string(buf, static_cast<size_t>(n)) == pair.NearPath)
            ::unlink(pair.LinkPath.c_str());
    }
    if (pair.NearKeep >= 0)
        ::close(pair.NearKeep);
    if (pair.Far >= 0)
        ::close(pair.Far);
    // Back to descriptors of -1 and empty paths, so a second Close finds nothing to release.
    pair = TPair{};
}

bool Wait(const TPair &pair, int timeoutMs, bool wantWrite, bool &readable, bool &writable)
{
    pollfd p{pair.Far, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
    readable = writable = false;
    const int r = ::poll(&p, 1, timeoutMs);
    // A signal that interrupts the wait counts as success with both flags false, so the caller
    // simply goes round again.
    if (r < 0)
        return errno == EINTR;
    readable = (p.revents & POLLIN) != 0;
    writable = (p.revents & POLLOUT) != 0;
    return true;
}

size_t Read(const TPair &pair, uint8_t *buf, size_t len)
{
    const ssize_t n = ::read(pair.Far, buf, len);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t Write(const TPair &pair, const uint8_t *data, size_t len)
{
    const ssize_t n = ::write(pair.Far, data, len);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

} // namespace DemoPty
