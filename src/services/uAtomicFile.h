#pragma once
// Replacing a file so that a crash or a full disk never leaves it half
// written: the new content goes to a temporary file created exclusively in
// the same folder (".<name>.tmp<pid>_<n>", never through a link), is flushed
// to the disk and then renamed over the old file, whose permission bits it
// takes; a new file is readable by the user alone. A target that is a link
// is written where it points, the link staying, only when it leads to an
// existing regular file of the user the program runs as (see SaveTarget);
// any other link is refused and left as it is, and so is a target that is
// a device or a FIFO. Temporary files of that kind left by a killed process
// are removed the next time the folder is written.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace AtomicFile {

// The file a save to path replaces: path itself unless it is a link. A
// link, or a chain of them, is followed only when each link and the file it
// ends at belong to the user the program runs as and that file is an
// existing regular file, so a link planted in a folder is never a way to
// replace, create or rename a file elsewhere. Empty when refused; error is
// then the system's number for a link not followed.
std::filesystem::path SaveTarget(const std::filesystem::path &path, int &error);

// Creates the missing folders of path, then replaces the file with data.
// False on any failure; the old file is then untouched and no temporary
// file is left behind. path is UTF-8 text.
bool Write(const std::string &path, const std::string &data);
bool Write(const std::filesystem::path &path, const std::string &data);

// Removes ".<name>.tmp*" files in dir owned by this user and older than
// maxAgeSeconds: what a killed writer of name left behind.
void RemoveStaleTemps(const std::filesystem::path &dir, const std::string &name, int maxAgeSeconds = 60);

} // namespace AtomicFile

// The same replacement for content produced piece by piece (exports, images).
// Open creates the temporary file; Write appends (false from the first
// failure on, nothing more is written); Commit makes the file the target.
// A file neither committed nor opened again is removed on destruction, so
// the old target is untouched by any failure or cancel.
class TAtomicFile {
public:
    TAtomicFile() = default;
    ~TAtomicFile() { Abort(); }
    TAtomicFile(const TAtomicFile &) = delete;
    TAtomicFile &operator=(const TAtomicFile &) = delete;

    bool Open(const std::filesystem::path &target);
    bool Write(const void *data, std::size_t size);
    bool Commit();
    // Removes the temporary file; the target stays as it was.
    void Abort();

    bool IsOpen() const { return FHandle != Invalid; }
    // The file the content will replace (a link's destination).
    const std::filesystem::path &Target() const { return FTarget; }
    const std::filesystem::path &TempPath() const { return FTemp; }
    // The system's error number of the first failure, 0 when none.
    int Error() const { return FError; }
    // The last Open refused the target: a link it may not follow (see
    // AtomicFile::SaveTarget), or a device or FIFO.
    bool Refused() const { return FRefused; }

private:
    static constexpr std::intptr_t Invalid = -1;
    std::filesystem::path FTarget;
    std::filesystem::path FTemp;
    std::intptr_t FHandle = Invalid;
    bool FExisting = false;
    bool FRefused = false;
    unsigned FMode = 0;
    int FError = 0;
};
