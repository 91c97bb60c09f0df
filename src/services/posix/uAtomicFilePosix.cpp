#include "uAtomicFile.h"
#include "uFdWrite.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

void SyncFolder(const fs::path &dir)
{
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

} // namespace

namespace AtomicFile {

fs::path SaveTarget(const fs::path &path, int &error)
{
    error = 0;
    const uid_t me = ::geteuid();
    fs::path p = path;
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) {
            // Nothing at the name itself: a new file. Nothing at the end of
            // a link: it would be created wherever the link points.
            if (hops == 0)
                return p;
            break;
        }
        if (!S_ISLNK(st.st_mode)) {
            // The name itself is checked by the writer; what a link leads to
            // must be a file of this user's, the only kind it may replace.
            if (hops == 0 || (S_ISREG(st.st_mode) && st.st_uid == me))
                return p;
            break;
        }
        // A link someone else put there is never followed.
        if (st.st_uid != me)
            break;
        std::error_code ec;
        const fs::path to = fs::read_symlink(p, ec);
        if (ec)
            break;
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    error = ELOOP;
    return {};
}

// Matches on the prefix only, so leftovers of any process id and serial are found. At the default
// limit a file last modified 60 seconds ago stays and one of 61 seconds goes; errors are skipped
// silently.
void RemoveStaleTemps(const fs::path &dir, const std::string &name, int maxAgeSeconds)
{
    const std::string prefix = "." + name + ".tmp";
    DIR *d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d)
        return;
    const time_t now = ::time(nullptr);
    while (const dirent *e = ::readdir(d)) {
        const std::string entry = e->d_name;
        if (entry.compare(0, prefix.size(), prefix) != 0)
            continue;
        const fs::path p = dir / entry;
        struct stat st{};
        // lstat judges a link as a link, so it is passed over instead of being taken for the file
        // it names.
        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid())
            continue;
        if (now - st.st_mtime > maxAgeSeconds)
            ::unlink(p.c_str());
    }
    ::closedir(d);
}

bool Write(const fs::path &path, const std::string &data)
{
    TAtomicFile f;
    return f.Open(path) && f.Write(data.data(), data.size()) && f.Commit();
}

bool Write(const std::string &path, const std::string &data)
{
    return Write(fs::path(path), data);
}

} // namespace AtomicFile

bool TAtomicFile::Open(const fs::path &target)
{
    static std::atomic<unsigned> serial{0};
    Abort();
    FError = 0;
    FExisting = false;
    FRefused = false;
    if (target.filename().empty()) {
        FError = EINVAL;
        return false;
    }
    // A file kept elsewhere through a link (a synced or shared folder) is
    // replaced where it really lives, the link staying as it is; any other
    // link is refused and left alone.
    FTarget = AtomicFile::SaveTarget(target, FError);
    if (FTarget.empty()) {
        FRefused = true;
        return false;
    }
    fs::path dir = FTarget.parent_path();
    if (dir.empty())
        dir = ".";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        FError = ec.value();
        return false;
    }

    // An existing file keeps its permission bits; a new one is the user's
    // alone (settings and exports can hold what was typed into a device).
    // Something that is no regular file (a device, a FIFO) is never
    // replaced by one.
    struct stat st{};
    if (::lstat(FTarget.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            FError = EISDIR;
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            FError = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
            FRefused = true;
            return false;
        }
        FExisting = true;
        FMode = st.st_mode & 07777;
    }
    AtomicFile::RemoveStaleTemps(dir, FTarget.filename().string());

    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        FTemp = dir / ("." + FTarget.filename().string() + ".tmp" + std::to_string(::getpid()) + "_" +
                       std::to_string(serial.fetch_add(1)));
        fd = ::open(FTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST && errno != EINTR) {
            FError = errno;
            FTemp.clear();
            return false;
        }
    }
    if (fd < 0) {
        FError = EEXIST;
        FTemp.clear();
        return false;
    }
    FHandle = fd;
    return true;
}

bool TAtomicFile::Write(const void *data, std::size_t size)
{
    if (FHandle == Invalid || FError != 0)
        return false;
    if (!FdWrite::WriteAll(static_cast<int>(FHandle), static_cast<const char *>(data), size)) {
        FError = errno ? errno : EIO;
        return false;
    }
    return true;
}

bool TAtomicFile::Commit()
{
    if (FHandle == Invalid)
        return false;
    const int fd = static_cast<int>(FHandle);
    bool ok = FError == 0;
    if (ok && FExisting && ::fchmod(fd, FMode) != 0)
        ok = false;
    // Must come before the rename, or a crash could leave the target's name on content that never
    // reached the disk.
    if (ok && ::fsync(fd) != 0)
        ok = false;
    if (!ok && FError == 0)
        FError = errno ? errno : EIO;
    // Cleared before closing, so a later Abort cannot close a descriptor number that has been
    // reused meanwhile.
    FHandle = Invalid;
    if (::close(fd) != 0 && ok) {
        ok = false;
        FError = errno ? errno : EIO;
    }
    if (ok && ::rename(FTemp.c_str(), FTarget.c_str()) != 0) {
        ok = false;
        FError = errno ? errno : EIO;
    }
    if (!ok) {
        ::unlink(FTemp.c_str());
        FTemp.clear();
        return false;
    }
    FTemp.clear();
    // Make the rename itself durable; the file is complete either way.
    SyncFolder(FTarget.has_parent_path() ? FTarget.parent_path() : fs::path("."));
    return true;
}

void TAtomicFile::Abort()
{
    if (FHandle != Invalid) {
        ::close(static_cast<int>(FHandle));
        FHandle = Invalid;
    }
    if (!FTemp.empty()) {
        ::unlink(FTemp.c_str());
        FTemp.clear();
    }
}
