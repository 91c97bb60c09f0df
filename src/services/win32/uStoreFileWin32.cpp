#include "uStoreFile.h"

#include <windows.h>

#include <filesystem>
#include <system_error>

namespace {

[[noreturn]] void ThrowLast(const char *what)
{
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

} // namespace

namespace StoreFile {

THandle CreateExclusive(const std::string &path)
{
    // CREATE_NEW fails on any existing name; readers may look in, writers may
    // not. The default security of the user's temp folder keeps it private.
    const std::wstring wide = std::filesystem::u8path(path).wstring();
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)
            throw std::system_error(std::make_error_code(std::errc::file_exists), path);
        throw std::system_error(static_cast<int>(err), std::system_category(), path);
    }
    return h;
}

void Close(THandle h) noexcept
{
    if (h != InvalidHandle && h != nullptr)
        CloseHandle(h);
}

static void WriteAll(HANDLE h, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        const DWORD chunk = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
        DWORD written = 0;
        if (!WriteFile(h, p, chunk, &written, nullptr))
            ThrowLast("store write");
        if (written == 0)
            throw std::system_error(std::make_error_code(std::errc::io_error), "store write");
        p += written;
        len -= written;
    }
}

int64_t EndOfFile(THandle h)
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size))
        ThrowLast("store size");
    return size.QuadPart;
}

void Truncate(THandle h)
{
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h))
        ThrowLast("store truncate");
}

void WriteAt(THandle h, int64_t offset, const void *head, size_t headLen, const void *body, size_t bodyLen)
{
    LARGE_INTEGER pos{};
    pos.QuadPart = offset;
    if (!SetFilePointerEx(h, pos, nullptr, FILE_BEGIN))
        ThrowLast("store seek");
    WriteAll(h, head, headLen);
    if (bodyLen > 0)
        WriteAll(h, body, bodyLen);
}

void ReadExact(THandle h, int64_t offset, void *buf, size_t len)
{
    LARGE_INTEGER pos{};
    pos.QuadPart = offset;
    if (!SetFilePointerEx(h, pos, nullptr, FILE_BEGIN))
        ThrowLast("store seek");
    char *p = static_cast<char *>(buf);
    while (len > 0) {
        const DWORD chunk = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
        DWORD got = 0;
        if (!ReadFile(h, p, chunk, &got, nullptr))
            ThrowLast("store read");
        if (got == 0)
            throw std::system_error(std::make_error_code(std::errc::io_error), "store read: file shorter than its index");
        p += got;
        len -= got;
    }
}

void Remove(const std::string &path)
{
    const std::wstring wide = std::filesystem::u8path(path).wstring();
    if (!DeleteFileW(wide.c_str())) {
        const DWORD err = GetLastError();
        if (err != ERROR_FILE_NOT_FOUND)
            throw std::system_error(static_cast<int>(err), std::system_category(), path);
    }
}

} // namespace StoreFile
