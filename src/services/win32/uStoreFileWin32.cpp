/*
 * Works on a store file through a Win32 handle: creating or opening it, reading and writing at
 * given offsets, locking it and deleting it. The functions keep no state of their own, but
 * WriteAt, ReadExact and Truncate move the handle's file pointer, so calls on one handle must not
 * overlap. Failed reads, writes and seeks are thrown as std::system_error, while the identity and
 * ownership checks answer false instead. OpenOwned can open a store that is in use, TryLock then
 * tells whether another handle holds it, and RemoveOpen deletes a name only if it still leads to
 * the open file.
 */
#include "uStoreFile.h"

#include <windows.h>
#include <aclapi.h>

#include <memory>

#include <filesystem>
#include <system_error>

namespace {

// Must directly follow the failed call, since another API call in between could replace the
// thread's last error.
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
        // Both codes become the portable file_exists, so a caller can tell a taken name from any
        // other failure.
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
        // WriteFile takes a 32-bit length, so large buffers go out in pieces of at most 1 GiB: 2.5
        // GiB takes writes of 1, 1 and 0.5 GiB when each completes in full.
        const DWORD chunk = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
        DWORD written = 0;
        if (!WriteFile(h, p, chunk, &written, nullptr))
            ThrowLast("store write");
        // Without this a write that succeeds but moves nothing would repeat forever.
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
    // SetEndOfFile cuts at the file pointer, so the pointer must go to 0 first. It stays there
    // afterwards.
    if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h))
        ThrowLast("store truncate");
}

void WriteAt(THandle h, int64_t offset, const void *head, size_t headLen, const void *body, size_t bodyLen)
{
    LARGE_INTEGER pos{};
    pos.QuadPart = offset;
    if (!SetFilePointerEx(h, pos, nullptr, FILE_BEGIN))
        ThrowLast("store seek");
    // The body follows the head because WriteAll leaves the file pointer behind the last byte
    // written.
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
        // A successful read of zero bytes means the end of the file, so a short file is an error
        // here and not a partial result.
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
        // A file that is already gone counts as removed; a missing folder still throws.
        if (err != ERROR_FILE_NOT_FOUND)
            throw std::system_error(static_cast<int>(err), std::system_category(), path);
    }
}

namespace {

// The lock sits on one byte far past any real end of file: it marks the
// store as in use without getting in the way of reading or writing records.
constexpr DWORD kLockOffsetLow = 0xFFFFFFFEu;
// Together the halves give 0x7FFFFFFFFFFFFFFE, one below the largest signed 64-bit offset.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFFu;

bool OwnedByCurrentUser(HANDLE h)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
        ERROR_SUCCESS)
        return false;
    // owner points into this descriptor, so the guard has to live until the SIDs have been
    // compared.
    std::unique_ptr<void, decltype(&LocalFree)> sdGuard(sd, &LocalFree);
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    DWORD size = 0;
    // The first call only asks for the size; the second fills the buffer. A size of 0 counts as
    // failure.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<BYTE[]> buf(new BYTE[size ? size : 1]);
    const bool got = size > 0 && GetTokenInformation(token, TokenUser, buf.get(), size, &size);
    CloseHandle(token);
    if (!got)
        return false;
    return owner && EqualSid(owner, reinterpret_cast<TOKEN_USER *>(buf.get())->User.Sid);
}

bool FileId(HANDLE h, BY_HANDLE_FILE_INFORMATION &info)
{
    return GetFileInformationByHandle(h, &info) != 0;
}

} // namespace

bool TryLock(THandle h)
{
    OVERLAPPED ov{};
    ov.Offset = kLockOffsetLow;
    ov.OffsetHigh = kLockOffsetHigh;
    // Does not wait: a range held through another handle gives false. The lock lasts until h is
    // closed, as nothing here unlocks it.
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov))
        return true;
    const DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING)
        return false;
    throw std::system_error(static_cast<int>(err), std::system_category(), "store lock");
}

bool SameFile(THandle h, const std::string &path)
{
    const std::wstring wide = std::filesystem::u8path(path).wstring();
    // Access 0 asks for attributes only, so this open works even beside a handle that refuses
    // other writers.
    HANDLE other = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (other == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    const bool same = FileId(h, a) && FileId(other, b) && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                      a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(other);
    return same;
}

THandle OpenOwned(const std::string &path)
{
    // Shares writing and deleting: a live session keeps its store open for
    // writing and must not be disturbed; the lock tells whether it is live.
    const std::wstring wide = std::filesystem::u8path(path).wstring();
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | READ_CONTROL,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_ACCESS_DENIED ||
            err == ERROR_SHARING_VIOLATION)
            return InvalidHandle;
        throw std::system_error(static_cast<int>(err), std::system_category(), path);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // The checks run on the open handle rather than the path, so the file that was checked is the
    // one returned. READ_CONTROL above is what lets the owner be read.
    if (!FileId(h, info) || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
        !OwnedByCurrentUser(h)) {
        CloseHandle(h);
        return InvalidHandle;
    }
    return h;
}

void RemoveOpen(THandle h, const std::string &path)
{
    if (SameFile(h, path))
        Remove(path);
}

} // namespace StoreFile
