#include "uSettingsFile.h"
#include "posix/uFdWrite.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SettingsFile {

bool ReplaceVia(const std::filesystem::path &file, const std::filesystem::path &tmp, const std::string &data)
{
    // unlink removes a link itself, never what it points to.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
        return false;

    // The settings file keeps its permission bits; a new one gets what the
    // umask allows.
    bool existing = false;
    mode_t mode = 0;
    struct stat st{};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        existing = true;
        mode = st.st_mode & 07777;
    }

    int fd;
    do {
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, existing ? 0600 : 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    bool ok = FdWrite::WriteAll(fd, data.data(), data.size()) && (!existing || ::fchmod(fd, mode) == 0) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(tmp.c_str(), file.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    // Make the rename itself durable; the file is complete either way.
    std::filesystem::path dir = file.parent_path();
    if (dir.empty())
        dir = ".";
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

} // namespace SettingsFile
