/*
 * Reads a disk file piece by piece and refuses directories, pipes and devices. Open must succeed
 * before Read; FNotRegular tells a refused kind of file from a system error, and FError keeps the
 * code that ErrorText words.
 */
#include "uRegularFile.h"

#include <system_error>
#include <windows.h>

bool TRegularFile::Open(const std::filesystem::path &path)
{
    Close();
    FNotRegular = false;
    FError = 0;
    FSize = 0;
    // Asked before opening, because CreateFileW as called below reports a directory merely as
    // access denied.
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        FError = static_cast<int>(::GetLastError());
        return false;
    }
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
        FNotRegular = true;
        FError = ERROR_DIRECTORY;
        return false;
    }
    // Others may read the file meanwhile, not write it.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        FError = static_cast<int>(::GetLastError());
        return false;
    }
    // A pipe or a device (CON, COM1, NUL) is not a file to import.
    LARGE_INTEGER size{};
    // FHandle is not set yet, so Close would not release h; it is closed here.
    if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileSizeEx(h, &size)) {
        ::CloseHandle(h);
        FNotRegular = true;
        FError = ERROR_INVALID_FUNCTION;
        return false;
    }
    FHandle = reinterpret_cast<std::intptr_t>(h);
    FSize = static_cast<int64_t>(size.QuadPart);
    return true;
}

// Returns the bytes read, 0 at the end of the file and -1 on failure. One call gives at most 1 GiB
// and may give less than size, so callers must loop until 0.
int64_t TRegularFile::Read(void *buf, std::size_t size)
{
    if (FHandle == Invalid) {
        FError = ERROR_INVALID_HANDLE;
        return -1;
    }
    const DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(FHandle), buf, want, &got, nullptr)) {
        FError = static_cast<int>(::GetLastError());
        return -1;
    }
    return static_cast<int64_t>(got);
}

void TRegularFile::Close()
{
    if (FHandle != Invalid) {
        ::CloseHandle(reinterpret_cast<HANDLE>(FHandle));
        FHandle = Invalid;
    }
}

std::string TRegularFile::ErrorText() const
{
    return std::system_category().message(FError);
}
