#include "uAtomicFile.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// The file's owner is the user this process runs as.
bool OwnedByMe(const fs::path &file)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(file.wstring().c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                              nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    bool mine = false;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::string buf(size, '\0');
        if (size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
            const auto *user = reinterpret_cast<const TOKEN_USER *>(buf.data());
            mine = EqualSid(owner, user->User.Sid) != FALSE;
        }
        CloseHandle(token);
    }
    LocalFree(sd);
    return mine;
}

} // namespace

namespace AtomicFile {

fs::path SaveTarget(const fs::path &path, int &error)
{
    error = 0;
    std::error_code ec;
    if (!fs::is_symlink(path, ec))
        return path;
    // Only an existing regular file of this user's is written through a link.
    const fs::path target = fs::canonical(path, ec);
    if (!ec && fs::is_regular_file(target, ec) && !ec && OwnedByMe(target))
        return target;
    error = ERROR_CANT_RESOLVE_FILENAME;
    return {};
}

// Clears temporary files that earlier runs left behind. The prefix must match the names Open
// builds: for "a.json" it is ".a.json.tmp". The age limit spares a file another instance may still
// be writing.
void RemoveStaleTemps(const fs::path &dir, const std::string &name, int maxAgeSeconds)
{
    const std::wstring prefix = L"." + fs::u8path(name).wstring() + L".tmp";
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::wstring entry = it->path().filename().wstring();
        if (entry.compare(0, prefix.size(), prefix) != 0 || !it->is_regular_file(ec))
            continue;
        const auto t = it->last_write_time(ec);
        if (!ec && now - t > std::chrono::seconds(maxAgeSeconds))
            DeleteFileW(it->path().wstring().c_str());
    }
}

bool Write(const fs::path &path, const std::string &data)
{
    TAtomicFile f;
    return f.Open(path) && f.Write(data.data(), data.size()) && f.Commit();
}

bool Write(const std::string &path, const std::string &data)
{
    return Write(fs::u8path(path), data);
}

} // namespace AtomicFile

namespace {

// Replacing fails while another handle (a reader, a virus scanner, a second
// writer's rename) holds the target open without delete sharing; those
// handles are short-lived, so the rename is tried again for a few seconds
// (counted in time, not tries: on a busy machine a pause lasts longer).
bool ReplaceWithRetries(const fs::path &temp, const fs::path &target)
{
    constexpr ULONGLONG kBudgetMs = 5000;
    constexpr DWORD kPauseMs = 10;
    const ULONGLONG deadline = GetTickCount64() + kBudgetMs;
    for (;;) {
        // Copying across volumes is not allowed here, which is why the temporary file has to sit
        // beside its target.
        if (MoveFileExW(temp.wstring().c_str(), target.wstring().c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        const DWORD err = GetLastError();
        if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION && err != ERROR_LOCK_VIOLATION) ||
            GetTickCount64() >= deadline) {
            // Commit takes the reason from GetLastError, so the rename's own code is put back
            // after the calls in between.
            SetLastError(err);
            return false;
        }
        Sleep(kPauseMs);
    }
}

} // namespace

bool TAtomicFile::Open(const fs::path &target)
{
    static std::atomic<unsigned> serial{0};
    Abort();
    FError = 0;
    FExisting = false;
    FRefused = false;
    std::error_code ec;
    FTarget = AtomicFile::SaveTarget(target, FError);
    if (FTarget.empty()) {
        FRefused = true;
        return false;
    }
    if (FTarget.filename().empty()) {
        FError = ERROR_INVALID_NAME;
        return false;
    }
    fs::path dir = FTarget.parent_path();
    if (dir.empty())
        dir = ".";
    fs::create_directories(dir, ec);
    if (ec || fs::is_directory(FTarget, ec)) {
        FError = ERROR_ACCESS_DENIED;
        return false;
    }
    const fs::file_status st = fs::symlink_status(FTarget, ec);
    if (!ec && fs::exists(st) && !fs::is_regular_file(st)) {
        FError = ERROR_ACCESS_DENIED;
        FRefused = true;
        return false;
    }
    const std::u8string name = FTarget.filename().u8string();
    AtomicFile::RemoveStaleTemps(dir, std::string(name.begin(), name.end()));

    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        FTemp = dir / (L"." + FTarget.filename().wstring() + L".tmp" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                       std::to_wstring(serial.fetch_add(1)));
        h = CreateFileW(FTemp.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
            FError = static_cast<int>(GetLastError());
            FTemp.clear();
            return false;
        }
    }
    if (h == INVALID_HANDLE_VALUE) {
        FError = ERROR_FILE_EXISTS;
        FTemp.clear();
        return false;
    }
    FHandle = reinterpret_cast<std::intptr_t>(h);
    return true;
}

bool TAtomicFile::Write(const void *data, std::size_t size)
{
    if (FHandle == Invalid || FError != 0)
        return false;
    HANDLE h = reinterpret_cast<HANDLE>(FHandle);
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        // WriteFile counts in 32 bits, so large buffers go out in pieces of at most 1 GiB: 2.5 GiB
        // takes at least three calls.
        const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(h, p, chunk, &written, nullptr) || written == 0) {
            FError = static_cast<int>(GetLastError());
            if (FError == 0)
                FError = ERROR_WRITE_FAULT;
            return false;
        }
        p += written;
        size -= written;
    }
    return true;
}

bool TAtomicFile::Commit()
{
    if (FHandle == Invalid)
        return false;
    HANDLE h = reinterpret_cast<HANDLE>(FHandle);
    // The flush comes before the rename; otherwise a power loss could leave the target's name on
    // data that never reached the disk.
    bool ok = FError == 0 && FlushFileBuffers(h);
    FHandle = Invalid;
    // CloseHandle stands first so that it runs even when the flush failed. The handle was opened
    // without sharing, so the rename and the delete below need it closed.
    ok = CloseHandle(h) && ok;
    if (ok)
        ok = ReplaceWithRetries(FTemp, FTarget);
    if (!ok) {
        // An error recorded by an earlier Write stays the reported cause.
        if (FError == 0)
            FError = static_cast<int>(GetLastError());
        DeleteFileW(FTemp.wstring().c_str());
        FTemp.clear();
        return false;
    }
    FTemp.clear();
    return true;
}

// Does nothing after a finished Commit, which has cleared both fields. The handle is closed first
// because an open one, sharing nothing, would block the delete.
void TAtomicFile::Abort()
{
    if (FHandle != Invalid) {
        CloseHandle(reinterpret_cast<HANDLE>(FHandle));
        FHandle = Invalid;
    }
    if (!FTemp.empty()) {
        DeleteFileW(FTemp.wstring().c_str());
        FTemp.clear();
    }
}
