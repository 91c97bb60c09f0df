#pragma once
// An advisory lock between the program's instances over one file's
// read-modify-write: held while a settings member is read, merged and the
// file replaced, so that two instances saving at the same moment both keep
// what they saved. It locks the folder the file is in (the file itself is
// replaced by a rename, which a lock on it would not survive, and a lock
// file beside it would be one more file in the user's folder): every file
// of that folder is saved in turn. The system frees it when the process
// ends however it ends. A folder that does not exist yet is not locked.
//
// Nested use on one thread (a writer that holds it calling another writer
// of the same file) takes it once. Waits at most timeoutMs for another
// holder -- saves are short -- and then goes on without it (Held() false):
// a hung instance never stops this one from saving.
#include <cstdint>
#include <filesystem>
#include <string>

class TFileLock {
public:
    explicit TFileLock(const std::filesystem::path &file, int timeoutMs = 3000);
    ~TFileLock();
    TFileLock(const TFileLock &) = delete;
    TFileLock &operator=(const TFileLock &) = delete;

    bool Held() const { return FHeld; }
private:
    // Platform part: locks the folder; false on time-out or error.
    bool Acquire(const std::filesystem::path &folder, int timeoutMs);
    void Release();

    std::string FKey;
    bool FHeld = false;
    bool FOuter = false;
    std::intptr_t FHandle = -1;
};
