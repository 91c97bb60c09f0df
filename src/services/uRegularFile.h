#pragma once
// Reading a file the user or the program named, safely: only a regular file
// is opened (links are followed), so a FIFO, a device such as /dev/zero or a
// folder is refused at once instead of hanging the reader or feeding it
// without end. Reads are plain blocking reads of the opened file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

class TRegularFile {
public:
    TRegularFile() = default;
    ~TRegularFile() { Close(); }
    TRegularFile(const TRegularFile &) = delete;
    TRegularFile &operator=(const TRegularFile &) = delete;

    // False when path is missing, unreadable or not a regular file.
    bool Open(const std::filesystem::path &path);
    // Up to size bytes into buf: the count read, 0 at the end, -1 on error.
    int64_t Read(void *buf, std::size_t size);
    void Close();

    bool IsOpen() const { return FHandle != Invalid; }
    // Size when opened (the file may grow or shrink while it is read).
    int64_t Size() const { return FSize; }
    // The last failure: the path names something other than a regular file.
    bool NotRegular() const { return FNotRegular; }
    // The system's error number of the last failure, 0 when none.
    int Error() const { return FError; }
    // The system's own text for Error().
    std::string ErrorText() const;

private:
    static constexpr std::intptr_t Invalid = -1;
    std::intptr_t FHandle = Invalid;
    int64_t FSize = 0;
    bool FNotRegular = false;
    int FError = 0;
};
