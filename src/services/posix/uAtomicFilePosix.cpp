#include "uAtomicFile.h"
#include "uFdWrite.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace AtomicFile {

bool Write(const std::string &path, const std::string &data)
{
    static std::atomic<unsigned> serial{0};
    std::error_code ec;
    fs::path target(path);
    if (target.filename().empty())
        return false;
    // A file kept elsewhere through a link (a synced or shared folder) is
    // replaced where it really lives; the link itself stays as it is.
    if (fs::is_symlink(target, ec)) {
        const fs::path real = fs::weakly_canonical(target, ec);
        if (ec || real.filename().empty() || !fs::is_directory(real.parent_path(), ec))
            return false;
        target = real;
    }
    fs::path dir = target.parent_path();
    if (dir.empty())
        dir = ".";
    fs::create_directories(dir, ec);
    if (ec)
        return false;

    // An existing file keeps its permission bits; a new one gets what the
    // user's umask allows, as any newly created file would.
    bool existing = false;
    mode_t mode = 0;
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return false;
        existing = true;
        mode = st.st_mode & 07777;
    }

    int fd = -1;
    std::string tmp;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = (dir / ("." + target.filename().string() + ".tmp" + std::to_string(::getpid()) + "_" +
                      std::to_string(serial.fetch_add(1))))
                  .string();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    existing ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    bool ok = FdWrite::WriteAll(fd, data.data(), data.size()) && (!existing || ::fchmod(fd, mode) == 0) &&
              ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    // Make the rename itself durable; the file is complete either way.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

} // namespace AtomicFile
